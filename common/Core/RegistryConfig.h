#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Settings.h"

// The service's settings: named values of one key of the node's settings
// store, read with a default and written as strings, plus a watcher that calls
// back the modules that registered for a value when it changes.
namespace tarnwick::Config {

// HKEY_LOCAL_MACHINE key of the service.
inline constexpr const char* kServiceKey = "Software\\Velmora Team\\Velmora";

// Value names and their defaults.
inline constexpr const char* kDaemonLogLevel = "daemon_log_level";
inline constexpr int kDaemonLogLevelDefault = 3;
inline constexpr const char* kNimbusbLogLevel = "nimbusb_log_level";
inline constexpr int kNimbusbLogLevelDefault = 0;
inline constexpr const char* kDaemonLogStderr = "daemon_log_stderr";
inline constexpr int kDaemonLogStderrDefault = 0;
inline constexpr const char* kEnableIrpContinuation = "enable_irp_continuation";
inline constexpr const char* kIdUsbSuffix = "id_usb_suffix";
inline constexpr const char* kAllowExternalMappings = "allow_external_mappings";
inline constexpr const char* kGuiHost = "gui_host";
inline constexpr const char* kGuiHostDefault = "127.0.0.1";
inline constexpr const char* kGuiPort = "gui_port";
inline constexpr const char* kGuiPortDefault = "11236";
inline constexpr const char* kProxySettings = "proxy_settings";
inline constexpr const char* kProxyAuth = "proxy_auth";
inline constexpr const char* kUsers = "users";
inline constexpr const char* kUsersDefault = "{}";
inline constexpr const char* kLogoutReasons = "logout_reasons";
inline constexpr const char* kSystemHomePath = "system_home_path";
inline constexpr const char* kAddPortMappingPrefix = "add_port_mapping_";
// Ours: a root may pin the machine identifier it reports, so that several
// nodes on one machine are distinct computers.
inline constexpr const char* kMachineId = "machine_id";
// Ours: where the central server listens (master link and web interface).
inline constexpr const char* kCentralHost = "central_host";
inline constexpr const char* kCentralHostDefault = "127.0.0.1";
inline constexpr const char* kCentralPorts = "central_ports";
inline constexpr const char* kCentralPortsDefault = "12063,12064";
inline constexpr const char* kCentralWebHost = "central_web_host";
inline constexpr const char* kCentralWebHostDefault = "127.0.0.1";
inline constexpr const char* kCentralWebPort = "central_web_port";
inline constexpr const char* kCentralWebPortDefault = "8063";
// Ours: the folder of our own virtual port ends.
inline constexpr const char* kVirtualPortsDir = "virtual_ports_dir";

struct KnownValue {
    const char* name;
    bool isString;
    int intDefault;
    const char* stringDefault;
};
// Every value of the service key with its kind and default ("add_port_mapping_"
// + n are strings with an empty default and are not listed one by one).
extern const KnownValue kKnownValues[];
extern const size_t kKnownValueCount;

// "add_port_mapping_" + n in decimal.
std::string AddPortMappingName(unsigned n);

// Values that hold secrets (account identities, proxy credentials) are
// written readable by their owner only.
bool IsSecretValue(const std::string& name);

bool HasValue(const std::string& name);
// DWORD of exactly 4 bytes, else the default.
int GetInt(const std::string& name, int defaultValue);
// BINARY as its bytes, SZ up to its first NUL, else the default.
std::string GetString(const std::string& name, const std::string& defaultValue);
std::string GetStringOr(const std::string& name, const char* defaultValue);
// Stores the string as BINARY, creating the key when missing; failures are silent.
void SetString(const std::string& name, const std::string& value);
// Stores a DWORD (ours: tools and tests set integers this way).
void SetInt(const std::string& name, int value);

// The pinned machine identifier; empty when the root pins none.
std::string GetPinnedMachineId();

using Callback = std::function<void(const char* name)>;

// Compare-and-notify over the watched values of one key. The process uses one
// instance through Watch(); tests make their own over a temporary root.
class Watcher {
public:
    // An empty root means the node root at the time the thread starts.
    explicit Watcher(std::string root = {}, std::string keyPath = kServiceKey);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Records the name with empty last contents (a second registration
    // replaces the callback) and starts the thread when it is not running.
    void Watch(Callback callback, const std::string& name);
    // One pass over the table in name order: calls back the values whose
    // contents differ from the last seen.
    void CheckValues();
    // Stops and joins the thread (the process-wide watcher is never stopped).
    void Stop();
    bool Running() const;

private:
    // The thread body: waits for changes of the key and checks the values.
    void WatcherThread();
    struct Entry {
        std::string last;
        Callback callback;
    };
    std::string root, keyPath;
    mutable std::mutex lock;
    std::map<std::string, Entry> table;
    Platform::SettingsNotifier notifier;
    std::thread thread;
    bool started = false;
    bool stopping = false;
};

// Registers with the process-wide watcher.
void Watch(Callback callback, const std::string& name);
// Stops the process-wide watcher for good; the process calls it on its way out,
// so that no callback runs while static objects are destroyed.
void StopWatcher();

} // namespace tarnwick::Config
