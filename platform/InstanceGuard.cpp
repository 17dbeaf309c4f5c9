/*
 * Gives each object name under a node root one abstract Unix socket name, built from the canonical
 * root's hashes and the object name. A socket bound to that name is the hold; a bind failing with
 * EADDRINUSE means the name is taken, and closing the socket through Release, the destructor or
 * process exit lets it go.
 */
#include "platform/InstanceGuard.h"

#include "platform/Paths.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tarnwick::Platform {

namespace {

uint64_t Fnv1a(const std::string& s, uint64_t seed)
{
    uint64_t h = seed;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string CanonicalRoot(const std::string& root)
{
    // Different spellings of one root, such as "/srv/node/" and "/srv/node", end up as the same
    // string; when canonicalisation fails the path is used as given.
    std::string r = root.empty() ? NodeRoot() : root;
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(r, ec), ec);
    std::string s = ec ? r : p.string();
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

int BindName(const std::string& name, int& err)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    // sun_path[0] stays zero, which puts the name in the abstract namespace; the length passed
    // counts only the name's bytes, since abstract names are not NUL-terminated.
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    size_t len = std::min(name.size(), sizeof(addr.sun_path) - 1);
    std::memcpy(addr.sun_path + 1, name.data(), len);
    socklen_t alen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + len);
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), alen) != 0) {
        err = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::string InstanceGuard::SocketName(const std::string& objectName, const std::string& root)
{
    // Root paths can be longer than an abstract name allows: name them by hash.
    std::string r = CanonicalRoot(root);
    char hash[40];
    // Two 64-bit hashes with different seeds give 32 hex digits; with the 60-character cap on the
    // object name the result is at most 101 characters.
    std::snprintf(hash, sizeof(hash), "%016llx%016llx", static_cast<unsigned long long>(Fnv1a(r, 0xcbf29ce484222325ULL)),
                  static_cast<unsigned long long>(Fnv1a(r, 0x84222325cbf29ce4ULL)));
    std::string obj = objectName.substr(0, 60);
    return "velmora/" + obj + "/" + hash;
}

InstanceGuard::~InstanceGuard()
{
    Release();
}

bool InstanceGuard::IsHeld(const std::string& objectName, const std::string& root)
{
    int err = 0;
    int fd = BindName(SocketName(objectName, root), err);
    // A successful bind means nobody held the name, and the probe socket is closed at once; a hold
    // by this same process also answers true.
    if (fd < 0)
        return err == EADDRINUSE;
    ::close(fd);
    return false;
}

bool InstanceGuard::Acquire(const std::string& objectName, const std::string& root)
{
    // An already held guard returns true without looking at the new name.
    if (fd >= 0)
        return true;
    int err = 0;
    fd = BindName(SocketName(objectName, root), err);
    return fd >= 0;
}

void InstanceGuard::Release()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace tarnwick::Platform
