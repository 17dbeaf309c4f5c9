#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

namespace tarnwick::Central {

class Store;
class Authority;

using FormFields = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded; false on a malformed escape or too many fields.
bool ParseForm(const std::string& body, FormFields& out);
std::string UrlDecode(const std::string& text, bool& ok);

// The request signature: MD5 of the field values in order and the salt.
std::string SignFields(const FormFields& fields);

struct WebAnswer {
    int status = 200;
    Json::Value body{Json::objectValue};
};

// The web interface's requests, free of any transport.
class WebApi {
public:
    static constexpr const char* kServerVersion = "3.0.0";

    // Removes a node from the state and tells its link and the nodes that saw
    // it; without one the node only leaves the state.
    using RemoveNode = std::function<bool(int64_t nid, const std::string& reason)>;

    WebApi(Store& store, const Authority& authority, int certificateDays, RemoveNode remove = {});

    WebAnswer Handle(const std::string& path, const std::string& body);

private:
    WebAnswer AddNode(const FormFields& f);
    WebAnswer DeleteNode(const FormFields& f);
    WebAnswer DeleteAll(const FormFields& f);
    WebAnswer VersionInfo();

    Store& store;
    const Authority& authority;
    int certificateDays;
    RemoveNode remove;
};

} // namespace tarnwick::Central
