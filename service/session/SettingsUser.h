#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <json/value.h>

namespace tarnwick::Settings {

// Settings of one account of a local user, shared by everything that serves
// that account. All records live in the settings value "users" as one JSON
// object keyed by account key; each Save writes back only its own member.
class User {
public:
    using Ptr = std::shared_ptr<User>;
    using InviteMap = std::map<std::string, std::set<std::string>>;
    using PendingMap = std::map<std::string, Json::Value>; // device id -> pending record

    explicit User(const std::string& key);
    virtual ~User();
    User(const User&) = delete;
    User& operator=(const User&) = delete;

    // The process-wide record of the key, loaded on first use.
    static Ptr Get(const std::string& key);
    static std::set<std::string> List();
    // A stored reason is handed out once.
    static std::string GetLogoutReason(const std::string& key);
    static void SetLogoutReason(const std::string& key, const std::string& reason);

    const std::string& GetKey() const { return key; }

    std::string GetNodeName() const;
    void SetNodeName(const std::string& name);
    std::string GetEmail() const;
    void SetEmail(const std::string& email);
    std::string GetIdUser() const;
    void SetIdUser(const std::string& id);
    std::string GetCertificate() const;
    void SetCertificate(const std::string& ident);
    uint16_t GetP2pPort() const;
    void SetP2pPort(uint16_t port);
    bool GetActivity() const;
    void SetActivity(bool activity);
    std::string GetNodeId() const;
    void SetNodeId(const std::string& id);
    std::string GetMappingsDb() const;
    void SetMappingsDb(const std::string& db);

    InviteMap GetInvites() const;
    void AddInvite(const std::string& deviceId, const std::string& text);
    void RemoveInvite(const std::string& deviceId, const std::string& text);

    bool IsDeviceLocked(const std::string& deviceId) const;
    void SetDeviceLocked(const std::string& deviceId, bool locked, bool onlyIfAbsent);

    std::string GetDeviceDescription(const std::string& deviceId);
    void SetDeviceDescription(const std::string& deviceId, const std::string& text);

    std::string GetComportVirtualName(const std::string& nodeId, const std::string& deviceId) const;
    void SetComportVirtualName(const std::string& deviceId, const std::string& nodeId, const std::string& name);

    void AddPendingConnection(const Json::Value& deviceInfo, const std::string& serverNodeId,
                              const std::string& deviceId, const std::string& zip, const std::string& redid);
    bool GetPendingConnection(const std::string& deviceId, const std::string& serverNodeId, Json::Value& out) const;
    PendingMap GetPendingConnections(const std::string& serverNodeId) const;
    bool UpdatePendingConnection(const std::string& deviceId, const std::string& redid,
                                 const std::string& serverNodeId, const std::string& zip);
    int IncrementPendingRetries(const std::string& deviceId, const std::string& serverNodeId);
    void RemovePendingConnection(const std::string& deviceId, const std::string& serverNodeId);

    void Save();

    // The record as it is written into "users".
    Json::Value ToJson() const;

    // Compact JSON as stored: no blanks, members in key order, no final line feed.
    static std::string WriteCompact(const Json::Value& value);
    // Lenient parse; anything but a JSON object reads as an empty object.
    static Json::Value ReadObject(const std::string& text);

private:
    const std::string key;

    mutable std::mutex memberLock;
    std::string nodename;
    std::string email;
    std::string idUser;
    std::string hid;
    std::string ident;
    uint16_t p2pPort = 0;
    bool activity = false;
    std::string nodeId;
    std::string mappingsDb = "[]";

    mutable std::mutex invitesLock;
    InviteMap invites;
    mutable std::mutex lockedLock;
    std::map<std::string, bool> lockedDevices;
    mutable std::mutex descriptionsLock;
    std::map<std::string, std::string> deviceDescriptions;
    mutable std::mutex pendingLock;
    std::map<std::string, PendingMap> pendingConnections;
    mutable std::mutex comportLock;
    std::map<std::string, std::map<std::string, std::string>> comportVirtualNames;
};

} // namespace tarnwick::Settings
