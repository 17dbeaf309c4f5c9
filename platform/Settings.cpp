/*
 * Stores registry-style settings as a folder tree under the node root. Each hive is a folder and
 * each key an escaped subfolder. Each value is a file named "=" plus the escaped value name,
 * holding a type-name line followed by the raw data. SettingsKey is opened or created from a hive
 * and a backslash- or slash-separated path through KeyFolder, then reads and writes those value
 * files. Numbers are stored as little-endian bytes, and multi-strings as null-separated items
 * ending in an empty item. SettingsNotifier watches one key folder with inotify, plus an eventfd
 * that lets another thread cancel a wait.
 */
#include "platform/Settings.h"

#include "platform/Files.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::Platform {

namespace {

// Key folders and ordinary values are readable by everyone; secret values are readable only by the
// owner.
constexpr mode_t kKeyMode = 0755;
constexpr mode_t kValueMode = 0644;
constexpr mode_t kSecretMode = 0600;

// These are the type names written on a value file's first line. ParseValueType accepts them in
// any case, with or without a REG_ prefix.
const struct {
    ValueType type;
    const char* name;
} kTypeNames[] = {
    {ValueType::Sz, "SZ"},         {ValueType::Binary, "BINARY"}, {ValueType::Dword, "DWORD"},
    {ValueType::MultiSz, "MULTI_SZ"}, {ValueType::Qword, "QWORD"},
};

bool ValidComponent(std::string_view c)
{
    // Rejects names that would map to the folder itself or its parent.
    return !c.empty() && c != "." && c != "..";
}

std::string ValueFile(const std::string& folder, std::string_view name)
{
    // The "=" prefix tells value files from subkey folders. EscapeName escapes a leading '=' in
    // key names, so a subkey folder never starts with one.
    return folder + "/=" + EscapeName(name);
}

// Reads a whole file descriptor, bounded.
bool ReadAll(int fd, std::string& out)
{
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        // Allows kMaxValueSize plus 32 bytes for the header line. A longer file fails rather than
        // being truncated.
        if (out.size() + static_cast<size_t>(n) > kMaxValueSize + 32)
            return false;
        out.append(buf, static_cast<size_t>(n));
    }
}


std::vector<std::string> ListFolder(const std::string& folder, bool values)
{
    std::vector<std::string> out;
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return out;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view n(e->d_name);
        // EscapeName never produces a leading '.', so names starting with '.' (including . and ..)
        // are foreign and skipped.
        if (n.empty() || n[0] == '.')
            continue;
        bool isValue = n[0] == '=';
        if (isValue != values)
            continue;
        if (!values) {
            struct stat st {};
            // Only real directories count as subkeys; symlinks and stray files are left out.
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
                continue;
        }
        // Names that fail to unescape, such as one with a bad % sequence, are dropped. The rest
        // are sorted by their unescaped bytes.
        if (auto name = UnescapeName(values ? n.substr(1) : n))
            out.push_back(std::move(*name));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

const char* ValueTypeName(ValueType type)
{
    for (const auto& t : kTypeNames)
        if (t.type == type)
            return t.name;
    // An unknown type, including None, gives "NONE", which ParseValueType does not accept back.
    return "NONE";
}

std::optional<ValueType> ParseValueType(std::string_view text)
{
    std::string up;
    for (char c : text)
        up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    // For example "reg_dword" becomes "DWORD" here.
    if (up.rfind("REG_", 0) == 0)
        up.erase(0, 4);
    for (const auto& t : kTypeNames)
        if (up == t.name)
            return t.type;
    return std::nullopt;
}

std::string EscapeName(std::string_view name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // Escapes '%', '/', null, and a leading '.' or '=' as %XX in uppercase hex; for example
        // ".a/b" becomes "%2Ea%2Fb".
        bool special = c == '%' || c == '/' || c == '\0' || (i == 0 && (c == '.' || c == '='));
        if (special) {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::optional<std::string> UnescapeName(std::string_view file)
{
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < file.size(); ++i) {
        if (file[i] != '%') {
            out.push_back(file[i]);
            continue;
        }
        // A '%' needs two more characters, so a trailing "%4" makes the whole name invalid.
        if (i + 2 >= file.size())
            return std::nullopt;
        int hi = digit(file[i + 1]), lo = digit(file[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // Upper- and lowercase hex both decode, so "%2e" and "%2E" give the same byte.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::string HiveFolder(Hive hive, const std::string& root)
{
    // An empty root argument means the node root; an empty result means no root could be found.
    std::string base = root.empty() ? NodeRoot() : root;
    if (base.empty())
        return {};
    return base + (hive == Hive::LocalMachine ? "/HKLM" : "/HKCU");
}

std::string KeyFolder(Hive hive, std::string_view keyPath, const std::string& root)
{
    std::string folder = HiveFolder(hive, root);
    if (folder.empty())
        return {};
    size_t start = 0;
    // Using <= lets the loop see a final empty component. For example "A\\\\B/" splits into "A",
    // "B" and "", giving hive/A/B.
    while (start <= keyPath.size()) {
        size_t end = keyPath.find_first_of("\\/", start);
        if (end == std::string_view::npos)
            end = keyPath.size();
        std::string_view c = keyPath.substr(start, end - start);
        // Empty components (doubled or trailing separators) are skipped, as the
        // registry tolerates them; "." and ".." would leave the tree.
        if (!c.empty()) {
            if (!ValidComponent(c))
                return {};
            folder += "/" + EscapeName(c);
        }
        start = end + 1;
    }
    return folder;
}

std::optional<SettingsKey> SettingsKey::Open(Hive hive, std::string_view keyPath, const std::string& root)
{
    std::string folder = KeyFolder(hive, keyPath, root);
    struct stat st {};
    // A missing folder, or a path that is not a directory, gives nullopt; Open never creates
    // anything.
    if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return SettingsKey(folder);
}

std::optional<SettingsKey> SettingsKey::Create(Hive hive, std::string_view keyPath, const std::string& root)
{
    std::string folder = KeyFolder(hive, keyPath, root);
    // Every missing level, the hive folder included, is created with kKeyMode.
    if (folder.empty() || !MakeDirectories(folder, kKeyMode))
        return std::nullopt;
    return SettingsKey(folder);
}

bool SettingsKey::Exists(std::string_view name) const
{
    struct stat st {};
    // lstat, so a symlink carrying a value's name does not count as that value.
    return ::lstat(ValueFile(folder, name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<StoredValue> SettingsKey::Query(std::string_view name) const
{
    // O_NOFOLLOW refuses a value file that is a symlink.
    int fd = ::open(ValueFile(folder, name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    std::string raw;
    bool ok = ReadAll(fd, raw);
    ::close(fd);
    if (!ok)
        return std::nullopt;
    size_t nl = raw.find('\n');
    // A file with no newline, or with its first newline after byte 16, is rejected before the type
    // name is parsed.
    if (nl == std::string::npos || nl > 16)
        return std::nullopt;
    auto type = ParseValueType(std::string_view(raw).substr(0, nl));
    if (!type)
        return std::nullopt;
    StoredValue v;
    v.type = *type;
    // Data is everything after the first newline, byte for byte, including any further newlines or
    // nulls.
    v.data = raw.substr(nl + 1);
    return v;
}

bool SettingsKey::Set(std::string_view name, ValueType type, std::string_view data, bool secret)
{
    if (data.size() > kMaxValueSize || type == ValueType::None)
        return false;
    std::string target = ValueFile(folder, name);
    struct stat old {};
    // An existing regular value file with no group or other permission bits stays secret, so a
    // rewrite with secret=false does not widen its mode.
    if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && (old.st_mode & 077) == 0)
        secret = true;
    std::string head = std::string(ValueTypeName(type)) + "\n";
    // The header line and the data are written as the parts of one atomic replacement of the file.
    return WriteFileAtomically(target, {head, data}, secret ? kSecretMode : kValueMode);
}

bool SettingsKey::SetDword(std::string_view name, uint32_t value)
{
    char b[4];
    // Stored little-endian: 0x01020304 becomes bytes 04 03 02 01, the order AsDword reads back.
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return Set(name, ValueType::Dword, std::string_view(b, 4));
}

bool SettingsKey::SetQword(std::string_view name, uint64_t value)
{
    char b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return Set(name, ValueType::Qword, std::string_view(b, 8));
}

bool SettingsKey::SetString(std::string_view name, std::string_view text, bool secret)
{
    return Set(name, ValueType::Sz, text, secret);
}

bool SettingsKey::SetMultiString(std::string_view name, const std::vector<std::string>& items)
{
    std::string data;
    // For example {"a","b"} becomes "a\0b\0\0". An empty item would end the list early when
    // AsMultiText reads it.
    for (const auto& s : items) {
        data += s;
        data.push_back('\0');
    }
    data.push_back('\0');
    return Set(name, ValueType::MultiSz, data);
}

bool SettingsKey::SetBinary(std::string_view name, std::string_view bytes, bool secret)
{
    return Set(name, ValueType::Binary, bytes, secret);
}

bool SettingsKey::Delete(std::string_view name)
{
    // True only when a file was removed; a missing value gives false.
    return ::unlink(ValueFile(folder, name).c_str()) == 0;
}

bool SettingsKey::DeleteSubKey(std::string_view name)
{
    // Takes only one direct child name; separators, "." and ".." are refused.
    if (!ValidComponent(name) || name.find_first_of("\\/") != std::string_view::npos)
        return false;
    std::error_code ec;
    std::filesystem::path p = std::filesystem::path(folder) / EscapeName(name);
    // symlink_status does not follow links, so only a real subfolder is removed.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(p, ec)))
        return false;
    // remove_all returns how many entries it removed, so success needs at least one and no error.
    return std::filesystem::remove_all(p, ec) > 0 && !ec;
}

std::vector<std::string> SettingsKey::ValueNames() const
{
    return ListFolder(folder, true);
}

std::vector<std::string> SettingsKey::SubKeys() const
{
    return ListFolder(folder, false);
}

bool DeleteKey(Hive hive, std::string_view keyPath, const std::string& root)
{
    std::string folder = KeyFolder(hive, keyPath, root);
    // Refuses the hive folder itself, which a path of only separators would resolve to.
    if (folder.empty() || folder == HiveFolder(hive, root))
        return false;
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec)))
        return false;
    return std::filesystem::remove_all(folder, ec) > 0 && !ec;
}

std::optional<uint32_t> AsDword(const StoredValue& v)
{
    if (v.type != ValueType::Dword || v.data.size() != 4)
        return std::nullopt;
    uint32_t x = 0;
    // Walks the bytes from last to first while shifting left, so "04 03 02 01" yields 0x01020304.
    for (int i = 3; i >= 0; --i)
        x = (x << 8) | static_cast<unsigned char>(v.data[static_cast<size_t>(i)]);
    return x;
}

std::optional<uint64_t> AsQword(const StoredValue& v)
{
    if (v.type != ValueType::Qword || v.data.size() != 8)
        return std::nullopt;
    uint64_t x = 0;
    for (int i = 7; i >= 0; --i)
        x = (x << 8) | static_cast<unsigned char>(v.data[static_cast<size_t>(i)]);
    return x;
}

std::string AsText(const StoredValue& v)
{
    // Text stops at the first null, so a value with or without a terminator reads the same.
    return v.data.substr(0, v.data.find('\0'));
}

std::vector<std::string> AsMultiText(const StoredValue& v)
{
    std::vector<std::string> out;
    size_t start = 0;
    // For example "a\0b\0\0" yields {"a","b"}, and data without a final null still gives its last
    // item.
    while (start < v.data.size()) {
        size_t end = v.data.find('\0', start);
        if (end == std::string::npos)
            end = v.data.size();
        if (end == start)
            break; // the empty item ends the list
        out.push_back(v.data.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

SettingsNotifier::~SettingsNotifier()
{
    if (inotifyFd >= 0)
        ::close(inotifyFd);
    if (wakeFd >= 0)
        ::close(wakeFd);
}

bool SettingsNotifier::Open(Hive hive, std::string_view keyPath, const std::string& root)
{
    // Creating the key guarantees there is a folder to watch.
    auto key = SettingsKey::Create(hive, keyPath, root);
    if (!key) {
        lastError = errno;
        return false;
    }
    folder = key->Folder();
    // Both descriptors are made only on the first Open and reused after that. They are nonblocking
    // so the reads in Wait never stall.
    if (wakeFd < 0)
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inotifyFd < 0)
        inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (wakeFd < 0 || inotifyFd < 0) {
        lastError = errno;
        return false;
    }
    Rearm();
    return true;
}

bool SettingsNotifier::Rearm()
{
    // Covers value writes, the renames of atomic replacement, mode changes, and the folder itself
    // being deleted or moved away.
    constexpr uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_ATTRIB |
                              IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF;
    // A key folder removed and made again needs a new watch.
    MakeDirectories(folder, kKeyMode);
    watch = ::inotify_add_watch(inotifyFd, folder.c_str(), mask);
    if (watch < 0) {
        lastError = errno;
        return false;
    }
    return true;
}

SettingsNotifier::Result SettingsNotifier::Wait(int timeoutMs)
{
    // Wait before a successful Open fails. A lost watch is rearmed first, and the result is
    // NotArmed if that still fails.
    if (inotifyFd < 0)
        return Result::Failed;
    if (watch < 0 && !Rearm())
        return Result::NotArmed;
    struct pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n;
    do {
        n = ::poll(fds, 2, timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        lastError = errno;
        return Result::Failed;
    }
    // A cancel wins over changes pending at the same time. Reading the eventfd resets its counter,
    // so several Cancel calls before one Wait cancel only that Wait.
    if (fds[1].revents & POLLIN) {
        uint64_t v;
        (void)!::read(wakeFd, &v, sizeof(v));
        return Result::Cancelled;
    }
    // poll's timeout rules apply: 0 returns at once and a negative value waits until something
    // happens.
    if (n == 0)
        return Result::TimedOut;
    bool lost = false;
    alignas(struct inotify_event) char buf[8192];
    // Drains every queued event until the nonblocking read stops. Apart from loss of the watch,
    // events are not examined: any of them gives Changed.
    for (;;) {
        ssize_t r = ::read(inotifyFd, buf, sizeof(buf));
        if (r <= 0)
            break;
        for (ssize_t off = 0; off < r;) {
            auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
            // IN_IGNORED arrives when the watched folder is gone or the watch was removed, so the
            // watch must be made again.
            if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))
                lost = true;
            // Each record is a header plus len bytes of name and padding.
            off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        }
    }
    if (lost) {
        if (watch >= 0)
            ::inotify_rm_watch(inotifyFd, watch);
        watch = -1;
        Rearm(); // failing here is reported by the next Wait
    }
    return Result::Changed;
}

void SettingsNotifier::Cancel()
{
    // Meant to be called from another thread during Wait: adding 1 makes wakeFd readable and ends
    // that thread's poll.
    if (wakeFd >= 0) {
        uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof(one));
    }
}

} // namespace tarnwick::Platform
