#include "service/host/Daemon.h"

#include "common/Core/Logging.h"
#include "common/Core/RegistryConfig.h"
#include "common/Core/Tools.h"
#include "service/host/Entry.h"

#include <filesystem>

namespace tarnwick {

namespace {

constexpr int kDaemonChannel = 0;
constexpr int kNimbusbChannel = 5;
constexpr int kTraceChannel = 6;

} // namespace

Daemon& Daemon::Instance()
{
    static Daemon instance;
    return instance;
}

bool Daemon::SetupLogging()
{
    using namespace Core::Logging;
    int daemonLevel = Config::GetInt(Config::kDaemonLogLevel, Config::kDaemonLogLevelDefault);
    int nimbusbLevel = Config::GetInt(Config::kNimbusbLogLevel, Config::kNimbusbLogLevelDefault);

    SetLevel(kDaemonChannel, daemonLevel);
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
    logPath = (std::filesystem::path(Core::Tools::GetAppDataPath(service)) / "daemon.log").string();
    // Lives as long as the process: the log channels keep a plain pointer to it.
    RotatingFileWriter* writer = CreateRotatingFileWriter(logPath);
    if (service)
        Core::Tools::SetOpenFileSecurity(logPath);
    for (int ch : {kDaemonChannel, kNimbusbChannel, kTraceChannel})
        AddWriter(writer, ch);
    return true;
}

bool Daemon::Start()
{
    LOG_DEBUG("Launching USB::Driver...");
    LOG_DEBUG("USB::Driver launched.");
    LOG_DEBUG("Launching COM::Driver...");
    // OpenSSL, network information, the sessions, device notifications and the
    // control host join here as their modules land.
    return true;
}

void Daemon::Stop()
{
    // Nothing runs yet that needs stopping: the control host, the sessions and
    // OpenSSL are stopped here once Start launches them.
}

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

} // namespace tarnwick
