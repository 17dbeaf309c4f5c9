#pragma once
#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>

#include <json/value.h>

#include "service/session/Session.h"

namespace tarnwick {

class SessionImpl;

// The session's picture of the other nodes that matter to the account: its
// own nodes and those of accounts that share devices with it by invitation.
class Session::NodesManager {
public:
    class Delegate : public Session::Info {
    public:
        virtual void NodesManagerUpdatedNodeStatus(const std::string& nodeId, const std::string& status) = 0;
        virtual void NodesManagerUpdatedDeviceVisibility(const std::string& nodeId, const std::string& deviceId,
                                                         bool visible) = 0;
        virtual void NodesManagerUpdatedNodeVisibility(const std::string& nodeId, bool visible, bool report) = 0;
        virtual void NodesManagerUpdatedConnectionStatus(const std::string& connectionId,
                                                         const std::string& serverNodeId,
                                                         const std::string& deviceId, const std::string& status,
                                                         bool restore) = 0;
        virtual void NodesManagerDisablesDeviceReconnect(const std::string& deviceId,
                                                         const std::string& serverNodeId) = 0;
    };

    // A TCP endpoint at which a node's identity was verified.
    struct Endpoint {
        bool v6 = false;
        std::string address; // numeric, as inet_ntop prints it
        uint16_t port = 0;
        auto operator<=>(const Endpoint&) const = default;
        // "a.b.c.d:port" or "[v6]:port".
        std::string ToString() const;
        // From "host:port" with a numeric host; false otherwise.
        static bool Parse(const std::string& text, Endpoint& out);
    };

    struct Node {
        std::string nid;
        std::string comp_name;
        std::string owner; // e-mail of the owning account; empty for the session's own account
        std::string status;
        std::string ssl_crt_no;
        std::map<std::string, Json::Value> devices;
        std::map<std::string, Json::Value> connections; // device id -> connection record
        std::set<Endpoint> endpoints;
        bool eip = false;
        bool udp = false;
        bool visible = false;
        std::map<std::string, std::set<std::string>> invitesByDevice;

        bool IsReachable() const { return !endpoints.empty() || visible; }
    };

    NodesManager() = default;
    ~NodesManager();
    NodesManager(const NodesManager&) = delete;
    NodesManager& operator=(const NodesManager&) = delete;

    bool Launch(Delegate* delegate);
    void Terminate();
    bool IsLaunched() const { return launched.load(std::memory_order_acquire); }

    bool GetNodeInfo(const std::string& nodeId, Json::Value& out);
    bool GetDeviceInfo(const std::string& nodeId, const std::string& deviceId, Json::Value& out);
    bool GetInviteInfo(const std::string& nodeId, const std::string& deviceId, Json::Value& out);
    bool GetConnectionInfo(const std::string& nodeId, const std::string& deviceId, Json::Value& out);
    std::set<std::string> GetConnectionIds();
    bool FindConnection(const std::string& connectionId, std::string& serverNodeId, std::string& deviceId);
    bool IsNodeVisible(const std::string& nodeId, bool* hasEndpoints = nullptr);
    bool IsOwnAccountNode(const std::string& nodeId);
    Json::Value GetNodeAddresses(const std::string& nodeId);
    std::unordered_set<std::string> GetNodeIds();
    // The node's status; empty for an unknown node.
    std::string GetNodeStatus(const std::string& nodeId);

    bool ProcessNetworkInterfaces(const std::string& nodeId, const Json::Value& description);
    void UpdateAccounts(const Json::Value& account);
    Json::Value MergeInviteMember(const std::string& inviteId, const Json::Value& invite, const char* name);
    void ProbeEndpoint(const std::string& nodeId, const Endpoint& endpoint);
    static std::string DumpNodeInfo(const Node& node);

    // The account's e-mail known for an account id; adds an empty entry when unknown.
    std::string AccountEmail(const std::string& accountId);
    void SetAccountEmail(const std::string& accountId, const std::string& email);

private:
    friend class tarnwick::SessionImpl;

    Node& NodeRecord(const std::string& nodeId); // under the lock; made when missing
    Delegate* GetDelegate();
    // An invitation of a device of this node whose addressee is that e-mail.
    bool HasOwnInviteFor(const std::string& ownNodeId, const std::string& email);

    std::map<std::string, std::string> accounts;
    std::map<std::string, Json::Value> invites;
    std::atomic<bool> launched{false};
    Delegate* delegate = nullptr;
    std::map<std::string, Node> nodes;
    std::map<std::string, std::pair<std::string, std::string>> connections;
    std::mutex lock;
    std::shared_ptr<Core::WorkLoop> prober;
};

} // namespace tarnwick
