#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The node's settings store: the counterpart of the registry. A key is a
// folder, a value is a file holding a type tag line and the value's bytes.
namespace tarnwick::Platform {

enum class Hive { LocalMachine, CurrentUser };

// Numbered as the registry numbers its types, so tools and logs read alike.
enum class ValueType : uint32_t { None = 0, Sz = 1, Binary = 3, Dword = 4, MultiSz = 7, Qword = 11 };

// "DWORD", "QWORD", "SZ", "MULTI_SZ", "BINARY".
const char* ValueTypeName(ValueType type);
// Accepts those names in any case, with or without a "REG_" prefix.
std::optional<ValueType> ParseValueType(std::string_view text);

struct StoredValue {
    ValueType type = ValueType::None;
    std::string data; // the bytes as stored: DWORD/QWORD little-endian, SZ/MULTI_SZ UTF-8 with NULs
};

// Folder of a hive under a root ("HKLM", "HKCU"); root empty means NodeRoot().
std::string HiveFolder(Hive hive, const std::string& root = {});
// Folder of a key; the path's components are separated by '\' or '/'.
// Empty when the path holds a component that cannot name a key ("", ".", "..").
std::string KeyFolder(Hive hive, std::string_view keyPath, const std::string& root = {});

// Largest value the store reads or writes.
constexpr size_t kMaxValueSize = 64u << 20;

// One opened key. Opening keeps only the folder's path, as a registry handle
// keeps the key: a key deleted under an open handle reads as empty.
class SettingsKey {
public:
    // Opens an existing key; nothing when it does not exist.
    static std::optional<SettingsKey> Open(Hive hive, std::string_view keyPath, const std::string& root = {});
    // Opens a key, creating it and its parents when missing.
    static std::optional<SettingsKey> Create(Hive hive, std::string_view keyPath, const std::string& root = {});

    bool Exists(std::string_view name) const;
    std::optional<StoredValue> Query(std::string_view name) const;

    // Replaces the value atomically (temporary file renamed into place).
    // A secret value is readable by its owner only; a value once secret stays so.
    bool Set(std::string_view name, ValueType type, std::string_view data, bool secret = false);
    bool SetDword(std::string_view name, uint32_t value);
    bool SetQword(std::string_view name, uint64_t value);
    bool SetString(std::string_view name, std::string_view text, bool secret = false);
    bool SetMultiString(std::string_view name, const std::vector<std::string>& items);
    bool SetBinary(std::string_view name, std::string_view bytes, bool secret = false);

    // True when the value existed and is gone.
    bool Delete(std::string_view name);
    // Deletes a sub-key with everything below it.
    bool DeleteSubKey(std::string_view name);

    std::vector<std::string> ValueNames() const; // sorted byte-wise
    std::vector<std::string> SubKeys() const;    // sorted byte-wise

    const std::string& Folder() const { return folder; }

private:
    explicit SettingsKey(std::string f) : folder(std::move(f)) {}
    std::string folder;
};

// Deletes a key and everything below it; true when it existed.
bool DeleteKey(Hive hive, std::string_view keyPath, const std::string& root = {});

// Helpers to read typed data out of a stored value.
std::optional<uint32_t> AsDword(const StoredValue& v); // DWORD of exactly 4 bytes
std::optional<uint64_t> AsQword(const StoredValue& v); // QWORD of exactly 8 bytes
std::string AsText(const StoredValue& v);              // SZ up to its first NUL
std::vector<std::string> AsMultiText(const StoredValue& v);

// Names of files in a key folder: values are "=" + escaped name, sub-keys the
// escaped name; escaping keeps any byte of a name representable.
std::string EscapeName(std::string_view name);
std::optional<std::string> UnescapeName(std::string_view file);

// Change notification on one key folder (inotify). Wakes on any change of the
// folder's entries: values written, renamed, deleted, sub-keys made or removed.
class SettingsNotifier {
public:
    SettingsNotifier() = default;
    ~SettingsNotifier();
    SettingsNotifier(const SettingsNotifier&) = delete;
    SettingsNotifier& operator=(const SettingsNotifier&) = delete;

    // Watches the key's folder, creating the key when missing.
    bool Open(Hive hive, std::string_view keyPath, const std::string& root = {});

    // NotArmed: the folder could not be watched (it is tried again next time).
    enum class Result { Changed, TimedOut, Failed, Cancelled, NotArmed };
    // Waits for the next change; timeoutMs < 0 waits without limit. All events
    // pending at the time are consumed by one call.
    Result Wait(int timeoutMs);
    // Makes a waiting (or the next) Wait return Cancelled; safe from any thread.
    void Cancel();

    int LastError() const { return lastError; }

private:
    bool Rearm();
    std::string folder;
    int inotifyFd = -1;
    int wakeFd = -1;
    int watch = -1;
    int lastError = 0;
};

} // namespace tarnwick::Platform
