#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "service/devices/BaseDevice.h"
#include "service/session/Session.h"

namespace tarnwick {

namespace Core { class WorkLoop; }
namespace JSON { class Connection; }
namespace Settings { class User; }

// What the Daemon starts and talks to. Defaults() gives the real parts; tests
// hand in recording fakes so that no port, device scan or central server is needed.
struct DaemonParts {
    using UserPtr = std::shared_ptr<Settings::User>;
    using ControlCallback = std::function<void(UserPtr, std::shared_ptr<JSON::Connection>)>;

    std::function<Session::Ptr(UserPtr, Session::LogoutCallback)> createSession;
    // OpenSSL, network information and device notifications; absent parts are skipped.
    std::function<void()> initializeSSL;
    std::function<void()> finalizeSSL;
    std::function<void()> launchNetInfo;
    std::function<void(std::function<void(const DeviceList&)>)> launchNotifications;
    // Stops what the launch functions started; the process calls it on its way out.
    std::function<void()> releaseEngine;
    std::function<bool(const std::string& host, const std::string& port, ControlCallback)> setupControlHost;
    std::function<void()> terminateControlHost;
    // Who hears the central server's request for a newer program.
    std::function<void(std::function<void()>)> setUpgradeHandler;
    // Delay between two control-host attempts.
    int64_t retryDelayMs = 1000;
    // The loop that session starts are posted to; empty: the process-wide main loop.
    std::shared_ptr<Core::WorkLoop> loop;

    static DaemonParts Defaults();
};

// The service's top object. It sets up logging from the settings, starts the
// engine's parts in order from the main work loop, keeps one session per
// account and stops everything in order.
class Daemon {
public:
    using UserPtr = std::shared_ptr<Settings::User>;

    static Daemon& Instance();
    explicit Daemon(DaemonParts parts);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Thresholds of channels 0, 5 and 6, the watchers of the two level values,
    // the standard-error copy and "daemon.log" in the data directory.
    // Called once before the main loop runs.
    bool SetupLogging();
    bool Start();
    void Stop();
    // May be called from any thread before Stop is posted: a control-host retry
    // in progress gives up, and no session starts afterwards.
    void RequestStop();
    // After the main loop ended: stops device notifications and network information.
    void Release();

    unsigned ScheduleSessions();
    Session::Ptr StartSession(const UserPtr& user);
    Session::Ptr FindSession(const UserPtr& user);
    void SessionLoggedOut(const std::string& reason, const UserPtr& user);
    void ControlClientConnected(const UserPtr& user, std::shared_ptr<JSON::Connection> connection);
    void UpdateDevices(const DeviceList& devices);
    void ClearSessions();
    size_t SessionCount();

    // Settings-watcher callbacks: re-read the level and apply it.
    static void ApplyDaemonLogLevel(const char* name);
    static void ApplyNimbusbLogLevel(const char* name);

    // A port for the next control-host attempt: 10000 to 39999, never a
    // privileged port or 0.
    static std::string PickRetryPort();

    // Path of the log file made by SetupLogging (empty before).
    const std::string& LogPath() const { return logPath; }
    // The port the control host listens on once Start returned (empty before).
    std::string ControlPort();

    std::atomic<bool> requiredUpgrade{false};

private:
    Session::Ptr FindSessionLocked(const std::string& email);
    // Sleeps between two control-host attempts; false when a stop was requested.
    bool PauseBeforeRetry();
    std::shared_ptr<Core::WorkLoop> Loop();

    DaemonParts parts;
    std::string logPath;

    std::mutex lock; // sessions and devices
    std::set<Session::Ptr> sessions;
    DeviceList devices;
    std::string controlPort;
    std::vector<uint64_t> scheduledStarts; // delayed session starts not yet cancelled

    std::mutex stopLock;
    std::condition_variable stopSignal;
    bool stopRequested = false;
};

// Writes the device list to the log.
void log_devices(const DeviceList& devices);

} // namespace tarnwick
