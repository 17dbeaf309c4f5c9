/*
 * Replaces a file so that readers see either its old or its complete new content, by writing a
 * temporary file in the same directory and renaming it over the target.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick::Platform {

namespace {

bool WriteAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

bool WriteFileAtomically(const std::string& path, std::initializer_list<std::string_view> parts, unsigned mode)
{
    size_t slash = path.rfind('/');
    // A path without a slash puts the temporary file in the current directory; mkostemp replaces
    // the six X's.
    std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".tmp-XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
    for (std::string_view part : parts)
        ok = ok && WriteAll(fd, part.data(), part.size());
    ok = ok && ::fsync(fd) == 0;
    // close runs even after a failed step, so the descriptor is always closed.
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        // unlink may change errno; the saved value is what the caller sees.
        int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return false;
    }
    return true;
}

} // namespace tarnwick::Platform
