/*
 * Opens loopback TCP sockets for tests. FreePort binds a throwaway socket to port 0 so the kernel
 * assigns a port, reads that port back and closes the socket. ListenLoopback keeps such a socket
 * listening and reports its port, and ConnectLoopback dials a given port on 127.0.0.1. Failures
 * come back as "0" from FreePort and as -1 from the other two.
 */
#include "support/Ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora_test {

std::string FreePort()
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return "0";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 in the zero-initialised address asks the kernel for any free port, and getsockname
    // writes the chosen one back into a. If either step fails the port is reset, so the result is
    // "0".
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        a.sin_port = 0;
    ::close(s);
    return std::to_string(ntohs(a.sin_port));
}

int ListenLoopback(uint16_t& port, int backlog)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // The socket binds to port 0, starts listening and then reads back the assigned port. On any
    // failure the socket is closed and port is left as it was.
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, backlog) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        ::close(s);
        return -1;
    }
    port = ntohs(a.sin_port);
    return s;
}

int ConnectLoopback(uint16_t port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

} // namespace velmora_test
