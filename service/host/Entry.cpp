#include "service/host/Entry.h"

#include "common/Core/Logging.h"
#include "common/Core/RegistryConfig.h"
#include "common/Core/Tools.h"
#include "common/Core/WorkLoop.h"
#include "platform/InstanceGuard.h"
#include "platform/Signals.h"
#include "service/host/CrashHandler.h"
#include "service/host/Daemon.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

namespace tarnwick::Host {

namespace {

std::atomic<bool> g_runningAsService{false};
std::atomic<bool> g_stoppedBySignal{false};
std::atomic<bool> g_signalHandled{false};

} // namespace

bool RunningAsService()
{
    return g_runningAsService.load();
}

int Main(int argc, char** argv)
{
    bool console = false;
    if (argc > 1) {
        if (std::strcmp(argv[1], "console") != 0)
            return RunService(argc, argv); // switches skip the single-instance check
        console = true;
    } else {
        // Started by hand (a terminal) or under a debugger: the foreground run.
        console = Platform::DebuggerAttached() || Platform::StdinIsTerminal();
    }
    g_runningAsService.store(!console);

    // Taking the object is the test: no window between looking and creating.
    Platform::InstanceGuard guard;
    if (!guard.Acquire(kInstanceObject)) {
        if (console)
            std::fputs("Velmora Service is allready working.\n", stderr);
        return -42;
    }
    int code = console ? RunConsole() : RunService(argc, argv);
    guard.Release();
    return code;
}

void ApplyExceptionPolicy() {}

int RunConsole()
{
    // Before any other thread exists, so that every thread leaves SIGQUIT to
    // the signal thread.
    Platform::IgnoreBrokenPipe();
    Platform::StartSignalThread({SIGQUIT}, &SignalHandler);
    ApplyExceptionPolicy();
    // SIGINT, SIGTERM, SIGABRT and SIGILL dump and end with 1; SIGFPE and SIGSEGV too.
    CCrashHandler::Install();
    CCrashHandler::InstallFaultHandlers();
    Core::Tools::SetThreadName("main");

    // Dumps go beside the log, in the data directory, from before the log exists.
    std::string dataDir = Core::Tools::GetAppDataPath(RunningAsService());
    CCrashHandler::SetDumpDirectory(dataDir.c_str());
    Daemon::Instance().SetupLogging();
    Core::WorkLoop::Main()->Post(&StartDaemon);
    int code = Core::WorkLoop::RunMain();
    if (g_stoppedBySignal.load()) {
        // A graceful stop ends with 0 whatever code the loop carried. The signal
        // thread finishes its part first, so the exit does not run under it.
        for (int i = 0; i < 200 && !g_signalHandled.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        code = 0;
    }
    Daemon::Instance().Release();
    Config::StopWatcher();
    return code;
}

void StartDaemon()
{
    if (!Daemon::Instance().Start()) {
        LOG_AS("StartDaemon", 3, "Failed to start the daemon");
        Core::WorkLoop::ExitMain(-1);
    }
}

void StopDaemon()
{
    Daemon::Instance().Stop();
}

void SignalHandler(int sig)
{
    if (Core::Tools::GetThreadName()[0] == '\0')
        Core::Tools::SetThreadName("signals");
    LOG_AS("SignalHandler", 2, "Got signal %d", sig);
    Core::WorkLoop::Ptr loop = Core::WorkLoop::Main();
    g_stoppedBySignal.store(true);
    // A control-host retry in progress gives up, so the stop behind it runs.
    Daemon::Instance().RequestStop();
    if (loop->IsWorkerThread())
        Daemon::Instance().Stop();
    else
        loop->Post(&StopDaemon);
    Core::WorkLoop::ExitMain(sig);
    for (int i = 0; i < 100 && loop->IsActive(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (loop->IsActive()) {
        // The main loop is stuck: leave without running destructors under it.
        std::fflush(nullptr);
        ::_exit(0);
    }
    // The first thread leaves the main run and ends the process with 0.
    loop.reset();
    g_signalHandled.store(true);
}

} // namespace tarnwick::Host
