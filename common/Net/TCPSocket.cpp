/*
 * Implements TCPSocket's reads and writes with recv and send, retrying on EINTR, counting
 * transferred bytes and turning errno values into the IO error codes.
 */
#include "common/Net/TCPSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace tarnwick::Net {

namespace {
int ToError(int e)
{
    switch (e) {
    case ECONNRESET: case EPIPE: case ESHUTDOWN: case ENOTCONN: return IO::kErrClosed;
    // EAGAIN is treated as a timeout because a receive or send timeout set with SO_RCVTIMEO or
    // SO_SNDTIMEO fails with it.
    case ETIMEDOUT: case EAGAIN: return IO::kErrTimedOut;
    case EBADF: case ENOTSOCK: return IO::kErrNoStream;
    default: return e;
    }
}
} // namespace

TCPSocket::TCPSocket(std::string n, SocketHandle f) : IO::Socket(std::move(n)), fd(f), open(IsValidSocket(f)) {}

TCPSocket::~TCPSocket()
{
    if (IsValidSocket(fd))
        ::close(fd);
}

int TCPSocket::Recv(void* buffer, size_t length, int& error)
{
    // A zero-length read returns 0 before the open check, even on a closed socket.
    if (length == 0)
        return 0;
    if (!open.load(std::memory_order_acquire)) {
        error = IO::kErrNoStream;
        return -1;
    }
    // The length is clamped so the count fits the int return; the caller gets a short read and
    // calls again.
    if (length > INT_MAX)
        length = INT_MAX;
    for (;;) {
        ssize_t n = ::recv(fd, buffer, length, 0);
        if (n > 0) {
            CountReceived(static_cast<uint64_t>(n));
            return static_cast<int>(n);
        }
        // An orderly close by the peer, or Close from another thread shutting the stream, ends
        // here with 0 and kErrClosed.
        if (n == 0) {
            error = IO::kErrClosed;
            return 0;
        }
        if (errno == EINTR)
            continue;
        error = ToError(errno);
        return -1;
    }
}

int TCPSocket::Send(const void* data, size_t length, int& error)
{
    if (!open.load(std::memory_order_acquire)) {
        error = IO::kErrNoStream;
        return -1;
    }
    if (length == 0)
        return 0;
    if (length > INT_MAX)
        length = INT_MAX;
    for (;;) {
        // MSG_NOSIGNAL turns a write to a broken connection into EPIPE instead of SIGPIPE.
        ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n > 0) {
            CountSent(static_cast<uint64_t>(n));
            return static_cast<int>(n);
        }
        if (n < 0 && errno == EINTR)
            continue;
        error = n == 0 ? IO::kErrClosed : ToError(errno);
        return -1;
    }
}

bool TCPSocket::IsOpen() { return open.load(std::memory_order_acquire); }

void TCPSocket::Close()
{
    // exchange lets only the first Close shut the stream down.
    if (open.exchange(false))
        ::shutdown(fd, SHUT_RDWR);
}

std::shared_ptr<TCPSocket> CreateTCPSocket(std::string name, SocketHandle fd)
{
    if (!IsValidSocket(fd))
        return {};
    return std::make_shared<TCPSocket>(std::move(name), fd);
}

} // namespace tarnwick::Net
