/*
 * Reads sysfs-style trees through plain POSIX calls and reports every failure as nullopt, an empty
 * value or false, never as an error code. The attribute readers are layered: ReadNumber parses
 * what ReadAttribute returns, and ReadAttribute trims the bytes ReadBinary collects. Directory
 * listing, symbolic-link helpers and stat checks take full paths that callers build from the
 * prefix DefaultRoot derives from the environment. The functions share no state, so any order of
 * calls works.
 */
#include "platform/Sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace tarnwick::Platform::Sysfs {

std::string DefaultRoot()
{
    const char* root = std::getenv("VELMORA_SYSROOT");
    if (!root || !*root)
        return std::string();
    std::string r = root;
    // Trailing slashes are trimmed so a prefix joins cleanly with "/sys/...", e.g. "/tmp/root//"
    // becomes "/tmp/root"; the size check keeps a lone "/".
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    // A root of "/" (also "///" after trimming) means the real system, so it gives the same empty
    // prefix as an unset variable.
    return r == "/" ? std::string() : r;
}

std::optional<std::vector<uint8_t>> ReadBinary(const std::string& path, size_t maxBytes)
{
    // O_NONBLOCK keeps open and read from waiting on a file that would otherwise block.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::vector<uint8_t> data;
    uint8_t chunk[4096];
    bool ok = true;
    // Reading stops at maxBytes, so a longer file comes back cut to maxBytes rather than failing;
    // with maxBytes 5000 the first read asks for 4096 bytes and the second for 904.
    while (data.size() < maxBytes) {
        size_t want = std::min(sizeof chunk, maxBytes - data.size());
        ssize_t n = ::read(fd, chunk, want);
        if (n < 0) {
            // A read interrupted by a signal is retried instead of being treated as a failure.
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        if (n == 0)
            break;
        data.insert(data.end(), chunk, chunk + n);
    }
    ::close(fd);
    // On a read error any bytes already collected are discarded.
    if (!ok)
        return std::nullopt;
    return data;
}

std::optional<std::string> ReadAttribute(const std::string& path, size_t maxBytes)
{
    auto bytes = ReadBinary(path, maxBytes);
    if (!bytes)
        return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    // Attribute text ends at a NUL or the newline the kernel appends.
    size_t nul = text.find('\0');
    // Everything from the first NUL on is dropped, e.g. "abc\0def" gives "abc".
    if (nul != std::string::npos)
        text.resize(nul);
    // Every trailing CR and LF is stripped, e.g. "1a86\n" gives "1a86"; an empty file gives an
    // empty string, not nullopt.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

std::optional<unsigned long> ReadNumber(const std::string& path, int base)
{
    auto text = ReadAttribute(path, 64);
    if (!text)
        return std::nullopt;
    const char* begin = text->c_str();
    // Leading blanks are skipped; a value that is only blanks is rejected.
    while (*begin == ' ' || *begin == '\t')
        ++begin;
    if (!*begin)
        return std::nullopt;
    char* end = nullptr;
    // strtoul sets errno only on error, so it is cleared first; ERANGE then rejects values that
    // overflow unsigned long.
    errno = 0;
    unsigned long value = std::strtoul(begin, &end, base);
    // A leading '-' is rejected because strtoul would accept it and negate the value; with base
    // 16, "1a86" parses to 6790.
    if (errno != 0 || end == begin || *begin == '-')
        return std::nullopt;
    while (*end == ' ' || *end == '\t')
        ++end;
    // Trailing blanks are allowed, but any other trailing text such as "12 kB" makes the whole
    // value invalid.
    if (*end)
        return std::nullopt;
    return value;
}

std::vector<std::string> ListDirectory(const std::string& path)
{
    std::vector<std::string> names;
    // The closedir deleter closes the directory on every return path.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    // An unreadable directory looks exactly like an empty one to callers.
    if (!dir)
        return names;
    while (struct dirent* e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        names.push_back(std::move(name));
    }
    // Sorting makes the result independent of readdir order; it is byte order, so "ttyS10" comes
    // before "ttyS2".
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> LinkTargetName(const std::string& path)
{
    char buf[PATH_MAX];
    // readlink does not NUL-terminate, so n is used as the length; n <= 0 covers a missing path, a
    // non-link and an empty target.
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return std::nullopt;
    std::string target(buf, static_cast<size_t>(n));
    // Trailing slashes are removed before the last element is taken, e.g.
    // "../../bus/usb/drivers/ftdi_sio/" gives "ftdi_sio".
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    size_t slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

std::string RealPath(const std::string& path)
{
    char buf[PATH_MAX];
    // realpath fails for a path that does not exist, which gives the empty string.
    if (!::realpath(path.c_str(), buf))
        return std::string();
    return buf;
}

bool Exists(const std::string& path)
{
    struct stat st;
    // stat follows links, so a dangling link reports false here; IsSymlink uses lstat to look at
    // the link itself.
    return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsSymlink(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

} // namespace tarnwick::Platform::Sysfs
