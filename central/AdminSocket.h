#pragma once
#include <functional>
#include <string>
#include <thread>

#include <json/value.h>

namespace tarnwick::Central {

// The running server's local door for the admin command line: a Unix socket
// (owner only) taking one JSON request per connection and answering one line.
class AdminSocket {
public:
    static constexpr size_t kMaxRequest = 4096;
    static constexpr int kTimeoutMs = 5000;

    using Handler = std::function<Json::Value(const Json::Value& request)>;

    ~AdminSocket();
    bool Start(const std::string& path, Handler handler, std::string& error);
    void Stop();

    // Client side: one request, its answer; false when no server listens.
    static bool Call(const std::string& path, const Json::Value& request, Json::Value& answer, std::string& error);

private:
    void Loop();
    void Serve(int fd);

    std::string path;
    Handler handler;
    int fd = -1;
    int wake[2] = {-1, -1};
    std::thread thread;
};

} // namespace tarnwick::Central
