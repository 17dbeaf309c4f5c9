// The session's side of the GUI's commands: attaching a GUI, forwarding to the
// central server, device names and locks, virtual port names, compression,
// automatic reconnection and the node information the GUI shows.
#include "common/Core/DeviceNames.h"
#include "common/Core/Logging.h"
#include "common/Core/WorkLoop.h"
#include "service/devices/COMDevice.h"
#include "service/session/JsonRead.h"
#include "service/session/SessionImpl.h"

namespace tarnwick {

// The user is marked active and saved before the work-loop check, so this happens even when false
// is returned for lack of a loop. The lambda captures `attached` by reference and only a weak
// pointer to the connection. `attached` is read after `Perform` returns, so the result assumes
// `attach` has run by then. If the connection is already gone when `attach` runs, `attached` stays
// false.
bool SessionImpl::AddControlClient(std::shared_ptr<JSON::Connection> connection)
{
    LOG_INFO("Got new Control client to Session '%s'.", user->GetEmail().c_str());
    user->SetActivity(true);
    user->Save();
    if (!workLoop) {
        return false;
    }
    // The caller's strong reference is dropped here, so after a successful `control.Add` the
    // session's only hold on the connection is the one given to `control`.
    std::weak_ptr<JSON::Connection> weak = connection;
    connection.reset();
    bool attached = false;
    auto attach = [this, weak, &attached] {
        if (auto link = weak.lock()) attached = control.Add(std::move(link));
    };
    if (workLoop->IsWorkerThread()) {
        attach(); // waiting for our own loop would never end
        return attached;
    }
    return workLoop->Perform(attach) && attached;
}

// This is a thin wrapper: the request goes to `RequestsMaster` tagged with the source name
// "Control", and the three handlers are moved through unchanged.
bool SessionImpl::ControlRequestsMaster(const Json::Value& packet, AckHandler ack, ResponseHandler answer,
                                        ErrorHandler error)
{
    return RequestsMaster("Control", packet, std::move(ack), std::move(answer), std::move(error));
}

// An unchanged description returns false and nothing is saved. A changed one is always stored, but
// it is re-announced as an added device only when the device is local and unlocked, so a locked
// device stays out of the diff.
bool SessionImpl::ControlUpdatesDeviceDescription(const std::string& devid, const std::string& description)
{
    const std::string old = user->GetDeviceDescription(devid);
    if (old == description) {
        LOG_WARNING("Description of device '%s' was not updated.", devid.c_str());
        return false;
    }
    user->SetDeviceDescription(devid, description);
    user->Save();
    LOG_INFO("Description of device '%s' changed from '%s' to '%s'", devid.c_str(), old.c_str(),
             description.c_str());
    auto local = localDevices.find(devid);
    if (local != localDevices.end() && !user->IsDeviceLocked(devid)) {
        DeviceList added{*local};
        SendDevicesDiff(nullptr, &added);
    }
    return true;
}

// Setting the state the device already has returns false without saving. For a local device,
// locking sends it as removed and unlocking sends it again as added. A device that is not local
// only has its stored state changed.
bool SessionImpl::ControlUpdatesDeviceStatus(const std::string& devid, bool locked)
{
    if (locked == user->IsDeviceLocked(devid)) {
        LOG_WARNING("Status of device '%s' was not changed.", devid.c_str());
        return false;
    }
    user->SetDeviceLocked(devid, locked, false);
    user->Save();
    LOG_INFO("Device '%s' became '%s'", devid.c_str(), locked ? "Locked" : "Unlocked");
    auto local = localDevices.find(devid);
    if (local != localDevices.end()) {
        if (locked) {
            const std::set<std::string> removed{devid};
            SendDevicesDiff(&removed, nullptr);
        } else {
            DeviceList added{*local};
            SendDevicesDiff(nullptr, &added);
        }
    }
    return true;
}

// Returns 0 when the name was stored or is unchanged, 16 when another port already uses it, and 22
// when it is empty or fails validation. An empty request falls back to the name the node reports
// for the device, or else to the port parsed from the device id.
int SessionImpl::ControlUpdatesComportVirtualName(const std::string& devid, const std::string& nid,
                                                  const std::string& requested)
{
    const std::string old = user->GetComportVirtualName(nid, devid);
    std::string name = requested;
    if (name.empty()) {
        Json::Value device(Json::objectValue);
        if (nodesManager.GetDeviceInfo(nid, devid, device)) {
            name = JsonRead::Text(JsonRead::Get(JsonRead::Get(device, "info"), "name"));
        } else {
            std::string port;
            if (COM::Device::ParseId(devid, port)) name = port;
        }
    }
    const std::string own = GetNodeId();
    // Every connection where this node is the client is checked for a stored virtual name equal to
    // the candidate. Because this runs before the unchanged-name test, resubmitting the current
    // name of a port that is itself connected here also gives 16.
    for (const auto& cid : connections.GetConnectionIds()) {
        Json::Value info(Json::objectValue);
        if (!connections.GetConnectionInfo(cid, info)) continue;
        if (JsonRead::Text(JsonRead::Get(info, "nid_client")) != own) continue;
        const std::string stored = user->GetComportVirtualName(JsonRead::Text(JsonRead::Get(info, "nid_server")),
                                                               JsonRead::Text(JsonRead::Get(info, "devid")));
        if (stored == name) {
            return 16;
        }
    }
    // Validation comes after the clash check, so an invalid name that matches a stored one returns
    // 16, not 22.
    if (name.empty() || Core::Tools::ValidateName(name) != Core::Tools::kNameValid) {
        return 22;
    }
    if (name == old) {
        return 0;
    }
    // A name that `Core::Tools` reports as an existing device also counts as taken.
    if (Core::Tools::IsDeviceInUse(name)) {
        return 16;
    }
    user->SetComportVirtualName(devid, nid, name);
    user->Save();
    LOG_INFO("COM port '%s' on node '%s' became '%s'", devid.c_str(), nid.c_str(), name.c_str());
    // The GUI's device list for the node is refreshed at once. Renaming any live connection is
    // posted to the session's own thread, with copies of the three strings captured, because the
    // lambda runs later.
    control.NotifyListDevs(nid);
    PostToSession([this, devid, nid, name] { connections.SetComportName(devid, nid, name); });
    return 0;
}

// The connection id is looked up before the argument checks, so an unknown id fails first. Only
// "no", "lz4" and "zlib" are accepted. The result is true only if the live connection changed and,
// when a pending record exists, its update also succeeded. For example, if the live change fails
// but the pending update succeeds, the pending record is saved with the new compression and false
// is returned.
bool SessionImpl::ControlUpdatesConnectionParameters(const std::string& cid, const std::string& compression)
{
    LOG_INFO("Compression of connection #%s will be changed to: %s", cid.c_str(), compression.c_str());
    Json::Value info(Json::objectValue);
    if (!connections.GetConnectionInfo(cid, info)) {
        LOG_ERROR("Unable to find connection #%s", cid.c_str());
        return false;
    }
    if (compression.empty()) {
        LOG_ERROR("Passed in parameters are invalid.");
        return false;
    }
    const std::string devid = JsonRead::Text(JsonRead::Get(info, "devid"));
    const std::string serverNode = JsonRead::Text(JsonRead::Get(info, "nid_server"));
    if (compression != "no" && compression != "lz4" && compression != "zlib") {
        LOG_ERROR("Parameter 'compress' is strange: %s", compression.c_str());
        return false;
    }
    const bool changed = connections.SetCompression(cid, compression);
    bool result = changed;
    Json::Value pending;
    if (user->GetPendingConnection(devid, serverNode, pending)) {
        const bool updated = user->UpdatePendingConnection(devid, JsonRead::Text(JsonRead::Get(pending, "redid")),
                                                           serverNode, compression);
        user->Save();
        result = result && updated;
    }
    // The server hears of a compression only once the connection really uses it.
    if (changed) {
        SendConnectionDiff(cid, compression);
    } else {
        LOG_ERROR("Compression of connection #%s was not changed", cid.c_str());
    }
    return result;
}

// All the work happens in `EnableAutoReconnect`; the compression travels with the request so the
// reconnect can use it.
bool SessionImpl::ControlEnablesDeviceReconnect(const std::string& devid, const std::string& serverNodeId,
                                                const std::string& compression)
{
    LOG_INFO("Control enables reconnect of '%s' at node #%s", devid.c_str(), serverNodeId.c_str());
    return EnableAutoReconnect(compression, devid, serverNodeId);
}

// Reconnection cannot be turned off while the device has a live connection at that node. The GUI
// is told of the node's device list only when disabling succeeds.
bool SessionImpl::ControlDisablesDeviceReconnect(const std::string& devid, const std::string& serverNodeId)
{
    std::string cid;
    if (connections.FindByDevice(serverNodeId, devid, cid)) {
        LOG_INFO("Cannot disable reconnect while device is connected");
        return false;
    }
    LOG_INFO("Control disables reconnect of '%s' at node #%s", devid.c_str(), serverNodeId.c_str());
    if (!DisableAutoReconnect(devid, serverNodeId)) {
        return false;
    }
    control.NotifyListDevs(serverNodeId);
    return true;
}

// Only connections of this node's own devices are found, because the lookup uses the local node
// id.
bool SessionImpl::ControlClosesLocalDeviceConnection(const std::string& devid)
{
    LOG_INFO("Control closes connection of device '%s'", devid.c_str());
    std::string cid;
    if (connections.FindByDevice(GetNodeId(), devid, cid)) {
        LOG_INFO("We'll close connection with id #%s.", cid.c_str());
        return connections.Close(cid);
    }
    LOG_ERROR("Unable to find Connection ID of local device '%s'.", devid.c_str());
    return false;
}

// The listing is built with `full` set, so unlike the server's node info it includes locked
// devices, original COM names, connection details and invites.
bool SessionImpl::ControlWantsLocalDevices(std::string& nid, std::string& nodeName, Json::Value& devices)
{
    nid = GetNodeId();
    nodeName = user->GetNodeName();
    LOG_DEBUG("Control wants local device of node #%s (%s)", nid.c_str(), nodeName.c_str());
    devices = Json::Value(Json::objectValue);
    MakeDevlistInfo(nullptr, devices, &localDevices, true);
    LOG_DEBUG("Returning Control list of %d devices of local node '%s (%s)'", static_cast<int>(devices.size()),
              nodeName.c_str(), nid.c_str());
    return true;
}

// Returns false only when the node is unknown. Otherwise it fills `node` with the node record, its
// devices enriched for display. A node that has an email but ends up with no devices is marked
// "del".
bool SessionImpl::ControlWantsNodeInfo(const std::string& nid, Json::Value& node)
{
    LOG_DEBUG("Control wants info about node #%s", nid.c_str());
    node = Json::Value(Json::objectValue);
    if (!nodesManager.GetNodeInfo(nid, node)) {
        return false;
    }
    const std::string email = JsonRead::Text(JsonRead::Get(node, "email"));
    // A missing or non-object "devs" is replaced by an empty object, so the indexing below always
    // works on an object.
    if (!node["devs"].isObject()) {
        node["devs"] = Json::Value(Json::objectValue);
    }
    Json::Value& devs = node["devs"];

    const Settings::User::PendingMap pending = user->GetPendingConnections(nid);
    // Pending connections whose device is not currently online are added as offline "shared"
    // entries, so the GUI still shows devices waiting for reconnection. Ids are compared after
    // `NormalizeId`, so two spellings of one device do not produce a duplicate entry.
    if (!pending.empty()) {
        std::set<std::string> online;
        for (const auto& devid : devs.getMemberNames()) {
            const Json::Value& st = JsonRead::Get(devs[devid], "st");
            if (st.isString() && st.asString() == "onl") online.insert(BaseDevice::NormalizeId(devid));
        }
        for (const auto& [key, record] : pending) {
            const std::string devid = JsonRead::Text(JsonRead::Get(record, "devid"));
            if (online.count(BaseDevice::NormalizeId(devid)) != 0) continue;
            Json::Value entry(Json::objectValue);
            entry["st"] = "off";
            entry["info"] = JsonRead::Get(record, "info");
            entry["conn"]["st"] = "shared";
            devs[devid] = entry;
        }
    }

    for (const auto& devid : devs.getMemberNames()) {
        Json::Value& device = devs[devid];
        if (!device.isObject()) continue;
        // `operator[]` creates "info" when it is absent. The `isNull` branch removes it again, so
        // devices without info are not left with a null member.
        Json::Value& info = device["info"];
        // Only serial devices with a user-set virtual name are renamed. The node's own name is
        // kept under com.original_name.
        if (info.isObject() && JsonRead::Text(JsonRead::Get(info, "kind")) == "ser") {
            const std::string name = user->GetComportVirtualName(nid, devid);
            if (!name.empty()) {
                info["com"]["original_name"] = JsonRead::Get(info, "name");
                info["name"] = name;
            }
        } else if (info.isNull()) {
            device.removeMember("info");
        }
        Json::Value invites(Json::objectValue);
        if (nodesManager.GetInviteInfo(nid, devid, invites) && invites.isObject()) {
            Json::Value& list = device["invites"];
            if (!list.isArray()) list = Json::Value(Json::arrayValue);
            for (const auto& invid : invites.getMemberNames()) {
                const Json::Value& invite = invites[invid];
                Json::Value item(Json::objectValue);
                item["invid"] = invid;
                const std::string touid = JsonRead::Text(JsonRead::Get(invite, "touid"));
                // An invite without a recipient uid gets an empty "to" instead of an account
                // lookup.
                item["to"] = touid.empty() ? std::string() : nodesManager.AccountEmail(touid);
                item["st"] = JsonRead::Get(invite, "st");
                list.append(item);
            }
        }
        Json::Value conn(Json::objectValue);
        if (nodesManager.GetConnectionInfo(nid, devid, conn)) {
            device["conn"] = conn;
        }
    }
    if (!email.empty() && devs.empty()) {
        node["st"] = "del";
    }
    return true;
}

} // namespace tarnwick
