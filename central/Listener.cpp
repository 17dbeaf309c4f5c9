/*
 * Opens a passive TCP socket on the first resolved address that both binds and listens, records
 * the address and port it actually got, and creates a non-blocking pipe whose only use is to wake
 * a waiting Accept. Accept polls the socket and the pipe's read end together. Stop sets the atomic
 * flag and writes one byte into the pipe, so a poll already waiting returns and every later Accept
 * gives -1. The destructor calls Stop before closing the socket and both pipe ends.
 */
#include "central/Listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::Central {

std::string EndpointText(const void* sa) {
    const auto* s = static_cast<const sockaddr*>(sa);
    char host[INET6_ADDRSTRLEN] = {};
    if (s->sa_family == AF_INET) {
        const auto* in = static_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (s->sa_family == AF_INET6) {
        const auto* in6 = static_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return "?";
}

Listener::~Listener() {
    Stop();
    if (fd >= 0)
        ::close(fd);
    for (int w : wake)
        if (w >= 0)
            ::close(w);
}

bool Listener::Open(const std::string& host, const std::string& portText, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    // An empty host is passed as null, so with AI_PASSIVE getaddrinfo returns wildcard addresses.
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), portText.c_str(), &hints, &res);
    if (rc != 0) {
        error = "cannot resolve " + host + ":" + portText + ": " + gai_strerror(rc);
        return false;
    }
    // Each result is tried in order, and the first socket that binds and listens is kept; error
    // holds the text of the latest failure and is cleared only on success.
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0)
            continue;
        int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // With IPV6_V6ONLY set, an IPv6 socket does not also take IPv4 connections.
        if (ai->ai_family == AF_INET6)
            ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (::bind(s, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(s, 64) == 0) {
            fd = s;
            break;
        }
        error = "cannot listen on " + host + ":" + portText + ": " + std::strerror(errno);
        ::close(s);
    }
    freeaddrinfo(res);
    if (fd < 0) {
        if (error.empty())
            error = "cannot listen on " + host + ":" + portText;
        return false;
    }
    // Reads the bound address back, so a port of "0" reports the port the kernel chose.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    address = EndpointText(&ss);
    port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    // The pipe is non-blocking, so Stop's write cannot block.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = "pipe: " + std::string(std::strerror(errno));
        return false;
    }
    error.clear();
    return true;
}

int Listener::Accept(int timeoutMs, std::string* peer) {
    if (fd < 0 || stopped.load())
        return -1;
    // Polling the pipe as well lets Stop cut short a wait of any length.
    pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    int rc = ::poll(p, 2, timeoutMs);
    // Gives -1 on a time-out, a poll error, after Stop, or when only the pipe is readable; the
    // wake byte is never read, so later polls return at once.
    if (rc <= 0 || stopped.load() || !(p[0].revents & POLLIN))
        return -1;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (c >= 0 && peer)
        *peer = EndpointText(&ss);
    return c;
}

void Listener::Stop() {
    // exchange makes sure only the first call writes the wake byte.
    if (stopped.exchange(true))
        return;
    if (wake[1] >= 0) {
        char b = 1;
        [[maybe_unused]] auto n = ::write(wake[1], &b, 1);
    }
}

} // namespace tarnwick::Central
