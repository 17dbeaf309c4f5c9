/*
 * Keeps the settings of each local account in memory and persists them as members of one JSON
 * object in the settings value "users". Get hands out one shared User per key from a process-wide
 * table, and the constructor fills that User from its key's stored member, normalizing
 * pending-connection device ids. Each group of fields has its own mutex, so accessors of different
 * groups do not block each other. Save turns the record into JSON with ToJson and replaces only
 * its own member in a locked read-modify-write of the whole value. Logout reasons live apart in
 * "logout_reasons" and are handed out once.
 */
#include "service/session/SettingsUser.h"

#include "common/Core/Logging.h"
#include "service/session/JsonRead.h"
#include "common/Core/RegistryConfig.h"
#include "common/Core/SystemInfo.h"
#include "service/devices/BaseDevice.h"
#include "service/devices/COMDevice.h"

namespace tarnwick::Settings {

namespace {

// Process-wide state, made on first use.
struct Registry {
    // Get holds this lock while a new User is built, and the constructor then takes usersLock, so
    // on that path tableLock is taken first.
    std::mutex tableLock;
    // Entries are never removed, so every Get for a key returns the same object until the process
    // ends.
    std::map<std::string, User::Ptr> table;
    std::mutex usersLock;   // every read-modify-write of "users"
    std::mutex reasonsLock; // "logout_reasons"
};

Registry& GetRegistry()
{
    static Registry* registry = new Registry; // outlives every static user at exit
    return *registry;
}

// Pending connections are keyed by this normalized id on load and on every lookup, so ids that
// normalize alike reach the same record.
std::string NormalizeDeviceId(const std::string& id)
{
    return BaseDevice::NormalizeId(id);
}

bool ParseComPortId(const std::string& id, std::string& port)
{
    return COM::Device::ParseId(id, port);
}

std::string ComputerName()
{
    return Core::System::GetComputerName();
}

} // namespace

User::User(const std::string& k) : key(k)
{
    // A missing or non-object member for this key reads as an empty record.
    Json::Value record;
    {
        std::lock_guard<std::mutex> guard(GetRegistry().usersLock);
        const Json::Value all = JsonRead::Object(Config::GetStringOr(Config::kUsers, Config::kUsersDefault));
        const Json::Value& mine = all[key];
        record = mine.isObject() ? mine : Json::Value(Json::objectValue);
    }
    using namespace JsonRead;
    email = Text(record["email"]);
    idUser = Text(record["id_user"]);
    hid = Text(record["hid"]);
    nodename = Text(record["nodename"]);
    ident = Text(record["ident"]);
    // The stored number is cast to 16 bits, so 70000 would load as 4464.
    p2pPort = static_cast<uint16_t>(UInt(record["p2p_port"]));
    activity = Bool(record["activity"]);
    nodeId = Text(record["node_id"]);
    mappingsDb = Text(record["mappings_db"]);
    // An empty value becomes "[]", which matches the member's default. ToJson leaves "[]" out
    // again.
    if (mappingsDb.empty()) {
        mappingsDb = "[]";
    }

    const Json::Value& locked = record["locked_devices"];
    if (locked.isObject()) {
        for (const auto& name : locked.getMemberNames()) {
            lockedDevices[name] = Bool(locked[name]);
        }
    }
    const Json::Value& descriptions = record["device_descriptions"];
    if (descriptions.isObject()) {
        for (const auto& name : descriptions.getMemberNames()) {
            deviceDescriptions[name] = Text(descriptions[name]);
        }
    }
    const Json::Value& pending = record["pending_connections"];
    if (pending.isObject()) {
        for (const auto& node : pending.getMemberNames()) {
            const Json::Value& devices = pending[node];
            // A node whose device object is empty or malformed creates no entry.
            if (!devices.isObject() || devices.empty()) {
                continue;
            }
            auto& inner = pendingConnections[node];
            for (const auto& device : devices.getMemberNames()) {
                // Device keys are normalized as they load. COM port names below keep their keys
                // exactly as stored.
                inner[NormalizeDeviceId(device)] = devices[device];
            }
        }
    }
    const Json::Value& comports = record["comport_virtual_names"];
    if (comports.isObject()) {
        for (const auto& node : comports.getMemberNames()) {
            const Json::Value& devices = comports[node];
            if (!devices.isObject() || devices.empty()) {
                continue;
            }
            auto& inner = comportVirtualNames[node];
            for (const auto& device : devices.getMemberNames()) {
                inner[device] = Text(devices[device]);
            }
        }
    }
    const Json::Value& inv = record["invites"];
    if (inv.isObject()) {
        for (const auto& device : inv.getMemberNames()) {
            const Json::Value& list = inv[device];
            if (!list.isArray() || list.empty()) {
                continue;
            }
            auto& set = invites[device];
            // The list items go into a set, so duplicate invitations collapse to one.
            for (const auto& item : list) {
                set.insert(Text(item));
            }
        }
    }
}

User::~User() = default;

User::Ptr User::Get(const std::string& key)
{
    Registry& r = GetRegistry();
    // The lock is held across construction, so two first calls for one key cannot build two
    // records.
    std::lock_guard<std::mutex> guard(r.tableLock);
    auto it = r.table.find(key);
    if (it != r.table.end()) {
        return it->second;
    }
    auto user = std::make_shared<User>(key);
    r.table.emplace(key, user);
    return user;
}

std::set<std::string> User::List()
{
    std::lock_guard<std::mutex> guard(GetRegistry().usersLock);
    // Names come from the stored value, not the in-memory table, so a User made by Get but never
    // saved is not listed.
    const Json::Value all = JsonRead::Object(Config::GetStringOr(Config::kUsers, Config::kUsersDefault));
    const auto names = all.getMemberNames();
    return {names.begin(), names.end()};
}

std::string User::GetLogoutReason(const std::string& key)
{
    std::lock_guard<std::mutex> guard(GetRegistry().reasonsLock);
    Json::Value reasons = JsonRead::Object(Config::GetStringOr(Config::kLogoutReasons, ""));
    const Json::Value& reason = reasons[key];
    // A missing or non-string reason returns empty and leaves the store untouched.
    if (!reason.isString()) {
        return {};
    }
    std::string text = reason.asString();
    // The reason is removed and written back before it is returned, so a second call gets empty.
    reasons.removeMember(key);
    Config::SetString(Config::kLogoutReasons, JsonRead::Compact(reasons));
    return text;
}

void User::SetLogoutReason(const std::string& key, const std::string& reason)
{
    std::lock_guard<std::mutex> guard(GetRegistry().reasonsLock);
    Json::Value reasons = JsonRead::Object(Config::GetStringOr(Config::kLogoutReasons, ""));
    reasons.removeMember(key);
    // An empty reason only clears the entry.
    if (!reason.empty()) {
        reasons[key] = reason;
    }
    Config::SetString(Config::kLogoutReasons, JsonRead::Compact(reasons));
}

std::string User::GetNodeName() const
{
    {
        std::lock_guard<std::mutex> guard(memberLock);
        // An unset name falls back to the computer name. That name is looked up outside the lock
        // and is not stored.
        if (!nodename.empty()) {
            return nodename;
        }
    }
    return ComputerName();
}

void User::SetNodeName(const std::string& name)
{
    std::lock_guard<std::mutex> guard(memberLock);
    nodename = name;
}

std::string User::GetEmail() const
{
    std::lock_guard<std::mutex> guard(memberLock);
    return email;
}

void User::SetEmail(const std::string& value)
{
    std::lock_guard<std::mutex> guard(memberLock);
    email = value;
}

std::string User::GetIdUser() const
{
    std::lock_guard<std::mutex> guard(memberLock);
    return idUser;
}

void User::SetIdUser(const std::string& value)
{
    std::lock_guard<std::mutex> guard(memberLock);
    idUser = value;
}

std::string User::GetCertificate() const
{
    std::lock_guard<std::mutex> guard(memberLock);
    return ident;
}

void User::SetCertificate(const std::string& value)
{
    std::lock_guard<std::mutex> guard(memberLock);
    ident = value;
}

uint16_t User::GetP2pPort() const
{
    std::lock_guard<std::mutex> guard(memberLock);
    return p2pPort;
}

void User::SetP2pPort(uint16_t value)
{
    std::lock_guard<std::mutex> guard(memberLock);
    p2pPort = value;
}

bool User::GetActivity() const
{
    std::lock_guard<std::mutex> guard(memberLock);
    return activity;
}

void User::SetActivity(bool value)
{
    std::lock_guard<std::mutex> guard(memberLock);
    activity = value;
}

std::string User::GetNodeId() const
{
    std::lock_guard<std::mutex> guard(memberLock);
    return nodeId;
}

void User::SetNodeId(const std::string& value)
{
    std::lock_guard<std::mutex> guard(memberLock);
    nodeId = value;
}

std::string User::GetMappingsDb() const
{
    std::lock_guard<std::mutex> guard(memberLock);
    return mappingsDb;
}

void User::SetMappingsDb(const std::string& value)
{
    std::lock_guard<std::mutex> guard(memberLock);
    mappingsDb = value;
}

User::InviteMap User::GetInvites() const
{
    std::lock_guard<std::mutex> guard(invitesLock);
    return invites;
}

void User::AddInvite(const std::string& deviceId, const std::string& text)
{
    std::lock_guard<std::mutex> guard(invitesLock);
    invites[deviceId].insert(text);
}

void User::RemoveInvite(const std::string& deviceId, const std::string& text)
{
    std::lock_guard<std::mutex> guard(invitesLock);
    // A device set emptied here remains and is saved as an empty array. The constructor skips it
    // on the next load.
    auto it = invites.find(deviceId);
    if (it != invites.end()) {
        it->second.erase(text);
    }
}

bool User::IsDeviceLocked(const std::string& deviceId) const
{
    std::lock_guard<std::mutex> guard(lockedLock);
    auto it = lockedDevices.find(deviceId);
    return it != lockedDevices.end() && it->second;
}

void User::SetDeviceLocked(const std::string& deviceId, bool locked, bool onlyIfAbsent)
{
    std::lock_guard<std::mutex> guard(lockedLock);
    if (onlyIfAbsent) {
        // emplace keeps an existing entry, so with onlyIfAbsent a default is set only for unknown
        // devices.
        lockedDevices.emplace(deviceId, locked);
    } else {
        lockedDevices[deviceId] = locked;
    }
}

std::string User::GetDeviceDescription(const std::string& deviceId)
{
    std::lock_guard<std::mutex> guard(descriptionsLock);
    // operator[] adds an empty entry for an unknown id. ToJson skips empty texts, so such entries
    // are never saved.
    return deviceDescriptions[deviceId];
}

void User::SetDeviceDescription(const std::string& deviceId, const std::string& text)
{
    std::lock_guard<std::mutex> guard(descriptionsLock);
    deviceDescriptions[deviceId] = text;
}

std::string User::GetComportVirtualName(const std::string& nodeId_, const std::string& deviceId) const
{
    {
        std::lock_guard<std::mutex> guard(comportLock);
        auto node = comportVirtualNames.find(nodeId_);
        if (node != comportVirtualNames.end()) {
            auto device = node->second.find(deviceId);
            if (device != node->second.end()) {
                return device->second;
            }
        }
    }
    // With no stored name, a COM device id yields its parsed port name; any other id yields empty.
    std::string port;
    if (ParseComPortId(deviceId, port)) {
        return port;
    }
    return {};
}

// The device id comes before the node id here, the reverse of GetComportVirtualName.
void User::SetComportVirtualName(const std::string& deviceId, const std::string& nodeId_, const std::string& name)
{
    std::lock_guard<std::mutex> guard(comportLock);
    // An empty name deletes the entry. The node's map may stay behind empty; it is written as an
    // empty object and skipped on the next load.
    if (name.empty()) {
        auto node = comportVirtualNames.find(nodeId_);
        if (node != comportVirtualNames.end()) {
            node->second.erase(deviceId);
        }
        return;
    }
    comportVirtualNames[nodeId_][deviceId] = name;
}

void User::AddPendingConnection(const Json::Value& deviceInfo, const std::string& serverNodeId,
                                const std::string& deviceId, const std::string& zip, const std::string& redid)
{
    Json::Value record(Json::objectValue);
    // Only the "info" member of the device info is kept; a non-object argument stores null.
    record["info"] = deviceInfo.isObject() ? deviceInfo["info"] : Json::Value();
    record["devid"] = deviceId;
    record["nid_server"] = serverNodeId;
    record["zip"] = zip;
    record["redid"] = redid;
    record["retries"] = 0;
    // The id is normalized before locking, while the stored "devid" keeps the id as given.
    const std::string normalized = NormalizeDeviceId(deviceId);
    std::lock_guard<std::mutex> guard(pendingLock);
    // Adding again for the same node and device replaces the record and resets retries to 0.
    pendingConnections[serverNodeId][normalized] = std::move(record);
}

bool User::GetPendingConnection(const std::string& deviceId, const std::string& serverNodeId, Json::Value& out) const
{
    const std::string normalized = NormalizeDeviceId(deviceId);
    std::lock_guard<std::mutex> guard(pendingLock);
    auto node = pendingConnections.find(serverNodeId);
    if (node == pendingConnections.end()) {
        return false;
    }
    auto device = node->second.find(normalized);
    if (device == node->second.end()) {
        return false;
    }
    out = device->second;
    return true;
}

User::PendingMap User::GetPendingConnections(const std::string& serverNodeId) const
{
    std::lock_guard<std::mutex> guard(pendingLock);
    auto node = pendingConnections.find(serverNodeId);
    // A copy is returned, so callers can read it without holding pendingLock.
    return node == pendingConnections.end() ? PendingMap{} : node->second;
}

bool User::UpdatePendingConnection(const std::string& deviceId, const std::string& redid,
                                   const std::string& serverNodeId, const std::string& zip)
{
    const std::string normalized = NormalizeDeviceId(deviceId);
    std::lock_guard<std::mutex> guard(pendingLock);
    auto node = pendingConnections.find(serverNodeId);
    if (node == pendingConnections.end()) {
        return false;
    }
    auto device = node->second.find(normalized);
    if (device == node->second.end()) {
        return false;
    }
    // Only zip and redid change; retries and the other members stay as they were.
    device->second["zip"] = zip;
    device->second["redid"] = redid;
    return true;
}

int User::IncrementPendingRetries(const std::string& deviceId, const std::string& serverNodeId)
{
    const std::string normalized = NormalizeDeviceId(deviceId);
    std::lock_guard<std::mutex> guard(pendingLock);
    auto node = pendingConnections.find(serverNodeId);
    if (node == pendingConnections.end()) {
        // A result of 0 means there is no record, since a real count is at least 1.
        return 0;
    }
    auto device = node->second.find(normalized);
    if (device == node->second.end()) {
        return 0;
    }
    const int64_t retries = JsonRead::Int(device->second["retries"]);
    // The count saturates instead of overflowing: 4 becomes 5, and INT32_MAX stays INT32_MAX.
    const int next = retries >= INT32_MAX ? INT32_MAX : static_cast<int>(retries) + 1;
    device->second["retries"] = next;
    return next;
}

void User::RemovePendingConnection(const std::string& deviceId, const std::string& serverNodeId)
{
    const std::string normalized = NormalizeDeviceId(deviceId);
    std::lock_guard<std::mutex> guard(pendingLock);
    auto node = pendingConnections.find(serverNodeId);
    if (node != pendingConnections.end()) {
        // The node entry stays even after its last device is removed.
        node->second.erase(normalized);
    }
}

Json::Value User::ToJson() const
{
    // Each group is copied under its own lock in turn, so the result is not one atomic snapshot
    // across groups.
    Json::Value out(Json::objectValue);
    {
        std::lock_guard<std::mutex> guard(memberLock);
        // email, id_user, p2p_port, activity and node_id are always written; the other members are
        // written only when set.
        out["email"] = email;
        out["id_user"] = idUser;
        if (!hid.empty()) out["hid"] = hid;
        if (!nodename.empty()) out["nodename"] = nodename;
        if (!ident.empty()) out["ident"] = ident;
        out["p2p_port"] = p2pPort;
        out["activity"] = activity;
        out["node_id"] = nodeId;
        // The default "[]" is left out, and the constructor restores it on load.
        if (!mappingsDb.empty() && mappingsDb != "[]") out["mappings_db"] = mappingsDb;
    }
    {
        std::lock_guard<std::mutex> guard(lockedLock);
        if (!lockedDevices.empty()) {
            Json::Value& locked = out["locked_devices"] = Json::Value(Json::objectValue);
            for (const auto& [id, value] : lockedDevices) locked[id] = value;
        }
    }
    {
        std::lock_guard<std::mutex> guard(descriptionsLock);
        Json::Value descriptions(Json::objectValue);
        for (const auto& [id, text] : deviceDescriptions) {
            if (!text.empty()) descriptions[id] = text;
        }
        if (!descriptions.empty()) out["device_descriptions"] = descriptions;
    }
    {
        std::lock_guard<std::mutex> guard(pendingLock);
        if (!pendingConnections.empty()) {
            Json::Value& pending = out["pending_connections"] = Json::Value(Json::objectValue);
            for (const auto& [node, devices] : pendingConnections) {
                Json::Value& inner = pending[node] = Json::Value(Json::objectValue);
                for (const auto& [id, record] : devices) inner[id] = record;
            }
        }
    }
    {
        std::lock_guard<std::mutex> guard(comportLock);
        if (!comportVirtualNames.empty()) {
            Json::Value& names = out["comport_virtual_names"] = Json::Value(Json::objectValue);
            for (const auto& [node, devices] : comportVirtualNames) {
                Json::Value& inner = names[node] = Json::Value(Json::objectValue);
                for (const auto& [id, name] : devices) inner[id] = name;
            }
        }
    }
    {
        std::lock_guard<std::mutex> guard(invitesLock);
        if (!invites.empty()) {
            Json::Value& inv = out["invites"] = Json::Value(Json::objectValue);
            for (const auto& [id, set] : invites) {
                Json::Value& list = inv[id] = Json::Value(Json::arrayValue);
                for (const auto& text : set) list.append(text);
            }
        }
    }
    return out;
}

void User::Save()
{
    // ToJson runs before usersLock is taken, so no member lock is held together with usersLock.
    const Json::Value mine = ToJson();
    std::lock_guard<std::mutex> guard(GetRegistry().usersLock);
    // The whole "users" value is read, changed and written under usersLock, and only this key's
    // member is replaced, so concurrent saves of different keys keep each other's changes.
    Json::Value all = JsonRead::Object(Config::GetStringOr(Config::kUsers, Config::kUsersDefault));
    all[key] = mine;
    // The store writes this value readable by its owner only: it holds node private keys.
    Config::SetString(Config::kUsers, JsonRead::Compact(all));
}

std::string User::WriteCompact(const Json::Value& value)
{
    return JsonRead::Compact(value);
}

Json::Value User::ReadObject(const std::string& text)
{
    return JsonRead::Object(text);
}

} // namespace tarnwick::Settings
