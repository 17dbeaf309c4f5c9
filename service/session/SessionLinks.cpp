// What a session does when its components report: peer links of the device
// connector, device connections, the nodes manager, the chat manager, and the
// GUI's questions about connections, statistics, banners and chats.
#include <arpa/inet.h>

#include <cinttypes>

#include "common/Core/Logging.h"
#include "service/session/Ipv4Text.h"
#include "common/Core/WorkLoop.h"
#include "service/session/AutoReconnect.h"
#include "service/session/JsonRead.h"
#include "service/session/SessionImpl.h"

namespace tarnwick {

namespace {

// The statistics timer re-arms itself with this delay, so while the session is activated,
// connected GUI clients get connection status about every three seconds.
constexpr int64_t kStatsTimerMs = 3000;

// The device connector marks the transports of links where we share the device.
bool IsServerSide(const IO::Transport::Ptr& transport)
{
    // A null transport counts as client side. Only a context pointer whose value is exactly 1
    // counts as server side; any other context is client side.
    return transport && reinterpret_cast<uintptr_t>(transport->GetContext()) == 1;
}

const char* RoleWord(const IO::Transport::Ptr& transport)
{
    return IsServerSide(transport) ? "Server" : "Client";
}

// Turns a launch result into the word that RespondToMaster sends to the central server. Any code
// not listed, including every other negative value, becomes "error".
const char* LaunchWord(int result)
{
    switch (result) {
    case 0: return "OK";
    case 2: return "no_driver";
    case 16: return "device_busy";
    case 19: return "no_device_id";
    case 105: return "canceled";
    case -16: return "remote_device_busy";
    default: return "error";
    }
}

} // namespace

// The timer is left empty, so the session falls back to its work loop and the system clock, as the
// header describes for an empty timer.
SessionComponents SessionComponents::Defaults()
{
    SessionComponents c;
    c.control = std::make_unique<Session::Control>();
    c.connector = std::make_unique<Session::DeviceConnector>();
    c.connections = std::make_unique<Session::DeviceConnections>();
    c.chat = std::make_unique<Session::ChatManager>();
    // No redirection or serial bus driver is present yet.
    c.checkUsbDrivers = [] { return false; };
    c.checkComDrivers = [] { return false; };
    return c;
}

// Returns false without a work loop; otherwise it returns whatever Post returns. Ops posted here
// run later on the loop, which is why the callbacks below copy their arguments into the lambdas
// instead of capturing references.
bool SessionImpl::PostToSession(std::function<void()> op)
{
    if (!workLoop) {
        return false;
    }
    // weak_from_this is empty while no shared pointer owns the session, for example before it is
    // handed to one after construction.
    std::weak_ptr<SessionImpl> weak = weak_from_this();
    if (weak.expired()) {
        // Not (yet) held by a shared pointer: the destructor stops the loop
        // before the session's members go.
        return workLoop->Post(std::move(op));
    }
    return workLoop->Post([weak, op = std::move(op)] {
        // The session is locked for the duration of op, so it cannot be destroyed mid-run. If it
        // is already gone, op is dropped silently.
        if (auto self = weak.lock()) op();
    });
}

// ---- device connector ----

void SessionImpl::DeviceConnectorEstablishedChannel(const std::string& chid, const Json::Value& description,
                                                    IO::Transport::Ptr transport)
{
    const std::string phase = JsonRead::Text(JsonRead::Get(description, "phase"));
    const std::string redid = JsonRead::Text(JsonRead::Get(description, "redid"));
    LOG_INFO("P2P: Channel #%s established (node is %s).", chid.c_str(), RoleWord(transport));
    // The server hears about a channel only when we are the client side, or when a server-side
    // link carries a non-empty "redid". A server-side link with an empty "redid" is only logged.
    if (!IsServerSide(transport) || !redid.empty()) {
        // The transport's name is read now and captured by value, because SendChanInfo runs later
        // on the session loop.
        const std::string name = transport ? transport->GetName() : std::string();
        PostToSession([this, phase, chid, name] { SendChanInfo(phase, "connected", chid, name); });
    }
}

void SessionImpl::DeviceConnectorEstablishedConnection(const std::string& cid, const Json::Value& description,
                                                       IO::Transport::Ptr transport)
{
    const std::string phase = JsonRead::Text(JsonRead::Get(description, "phase"));
    const std::string devid = JsonRead::Text(JsonRead::Get(description, "devid"));
    const std::string redid = JsonRead::Text(JsonRead::Get(description, "redid"));
    LOG_INFO("P2P: Device connector established %s connection #%s of device '%s'.", RoleWord(transport), cid.c_str(),
             devid.c_str());
    // Uses the same reporting rule as channels, decided before the transport is handed to device
    // connections.
    const bool report = !IsServerSide(transport) || !redid.empty();
    // If device connections accept the connection, the server hears "OK"/"connected" with duration
    // 0. Otherwise the transport is terminated and the server hears "tcp_error"/"disconnected", so
    // no link stays open that nothing tracks.
    if (connections.Add(cid, description, transport)) {
        LOG_DEBUG("P2P: Connection #%s of device '%s' moved to 'device connections'.", cid.c_str(), devid.c_str());
        if (report) {
            PostToSession([this, cid, phase] { SendConnInfo("OK", "connected", cid, phase, 0); });
        }
        return;
    }
    LOG_ERROR("P2P: Connection #%s was established but not saved, so terminating...", cid.c_str());
    if (transport) {
        transport->Terminate();
    }
    if (report) {
        PostToSession([this, cid, phase] { SendConnInfo("tcp_error", "disconnected", cid, phase, 0); });
    }
    LOG_INFO("P2P: Connection #%s was terminated.", cid.c_str());
}

void SessionImpl::DeviceConnectorFailedToEstablishChannel(const std::string& chid, const std::string& phase, int error)
{
    LOG_ERROR("P2P: Device connector faied to establish connection #%s: %d", chid.c_str(), error);
    // A channel failure is reported regardless of side, with an empty transport name.
    PostToSession([this, chid, phase] { SendChanInfo(phase, "disconnected", chid, ""); });
}

void SessionImpl::DeviceConnectorFailedToEstablishConnection(const std::string& cid, const std::string& devid,
                                                             const std::string& phase, int error)
{
    LOG_ERROR("P2P: Device connector faied to establish connection #%s: %d", cid.c_str(), error);
    PostToSession([this, cid, phase] { SendConnInfo("tcp_error", "disconnected", cid, phase, 0); });
    // Releases the process-wide claim on the device so that another attempt or session can claim
    // it. This is done directly, not posted.
    ClearDeviceOwner(devid);
}

void SessionImpl::DeviceConnectorBoundUDPEndpoint(const std::string& cid, uint32_t address, uint16_t port)
{
    // The address is converted to text on the calling thread; only the text and the port travel to
    // the session loop.
    const std::string text = Ipv4Text(address);
    LOG_INFO("P2P: Notifing Master Server about our UDP endpoint: %s:%d", text.c_str(), static_cast<int>(port));
    PostToSession([this, cid, text, port] { SendConnUdpAddr(cid, text, port); });
}

bool SessionImpl::DeviceConnectorEstablishedChatChannel(const std::string& nid, IO::Transport::Ptr transport)
{
    // The chat manager decides whether to take the transport, and its answer goes back to the
    // connector.
    return chat.Channel_HasEstablished(nid, std::move(transport));
}

// ---- device connections ----

void SessionImpl::DeviceConnectionStatusUpdated(const std::string& cid, const std::string&, const std::string&,
                                                const std::string& status)
{
    // Only logged; nothing is sent to the server or the GUI.
    LOG_DEBUG("P2P: Status of connection #%s changed to: %s", cid.c_str(), status.c_str());
}

void SessionImpl::DeviceConnectionParametersUpdated(const std::string& cid, const std::string&, const std::string&,
                                                    const Json::Value&)
{
    LOG_DEBUG("P2P: Some parameters of connection #%s were updated", cid.c_str());
}

void SessionImpl::DeviceConnectionWasLaunched(const std::string& cid, const Json::Value& request, int result)
{
    // Example: result 16 gives "device_busy" and result 0 gives "OK", which RespondToMaster
    // receives as err. The whole request is copied so the reply can be built later on the session
    // loop.
    const std::string word = LaunchWord(result);
    LOG_DEBUG("USB Device Server for connection #%s %s", cid.c_str(), result == 0 ? "started" : "failed to start");
    PostToSession([this, request, word] { RespondToMaster(request, word); });
}

void SessionImpl::DeviceConnectionWasTerminated(const std::string& cid, const std::string& devid,
                                                const std::string& phase, int error, int64_t durationSeconds)
{
    // A non-zero error becomes "tcp_error", otherwise the reason is "OK". Either way the server
    // gets the duration and the device claim is released.
    std::string reason = "OK";
    if (error != 0) {
        LOG_ERROR("P2P: Connection #%s finished with error: %d", cid.c_str(), error);
        reason = "tcp_error";
    } else {
        LOG_DEBUG("P2P: Connection #%s finished after %" PRId64 " seconds", cid.c_str(), durationSeconds);
    }
    PostToSession([this, reason, cid, phase, durationSeconds] {
        SendConnInfo(reason, "disconnected", cid, phase, durationSeconds);
    });
    ClearDeviceOwner(devid);
}

bool SessionImpl::DeviceConnectionWantsComportName(const std::string& devid, const std::string& serverNodeId,
                                                   std::string& name)
{
    // An empty virtual name means none is configured for this node and device, and the method
    // returns false.
    name = user->GetComportVirtualName(serverNodeId, devid);
    return !name.empty();
}

// ---- nodes manager ----

void SessionImpl::NodesManagerUpdatedNodeStatus(const std::string& nid, const std::string& status)
{
    chat.NodeStatusChanged(nid, status);
}

void SessionImpl::NodesManagerUpdatedNodeVisibility(const std::string& nid, bool visible, bool report)
{
    LOG_DEBUG("Node#%s is %s", nid.c_str(), visible ? "visible" : "unvisible");
    // The running reconnector is copied under the reconnect lock, and the lock is released before
    // posting or calling PostRelease. When no reconnector runs, the copy is null and nothing is
    // released.
    std::shared_ptr<AutoReconnect> running;
    {
        ReconnectState& r = Reconnection();
        std::lock_guard<std::mutex> guard(r.lock);
        running = r.running;
    }
    // Reported path: on the session loop the entry goes into nodeVisibility, the whole map is
    // sent, every visible node in it is released to the reconnector, and the map is cleared.
    // Example: A visible sends {A: true} and releases A.
    if (report) {
        // The map is the session loop's; each report carries its one entry.
        PostToSession([this, nid, visible, running] {
            nodeVisibility[nid] = visible;
            SendInfoNodeVisible(nodeVisibility);
            for (const auto& [node, seen] : nodeVisibility) {
                if (seen && running) running->PostRelease(node);
            }
            nodeVisibility.clear();
        });
    } else if (visible && running) {
        // Unreported path: only a node that becomes visible releases waiting reconnections.
        running->PostRelease(nid);
    }
    // In both paths the GUI's device list for the node is refreshed.
    control.NotifyListDevs(nid);
}

void SessionImpl::NodesManagerUpdatedConnectionStatus(const std::string& cid, const std::string& serverNodeId,
                                                      const std::string& devid, const std::string& status,
                                                      bool restore)
{
    // For "deleted", a pending attempt is cancelled in the connector first. Only when the
    // connector has nothing to cancel is an open connection closed.
    if (status == "deleted" && !connector.Cancel(cid)) {
        connections.Close(cid);
    }
    control.NotifyConnectionStatus(cid, serverNodeId, devid, status, restore);
    // The GUI is refreshed with the new status and with the device list of the serving node.
    control.NotifyListDevs(serverNodeId);
}

// ---- GUI questions ----

bool SessionImpl::ControlWantsConnections(Json::Value& list)
{
    // Returns false and leaves list untouched when there are no connections. Ids whose lookup
    // fails are skipped, so the method can return true with an empty array.
    const std::set<std::string> ids = nodesManager.GetConnectionIds();
    if (ids.empty()) {
        return false;
    }
    list = Json::Value(Json::arrayValue);
    for (const auto& cid : ids) {
        std::string serverNode, devid;
        Json::Value record(Json::objectValue);
        if (nodesManager.FindConnection(cid, serverNode, devid) &&
            nodesManager.GetConnectionInfo(serverNode, devid, record)) {
            list.append(record);
        }
    }
    return true;
}

bool SessionImpl::ControlWantsConnectionStats(const std::string& cid, Json::Value& stats)
{
    // Statistics are given only for connections that device connections report as open.
    if (!connections.IsOpen(cid)) {
        return false;
    }
    return connections.GetConnectionStats(cid, stats);
}

bool SessionImpl::ControlWantsToChat(const Json::Value& packet)
{
    const std::string nid = JsonRead::Text(JsonRead::Get(packet, "nid"));
    LOG_DEBUG("GUI needs chat channel with node %s", nid.c_str());
    return chat.Gui_OpenChat(nid);
}

bool SessionImpl::ControlSendsChatMessage(const Json::Value& packet)
{
    const std::string nid = JsonRead::Text(JsonRead::Get(packet, "nid"));
    const std::string mid = JsonRead::Text(JsonRead::Get(packet, "mid"));
    const std::string text = JsonRead::Text(JsonRead::Get(packet, "text"));
    LOG_DEBUG("GUI sends a chat message to node %s", nid.c_str());
    return chat.Gui_SendMsg(mid, nid, text);
}

bool SessionImpl::ControlAcksChatMessage(const Json::Value& packet)
{
    const std::string nid = JsonRead::Text(JsonRead::Get(packet, "nid"));
    const std::string mid = JsonRead::Text(JsonRead::Get(packet, "mid"));
    const std::string status = JsonRead::Text(JsonRead::Get(packet, "status"));
    // An acknowledgement needs all three fields to be non-empty; otherwise the chat manager is not
    // called.
    if (nid.empty() || mid.empty() || status.empty()) {
        return false;
    }
    return chat.Gui_AckMsg(nid, mid, status);
}

bool SessionImpl::ControlWantsChatHistory(const std::string& nid, std::string& status, Json::Value& messages)
{
    return chat.Gui_GetChatHistory(nid, status, messages);
}

// ---- chat manager ----

void SessionImpl::ChatChangesStatus(const std::string& nid, const std::string& status)
{
    control.NotifyChatStatus(nid, status);
}

void SessionImpl::ChatGotMessage(const std::string& nid, const Json::Value& message)
{
    control.NotifyChatMessage(nid, message);
}

void SessionImpl::ChatChangesStatusWithHistory(const std::string& nid, const std::string& status,
                                               const Json::Value& messages)
{
    control.NotifyChatHistory(nid, status, messages);
}

bool SessionImpl::ChatRequestsMaster(const Json::Value& packet, AckHandler ack, ResponseHandler answer,
                                     ErrorHandler error)
{
    // Goes through the same gate as GUI commands, tagged "Chat" for RequestsMaster.
    return RequestsMaster("Chat", packet, std::move(ack), std::move(answer), std::move(error));
}

std::string SessionImpl::ChatWantsNodeStatus(const std::string& nid)
{
    LOG_DEBUG("Chat wants status of node #%s", nid.c_str());
    Json::Value node(Json::objectValue);
    // An unknown node gives an empty status.
    if (!nodesManager.GetNodeInfo(nid, node)) {
        return "";
    }
    const Json::Value& devs = JsonRead::Get(node, "devs");
    // A node with an e-mail but no non-empty "devs" object reads as "del". Example: e-mail set and
    // devs {} gives "del"; with no e-mail the node's "st" is returned as is.
    if (!JsonRead::Text(JsonRead::Get(node, "email")).empty() && !(devs.isObject() && !devs.empty())) {
        return "del";
    }
    return JsonRead::Text(JsonRead::Get(node, "st"));
}

// ---- statistics timer ----

void SessionImpl::OnDeviceConnectionsStatsTimer()
{
    // Returning here also ends the chain, because the timer is re-armed only at the bottom.
    if (!activated) {
        return;
    }
    // Statistics go out only while GUI clients are connected, as a status update with an empty
    // status and restore false. Connections whose info is missing are skipped.
    if (control.HasClients()) {
        const std::set<std::string> ids = connections.GetConnectionIds();
        if (!ids.empty()) {
            LOG_DEBUG("Sending 'connection_status' to all Control clients by timer");
            for (const auto& cid : ids) {
                Json::Value info(Json::objectValue);
                if (!connections.GetConnectionInfo(cid, info)) continue;
                control.NotifyConnectionStatus(cid, JsonRead::Text(JsonRead::Get(info, "nid_server")),
                                               JsonRead::Text(JsonRead::Get(info, "devid")), "", false);
            }
        }
    }
    // The timer holds only a weak reference, so a pending tick does not keep the session alive.
    // Each tick posts the next through PostSessionTimer, whose timers deactivation cancels.
    std::weak_ptr<SessionImpl> weak = weak_from_this();
    PostSessionTimer(kStatsTimerMs, [weak] {
        if (auto self = weak.lock()) self->OnDeviceConnectionsStatsTimer();
    });
}

} // namespace tarnwick
