#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <json/value.h>

#include "service/control/ChatManager.h"
#include "service/control/Control.h"
#include "service/devices/DeviceConnections.h"
#include "service/session/Banners.h"
#include "service/session/DeviceConnector.h"
#include "service/session/NodesManager.h"
#include "service/session/Session.h"
#include "service/session/SettingsUser.h"

namespace tarnwick {

namespace Core { class WorkLoop; }
namespace Net { class TCPConnector; }

// Delayed operations and the wall clock of a session. The default runs the
// operations on the session's work loop; tests drive a clock of their own.
class SessionTimer {
public:
    using Operation = std::function<void()>;
    virtual ~SessionTimer() = default;
    // Runs op on the session's work loop after delayMs; 0 when it cannot.
    virtual uint64_t Schedule(int64_t delayMs, Operation op) = 0;
    virtual void Cancel(uint64_t id) = 0;
    // Seconds since 1970.
    virtual int64_t Now() = 0;

    static std::shared_ptr<SessionTimer> ForLoop(const std::shared_ptr<Core::WorkLoop>& loop);
};

// The components a session is built from. Tests hand in recording fakes;
// Defaults() gives the real ones.
struct SessionComponents {
    std::unique_ptr<Session::Control> control;
    std::unique_ptr<Session::DeviceConnector> connector;
    std::unique_ptr<Session::DeviceConnections> connections;
    std::unique_ptr<Session::ChatManager> chat;
    std::function<bool()> checkUsbDrivers;
    std::function<bool()> checkComDrivers;
    // Empty: delays on the session's work loop and the system clock.
    std::shared_ptr<SessionTimer> timer;

    static SessionComponents Defaults();
};

// One local address as network-interface information reports it.
struct LocalAddress {
    bool v6 = false;
    uint32_t ipv4 = 0; // network byte order
    std::array<uint8_t, 16> ipv6{};
};

// An external endpoint of a port mapping: IPv4 address (network byte order) and port.
using MappedEndpoint = std::pair<uint32_t, uint16_t>;

class SessionImpl : public Session,
                    public Session::ChatManager::Delegate,
                    public Session::Control::Delegate,
                    public Session::DeviceConnector::Delegate,
                    public Session::DeviceConnections::Delegate,
                    public Session::NodesManager::Delegate,
                    public std::enable_shared_from_this<SessionImpl> {
public:
    enum StatusFlag {
        SSL_CRT_EXISTS = 0,
        SSL_CRT_VALID = 1,
        SERVER_CONNECTED = 2,
        SERVER_LOGGED = 3,
        LISTEN_PORT = 4,
        EXTERNAL_IP = 5,
        USB_DRIVER_OK = 6,
        COM_DRIVER_OK = 7,
    };
    static const char* StatusFlagName(int bit);

    SessionImpl(UserPtr user, LogoutCallback logout);
    SessionImpl(UserPtr user, LogoutCallback logout, SessionComponents components);
    ~SessionImpl() override;

    // Session
    void Terminate() override;
    UserPtr GetUser() override { return user; }
    void UpdateDevices(const DeviceList& devices) override;
    bool AddControlClient(std::shared_ptr<JSON::Connection> connection) override;

    // Session::Info
    void GetSessionInfo(SessionInfoRecord& record) override;
    std::shared_ptr<Core::WorkLoop> GetWorkLoop() override { return workLoop; }
    SSL::Context GetSSLContext() override;
    std::string GetNodeId() override;
    std::string GetIdent() override { return user->GetKey(); }

    // Session::ChatManager::Delegate
    void ChatChangesStatus(const std::string& nodeId, const std::string& status) override;
    void ChatGotMessage(const std::string& nodeId, const Json::Value& message) override;
    void ChatChangesStatusWithHistory(const std::string& nodeId, const std::string& status,
                                      const Json::Value& messages) override;
    bool ChatRequestsMaster(const Json::Value& packet, AckHandler ack, ResponseHandler answer,
                            ErrorHandler error) override;
    std::string ChatWantsNodeStatus(const std::string& nodeId) override;
    bool ChatHasValidSessionInfo() override { return sessionInfoValid; }

    // Session::Control::Delegate
    bool ControlRequestsMaster(const Json::Value& packet, AckHandler ack, ResponseHandler answer,
                               ErrorHandler error) override;
    bool ControlUpdatesDeviceDescription(const std::string& deviceId, const std::string& description) override;
    bool ControlUpdatesDeviceStatus(const std::string& deviceId, bool locked) override;
    int ControlUpdatesComportVirtualName(const std::string& deviceId, const std::string& nodeId,
                                         const std::string& name) override;
    bool ControlUpdatesConnectionParameters(const std::string& connectionId, const std::string& compression) override;
    bool ControlEnablesDeviceReconnect(const std::string& deviceId, const std::string& serverNodeId,
                                       const std::string& compression) override;
    bool ControlDisablesDeviceReconnect(const std::string& deviceId, const std::string& serverNodeId) override;
    bool ControlClosesLocalDeviceConnection(const std::string& deviceId) override;
    bool ControlWantsServerLoginStatus() override { return IsServerLogged(); }
    bool ControlWantsServiceStatus(Json::Value& status) override;
    bool ControlWantsLocalDevices(std::string& nodeId, std::string& nodeName, Json::Value& devices) override;
    bool ControlWantsNodeInfo(const std::string& nodeId, Json::Value& node) override;
    bool ControlWantsConnections(Json::Value& connections) override;
    bool ControlWantsConnectionStats(const std::string& connectionId, Json::Value& stats) override;
    bool ControlWantsBanners(Json::Value& banners) override;
    bool ControlWantsToChat(const Json::Value& packet) override;
    bool ControlSendsChatMessage(const Json::Value& packet) override;
    bool ControlAcksChatMessage(const Json::Value& packet) override;
    bool ControlWantsChatHistory(const std::string& nodeId, std::string& status, Json::Value& messages) override;

    // Session::DeviceConnector::Delegate
    void DeviceConnectorEstablishedChannel(const std::string& channelId, const Json::Value& description,
                                           IO::Transport::Ptr transport) override;
    void DeviceConnectorEstablishedConnection(const std::string& connectionId, const Json::Value& description,
                                              IO::Transport::Ptr transport) override;
    void DeviceConnectorFailedToEstablishChannel(const std::string& channelId, const std::string& phase,
                                                 int error) override;
    void DeviceConnectorFailedToEstablishConnection(const std::string& connectionId, const std::string& deviceId,
                                                    const std::string& phase, int error) override;
    void DeviceConnectorBoundUDPEndpoint(const std::string& connectionId, uint32_t address, uint16_t port) override;
    bool DeviceConnectorEstablishedChatChannel(const std::string& nodeId, IO::Transport::Ptr transport) override;

    // Session::DeviceConnections::Delegate
    void DeviceConnectionStatusUpdated(const std::string& connectionId, const std::string& serverNodeId,
                                       const std::string& deviceId, const std::string& status) override;
    void DeviceConnectionParametersUpdated(const std::string& connectionId, const std::string& serverNodeId,
                                           const std::string& deviceId, const Json::Value& parameters) override;
    void DeviceConnectionWasLaunched(const std::string& connectionId, const Json::Value& request,
                                     int result) override;
    void DeviceConnectionWasTerminated(const std::string& connectionId, const std::string& deviceId,
                                       const std::string& phase, int error, int64_t durationSeconds) override;
    bool DeviceConnectionWantsComportName(const std::string& deviceId, const std::string& serverNodeId,
                                          std::string& name) override;

    // Session::NodesManager::Delegate
    void NodesManagerUpdatedNodeStatus(const std::string& nodeId, const std::string& status) override;
    void NodesManagerUpdatedDeviceVisibility(const std::string& nodeId, const std::string& deviceId,
                                             bool visible) override;
    void NodesManagerUpdatedNodeVisibility(const std::string& nodeId, bool visible, bool report) override;
    void NodesManagerUpdatedConnectionStatus(const std::string& connectionId, const std::string& serverNodeId,
                                             const std::string& deviceId, const std::string& status,
                                             bool restore) override;
    void NodesManagerDisablesDeviceReconnect(const std::string& deviceId, const std::string& serverNodeId) override;

    // Identity and the central-server link (SessionMaster.cpp; Terminate too).
    bool SetupIdentity(const std::string& ident);
    // Registrations whose callbacks need the session held by a shared pointer.
    void RegisterClients();
    bool ScheduleConnectToMaster(int64_t delaySeconds);
    bool ConnectToMaster();
    void OnMasterConnectionFailure(const std::error_code& error);
    void MasterConnectionChecker();
    void Activate(const Json::Value& answer);
    void Deactivate();
    void NotifyLogout(const std::string& reason);
    void VerifyIdentityExpiration();
    bool IsActivated() const { return activated; }
    bool IsTerminating() const { return terminating; }
    std::shared_ptr<JSON::Connection> GetMaster();
    // Delayed work of the session's own: deactivation cancels it, and only it.
    uint64_t PostSessionTimer(int64_t delayMs, std::function<void()> op);
    void CancelSessionTimer(uint64_t& id);
    // Who hears that the central server asks for a newer program (the Daemon).
    static void SetSoftwareUpgradeHandler(std::function<void()> handler);

    // Commands of the central server (SessionCommands.cpp).
    void OnMasterCommand(const std::string& cmd, const std::string& tag, const Json::Value& packet);
    // Answers a command now or later ("conn_share", "conn_add_remote"); nothing without a link.
    void RespondToMaster(const Json::Value& request, const std::string& err);

    // Requests to the central server (SessionRequests.cpp). All run on the session's loop.
    void SendLogin();
    void OnLoginFailed(const std::string& err);
    void SendDevicesDiff(const std::set<std::string>* removed, const DeviceList* added);
    void SendInterfacesDiff(const std::vector<LocalAddress>* removed, const std::vector<LocalAddress>* added,
                            std::optional<bool> udp);
    void SendMappingsDiff(const std::set<MappedEndpoint>* removed, const std::set<MappedEndpoint>* added);
    void SendConnectionDiff(const std::string& connectionId, const std::string& zip);
    void SendInfoNodeVisible(const std::map<std::string, bool>& visibility);
    void SendConnUdpAddr(const std::string& connectionId, const std::string& address, uint16_t port);
    void SendConnInfo(const std::string& reason, const std::string& st, const std::string& connectionId,
                      const std::string& phase, int64_t durationSeconds);
    void SendChanInfo(const std::string& phase, const std::string& st, const std::string& channelId,
                      const std::string& tcpAddr);
    void RequestNewCertificate();
    void OnNewCertificate(const Json::Value& answer, const std::string& key);
    void SendInviteAdd(const std::string& to, const std::string& deviceId);
    // A GUI's or the chat's command forwarded unchanged; false (no handler
    // called) while not logged in. who: "Control" or "Chat".
    bool RequestsMaster(const char* who, const Json::Value& packet, AckHandler ack, ResponseHandler answer,
                        ErrorHandler error);

    // Status flags and records.
    void SetStatusFlag(int bit, bool value);
    bool IsServerLogged();
    uint8_t GetStatusFlags();
    void MakeServiceStatus(Json::Value& out);
    Json::Value MakeNodeInfo();
    void MakeDevlistInfo(const std::set<std::string>* removed, Json::Value& out, const DeviceList* added, bool full);
    void MakeIflistInfo(const std::vector<LocalAddress>* added, const std::vector<LocalAddress>* removed,
                        Json::Value& out, std::optional<bool> udp = std::nullopt);
    void MakeMappingsInfo(const std::set<MappedEndpoint>* removed, Json::Value& out,
                          const std::set<MappedEndpoint>* added);
    static Json::Value MakeDirectInfo(const std::map<std::string, bool>& visibility);

    // This session as the one Session::Info that device ownership records.
    std::shared_ptr<Session::Info> InfoPtr();

    // Which session claims a local device, process-wide.
    static std::shared_ptr<Session::Info> GetDeviceOwner(const std::string& deviceId);
    static bool SetDeviceOwner(const std::shared_ptr<Session::Info>& claimer, const std::string& deviceId);
    static void ClearDeviceOwner(const std::string& deviceId);

    // Central-server account information and banners.
    void UpdateAccounts(const Json::Value& xAccs);
    void MergeNode(const Json::Value& node, const std::string& nodeId, const std::string& owner);
    void UpdateBanners(const Json::Value& xBanners);

protected:
    friend struct SessionCommandTable;
    void Construct();
    std::vector<LocalAddress> CurrentAddresses();
    // Registrations with network-interface information and the port mapper;
    // 0 while those services are not available.
    int RegisterNetInfoClient();
    int RegisterPortMapperClient(uint16_t port);
    void UnregisterClients();

    const UserPtr user;
    LogoutCallback logout;

    std::atomic<bool> activated{false};
    std::atomic<bool> terminating{false};
    std::atomic<bool> sessionInfoValid{false};
    bool fixDevices = false;
    bool fixInterfaces = false;
    bool fixMappings = false;
    bool localUdpKnown = false;

    std::shared_ptr<Core::WorkLoop> workLoop;
    std::shared_ptr<Core::WorkLoop> reconnectLoop;
    std::mutex contextLock;
    SSL::Context sslContext;
    std::mutex masterLock;
    std::shared_ptr<JSON::Connection> master;
    mutable std::mutex idLock;
    std::string nodeId;
    std::string server;
    std::shared_ptr<SessionTimer> timer;
    std::mutex timersLock;
    std::set<uint64_t> sessionTimers;
    uint64_t connectTimer = 0; // the pending connection attempt
    std::shared_ptr<Net::TCPConnector> pendingConnector; // under masterLock; given up by Terminate
    int level = 0;
    Banners::Store banners;

    SessionComponents components;
    Session::Control& control;
    Session::DeviceConnector& connector;
    Session::DeviceConnections& connections;
    Session::NodesManager nodesManager;
    Session::ChatManager& chat;

    int netInfoClient = 0;
    int portMapperClient = 0;
    DeviceList localDevices;
    std::vector<LocalAddress> localInterfaces;
    std::set<MappedEndpoint> mappings;
    uint32_t localUdpAddress = 0;
    // device id -> addressee e-mail -> (invite id, state)
    std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>> serverInvites;
    std::map<std::string, bool> nodeVisibility;
    std::map<std::string, Json::Value> offlineDevices;

    std::recursive_mutex statusLock;
    uint8_t statusFlags = 0;

    // --- local changes, callbacks, GUI commands, reconnection ---
    // Called by the central-server link.
    void TerminateAutoReconnect();
    bool DisableAutoReconnect(const std::string& deviceId, const std::string& serverNodeId);
    void OnDeviceConnectionsStatsTimer();

public:
    // Automatic reconnection (AutoReconnect.cpp). The state is defined in
    // AutoReconnect.h; tests swap its scheduler for a driven clock there.
    struct ReconnectState;
    ReconnectState& Reconnection();
    void LaunchAutoReconnect();
    bool EnableAutoReconnect(const std::string& compression, const std::string& deviceId,
                             const std::string& serverNodeId);

    // Local devices, interfaces and port mappings (SessionLocal.cpp).
    // Interfaces is Net::Info::InterfaceSet, instantiated there, so that this
    // header needs no network headers.
    template <class Interfaces> void OnNetInfoUpdated(const Interfaces& interfaces);
    void UpdateLocalUDPAddress(uint32_t address);
    void OnMappingsUpdated(const std::set<MappedEndpoint>& mappings, const std::string& mappingsDb);
    // At activation: the UDP verdict learned while not activated reaches the server.
    void SendUdpVerdictAtActivation();
    // Registration with network-interface information is the Daemon's choice
    // (it launches that service); off until it says so.
    static void SetNetInfoRegistration(bool enabled);

protected:
    struct LocalState;
    std::shared_ptr<LocalState> localState; // on the session's loop only
    std::once_flag reconnectOnce;
    std::shared_ptr<ReconnectState> reconnectState;
    // Runs op on the session's loop (holding the session when it is shared).
    bool PostToSession(std::function<void()> op);
};

} // namespace tarnwick
