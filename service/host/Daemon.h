#pragma once
#include <memory>
#include <string>

namespace tarnwick {

// The service's top object. It sets up logging from the settings and starts
// and stops the engine's parts from the main work loop.
class Daemon {
public:
    static Daemon& Instance();

    // Thresholds of channels 0, 5 and 6, the watchers of the two level values,
    // the standard-error copy and "daemon.log" in the data directory.
    // Called once before the main loop runs.
    bool SetupLogging();
    bool Start();
    void Stop();

    // Settings-watcher callbacks: re-read the level and apply it.
    static void ApplyDaemonLogLevel(const char* name);
    static void ApplyNimbusbLogLevel(const char* name);

    // Path of the log file made by SetupLogging (empty before).
    const std::string& LogPath() const { return logPath; }

    bool requiredUpgrade = false;

private:
    Daemon() = default;
    std::string logPath;
};

} // namespace tarnwick
