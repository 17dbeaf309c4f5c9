// A session's life: its node identity, the "Master" link to the central
// server with its retries and login check, activation after the login,
// deactivation when the link goes, certificate renewal and the logout.
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <ctime>

#include "common/Core/Logging.h"
#include "common/Core/RegistryConfig.h"
#include "common/Core/Semaphore.h"
#include "common/Core/SystemInfo.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"
#include "common/Net/SSLSocket.h"
#include "common/Net/TCPConnector.h"
#include "common/SSL/Certificate.h"
#include "common/SSL/Context.h"
#include "common/SSL/Identity.h"
#include "service/session/JsonRead.h"
#include "service/session/SessionImpl.h"

namespace tarnwick {

namespace {

constexpr int64_t kRetryDelaySeconds = 3;
constexpr int64_t kLoginCheckMs = 30000;
constexpr int64_t kStatsTimerMs = 3000;
constexpr int64_t kRenewalRequestDelayMs = 1000;
constexpr int64_t kInactiveRecheckMs = 1800000;
constexpr int64_t kDay = 86400;

class LoopTimer : public SessionTimer {
public:
    explicit LoopTimer(std::weak_ptr<Core::WorkLoop> l) : loop(std::move(l)) {}
    uint64_t Schedule(int64_t delayMs, Operation op) override
    {
        auto l = loop.lock();
        return l ? l->PostDelayed(std::max<int64_t>(delayMs, 0), std::move(op)) : 0;
    }
    void Cancel(uint64_t id) override
    {
        if (auto l = loop.lock()) l->Cancel(id);
    }
    int64_t Now() override { return static_cast<int64_t>(std::time(nullptr)); }

private:
    std::weak_ptr<Core::WorkLoop> loop;
};

// "ident" holds the certificate chain followed by its private key.
bool SplitIdentity(const std::string& ident, SSL::Identity& identity)
{
    static const char* const markers[] = {"-----BEGIN PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----",
                                          "-----BEGIN EC PRIVATE KEY-----", "-----BEGIN ENCRYPTED PRIVATE KEY-----"};
    size_t at = std::string::npos;
    for (const char* marker : markers) at = std::min(at, ident.find(marker));
    if (at == std::string::npos || at == 0) return false;
    identity.certificate = ident.substr(0, at);
    identity.key = ident.substr(at);
    return true;
}

bool ValidIdent(const std::string& ident)
{
    SSL::Identity identity;
    return SplitIdentity(ident, identity) && SSL::ValidateIdentity(identity);
}

Net::Endpoints CentralEndpoints()
{
    const std::string host = Config::GetString(Config::kCentralHost, Config::kCentralHostDefault);
    const std::string ports = Config::GetString(Config::kCentralPorts, Config::kCentralPortsDefault);
    Net::Endpoints endpoints;
    size_t begin = 0;
    while (begin <= ports.size()) {
        size_t end = ports.find(',', begin);
        if (end == std::string::npos) end = ports.size();
        std::string port = ports.substr(begin, end - begin);
        port.erase(0, port.find_first_not_of(' '));
        port.erase(port.find_last_not_of(' ') + 1);
        if (!port.empty()) endpoints.emplace_back(host, port);
        begin = end + 1;
    }
    return endpoints;
}

} // namespace

std::shared_ptr<SessionTimer> SessionTimer::ForLoop(const std::shared_ptr<Core::WorkLoop>& loop)
{
    return std::make_shared<LoopTimer>(loop);
}

// ---- own timers ----

uint64_t SessionImpl::PostSessionTimer(int64_t delayMs, std::function<void()> op)
{
    auto id = std::make_shared<std::atomic<uint64_t>>(0);
    std::weak_ptr<SessionImpl> weak = weak_from_this();
    // Held while scheduling, so the operation cannot run before its id is known.
    std::lock_guard<std::mutex> guard(timersLock);
    const uint64_t got = timer->Schedule(delayMs, [weak, id, op = std::move(op)] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard<std::mutex> inner(self->timersLock);
            self->sessionTimers.erase(id->load());
        }
        op();
    });
    if (got != 0) {
        id->store(got);
        sessionTimers.insert(got);
    }
    return got;
}

void SessionImpl::CancelSessionTimer(uint64_t& id)
{
    if (id == 0) return;
    {
        std::lock_guard<std::mutex> guard(timersLock);
        sessionTimers.erase(id);
    }
    timer->Cancel(id);
    id = 0;
}

std::shared_ptr<JSON::Connection> SessionImpl::GetMaster()
{
    std::lock_guard<std::mutex> guard(masterLock);
    return master;
}

// ---- identity ----

bool SessionImpl::SetupIdentity(const std::string& ident)
{
    const std::string email = user->GetEmail();
    LOG_INFO("Setting up Identity of Session '%s'...", email.c_str());
    bool ok = false;
    SSL::Identity identity;
    if (!SplitIdentity(ident, identity) || !SSL::ValidateIdentity(identity)) {
        LOG_ERROR("Identity of '%s' verification failed.", email.c_str());
    } else {
        SSL::Context context = SSL::CreateContext(identity, "");
        {
            std::lock_guard<std::mutex> guard(contextLock);
            sslContext = context;
        }
        if (!context) {
            LOG_ERROR("Failed to create SSL Context with provided identity: '%s'", email.c_str());
        } else if (!connector.SetSSLContext(context)) {
            LOG_ERROR("Failed to update SSL Context '%s' of Device Connector", email.c_str());
        } else {
            ok = true;
        }
    }
    SetStatusFlag(SSL_CRT_EXISTS, ok);
    SetStatusFlag(SSL_CRT_VALID, ok);
    if (ok) LOG_INFO("Successfully setup Identity of Session '%s'.", email.c_str());
    return ok;
}

// ---- the link ----

bool SessionImpl::ScheduleConnectToMaster(int64_t delaySeconds)
{
    if (terminating || activated || !workLoop) return false;
    std::weak_ptr<SessionImpl> weak = weak_from_this();
    if (delaySeconds <= 0) {
        return workLoop->Post([weak] {
            if (auto self = weak.lock()) self->ConnectToMaster();
        });
    }
    {
        // One attempt waits at a time: a second failure report must not start a second chain of retries.
        std::lock_guard<std::mutex> guard(timersLock);
        if (connectTimer != 0) return true;
    }
    const uint64_t id = PostSessionTimer(delaySeconds * 1000, [weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard<std::mutex> guard(self->timersLock);
            self->connectTimer = 0;
        }
        self->ConnectToMaster();
    });
    std::lock_guard<std::mutex> guard(timersLock);
    if (id != 0 && sessionTimers.count(id)) connectTimer = id;
    return id != 0;
}

bool SessionImpl::ConnectToMaster()
{
    const std::string email = user->GetEmail();
    LOG_INFO("Connecting Session '%s' to Master Server...", email.c_str());
    if (terminating) {
        LOG_WARNING("Won't perform connect to Master Server because we're terminating.");
        return false;
    }
    if (activated || GetMaster()) {
        LOG_WARNING("We're already Connected to Master Server.");
        return false;
    }
    const std::string ident = user->GetCertificate();
    if (!ValidIdent(ident)) {
        LOG_ERROR("Identity of '%s' verification failed.", email.c_str());
        std::weak_ptr<SessionImpl> weak = weak_from_this();
        workLoop->Post([weak] {
            if (auto self = weak.lock()) self->NotifyLogout("bad_certificate");
        });
        return false;
    }

    Net::TCPConnector::Ptr tcp = Net::CreateTCPConnector(0);
    if (!tcp) {
        LOG_ERROR("Failed to create TCPConnector. So we're unable to connect to Master Server.");
    } else {
        struct Result {
            Core::Semaphore done;
            Net::SocketHandle socket = Net::kInvalidSocket;
            std::string peer;
        };
        auto result = std::make_shared<Result>();
        {
            std::lock_guard<std::mutex> guard(masterLock);
            pendingConnector = tcp;
        }
        bool waiting = !terminating && tcp->Connect(CentralEndpoints(), [result](Net::SocketHandle s, const std::string& peer) {
            result->socket = s;
            result->peer = peer;
            result->done.Post();
        });
        if (waiting) result->done.Wait();
        {
            std::lock_guard<std::mutex> guard(masterLock);
            pendingConnector.reset();
        }
        if (Net::IsValidSocket(result->socket)) {
            LOG_INFO("Connected to Master Server. Creating SSL Transport...");
            IO::Transport::Ptr transport =
                Net::CreateSSLTransport(GetSSLContext(), false, result->peer, result->socket);
            if (!transport) {
                LOG_ERROR("Failed to create SSL Transport to Master Server.");
                ::close(result->socket);
            } else {
                const std::string prefix = "master-" + Core::System::GetComputerName() + "-" +
                                           std::to_string(static_cast<int64_t>(std::time(nullptr))) + "-";
                LOG_INFO("SSL Transport to Master Server created. Launching JSON Connection...");
                JSON::Connection::Ptr link = JSON::CreateConnection(transport, "Master", prefix);
                bool stored = false;
                {
                    std::lock_guard<std::mutex> guard(masterLock);
                    // Terminate may have run while we connected: a link stored now would never be shut down.
                    if (!terminating) {
                        master = link;
                        stored = true;
                    }
                }
                if (!stored) {
                    LOG_WARNING("Session '%s' is terminating; dropping the new link.", email.c_str());
                    link->Shutdown();
                } else {
                    std::weak_ptr<SessionImpl> weak = weak_from_this();
                    std::weak_ptr<JSON::Connection> weakLink = link;
                    // Reports of a link that is no longer ours are dropped.
                    auto current = [weak, weakLink]() -> std::shared_ptr<SessionImpl> {
                        auto self = weak.lock();
                        auto l = weakLink.lock();
                        if (!self || !l || self->GetMaster() != l) return nullptr;
                        return self;
                    };
                    link->Startup(
                        [current](const std::string& cmd, const std::string& tag, const Json::Value& packet) {
                            if (auto self = current()) self->OnMasterCommand(cmd, tag, packet);
                        },
                        [current](const std::error_code& error) {
                            if (auto self = current()) self->OnMasterConnectionFailure(error);
                        },
                        workLoop);
                    LOG_INFO("JSON Connection to Master Server created and launched.");
                    SetStatusFlag(SERVER_CONNECTED, true);
                    // The peer listener is back in the account's picture with the link.
                    SetStatusFlag(LISTEN_PORT, user->GetP2pPort() != 0);
                    PostSessionTimer(kLoginCheckMs, [weak] {
                        if (auto self = weak.lock()) self->MasterConnectionChecker();
                    });
                }
            }
        }
    }

    if (GetMaster() || terminating || activated) {
        LOG_INFO("Session '%s' successfully conected to Master Server.", email.c_str());
        return true;
    }
    LOG_INFO("We'll retry connecting Session '%s' to Master Server in couple seconds.", email.c_str());
    return ScheduleConnectToMaster(kRetryDelaySeconds);
}

void SessionImpl::MasterConnectionChecker()
{
    if (activated) return;
    LOG_WARNING("Sessions '%s' connection to Master Server was established some time ago but we haven't logged "
                "in. Deactivating and reconnecting...",
                user->GetEmail().c_str());
    Deactivate();
    ScheduleConnectToMaster(kRetryDelaySeconds);
}

void SessionImpl::OnMasterConnectionFailure(const std::error_code& error)
{
    const std::string email = user->GetEmail();
    LOG_WARNING("Master Server connection of Session '%s' closed with %d: %s", email.c_str(), error.value(),
                error.message().c_str());
    if (terminating) {
        LOG_WARNING("Session '%s' is terminating and won't reconnect", email.c_str());
        return;
    }
    std::weak_ptr<SessionImpl> weak = weak_from_this();
    workLoop->Post([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->SetStatusFlag(SERVER_LOGGED, false);
        self->SetStatusFlag(SERVER_CONNECTED, false);
        self->Deactivate();
        self->ScheduleConnectToMaster(kRetryDelaySeconds);
    });
}

// ---- activation ----

void SessionImpl::Activate(const Json::Value& answer)
{
    const std::string nid = JsonRead::Text(JsonRead::Get(answer, "nid"));
    const std::string srv = JsonRead::Text(JsonRead::Get(answer, "server"));
    const Json::Value xBanners = JsonRead::Get(answer, "x_banners");
    const Json::Value xAccs = JsonRead::Get(answer, "x_accs");
    const std::string email = user->GetEmail();
    LOG_INFO("Activating Session '%s'...", email.c_str());
    if (activated) {
        LOG_ERROR("Session '%s' is already activated.", email.c_str());
        return;
    }
    user->SetNodeId(nid);
    activated = true;
    {
        std::lock_guard<std::mutex> guard(idLock);
        nodeId = nid;
        server = srv;
    }
    SetStatusFlag(SERVER_LOGGED, true);
    VerifyIdentityExpiration();
    control.NotifyNodeInfo();
    UpdateBanners(xBanners);

    LOG_DEBUG("Launching Device Connections...");
    connections.Launch(this);
    LOG_DEBUG("Device Connections launched.");
    LOG_DEBUG("Launching Nodes Manager...");
    nodesManager.Launch(this);
    LOG_DEBUG("Nodes Manager launched.");
    UpdateAccounts(xAccs);
    sessionInfoValid = true;
    LOG_DEBUG("Launching Chats Manager...");
    chat.SetDelegate(this);
    LOG_DEBUG("Chats Manager launched.");

    for (const auto& [deviceId, texts] : user->GetInvites()) {
        auto known = serverInvites.find(deviceId);
        for (const auto& text : texts) {
            if (known == serverInvites.end() || known->second.count(text) == 0) SendInviteAdd(text, deviceId);
        }
    }

    fixDevices = false;
    LOG_DEBUG("Fixing devices list");
    SendDevicesDiff(nullptr, &localDevices);
    fixInterfaces = false;
    LOG_DEBUG("Fixing network interfaces list");
    const std::vector<LocalAddress> addresses = CurrentAddresses();
    SendInterfacesDiff(nullptr, &addresses, std::nullopt);
    SendUdpVerdictAtActivation();
    fixMappings = false;
    LOG_DEBUG("Fixing mappings list");
    SendMappingsDiff(nullptr, &mappings);

    std::weak_ptr<SessionImpl> weak = weak_from_this();
    PostSessionTimer(kStatsTimerMs, [weak] {
        if (auto self = weak.lock()) self->OnDeviceConnectionsStatsTimer();
    });
    LOG_INFO("Session '%s' activated.", email.c_str());
}

void SessionImpl::Deactivate()
{
    const std::string email = user->GetEmail();
    LOG_INFO("Deactivating Session '%s'...", email.c_str());
    activated = false;
    sessionInfoValid = false;
    fixDevices = false;
    fixInterfaces = false;
    fixMappings = false;
    localUdpKnown = false;

    // Only the session's own timers go; what other components posted to the
    // loop (interface updates, failure reports, GUI commands) still runs.
    std::set<uint64_t> ids;
    {
        std::lock_guard<std::mutex> guard(timersLock);
        ids.swap(sessionTimers);
        connectTimer = 0;
    }
    for (uint64_t id : ids) timer->Cancel(id);

    std::shared_ptr<JSON::Connection> link;
    {
        std::lock_guard<std::mutex> guard(masterLock);
        link.swap(master);
    }
    if (link) {
        LOG_DEBUG("Shutting down JSON connection with Master...");
        link->Shutdown();
        link.reset();
        LOG_DEBUG("JSON connection with Master is down.");
    }
    TerminateAutoReconnect();
    LOG_DEBUG("Canceling incomplete connections...");
    connector.CancelAll();
    LOG_DEBUG("Connections canceled.");
    LOG_DEBUG("Terminating Device Connections...");
    connections.Terminate();
    LOG_DEBUG("Device Connections terminated.");
    LOG_DEBUG("Terminating Nodes Manager...");
    nodesManager.Terminate();
    LOG_DEBUG("Nodes Manager terminated.");
    serverInvites.clear();
    offlineDevices.clear();
    SetStatusFlag(LISTEN_PORT, false);
    LOG_INFO("Session '%s' deactivated.", email.c_str());
}

void SessionImpl::Terminate()
{
    const std::string email = user->GetEmail();
    LOG_INFO("Terminating Session '%s'...", email.c_str());
    Net::TCPConnector::Ptr tcp;
    {
        // Under the link's lock, so a connection attempt either sees the flag or is given up here.
        std::lock_guard<std::mutex> guard(masterLock);
        if (terminating.exchange(true)) return;
        tcp = pendingConnector;
    }
    if (tcp) tcp->Terminate();
    LOG_DEBUG("Terminating Device Connector...");
    connector.Terminate();
    LOG_DEBUG("Device Connector terminated.");
    LOG_DEBUG("Terminating Chats...");
    chat.Terminate();
    LOG_DEBUG("Chats terminated.");
    if (netInfoClient != 0 || portMapperClient != 0) {
        LOG_DEBUG("Canceling Net::Info and Net::NATT registrations...");
        UnregisterClients();
        LOG_DEBUG("Registrations canceled.");
    }
    // Deactivation clears state that the session's loop works on (a link failure
    // deactivates there too): run it on that loop, not beside it. The pending
    // connection was given up above, so the wait is short.
    if (workLoop && !workLoop->IsWorkerThread() && workLoop->IsActive() &&
        workLoop->Perform([this] { Deactivate(); })) {
        return;
    }
    Deactivate();
}

void SessionImpl::NotifyLogout(const std::string& reason)
{
    const std::string email = user->GetEmail();
    if (!reason.empty()) {
        LOG_INFO("Session '%s' is logging out due to '%s'...", email.c_str(), reason.c_str());
    } else {
        LOG_INFO("Session '%s' is loging out...", email.c_str());
    }
    SetStatusFlag(SSL_CRT_VALID, false);
    SetStatusFlag(SSL_CRT_EXISTS, false);
    LogoutCallback callback;
    callback.swap(logout);
    if (!callback) {
        LOG_INFO("Session '%s' logged out.", email.c_str());
        return;
    }
    LOG_INFO("Logging out Session '%s'...", email.c_str());
    UserPtr account = user;
    auto run = [callback, reason, account, email] {
        callback(reason, account);
        LOG_INFO("Session '%s' logged out.", email.c_str());
    };
    Core::WorkLoop::Ptr main = Core::WorkLoop::Main();
    if (!main || !main->Post(run)) {
        LOG_ERROR("Main loop is not running; logging out Session '%s' here.", email.c_str());
        run();
    }
}

// ---- certificate renewal ----

void SessionImpl::VerifyIdentityExpiration()
{
    const std::string email = user->GetEmail();
    LOG_INFO("Verifing Identity expiration of Session '%s'", email.c_str());
    const std::string ident = user->GetCertificate();
    int64_t margin = 1;
    int64_t notBefore = 0, notAfter = 0;
    if (SSL::GetCertificateValidity(ident, notBefore, notAfter)) {
        const int64_t days = (notAfter - notBefore) / kDay;
        if (days > 7) margin = std::max<int64_t>(days / 3, 1);
    }
    LOG_DEBUG("re-sign certificate in advance: %" PRId64 " day(s)", margin);
    const int64_t remaining = SSL::GetCertificateExpiry(ident) - timer->Now() - margin * kDay + 1;
    std::weak_ptr<SessionImpl> weak = weak_from_this();
    auto verify = [weak] {
        if (auto self = weak.lock()) self->VerifyIdentityExpiration();
    };
    if (remaining > 0) {
        PostSessionTimer(remaining * 1000, verify);
    } else if (user->GetActivity()) {
        LOG_INFO("It's time to resign certificate");
        PostSessionTimer(kRenewalRequestDelayMs, [weak] {
            if (auto self = weak.lock()) self->RequestNewCertificate();
        });
    } else {
        LOG_WARNING("certificate will not be re-signed as there was no activity for a long time");
        PostSessionTimer(kInactiveRecheckMs, verify);
    }
    LOG_INFO("Resign of certificate in %" PRId64 " days %02d:%02d:%02d", remaining / kDay,
             static_cast<int>((remaining % kDay) / 3600), static_cast<int>((remaining % 3600) / 60),
             static_cast<int>(remaining % 60));
}

} // namespace tarnwick
