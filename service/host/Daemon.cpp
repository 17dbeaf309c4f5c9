/*
 * Runs the service's top level through one process-wide Daemon whose outside steps are all hooks
 * in DaemonParts, so each can be replaced. Start brings up SSL and network info, schedules one
 * session per stored account and starts device notifications. It then binds the control host,
 * retrying on random ports until that works or a stop arrives. Sessions live in a set guarded by
 * lock, at most one per email; the latest device list is kept and pushed to every session. Stop
 * flags the stop, cancels queued starts, ends the control host and sessions, and finalizes SSL.
 */
#include "service/host/Daemon.h"

#include "common/Core/DeviceNames.h"
#include "common/Core/Logging.h"
#include "common/Core/RegistryConfig.h"
#include "common/Core/Tools.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"
#include "common/Net/NetworkInfo.h"
#include "common/SSL/SSL.h"
#include "service/control/Host.h"
#include "service/devices/COMDevice.h"
#include "service/devices/Notifications.h"
#include "service/devices/USBDevice.h"
#include "service/host/Entry.h"
#include "service/session/SessionImpl.h"
#include "service/session/SettingsUser.h"

#include <chrono>
#include <filesystem>
#include <random>
#include <vector>

namespace tarnwick {

namespace {

// Log channel numbers shared by SetupLogging and the level watchers.
constexpr int kDaemonChannel = 0;
constexpr int kNimbusbChannel = 5;
constexpr int kTraceChannel = 6;

// Retry ports stay clear of the privileged range and of 0 (any port).
constexpr unsigned kRetryPortFirst = 10000;
// Retry ports therefore fall in 10000 to 39999.
constexpr unsigned kRetryPortCount = 30000;

} // namespace

DaemonParts DaemonParts::Defaults()
{
    DaemonParts p;
    // The defaults bind each hook to the real subsystem; a Daemon built from other parts never
    // touches these.
    p.createSession = [](UserPtr user, Session::LogoutCallback logout) {
        return Session::Create(std::move(user), std::move(logout));
    };
    p.initializeSSL = [] { SSL::Initialize(); };
    p.finalizeSSL = [] { SSL::Finalize(); };
    p.launchNetInfo = [] {
        Net::Info::Instance();
        // Sessions register for interface changes only once the service runs.
        SessionImpl::SetNetInfoRegistration(true);
    };
    p.launchNotifications = [](std::function<void(const DeviceList&)> callback) {
        USB::Notifications::Launch(std::move(callback));
    };
    p.releaseEngine = [] {
        USB::Notifications::Terminate();
        SessionImpl::SetNetInfoRegistration(false);
        Net::Info::SetInstance(nullptr);
    };
    p.setupControlHost = [](const std::string& host, const std::string& port, ControlCallback callback) {
        return Control::Host::Setup(host, port, std::move(callback));
    };
    p.terminateControlHost = [] { Control::Host::Terminate(); };
    p.setUpgradeHandler = [](std::function<void()> handler) {
        SessionImpl::SetSoftwareUpgradeHandler(std::move(handler));
    };
    return p;
}

Daemon& Daemon::Instance()
{
    // Built on first use with the default hooks and kept until the process exits.
    static Daemon instance(DaemonParts::Defaults());
    return instance;
}

Daemon::Daemon(DaemonParts p) : parts(std::move(p)) {}

Daemon::~Daemon() = default;

std::shared_ptr<Core::WorkLoop> Daemon::Loop()
{
    // An injected loop takes precedence over the main loop, both for scheduling starts and for
    // cancelling them.
    return parts.loop ? parts.loop : Core::WorkLoop::Main();
}

bool Daemon::SetupLogging()
{
    using namespace Core::Logging;
    int daemonLevel = Config::GetInt(Config::kDaemonLogLevel, Config::kDaemonLogLevelDefault);
    int nimbusbLevel = Config::GetInt(Config::kNimbusbLogLevel, Config::kNimbusbLogLevelDefault);

    SetLevel(kDaemonChannel, daemonLevel);
    // Both levels are applied again whenever their setting changes, through the static Apply
    // handlers below.
    Config::Watch(&Daemon::ApplyDaemonLogLevel, Config::kDaemonLogLevel);
    SetLevel(kNimbusbChannel, nimbusbLevel);
    Config::Watch(&Daemon::ApplyNimbusbLogLevel, Config::kNimbusbLogLevel);
    SetLevel(kTraceChannel, 5);

    if (Config::GetInt(Config::kDaemonLogStderr, Config::kDaemonLogStderrDefault) != 0) {
        // The terminal is UTF-8 already; the writer passes the bytes through.
        for (int ch : {kDaemonChannel, kNimbusbChannel, kTraceChannel})
            AddWriter(GetStderrWriter(), ch);
    }

    bool service = Host::RunningAsService();
    // The log file sits in the app data folder for the current run mode. Its access rights are
    // tightened only when running as a service.
    logPath = (std::filesystem::path(Core::Tools::GetAppDataPath(service)) / "daemon.log").string();
    // Lives as long as the process: the log channels keep a plain pointer to it.
    RotatingFileWriter* writer = CreateRotatingFileWriter(logPath);
    if (service)
        Core::Tools::SetOpenFileSecurity(logPath);
    for (int ch : {kDaemonChannel, kNimbusbChannel, kTraceChannel})
        AddWriter(writer, ch);
    return true;
}

std::string Daemon::PickRetryPort()
{
    // Seeded once from the system's entropy: a time-based seed repeats ports
    // for processes started in the same millisecond.
    static std::mutex m;
    // Static, so every Daemon instance shares one generator; the mutex serializes the draws.
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard<std::mutex> guard(m);
    std::uniform_int_distribution<unsigned> pick(0, kRetryPortCount - 1);
    // For example, a draw of 2345 gives port "12345".
    return std::to_string(kRetryPortFirst + pick(generator));
}

bool Daemon::PauseBeforeRetry()
{
    std::unique_lock<std::mutex> guard(stopLock);
    // Waits up to retryDelayMs and wakes early on RequestStop; returns true only when the delay
    // passed without a stop.
    stopSignal.wait_for(guard, std::chrono::milliseconds(parts.retryDelayMs), [this] { return stopRequested; });
    return !stopRequested;
}

void Daemon::RequestStop()
{
    {
        // The flag is set under stopLock before the notify, so a waiter between its predicate
        // check and its wait cannot miss it.
        std::lock_guard<std::mutex> guard(stopLock);
        stopRequested = true;
    }
    stopSignal.notify_all();
}

bool Daemon::Start()
{
    LOG_DEBUG("Launching USB::Driver...");
    LOG_DEBUG("USB::Driver launched.");
    LOG_DEBUG("Launching COM::Driver...");

    LOG_DEBUG("Initializing OpenSSL...");
    if (parts.initializeSSL)
        parts.initializeSSL();
    LOG_DEBUG("OpenSSL Initialized.");

    LOG_DEBUG("Launching Net::Info...");
    if (parts.launchNetInfo)
        parts.launchNetInfo();
    LOG_DEBUG("Net::Info launched.");

    // The central server's upgrade request reaches the GUIs through this flag.
    if (parts.setUpgradeHandler)
        parts.setUpgradeHandler([this] { requiredUpgrade.store(true); });

    LOG_DEBUG("Schduling Sessions launch...");
    // Sessions are only queued here; they start later on the work loop, one second apart.
    unsigned count = ScheduleSessions();
    if (count != 0)
        LOG_INFO("Launch of %lu Sessions was scheduled.", static_cast<unsigned long>(count));
    else
        LOG_INFO("No Sessions to launch.");

    LOG_DEBUG("Launching USB::Notifications...");
    if (parts.launchNotifications)
        parts.launchNotifications([this](const DeviceList& list) { UpdateDevices(list); });
    LOG_DEBUG("USB::Notifications launched.");

    LOG_DEBUG("Launching Control::Host...");
    std::string port = Config::GetStringOr(Config::kGuiPort, Config::kGuiPortDefault);
    const std::string host = Config::GetStringOr(Config::kGuiHost, Config::kGuiHostDefault);
    auto callback = [this](UserPtr user, std::shared_ptr<JSON::Connection> connection) {
        ControlClientConnected(user, std::move(connection));
    };
    // The first attempt uses the configured port, and each later one a fresh random port. With no
    // setupControlHost hook every attempt fails, so the loop ends only on a stop.
    for (;;) {
        if (parts.setupControlHost && parts.setupControlHost(host, port, callback))
            break;
        port = PickRetryPort();
        LOG_WARNING("Gonna retry launching Control::Host at %s:%s...", host.c_str(), port.c_str());
        if (!PauseBeforeRetry()) {
            // A stop is waiting behind this start on the main loop.
            LOG_WARNING("Control::Host was not launched: the service is stopping.");
            return true;
        }
    }
    LOG_INFO("Control::Host successfully launched at %s:%s.", host.c_str(), port.c_str());
    // The port that worked is saved, so the next start tries it first.
    Config::SetString(Config::kGuiPort, port);
    {
        std::lock_guard<std::mutex> guard(lock);
        // ControlPort reads this under the same lock.
        controlPort = port;
    }
    return true;
}

void Daemon::Stop()
{
    // Flagged first, so any queued start that still runs and any retry wait in Start both give up.
    RequestStop();
    std::vector<uint64_t> pending;
    {
        std::lock_guard<std::mutex> guard(lock);
        // The ids are swapped out under lock and cancelled outside it.
        pending.swap(scheduledStarts);
    }
    // Starts still queued would run on a loop that outlives this stop.
    auto loop = Loop();
    for (uint64_t id : pending)
        loop->Cancel(id);
    if (parts.terminateControlHost)
        parts.terminateControlHost();
    ClearSessions();
    if (parts.finalizeSSL)
        parts.finalizeSSL();
}

void Daemon::Release()
{
    if (parts.setUpgradeHandler)
        parts.setUpgradeHandler(nullptr);
    if (parts.releaseEngine)
        parts.releaseEngine();
}

std::string Daemon::ControlPort()
{
    std::lock_guard<std::mutex> guard(lock);
    return controlPort;
}

unsigned Daemon::ScheduleSessions()
{
    auto loop = Loop();
    unsigned count = 0;
    for (const std::string& key : Settings::User::List()) {
        UserPtr user = Settings::User::Get(key);
        // Accounts without a certificate or an email are skipped. Because SessionLoggedOut clears
        // the certificate, a logged-out account is not started again.
        if (!user || user->GetCertificate().empty() || user->GetEmail().empty())
            continue;
        // The nth account starts after n seconds (0, 1000, 2000 ms and so on); the id is kept so
        // Stop can cancel it.
        uint64_t id = loop->PostDelayed(static_cast<int64_t>(count) * 1000, [this, user] { StartSession(user); });
        {
            std::lock_guard<std::mutex> guard(lock);
            scheduledStarts.push_back(id);
        }
        ++count;
    }
    return count;
}

// Linear search by email; the caller must hold lock.
Session::Ptr Daemon::FindSessionLocked(const std::string& email)
{
    for (const auto& session : sessions) {
        UserPtr owner = session->GetUser();
        if (owner && owner->GetEmail() == email)
            return session;
    }
    return nullptr;
}

Session::Ptr Daemon::FindSession(const UserPtr& user)
{
    if (!user)
        return nullptr;
    const std::string email = user->GetEmail();
    std::lock_guard<std::mutex> guard(lock);
    return FindSessionLocked(email);
}

Session::Ptr Daemon::StartSession(const UserPtr& user)
{
    // lock is held for the whole creation, so the existence check and the insert are one step.
    // stopLock is taken inside it, giving the lock order lock then stopLock.
    std::lock_guard<std::mutex> guard(lock);
    if (!user || user->GetEmail().empty() || user->GetCertificate().empty()) {
        LOG_ERROR("Bad arguments");
        return nullptr;
    }
    const std::string email = user->GetEmail();
    {
        std::lock_guard<std::mutex> stopGuard(stopLock);
        if (stopRequested) {
            LOG_WARNING("Session '%s' is not created: the service is stopping.", email.c_str());
            return nullptr;
        }
    }
    // A GUI link may have brought the session up before its scheduled start,
    // and two GUI links may ask at once: an account has one session.
    if (Session::Ptr existing = FindSessionLocked(email)) {
        LOG_INFO("Session '%s' exists already.", email.c_str());
        return existing;
    }
    LOG_INFO("Creating Session '%s'...", email.c_str());
    Session::Ptr session;
    if (parts.createSession)
        session = parts.createSession(user, [this](const std::string& reason, Session::UserPtr account) {
            SessionLoggedOut(reason, account);
        });
    if (!session) {
        LOG_ERROR("Failed to create session '%s'", email.c_str());
        return nullptr;
    }
    sessions.insert(session);
    // A new session gets the current device list at once instead of waiting for the next
    // notification.
    if (!devices.empty())
        session->UpdateDevices(devices);
    LOG_INFO("Session '%s' created.", email.c_str());
    return session;
}

void Daemon::SessionLoggedOut(const std::string& reason, const UserPtr& user)
{
    if (!user)
        return;
    // The reason is recorded and the certificate is cleared and saved before the session is
    // removed.
    Settings::User::SetLogoutReason(user->GetKey(), reason);
    user->SetCertificate(std::string());
    user->Save();

    const std::string email = user->GetEmail();
    Session::Ptr session;
    {
        std::lock_guard<std::mutex> guard(lock);
        session = FindSessionLocked(email);
        // The session is erased under lock and terminated after the lock is released.
        if (session)
            sessions.erase(session);
    }
    if (!session) {
        LOG_INFO("Session '%s' logged out and already removed.", email.c_str());
        return;
    }
    LOG_INFO("Session '%s' logged out; removing Session and Identity...", email.c_str());
    session->Terminate();
    session.reset();
    LOG_INFO("Session and Identity '%s' removed.", email.c_str());
}

void Daemon::ControlClientConnected(const UserPtr& user, std::shared_ptr<JSON::Connection> connection)
{
    if (!connection)
        return;
    const std::string email = user ? user->GetEmail() : std::string();
    // FindSession and StartSession take the lock separately; StartSession's own existence check
    // covers a session created in between.
    Session::Ptr session = FindSession(user);
    if (!session)
        session = StartSession(user);
    if (!session) {
        LOG_ERROR("Unable to create Session '%s'", email.c_str());
        // A link that cannot be given to a session is shut down here.
        connection->Shutdown();
        return;
    }
    if (session->AddControlClient(connection)) {
        LOG_DEBUG("Control connection was added to Session '%s'", email.c_str());
        return;
    }
    LOG_ERROR("Failed to add Control client to Session '%s'", email.c_str());
    connection->Shutdown();
}

void Daemon::UpdateDevices(const DeviceList& list)
{
    // Logged before lock is taken. The list is then stored and pushed to every session under lock,
    // so StartSession sees either the old list or this one.
    log_devices(list);
    std::lock_guard<std::mutex> guard(lock);
    devices = list;
    for (const auto& session : sessions)
        session->UpdateDevices(devices);
}

void Daemon::ClearSessions()
{
    LOG_DEBUG("Shutting down sessions...");
    for (;;) {
        Session::Ptr session;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (sessions.empty())
                break;
            session = *sessions.begin();
            sessions.erase(sessions.begin());
        }
        session->Terminate();
    }
    LOG_DEBUG("All sessions are down.");
}

size_t Daemon::SessionCount()
{
    std::lock_guard<std::mutex> guard(lock);
    return sessions.size();
}

// Watch handler: name is the setting that changed, and a missing value falls back to the default
// level.
void Daemon::ApplyDaemonLogLevel(const char* name)
{
    int level = Config::GetInt(name, Config::kDaemonLogLevelDefault);
    Core::Logging::SetLevel(kDaemonChannel, level);
    LOG_DEBUG("%s is %d", name, level);
}

void Daemon::ApplyNimbusbLogLevel(const char* name)
{
    Core::Logging::SetLevel(kNimbusbChannel, Config::GetInt(name, Config::kNimbusbLogLevelDefault));
}

void log_devices(const DeviceList& devices)
{
    if (devices.empty()) {
        LOG_DEBUG("Looks like there are no USB devices attached");
        return;
    }
    LOG_DEBUG("USB devices:");
    for (const auto& [id, device] : devices) {
        // USB devices print a display name with their id, COM devices just their id, and other
        // kinds nothing.
        if (auto usb = std::dynamic_pointer_cast<USB::Device>(device)) {
            std::string name = USB::GetDeviceDisplayName(usb->description, usb->vendorName, usb->vendorId);
            LOG_DEBUG("  %s (%s)", name.c_str(), id.c_str());
        } else if (std::dynamic_pointer_cast<COM::Device>(device)) {
            LOG_DEBUG("  %s", id.c_str());
        }
    }
}

} // namespace tarnwick
