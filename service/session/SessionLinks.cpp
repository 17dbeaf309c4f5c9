// The session's side of its components' reports and of the GUI's questions,
// as far as the session serves them now. The central-server link, the GUI
// command handlers, automatic reconnection and the device, interface and
// mapping updates replace these bodies as they arrive.
#include "common/Core/DeviceNames.h"
#include "common/Core/Logging.h"
#include "common/Core/WorkLoop.h"
#include "common/SSL/Context.h"
#include "common/SSL/Identity.h"
#include "service/session/JsonRead.h"
#include "service/session/SessionImpl.h"

namespace tarnwick {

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

int SessionImpl::RegisterNetInfoClient()
{
    return 0;
}

int SessionImpl::RegisterPortMapperClient(uint16_t)
{
    return 0;
}

void SessionImpl::UnregisterClients()
{
    netInfoClient = 0;
    portMapperClient = 0;
}

void SessionImpl::Terminate()
{
    if (terminating.exchange(true)) {
        return;
    }
    if (workLoop) {
        workLoop->CancelAll();
    }
    control.Terminate();
    chat.Terminate();
    connections.Terminate();
    nodesManager.Terminate();
    connector.Terminate();
    UnregisterClients();
    if (workLoop && !workLoop->IsWorkerThread()) {
        workLoop->Terminate(true);
    }
}

void SessionImpl::UpdateDevices(const DeviceList& devices)
{
    if (!workLoop) {
        return;
    }
    std::weak_ptr<SessionImpl> weak = weak_from_this();
    workLoop->Post([weak, devices] {
        if (auto self = weak.lock()) {
            self->localDevices = devices;
            self->fixDevices = !self->activated;
        }
    });
}

bool SessionImpl::AddControlClient(std::shared_ptr<JSON::Connection> connection)
{
    return control.Add(std::move(connection));
}

namespace {

// "ident" holds the certificate chain followed by its private key.
bool SplitIdentity(const std::string& ident, SSL::Identity& identity)
{
    static const char* const markers[] = {"-----BEGIN PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----",
                                          "-----BEGIN EC PRIVATE KEY-----"};
    size_t at = std::string::npos;
    for (const char* marker : markers) {
        at = std::min(at, ident.find(marker));
    }
    if (at == std::string::npos) {
        return false;
    }
    identity.certificate = ident.substr(0, at);
    identity.key = ident.substr(at);
    return true;
}

} // namespace

bool SessionImpl::SetupIdentity(const std::string& ident)
{
    SSL::Identity identity;
    SSL::Context context;
    if (SplitIdentity(ident, identity) && SSL::ValidateIdentity(identity)) {
        context = SSL::CreateContext(identity, "");
    }
    const bool ok = context != nullptr;
    {
        std::lock_guard<std::mutex> guard(contextLock);
        sslContext = context;
    }
    if (ok) {
        connector.SetSSLContext(context);
    }
    SetStatusFlag(SSL_CRT_EXISTS, ok);
    SetStatusFlag(SSL_CRT_VALID, ok);
    return ok;
}

bool SessionImpl::ScheduleConnectToMaster(int64_t)
{
    // The link itself is not served yet; only a running loop is required.
    return workLoop && workLoop->IsActive() && !terminating.load();
}

// ---- chat ----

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

bool SessionImpl::ChatRequestsMaster(const Json::Value&, AckHandler, ResponseHandler, ErrorHandler)
{
    return false; // no central-server link yet
}

std::string SessionImpl::ChatWantsNodeStatus(const std::string& nid)
{
    return nodesManager.GetNodeStatus(nid);
}

// ---- GUI control ----

bool SessionImpl::ControlRequestsMaster(const Json::Value&, AckHandler, ResponseHandler, ErrorHandler)
{
    return false; // refused while not activated, and there is no link yet
}

bool SessionImpl::ControlUpdatesDeviceDescription(const std::string& deviceId, const std::string& description)
{
    user->SetDeviceDescription(deviceId, description);
    user->Save();
    return true;
}

bool SessionImpl::ControlUpdatesDeviceStatus(const std::string& deviceId, bool locked)
{
    user->SetDeviceLocked(deviceId, locked, false);
    user->Save();
    return true;
}

int SessionImpl::ControlUpdatesComportVirtualName(const std::string& deviceId, const std::string& nid,
                                                  const std::string& name)
{
    if (!name.empty() && Core::Tools::ValidateName(name) != Core::Tools::kNameValid) {
        return 22;
    }
    user->SetComportVirtualName(deviceId, nid, name);
    user->Save();
    return 0;
}

bool SessionImpl::ControlUpdatesConnectionParameters(const std::string& connectionId, const std::string& compression)
{
    return connections.SetCompression(connectionId, compression);
}

bool SessionImpl::ControlEnablesDeviceReconnect(const std::string&, const std::string&, const std::string&)
{
    return false;
}

bool SessionImpl::ControlDisablesDeviceReconnect(const std::string&, const std::string&)
{
    return false;
}

bool SessionImpl::ControlClosesLocalDeviceConnection(const std::string&)
{
    return false;
}

bool SessionImpl::ControlWantsLocalDevices(std::string& nid, std::string& nodeName, Json::Value& devices)
{
    nid = GetNodeId();
    nodeName = user->GetNodeName();
    devices = Json::Value(Json::objectValue);
    MakeDevlistInfo(nullptr, devices, &localDevices, true);
    return true;
}

bool SessionImpl::ControlWantsNodeInfo(const std::string& nid, Json::Value& node)
{
    node = Json::Value(Json::objectValue);
    return nodesManager.GetNodeInfo(nid, node);
}

bool SessionImpl::ControlWantsConnections(Json::Value& list)
{
    list = Json::Value(Json::arrayValue);
    return true;
}

bool SessionImpl::ControlWantsConnectionStats(const std::string& connectionId, Json::Value& stats)
{
    stats = Json::Value(Json::objectValue);
    return connections.GetConnectionStats(connectionId, stats);
}

bool SessionImpl::ControlWantsToChat(const Json::Value& packet)
{
    return chat.Gui_OpenChat(JsonRead::Text(JsonRead::Get(packet, "nid")));
}

bool SessionImpl::ControlSendsChatMessage(const Json::Value& packet)
{
    return chat.Gui_SendMsg(JsonRead::Text(JsonRead::Get(packet, "msgid")), JsonRead::Text(JsonRead::Get(packet, "nid")),
                            JsonRead::Text(JsonRead::Get(packet, "text")));
}

bool SessionImpl::ControlAcksChatMessage(const Json::Value& packet)
{
    return chat.Gui_AckMsg(JsonRead::Text(JsonRead::Get(packet, "nid")), JsonRead::Text(JsonRead::Get(packet, "msgid")),
                           JsonRead::Text(JsonRead::Get(packet, "st")));
}

bool SessionImpl::ControlWantsChatHistory(const std::string& nid, std::string& status, Json::Value& messages)
{
    return chat.Gui_GetChatHistory(nid, status, messages);
}

// ---- peer links ----

void SessionImpl::DeviceConnectorEstablishedChannel(const std::string& channelId, const Json::Value&,
                                                    IO::Transport::Ptr transport)
{
    LOG_WARNING("Channel #%s has no user", channelId.c_str());
    if (transport) transport->Terminate();
}

void SessionImpl::DeviceConnectorEstablishedConnection(const std::string& connectionId,
                                                       const Json::Value& description, IO::Transport::Ptr transport)
{
    if (!connections.Add(connectionId, description, transport) && transport) {
        transport->Terminate();
    }
}

void SessionImpl::DeviceConnectorFailedToEstablishChannel(const std::string&, const std::string&, int) {}

void SessionImpl::DeviceConnectorFailedToEstablishConnection(const std::string&, const std::string& deviceId,
                                                             const std::string&, int)
{
    ClearDeviceOwner(deviceId);
}

void SessionImpl::DeviceConnectorBoundUDPEndpoint(const std::string&, uint32_t, uint16_t) {}

bool SessionImpl::DeviceConnectorEstablishedChatChannel(const std::string& nid, IO::Transport::Ptr transport)
{
    return chat.Channel_HasEstablished(nid, std::move(transport));
}

// ---- device connections ----

void SessionImpl::DeviceConnectionStatusUpdated(const std::string& connectionId, const std::string& serverNodeId,
                                                const std::string& deviceId, const std::string& status)
{
    control.NotifyConnectionStatus(connectionId, serverNodeId, deviceId, status, false);
}

void SessionImpl::DeviceConnectionParametersUpdated(const std::string&, const std::string&, const std::string&,
                                                    const Json::Value&)
{
}

void SessionImpl::DeviceConnectionWasLaunched(const std::string&, const Json::Value&, int) {}

void SessionImpl::DeviceConnectionWasTerminated(const std::string&, const std::string& deviceId, const std::string&,
                                                int, int64_t)
{
    ClearDeviceOwner(deviceId);
}

bool SessionImpl::DeviceConnectionWantsComportName(const std::string& deviceId, const std::string& serverNodeId,
                                                   std::string& name)
{
    name = user->GetComportVirtualName(serverNodeId, deviceId);
    return !name.empty();
}

// ---- nodes ----

void SessionImpl::NodesManagerUpdatedNodeStatus(const std::string& nid, const std::string& status)
{
    chat.NodeStatusChanged(nid, status);
    control.NotifyNodeInfo();
}

void SessionImpl::NodesManagerUpdatedDeviceVisibility(const std::string&, const std::string&, bool) {}

void SessionImpl::NodesManagerUpdatedNodeVisibility(const std::string& nid, bool visible, bool report)
{
    if (report) {
        nodeVisibility[nid] = visible; // sent with the next reachability difference
    }
}

void SessionImpl::NodesManagerUpdatedConnectionStatus(const std::string& connectionId,
                                                      const std::string& serverNodeId, const std::string& deviceId,
                                                      const std::string& status, bool restore)
{
    control.NotifyConnectionStatus(connectionId, serverNodeId, deviceId, status, restore);
}

void SessionImpl::NodesManagerDisablesDeviceReconnect(const std::string&, const std::string&) {}

} // namespace tarnwick
