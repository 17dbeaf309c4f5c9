/*
 * Provides the socket helpers that the acceptor, connector and sockets share: host/port text
 * handling, address resolution and formatting, socket options and bounded waits. WaitSocket polls
 * a socket together with an optional abort eventfd until an absolute NowMs() deadline.
 * SendAllWithin and RecvExactWithin build full transfers on it with non-blocking calls, mapping
 * wait results and errno values to IO error codes.
 */
#include "common/Net/Tools.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/Core/Logging.h"
#include "common/Core/WorkLoop.h"
#include "common/IO/Socket.h"

namespace tarnwick::Net::Tools {

bool SplitHostPort(const std::string& endpoint, std::string& host, std::string& port)
{
    // In the bracketed form, "[::1]:80" gives host "::1" and port "80", and "[::1]" gives only the
    // host; anything else after "]" falls through to the colon rules.
    if (!endpoint.empty() && endpoint[0] == '[') {
        size_t close = endpoint.find(']');
        if (close != std::string::npos) {
            if (close + 1 < endpoint.size() && endpoint[close + 1] == ':') {
                host = endpoint.substr(1, close - 1);
                port = endpoint.substr(close + 2);
                return true;
            }
            if (close + 1 == endpoint.size()) {
                host = endpoint.substr(1, close - 1);
                return true;
            }
        }
    }
    // Without brackets, "8080" sets only the port, "fe80::1" sets only the host because several
    // colons forming an IPv6 literal are not split, and "db:5432" splits at the first colon.
    // Outputs that are not set keep their old values, and the result is always true.
    size_t first = endpoint.find(':');
    if (first == std::string::npos) {
        port = endpoint;
        return true;
    }
    if (endpoint.find(':', first + 1) != std::string::npos && IsIPv6Literal(endpoint)) {
        host = endpoint;
        return true;
    }
    host = endpoint.substr(0, first);
    port = endpoint.substr(first + 1);
    return true;
}

AddrInfoPtr GetAddrInfoPtr(const std::string& host, const std::string& port)
{
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    // The family follows the host text: any colon means IPv6, and everything else, names included,
    // resolves to IPv4 only.
    hints.ai_family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = 0;
    addrinfo* list = nullptr;
    // An empty host with AI_PASSIVE yields the wildcard address; an empty port passes null.
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? nullptr : port.c_str(),
                         &hints, &list);
    if (rc != 0 || list == nullptr) {
        LOG_ERROR("getaddrinfo(%s, %s) failed: %d", host.c_str(), port.c_str(), rc);
        if (list)
            freeaddrinfo(list);
        return {};
    }
    // The returned pointer owns the whole list and frees it with freeaddrinfo.
    return AddrInfoPtr(list, [](addrinfo* p) { freeaddrinfo(p); });
}

std::string MacToString(const uint8_t* bytes, size_t length)
{
    if (length == 0 || bytes == nullptr)
        return "00-00-00-00-00-00";
    std::string text;
    text.reserve(length * 3);
    char part[4];
    for (size_t i = 0; i < length; ++i) {
        // Each byte becomes two hex digits with dashes between, so {0x00, 0x1a, 0x2b} gives
        // "00-1a-2b"; part holds two digits, a dash and the terminator.
        std::snprintf(part, sizeof part, i + 1 < length ? "%02x-" : "%02x", bytes[i]);
        text += part;
    }
    return text;
}

bool SetSocketTimeouts(SocketHandle s, int milliseconds)
{
    timeval tv{};
    // The value is split into seconds and microseconds, so 1500 ms gives 1 s and 500000 us; both
    // directions get the same limit.
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        LOG_ERROR("setsockopt(SO_RCVTIMEO) failed: %d\n", errno);
        return false;
    }
    if (setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        LOG_ERROR("setsockopt(SO_SNDTIMEO) failed: %d\n", errno);
        return false;
    }
    return true;
}

bool SetSocketBlocking(SocketHandle s, bool blocking)
{
    int flags = fcntl(s, F_GETFL, 0);
    if (flags >= 0) {
        int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
        // F_SETFL is skipped when the flag already has the wanted value.
        if (wanted == flags || fcntl(s, F_SETFL, wanted) == 0)
            return true;
    }
    LOG_ERROR("Failed to %s non-blocking flags on socket", blocking ? "clear" : "set");
    return false;
}

bool SetSocketKeepAlive(SocketHandle s)
{
    if (!IsValidSocket(s)) {
        LOG_ERROR("no socket");
        return false;
    }
    int idle = 10;   // seconds before the first probe
    int interval = 1; // seconds between probes
    // The probe count is left at the system default.
    if (setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) {
        LOG_ERROR("WSAIoctl(): %d", errno);
        return false;
    }
    int on = 1;
    // A failure to switch keepalive on is only logged; the function still returns true.
    if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
        LOG_ERROR("setsockopt(SOL_SOCKET, SO_KEEPALIVE): %d", errno);
    return true;
}

bool SockAddrToString(const sockaddr* address, socklen_t length, std::string& host, std::string& port)
{
    char h[1025];
    char p[32];
    // The numeric flags keep this free of DNS lookups; on failure both outputs are cleared.
    int rc = getnameinfo(address, length, h, sizeof h, p, sizeof p, NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) {
        LOG_ERROR("getnameinfo() failed: %s", gai_strerror(rc));
        host.clear();
        port.clear();
        return false;
    }
    host = h;
    port = p;
    return true;
}

std::string BracketEndpoint(const std::string& host, const std::string& port)
{
    return "[" + host + "]:" + port;
}

bool IsIPv6Literal(const std::string& host)
{
    in6_addr a{};
    std::string h = host;
    // A zone ("%eth0") is not part of the address bytes.
    size_t zone = h.find('%');
    if (zone != std::string::npos)
        h.resize(zone);
    return inet_pton(AF_INET6, h.c_str(), &a) == 1;
}

WaitResult WaitSocket(SocketHandle s, short events, uint64_t deadlineMs, int abortFd)
{
    for (;;) {
        uint64_t now = Core::WorkLoop::NowMs();
        if (now >= deadlineMs)
            return WaitResult::TimedOut;
        // The remaining time is recomputed on each pass, so EINTR retries and idle polls never
        // stretch the deadline.
        uint64_t left = deadlineMs - now;
        pollfd fds[2];
        fds[0] = {s, events, 0};
        nfds_t n = 1;
        if (abortFd >= 0) {
            fds[1] = {abortFd, POLLIN, 0};
            n = 2;
        }
        // Each poll waits at most 60000 ms so the value fits poll's int timeout; longer waits
        // loop.
        int rc = poll(fds, n, left > 60000 ? 60000 : static_cast<int>(left));
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return WaitResult::Failed;
        }
        // The abort descriptor is checked before the socket, so an abort wins when both are ready.
        if (n == 2 && (fds[1].revents & POLLIN))
            return WaitResult::Aborted;
        if (rc > 0 && fds[0].revents != 0)
            return WaitResult::Ready; // also on error or hang-up: the next call tells
    }
}

namespace {

int ErrorOf(WaitResult r)
{
    switch (r) {
    case WaitResult::TimedOut: return IO::kErrTimedOut;
    case WaitResult::Aborted: return IO::kErrClosed;
    default: return IO::kErrNoStream;
    }
}

int ErrnoToIO(int e)
{
    switch (e) {
    case ECONNRESET: case EPIPE: case ESHUTDOWN: case ENOTCONN: return IO::kErrClosed;
    case ETIMEDOUT: case EAGAIN: return IO::kErrTimedOut;
    case EBADF: case ENOTSOCK: return IO::kErrNoStream;
    default: return e;
    }
}

} // namespace

bool SendAllWithin(SocketHandle s, const void* data, size_t length, uint64_t deadlineMs, int abortFd,
                   int& error)
{
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length) {
        // Every chunk waits against the same deadline, so all length bytes must be sent before it;
        // a zero length returns true without waiting.
        WaitResult w = WaitSocket(s, POLLOUT, deadlineMs, abortFd);
        if (w != WaitResult::Ready) {
            error = ErrorOf(w);
            return false;
        }
        // MSG_DONTWAIT keeps a blocking socket from stalling past the deadline; EAGAIN just goes
        // back to WaitSocket.
        ssize_t n = send(s, p + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            error = ErrnoToIO(errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool RecvExactWithin(SocketHandle s, void* buffer, size_t length, uint64_t deadlineMs, int abortFd,
                     size_t& got, int& error)
{
    char* p = static_cast<char*>(buffer);
    // On failure, got tells how many bytes arrived before the error.
    got = 0;
    while (got < length) {
        WaitResult w = WaitSocket(s, POLLIN, deadlineMs, abortFd);
        if (w != WaitResult::Ready) {
            error = ErrorOf(w);
            return false;
        }
        ssize_t n = recv(s, p + got, length - got, MSG_DONTWAIT);
        // End of stream before length bytes arrive is reported as kErrClosed.
        if (n == 0) {
            error = IO::kErrClosed;
            return false;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            error = ErrnoToIO(errno);
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

} // namespace tarnwick::Net::Tools
