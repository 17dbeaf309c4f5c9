/*
 * Reads and writes named values of the service key in the local-machine settings store, falling
 * back to the caller's default whenever the key, the value or its type is not usable. Watcher
 * keeps a table from value name to last-seen contents and callback. Watch starts one thread that
 * blocks on a SettingsNotifier and runs CheckValues on each change, and the changed names are
 * called back outside the lock. Stop cancels and joins, after which no thread starts again.
 */
#include "common/Core/RegistryConfig.h"

#include "common/Core/Logging.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace tarnwick::Config {

using Platform::Hive;
using Platform::SettingsKey;
using Platform::ValueType;

const KnownValue kKnownValues[] = {
    {kDaemonLogLevel, false, kDaemonLogLevelDefault, nullptr},
    {kNimbusbLogLevel, false, kNimbusbLogLevelDefault, nullptr},
    {kDaemonLogStderr, false, kDaemonLogStderrDefault, nullptr},
    {kEnableIrpContinuation, false, 0, nullptr},
    {kIdUsbSuffix, false, 0, nullptr},
    {kAllowExternalMappings, false, 0, nullptr},
    {kGuiHost, true, 0, kGuiHostDefault},
    {kGuiPort, true, 0, kGuiPortDefault},
    {kProxySettings, true, 0, ""},
    {kProxyAuth, true, 0, ""},
    {kUsers, true, 0, kUsersDefault},
    {kLogoutReasons, true, 0, ""},
    {kSystemHomePath, true, 0, ""},
    {kMachineId, true, 0, ""},
};
const size_t kKnownValueCount = sizeof(kKnownValues) / sizeof(kKnownValues[0]);

std::string AddPortMappingName(unsigned n)
{
    return kAddPortMappingPrefix + std::to_string(n);
}

bool IsSecretValue(const std::string& name)
{
    // Exact, case-sensitive match on two names, so add_port_mapping_ values and every other name
    // are stored without the secret flag.
    return name == kUsers || name == kProxyAuth;
}

namespace {

std::optional<SettingsKey> OpenServiceKey()
{
    // The readers only Open the key while SetString and SetInt go through Create, so reading a
    // missing key gives the default without creating it.
    return SettingsKey::Open(Hive::LocalMachine, kServiceKey);
}

} // namespace

bool HasValue(const std::string& name)
{
    auto key = OpenServiceKey();
    return key && key->Exists(name);
}

int GetInt(const std::string& name, int defaultValue)
{
    auto key = OpenServiceKey();
    if (!key)
        return defaultValue;
    auto v = key->Query(name);
    if (!v)
        return defaultValue;
    auto x = Platform::AsDword(*v);
    // The unsigned DWORD is cast to int, so a stored 4294967295 reads back as -1; when AsDword
    // yields nothing the default is returned.
    return x ? static_cast<int>(*x) : defaultValue;
}

std::string GetString(const std::string& name, const std::string& defaultValue)
{
    auto key = OpenServiceKey();
    if (!key)
        return defaultValue;
    auto v = key->Query(name);
    if (!v)
        return defaultValue;
    // BINARY data is returned whole, embedded NUL bytes included; any other type, a DWORD for
    // instance, gives the default rather than a conversion.
    if (v->type == ValueType::Binary)
        return v->data;
    if (v->type == ValueType::Sz)
        return Platform::AsText(*v);
    return defaultValue;
}

std::string GetStringOr(const std::string& name, const char* defaultValue)
{
    return GetString(name, defaultValue ? std::string(defaultValue) : std::string());
}

void SetString(const std::string& name, const std::string& value)
{
    if (auto key = SettingsKey::Create(Hive::LocalMachine, kServiceKey))
        key->SetBinary(name, value, IsSecretValue(name));
}

void SetInt(const std::string& name, int value)
{
    if (auto key = SettingsKey::Create(Hive::LocalMachine, kServiceKey))
        key->SetDword(name, static_cast<uint32_t>(value));
}

std::string GetPinnedMachineId()
{
    return GetString(kMachineId, std::string());
}

Watcher::Watcher(std::string r, std::string k) : root(std::move(r)), keyPath(std::move(k)) {}

Watcher::~Watcher()
{
    Stop();
}

void Watcher::Watch(Callback callback, const std::string& name)
{
    std::lock_guard<std::mutex> guard(lock);
    // operator[] inserts or reuses the entry; clearing last means the next pass calls back if the
    // value exists with non-empty contents.
    Entry& e = table[name];
    e.last.clear();
    e.callback = std::move(callback);
    // started is set even when the notifier cannot be opened, so later registrations do not try
    // again; once Stop has set stopping, no thread is started.
    if (!started && !stopping) {
        started = true;
        // The notification is set up before the thread starts, so that a change
        // made right after registering is never missed.
        if (notifier.Open(Hive::LocalMachine, keyPath, root))
            thread = std::thread([this] { WatcherThread(); });
    }
}

bool Watcher::Running() const
{
    std::lock_guard<std::mutex> guard(lock);
    return thread.joinable() && !stopping;
}

void Watcher::Stop()
{
    // The thread is moved out under the lock and joined outside it, because its CheckValues takes
    // the same lock and joining while holding it would wait forever.
    std::thread t;
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        t.swap(thread);
    }
    notifier.Cancel();
    if (t.joinable())
        t.join();
}

void Watcher::CheckValues()
{
    struct Due {
        std::string name;
        Callback callback;
    };
    // Names are copied so the key is queried without holding the lock; a name registered meanwhile
    // is seen on the next pass.
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& [name, entry] : table)
            names.push_back(name);
    }
    auto key = SettingsKey::Open(Hive::LocalMachine, keyPath, root);
    std::vector<Due> due;
    for (const auto& name : names) {
        std::optional<Platform::StoredValue> v;
        if (key)
            v = key->Query(name);
        std::lock_guard<std::mutex> guard(lock);
        Entry& e = table[name];
        if (v) {
            // With last "" and stored "abc" this calls back and records "abc". A later pass with
            // "abc" stays silent, and deleting the value clears last and calls back again. A value
            // present with empty contents counts as absent, and so does every value when the key
            // cannot be opened.
            if (v->data != e.last) {
                e.last = v->data;
                if (e.callback)
                    due.push_back({name, e.callback});
            }
        } else if (!e.last.empty()) {
            e.last.clear();
            if (e.callback)
                due.push_back({name, e.callback});
        }
    }
    // Callbacks run without the table's lock: they may register or read values.
    for (const auto& d : due)
        d.callback(d.name.c_str());
}

void Watcher::WatcherThread()
{
    Core::Tools::SetThreadName("config");
    for (;;) {
        auto r = notifier.Wait(-1);
        if (r == Platform::SettingsNotifier::Result::Cancelled)
            return;
        // Set-up and wait failures go to stderr and are retried after one second, so a lasting
        // failure prints once a second instead of spinning; any result not handled here just waits
        // again.
        if (r == Platform::SettingsNotifier::Result::NotArmed) {
            std::fprintf(stderr, "Config: RegNotifyChangeKeyValue() failed: %ld\n",
                         static_cast<long>(notifier.LastError()));
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            continue;
        }
        if (r == Platform::SettingsNotifier::Result::Failed) {
            std::fprintf(stderr, "Config: WaitForSingleObject() failed\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            continue;
        }
        if (r == Platform::SettingsNotifier::Result::Changed)
            CheckValues();
    }
}

namespace {

Watcher& ProcessWatcher()
{
    // Never destroyed: the thread runs until the process ends.
    static Watcher* watcher = new Watcher();
    return *watcher;
}

} // namespace

void Watch(Callback callback, const std::string& name)
{
    ProcessWatcher().Watch(std::move(callback), name);
}

void StopWatcher()
{
    ProcessWatcher().Stop();
}

} // namespace tarnwick::Config
