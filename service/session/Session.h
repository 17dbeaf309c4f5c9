#pragma once
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include <json/value.h>

#include "common/SSL/SSL.h"
#include "service/devices/BaseDevice.h"

namespace tarnwick {

namespace Core { class WorkLoop; }
namespace JSON { class Connection; }
namespace Settings { class User; }

// What a session tells about itself; sent to the GUI as "node_info".
struct SessionInfoRecord {
    std::string nid;
    std::string name;
    std::string server;
    std::string email;
    int level = 0;
    std::unordered_set<std::string> nodes;
};

// The service's engine for one account. The components that do the
// account's work report back through the Delegate interfaces nested in them.
class Session {
public:
    class Info;
    class ChatManager;
    class Control;
    class DeviceConnector;
    class DeviceConnections;
    class NodesManager;

    using Ptr = std::shared_ptr<Session>;
    using UserPtr = std::shared_ptr<Settings::User>;
    using LogoutCallback = std::function<void(const std::string& reason, UserPtr user)>;

    // Handlers of a request forwarded to the central server.
    using AckHandler = std::function<void(const Json::Value& packet)>;
    using ResponseHandler = std::function<void(const Json::Value& packet)>;
    using ErrorHandler = std::function<void(const std::string& error, const Json::Value& packet)>;

    // Empty when the identity cannot be set up or the link cannot be scheduled.
    static Ptr Create(UserPtr user, LogoutCallback logout);

    virtual void Terminate() = 0;
    virtual UserPtr GetUser() = 0;
    virtual void UpdateDevices(const DeviceList& devices) = 0;
    virtual bool AddControlClient(std::shared_ptr<JSON::Connection> connection) = 0;
    virtual ~Session();
};

// Read-only view of a session; the first part of every delegate.
class Session::Info {
public:
    virtual ~Info();
    virtual void GetSessionInfo(SessionInfoRecord& record) = 0;
    virtual std::shared_ptr<Core::WorkLoop> GetWorkLoop() = 0;
    virtual SSL::Context GetSSLContext() = 0;
    virtual std::string GetNodeId() = 0;
    virtual std::string GetIdent() = 0;
};

} // namespace tarnwick
