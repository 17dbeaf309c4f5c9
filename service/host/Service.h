#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

// The service frame under systemd and the program's command-line switches.
namespace tarnwick::Host {

inline constexpr const char* kServiceName = "velmora";
inline constexpr const char* kServiceDisplayName = "Velmora Service";
inline constexpr const char* kUsageLine = "tarnwick.exe [install] [uninstall] [enable] [disable]\n";

// Service mode and the switches: the switch's exit code -1, or the
// dispatcher's 0 (ran and returned) / 1 (not started by the service manager).
int RunService(int argc, char** argv);
// 1 when there is no switch (the dispatcher must run), 0 after a switch.
int ProcessCommandLine(int argc, char** argv);
// Runs the switch named by argv[1] (case-insensitive prefix of a keyword) and
// prints its outcome; true on success.
bool HandleServiceCommand(int argc, char** argv, FILE* out = stdout, FILE* err = stderr);

unsigned InstallService();
unsigned UninstallService();
unsigned EnableService();
unsigned DisableService();
// Asks the running service to log the node of the account out. key: the
// account key; empty: the invoking user's account, else the only stored one.
unsigned LogoutNode(const std::string& key = std::string(), FILE* out = stdout);

bool StopServiceAndWait(const std::string& name);
bool SetServiceStartType(const std::string& name, int startType);
// "(error %d) %s" with the system's text, or "%d" when there is none.
std::string GetErrorText(unsigned code);

// True when the process was started by the service manager (systemd gives
// its units NOTIFY_SOCKET or INVOCATION_ID).
bool StartedByServiceManager();

// Ends a service run: when the main loop is still active or the engine thread
// has not finished (a stop that took too long), the process leaves at once
// with the code instead of destroying the running loop in the static
// destructors; otherwise returns the code.
int FinishService(int code);

namespace SFL {

// The service's names and the dispatcher.
class CServiceRoot {
public:
    CServiceRoot(std::string name, std::string displayName)
        : name(std::move(name)), displayName(std::move(displayName))
    {
    }
    virtual ~CServiceRoot() = default;
    // 0 when the dispatcher ran and returned, 1 when it could not start.
    int Dispatch();

    const std::string name;
    const std::string displayName;

protected:
    virtual void ServiceMain() = 0;
    // Blocks until the service reported stopped; the service's exit code.
    virtual int WaitForStop() = 0;
};

} // namespace SFL

// The one service of the process.
class CService : public SFL::CServiceRoot {
public:
    enum State { kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4 };
    enum Control { kControlStop = 1, kControlShutdown = 5 };

    static CService& Instance();
    CService();

    // Control codes from the service manager (SIGTERM is stop); 120 for any other.
    unsigned HandlerEx(unsigned control);
    // Starts the engine thread; non-zero on success.
    int InitInstance();
    State OnStop();
    State OnShutdown();
    void ReportServiceStatus(State state);
    State CurrentState() const { return state.load(); }

    // Called by the engine thread once the Daemon started (readiness) and
    // when its main loop ended.
    void EngineStarted();
    void EngineEnded();
    // The engine thread's last step; true also when no engine thread ran.
    void MarkEngineDone() { engineDone.store(true); }
    bool EngineDone() const { return engineDone.load(); }

protected:
    void ServiceMain() override;
    int WaitForStop() override;

private:
    std::atomic<State> state{kStopped};
    std::atomic<unsigned> checkpoint{0};
    std::mutex lock;
    std::condition_variable stoppedSignal;
    bool stopped = false;
    int exitCode = 0;
    std::atomic<bool> controlDone{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> engineDone{true};
};

void ServiceMainThread();
void StartDaemonInService();

} // namespace tarnwick::Host
