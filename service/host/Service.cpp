/*
 * Runs the program under the service manager and carries out the command-line switches. RunService
 * either hands control to CService::Dispatch or looks the first argument up in kSwitches, whose
 * actions install, remove, enable or disable the unit, pause, or log a node out over the local
 * control port. In service mode, ServiceMain starts a signal thread and a detached engine thread;
 * that thread runs the Daemon on the main work loop and reports Running once Start succeeded.
 * CService keeps the stop state under its mutex: HandlerEx, EngineEnded and ServiceMain set it,
 * and WaitForStop waits on it before releasing the Daemon or leaving with _exit.
 */
#include "service/host/Service.h"

#include "common/Core/Logging.h"
#include "common/Core/RegistryConfig.h"
#include "common/Core/Semaphore.h"
#include "common/Core/SystemInfo.h"
#include "common/Core/Tools.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"
#include "common/JSON/Requests.h"
#include "common/Net/SSLSocket.h"
#include "common/Net/TCPConnector.h"
#include "common/SSL/Context.h"
#include "common/SSL/SSL.h"
#include "platform/ServiceControl.h"
#include "platform/Signals.h"
#include "service/host/CrashHandler.h"
#include "service/host/Daemon.h"
#include "service/host/Entry.h"
#include "service/session/SettingsUser.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <strings.h>
#include <thread>
#include <unistd.h>

namespace tarnwick::Host {

namespace {

using Platform::GetServiceManager;

constexpr unsigned kErrorCallNotImplemented = 120;
// OnStop waits for the main loop for up to 100 × 100 ms = 10 s; WaitForStop uses the same count
// with 20 ms sleeps, so up to 2 s.
constexpr int kStopWaitSleeps = 100; // of 100 ms
// How long LogoutNode waits for the answer to node_logout once the request was sent.
constexpr int64_t kLogoutAnswerMs = 10000;
// The connector gives up after its own 30 s; this only guards against a lost callback.
constexpr int64_t kLogoutConnectMs = 35000;

// One switch: an argument is matched by its keyword; success is printed as is, and failure is a
// printf format that receives GetErrorText of the action's code.
struct SwitchRow {
    const char* keyword;
    unsigned (*action)(int argc, char** argv, FILE* out);
    const char* success;
    const char* failure;
};

unsigned PauseAction(int argc, char** argv, FILE*)
{
    // Exactly one value after the switch: "pause 1500" sleeps 1.5 s; a missing value fails with
    // the row's failure text.
    if (argc != 3)
        return Platform::kErrorInvalidFunction;
    // Converted as wide text, as the program's arguments are on its home platform.
    std::wstring wide;
    // Each byte is widened by itself, so only ASCII digits convert as expected.
    for (const char* p = argv[2]; *p; ++p)
        wide += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    // Text with no leading digits gives 0, and 0 or a negative value means no sleep but still
    // success.
    long ms = std::wcstol(wide.c_str(), nullptr, 10);
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return Platform::kServiceOk;
}

unsigned LogoutAction(int argc, char** argv, FILE* out)
{
    // With no key after the switch, FindLogoutAccount picks the account itself.
    return LogoutNode(argc > 2 ? argv[2] : std::string(), out);
}

// Searched in order, and the first row whose keyword is a prefix of the argument wins.
const SwitchRow kSwitches[] = {
    {"install", [](int, char**, FILE*) { return InstallService(); }, "Service was installed successfully\n",
     "Error: Cannot install the service: %s\n"},
    {"uninstall", [](int, char**, FILE*) { return UninstallService(); }, "Service was uninstalled successfully\n",
     "Error: Cannot uninstall the service: %s\n"},
    {"enable", [](int, char**, FILE*) { return EnableService(); }, "Service is enabled\n",
     "Error: Cannot enable the service: %s\n"},
    {"disable", [](int, char**, FILE*) { return DisableService(); }, "Service is disabled\n",
     "Error: Service cannot be disabled: %s\n"},
    {"logout", &LogoutAction, "Node has been logged out\n", "Error: Node cannot be logged out: %s\n"},
    {"pause", &PauseAction, "", "Error: you should specify pause in ms.\n"},
};

void PrintCommandError(FILE* err, unsigned code, const char* failure)
{
    std::string text = GetErrorText(code);
    std::fprintf(err, failure, text.c_str());
    std::fflush(err);
}

std::string ProgramPath()
{
    char buffer[4096];
    // readlink does not add a terminating zero, so the string is built from the returned length; a
    // failure gives an empty path.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

} // namespace

std::string GetErrorText(unsigned code)
{
    std::string message = Platform::ServiceErrorMessage(code);
    // A code without a system message shows as just its number.
    std::string text = message.empty() ? std::to_string(code)
                                       : "(error " + std::to_string(code) + ") " + message;
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A "\r\n" pair is dropped whole: the extra ++i skips the '\r' and the loop's own step
        // skips the '\n', so "Access denied.\r\n" becomes "Access denied.".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

bool HandleServiceCommand(int argc, char** argv, FILE* out, FILE* err)
{
    // A missing argument becomes "", which matches no keyword and prints the usage line.
    const char* arg = argc > 1 && argv[1] ? argv[1] : "";
    for (const SwitchRow& row : kSwitches) {
        // The case-insensitive compare is limited to the keyword's length, so "INSTALL" and
        // "installnow" both run the install row.
        if (::strncasecmp(arg, row.keyword, std::strlen(row.keyword)) != 0)
            continue;
        unsigned code = row.action(argc, argv, out);
        if (code == Platform::kServiceOk) {
            std::fputs(row.success, out);
            std::fflush(out);
            return true;
        }
        PrintCommandError(err, code, row.failure);
        return false;
    }
    std::fputs(kUsageLine, out);
    std::fflush(out);
    return false;
}

int ProcessCommandLine(int argc, char** argv)
{
    // The data directory is created before either path, so the service and the switches can rely
    // on it.
    Core::Tools::CreateDirectories(Core::Tools::GetAppDataPath(Core::System::IsRunningAsService()), true);
    // No switch means the service manager started the program: RunService dispatches on 1.
    if (argc < 2)
        return 1;
    HandleServiceCommand(argc, argv);
    return 0;
}

int RunService(int argc, char** argv)
{
    CService& service = CService::Instance();
    if (ProcessCommandLine(argc, argv) == 1)
        return service.Dispatch();
    return -1;
}

// ---- the switches ----

unsigned InstallService()
{
    Platform::ServiceConfig config;
    config.name = kServiceName;
    config.displayName = kServiceDisplayName;
    config.executable = ProgramPath();
    // The service runs on the node root it was installed for.
    if (const char* root = std::getenv("VELMORA_ROOT"); root && *root)
        config.environment.push_back(std::string("VELMORA_ROOT=") + root);
    // The restart settings are handed to the service manager: a restart 5 s after a failure, with
    // restartBurst 2 and resetPeriodSeconds 3600.
    config.restartDelayMs = 5000;
    config.restartBurst = 2;
    config.resetPeriodSeconds = 3600;
    return GetServiceManager().Create(config);
}

unsigned UninstallService()
{
    // The unit is deleted first; the stop that follows does not change the returned code.
    unsigned code = GetServiceManager().Delete(kServiceName);
    if (code != Platform::kServiceOk)
        return code;
    StopServiceAndWait(kServiceName);
    return Platform::kServiceOk;
}

unsigned EnableService()
{
    // The service is started before its start type becomes Automatic, and a failed start leaves
    // the start type as it was.
    unsigned code = GetServiceManager().Start(kServiceName);
    if (code != Platform::kServiceOk)
        return code;
    return SetServiceStartType(kServiceName, static_cast<int>(Platform::StartType::Automatic))
               ? Platform::kServiceOk
               : Platform::kErrorInvalidFunction;
}

unsigned DisableService()
{
    // When the stop fails, a unit that is not there gets its own code, so the user sees why.
    if (!StopServiceAndWait(kServiceName))
        return GetServiceManager().Exists(kServiceName) ? Platform::kErrorInvalidFunction
                                                        : Platform::kErrorServiceDoesNotExist;
    return SetServiceStartType(kServiceName, static_cast<int>(Platform::StartType::Demand))
               ? Platform::kServiceOk
               : Platform::kErrorInvalidFunction;
}

bool StopServiceAndWait(const std::string& name)
{
    // systemctl stop returns once the service has stopped: nothing to sleep for.
    unsigned code = GetServiceManager().Stop(name);
    // A service that was not running, or a system shutting down, also counts as stopped.
    return code == Platform::kServiceOk || code == Platform::kErrorServiceNotActive ||
           code == Platform::kErrorShutdownInProgress;
}

bool SetServiceStartType(const std::string& name, int startType)
{
    unsigned code = GetServiceManager().SetStartType(name, static_cast<Platform::StartType>(startType));
    // The same three codes count as success as in StopServiceAndWait.
    return code == Platform::kServiceOk || code == Platform::kErrorServiceNotActive ||
           code == Platform::kErrorShutdownInProgress;
}

namespace {

// The stored account whose node the logout switch asks about.
Settings::User::Ptr FindLogoutAccount(const std::string& key)
{
    const std::set<std::string> keys = Settings::User::List();
    // A named key must be stored, or no account is chosen and LogoutNode fails with an invalid
    // parameter.
    if (!key.empty())
        return keys.count(key) ? Settings::User::Get(key) : nullptr;
    // The account is stored under the key of the user who added the computer;
    // that is normally the user who asks.
    const std::string own = Platform::CurrentUserName();
    if (keys.count(own))
        return Settings::User::Get(own);
    // Accounts with neither a certificate nor a node id are skipped; exactly one remaining account
    // is chosen, and none gives null.
    Settings::User::Ptr only;
    for (const std::string& k : keys) {
        auto user = Settings::User::Get(k);
        if (user->GetCertificate().empty() && user->GetNodeId().empty())
            continue;
        if (only)
            return nullptr; // more than one: the key must be named
        only = user;
    }
    return only;
}

// What the logout link waits for: one outcome, set once.
struct LogoutWait {
    Core::Semaphore done;
    std::mutex lock;
    bool finished = false;
    // The outcome stays a timeout until Finish sets something else.
    unsigned code = Platform::kErrorTimeout;
    std::string why;
    void Finish(unsigned c, std::string text)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            // Only the first outcome counts: a late answer after a timeout, or a failure after an
            // answer, is ignored.
            if (finished)
                return;
            finished = true;
            code = c;
            why = std::move(text);
        }
        // Posted outside the mutex and only once, by the call that set the outcome.
        done.Post();
    }
};

} // namespace

unsigned LogoutNode(const std::string& key, FILE* out)
{
    Settings::User::Ptr user = FindLogoutAccount(key);
    // An account without a node id has no node to log out.
    if (!user || user->GetNodeId().empty())
        return Platform::kErrorInvalidParameter;

    SSL::Initialize();
    unsigned result = Platform::kErrorInvalidParameter;
    Net::TCPConnector::Ptr connector = Net::CreateTCPConnector(2);
    if (!connector) {
        std::fputs("Failed to create TCPConnector. So we're unable to connect to Daemon.\n", out);
        SSL::Finalize();
        return result;
    }
    const std::string port = Config::GetStringOr(Config::kGuiPort, Config::kGuiPortDefault);
    const std::string host = Config::GetStringOr(Config::kGuiHost, Config::kGuiHostDefault);

    struct Connected {
        Core::Semaphore done;
        Net::SocketHandle socket = Net::kInvalidSocket;
        std::string peer;
    };
    // Shared with the connect callback, so the callback can still write here safely if it fires
    // after this function stopped waiting.
    auto connected = std::make_shared<Connected>();
    bool started = connector->ConnectTo(host, port, [connected](Net::SocketHandle socket, const std::string& peer) {
        connected->socket = socket;
        connected->peer = peer;
        connected->done.Post();
    });
    // On a timeout the connector is terminated, and the second wait lets a callback already under
    // way finish before socket is read.
    if (!started || !connected->done.WaitFor(kLogoutConnectMs)) {
        connector->Terminate();
        if (started)
            connected->done.WaitFor(kLogoutConnectMs);
    }
    connector.reset();
    Net::SocketHandle socket = connected->socket;
    // Socket values below 1 are treated as no connection.
    if (socket < 1) {
        std::fputs("Failed to connect to Daemon.\n", out);
        SSL::Finalize();
        return result;
    }
    std::fputs("Connected to Daemon. Creating SSL Transport...\n", out);
    std::fflush(out);
    SSL::Context context = SSL::CreateContextDH();
    IO::Transport::Ptr transport =
        context ? Net::CreateSSLTransport(context, false, "Daemon", socket) : IO::Transport::Ptr();
    if (!transport) {
        std::fputs("Failed to create SSL Transport to Daemon.\n", out);
        ::close(socket);
        SSL::Finalize();
        return result;
    }
    std::fputs("Created SSL Transport to Daemon.\n", out);
    std::fflush(out);

    auto wait = std::make_shared<LogoutWait>();
    auto loop = Core::WorkLoop::Create("logout");
    loop->Launch();
    JSON::Connection::Ptr connection = JSON::CreateConnection(transport, "Daemon", "logout");
    // request_login is the one request this link acts on; any other request from the service is
    // ignored.
    auto onRequest = [wait](const std::string& cmd, const std::string&, const Json::Value&) {
        // The service asks a link it cannot place to log in: this node is not logged in.
        if (cmd == "request_login")
            wait->Finish(Platform::kErrorInvalidFunction, "the service has no logged-in node for this account");
    };
    auto onFailure = [wait](const std::error_code& error) {
        wait->Finish(Platform::kErrorInvalidFunction, "the link to the service failed: " + error.message());
    };
    // Startup hands the link to the "logout" loop, whose thread runs these callbacks and the
    // answer handlers.
    if (connection->Startup(onRequest, onFailure, loop)) {
        Json::Value request(Json::objectValue);
        request["cmd"] = "node_logout";
        request["nid"] = user->GetNodeId();
        JSON::SendRequest(
            connection, [wait](const Json::Value&) { wait->Finish(Platform::kServiceOk, std::string()); },
            [wait](const std::string& err, const Json::Value&) {
                wait->Finish(Platform::kErrorInvalidFunction, "the service answered '" + err + "'");
            },
            request, "control");
        // On a timeout Finish still runs; if an answer got in first, that answer stays the
        // outcome.
        if (!wait->done.WaitFor(kLogoutAnswerMs))
            wait->Finish(Platform::kErrorTimeout, "the service did not answer");
    } else {
        wait->Finish(Platform::kErrorInvalidFunction, "the link to the service could not start");
    }
    // The link and its loop are stopped before the result is read, so no callback can change the
    // outcome afterwards.
    connection->Shutdown();
    loop->Terminate(true);
    SSL::Finalize();
    {
        std::lock_guard<std::mutex> guard(wait->lock);
        result = wait->code;
        if (result != Platform::kServiceOk && !wait->why.empty())
            std::fprintf(out, "Logout failed: %s.\n", wait->why.c_str());
    }
    std::fflush(out);
    return result;
}

// ---- service mode ----

bool StartedByServiceManager()
{
    // systemd sets these variables in the environment of the processes it starts, so either one
    // marks a run under the service manager.
    for (const char* name : {"NOTIFY_SOCKET", "INVOCATION_ID"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

int FinishService(int code)
{
    Core::WorkLoop::Ptr loop = Core::WorkLoop::Main();
    // _exit skips static destructors and atexit handlers, so the Daemon is not torn down while its
    // loop or thread may still use it.
    if (loop->IsActive() || !CService::Instance().EngineDone()) {
        // The engine did not stop in time: leave without destroying it under its thread.
        LOG_AS("FinishService", 2, "Main loop is still active; leaving without cleanup.");
        std::fflush(nullptr);
        ::_exit(code);
    }
    return code;
}

int SFL::CServiceRoot::Dispatch()
{
    // Started by hand with no switch: nothing is run, and the exit code is 1.
    if (!StartedByServiceManager()) {
        std::fputs("velmora: not started by the service manager; 'velmora console' runs in the foreground\n",
                   stderr);
        return 1;
    }
    ServiceMain();
    return WaitForStop();
}

CService& CService::Instance()
{
    static CService service;
    return service;
}

CService::CService() : SFL::CServiceRoot(kServiceName, kServiceDisplayName) {}

void CService::ReportServiceStatus(State next)
{
    state.store(next);
    switch (next) {
    case kStartPending:
    case kStopPending:
        // The checkpoint grows with each pending report and returns to 0 on any settled state.
        ++checkpoint;
        break;
    default:
        checkpoint.store(0);
        break;
    }
    // Each state is sent to systemd over its notify protocol; Stopped sends nothing, because the
    // process exit tells systemd.
    switch (next) {
    case kRunning:
        Platform::NotifyServiceManager("READY=1\nSTATUS=Running");
        break;
    case kStopPending:
        Platform::NotifyServiceManager("STOPPING=1\nSTATUS=Stopping");
        break;
    case kStartPending:
        Platform::NotifyServiceManager("STATUS=Starting");
        break;
    case kStopped:
        break;
    }
}

void CService::ServiceMain()
{
    ReportServiceStatus(kStartPending);
    // A failed start marks the service stopped with code 1, so WaitForStop returns at once.
    if (!InitInstance()) {
        ReportServiceStatus(kStopped);
        std::lock_guard<std::mutex> guard(lock);
        stopped = true;
        exitCode = 1;
    }
    // Running is reported by the engine thread once the Daemon started, so
    // that systemd orders dependants after the control port is open.
}

namespace {

void ServiceSignal(int sig)
{
    if (Core::Tools::GetThreadName()[0] == '\0')
        Core::Tools::SetThreadName("control");
    LOG_AS("ServiceSignal", 2, "Got signal %d", sig);
    CService::Instance().HandlerEx(CService::kControlStop);
}

} // namespace

int CService::InitInstance()
{
    // SIGTERM is the stop control: it is taken on the control thread, started
    // before any other so that every thread leaves the signal to it.
    Platform::IgnoreBrokenPipe();
    // The signal thread is started before any other thread, so SIGTERM reaches only ServiceSignal.
    Platform::StartSignalThread({SIGTERM}, &ServiceSignal);
    ApplyExceptionPolicy();
    CCrashHandler::Install();
    CCrashHandler::InstallFaultHandlers();
    std::string dataDir = Core::Tools::GetAppDataPath(true);
    CCrashHandler::SetDumpDirectory(dataDir.c_str());
    // Cleared before the engine thread starts; if the thread cannot be created it is set back, so
    // WaitForStop does not wait for an engine that never ran.
    engineDone.store(false);
    try {
        std::thread(&ServiceMainThread).detach();
    } catch (const std::system_error&) {
        engineDone.store(true);
        return 0;
    }
    return 1;
}

unsigned CService::HandlerEx(unsigned control)
{
    State next;
    // Only stop and shutdown are handled; any other control gets kErrorCallNotImplemented and
    // changes no state.
    if (control == kControlStop)
        next = OnStop();
    else if (control == kControlShutdown)
        next = OnShutdown();
    else
        return kErrorCallNotImplemented;
    ReportServiceStatus(next);
    {
        std::lock_guard<std::mutex> guard(lock);
        if (next == kStopped)
            stopped = true;
        stoppedSignal.notify_all();
    }
    // Set after the waiter was woken; WaitForStop still waits for it, so this thread's last steps
    // finish before the statics go away.
    controlDone.store(true);
    return 0;
}

CService::State CService::OnStop()
{
    // Set first so that EngineEnded, which runs when the main loop ends, does not report this stop
    // as a failure.
    stopping.store(true);
    Daemon::Instance().RequestStop();
    Core::WorkLoop::Ptr loop = Core::WorkLoop::Main();
    // On the loop's own thread the Daemon stops at once; from any other thread the stop is posted
    // to the loop.
    if (loop->IsWorkerThread())
        Daemon::Instance().Stop();
    else
        loop->Post(&StopDaemon);
    // ExitMain follows the stop, so the loop ends after the posted StopDaemon is queued.
    Core::WorkLoop::ExitMain(0);
    for (int i = 0; i < kStopWaitSleeps && loop->IsActive(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // StopPending is reported after the wait, and HandlerEx then reports the Stopped state this
    // returns.
    ReportServiceStatus(kStopPending);
    return kStopped;
}

CService::State CService::OnShutdown()
{
    return OnStop();
}

void CService::EngineStarted()
{
    ReportServiceStatus(kRunning);
}

void CService::EngineEnded()
{
    std::lock_guard<std::mutex> guard(lock);
    // A stop already under way, or a stopped service, means the loop ended as asked: nothing to
    // report.
    if (stopped || stopping.load())
        return;
    // The engine ended by itself (its start failed): the unit fails, and
    // systemd's restart policy decides what follows.
    Platform::NotifyServiceManager("STOPPING=1\nSTATUS=Engine ended");
    stopped = true;
    exitCode = 1;
    stoppedSignal.notify_all();
}

int CService::WaitForStop()
{
    int code;
    {
        std::unique_lock<std::mutex> guard(lock);
        stoppedSignal.wait(guard, [this] { return stopped; });
        code = exitCode;
    }
    // The control thread and the engine thread finish their last steps before
    // the statics they touch go away; a stuck engine is left to FinishService.
    for (int i = 0; i < kStopWaitSleeps && !(engineDone.load() && (controlDone.load() || code != 0)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A stuck engine skips Release, which would touch the Daemon under it; FinishService then
    // leaves through _exit.
    if (!engineDone.load())
        return FinishService(code);
    Daemon::Instance().Release();
    Config::StopWatcher();
    return FinishService(code);
}

void ServiceMainThread()
{
    CCrashHandler::PrepareThread();
    Core::Tools::SetThreadName("main");
    // Logging is set up before the loop runs, as SetupLogging requires.
    Daemon::Instance().SetupLogging();
    Core::WorkLoop::Main()->Post(&StartDaemonInService);
    Core::WorkLoop::RunMain();
    // EngineEnded runs before MarkEngineDone, so WaitForStop is woken with the final exit code
    // before it may tear down the statics.
    CService::Instance().EngineEnded();
    CService::Instance().MarkEngineDone();
}

void StartDaemonInService()
{
    LOG_INFO("------------------------------------------------------------");
    LOG_INFO("Velmora service version %s", GetServiceVersion().c_str());
    LOG_INFO("Launching at '%s'...", Core::System::GetComputerName().c_str());
    if (!Daemon::Instance().Start()) {
        LOG_INFO("Failed to start the daemon");
        // Ending the loop makes ServiceMainThread call EngineEnded, which reports the failure with
        // exit code 1.
        Core::WorkLoop::ExitMain(-1);
        return;
    }
    // Reported only after Start returned true, when the control port is open.
    CService::Instance().EngineStarted();
}

} // namespace tarnwick::Host
