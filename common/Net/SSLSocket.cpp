#include "common/Net/SSLSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <limits>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/Core/Logging.h"
#include "common/Core/WorkLoop.h"
#include "common/SSL/Certificate.h"

namespace tarnwick::Net {

namespace {

constexpr uint64_t kNoDeadline = std::numeric_limits<uint64_t>::max();

// Restores a descriptor's blocking mode when the handshake is done with it.
class NonBlocking {
public:
    explicit NonBlocking(SocketHandle s) : fd(s), flags(fcntl(s, F_GETFL)) {
        if (flags >= 0 && !(flags & O_NONBLOCK))
            fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    ~NonBlocking() {
        if (flags >= 0 && !(flags & O_NONBLOCK))
            fcntl(fd, F_SETFL, flags);
    }
    NonBlocking(const NonBlocking&) = delete;
    NonBlocking& operator=(const NonBlocking&) = delete;
    bool ok() const { return flags >= 0; }

private:
    SocketHandle fd;
    int flags;
};

} // namespace

void SSLFree::operator()(::SSL* ssl) const { SSL_free(ssl); }

SSLPtr CreateSSL(SocketHandle socket, const SSL::Context& context, bool server, int timeoutMs) {
    if (!context) {
        LOG_ERROR("No SSL Context provided");
        return nullptr;
    }
    SSLPtr ssl(SSL_new(context.get()));
    if (!ssl) {
        LOG_ERROR("Unable to create SSL object");
        ERR_clear_error();
        return nullptr;
    }
    if (!IsValidSocket(socket) || SSL_set_fd(ssl.get(), socket) != 1) {
        LOG_ERROR("Unable to setup SSL connection");
        ERR_clear_error();
        return nullptr;
    }
    // The deadline covers the whole handshake, however slowly the peer drips it.
    const uint64_t deadline = Core::WorkLoop::NowMs() + static_cast<uint64_t>(std::max(timeoutMs, 0));
    bool done = false;
    {
        NonBlocking mode(socket);
        while (mode.ok()) {
            ERR_clear_error();
            const int rc = server ? SSL_accept(ssl.get()) : SSL_connect(ssl.get());
            if (rc == 1) {
                done = true;
                break;
            }
            const int kind = SSL_get_error(ssl.get(), rc);
            if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
                LOG_DEBUG("handshake: %s (%d)", SSL::LastErrorText().c_str(), kind);
                break;
            }
            const auto wait = Tools::WaitSocket(socket, kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, -1);
            if (wait != Tools::WaitResult::Ready) {
                LOG_DEBUG("handshake: %s", wait == Tools::WaitResult::TimedOut ? "timed out" : "wait failed");
                break;
            }
        }
    }
    if (!done) {
        if (server)
            LOG_ERROR("Failed to perform SSL accept");
        else
            LOG_ERROR("Failed to perform SSL connect");
        ERR_clear_error();
        return nullptr;
    }
    return ssl;
}

SSLSocket::SSLSocket(std::string name, SSLPtr session)
    : IO::Socket(std::move(name)), ssl(std::move(session)), fd(ssl ? SSL_get_fd(ssl.get()) : kInvalidSocket) {
    if (ssl) {
        // Reads and writes wait in poll outside the lock, never inside OpenSSL.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        SSL_set_mode(ssl.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
}

SSLSocket::~SSLSocket() {
    Close();
    ssl.reset();
    if (IsValidSocket(fd))
        ::close(fd);
}

uint64_t SSLSocket::Deadline(int option) const {
    timeval tv{};
    socklen_t length = sizeof tv;
    if (getsockopt(fd, SOL_SOCKET, option, &tv, &length) != 0 || (tv.tv_sec == 0 && tv.tv_usec == 0))
        return kNoDeadline;
    return Core::WorkLoop::NowMs() + static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

bool SSLSocket::Wait(int sslError, uint64_t deadlineMs, int& error) {
    const auto result = Tools::WaitSocket(fd, sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadlineMs, -1);
    if (result == Tools::WaitResult::Ready)
        return true;
    error = result == Tools::WaitResult::TimedOut ? IO::kErrTimedOut : IO::kErrNoStream;
    return false;
}

template <class Op>
int SSLSocket::Transfer(Op op, uint64_t deadlineMs, int& error) {
    for (;;) {
        int kind;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (closed.load()) {
                error = IO::kErrNoStream;
                return -1;
            }
            ERR_clear_error();
            const int rc = op();
            if (rc > 0)
                return rc;
            kind = SSL_get_error(ssl.get(), rc);
            ERR_clear_error();
        }
        if (kind == SSL_ERROR_ZERO_RETURN) {
            error = IO::kErrClosed;
            return 0;
        }
        if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
            error = kind;
            return -1;
        }
        if (!Wait(kind, deadlineMs, error))
            return -1;
    }
}

int SSLSocket::Recv(void* buffer, size_t length, int& error) {
    if (length == 0)
        return 0;
    if (!ssl) {
        error = IO::kErrNoStream;
        return -1;
    }
    const int count = static_cast<int>(std::min<size_t>(length, INT_MAX));
    return Transfer(
        [&] {
            const int rc = SSL_read(ssl.get(), buffer, count);
            if (rc > 0)
                CountReceived(static_cast<uint64_t>(rc));
            return rc;
        },
        Deadline(SO_RCVTIMEO), error);
}

int SSLSocket::Send(const void* data, size_t length, int& error) {
    if (!ssl) {
        error = IO::kErrNoStream;
        return -1;
    }
    if (length == 0)
        return 0;
    const int count = static_cast<int>(std::min<size_t>(length, INT_MAX));
    return Transfer(
        [&] {
            const int rc = SSL_write(ssl.get(), data, count);
            if (rc > 0)
                CountSent(static_cast<uint64_t>(rc));
            return rc;
        },
        Deadline(SO_SNDTIMEO), error);
}

bool SSLSocket::IsOpen() {
    std::lock_guard<std::mutex> guard(lock);
    return ssl && !closed.load() && SSL_get_shutdown(ssl.get()) == 0;
}

void SSLSocket::Close() {
    std::lock_guard<std::mutex> guard(lock);
    if (closed.exchange(true) || !ssl)
        return;
    // One close_notify, without waiting for the peer's: the descriptor is
    // non-blocking, and the peer may be gone.
    if (!(SSL_get_shutdown(ssl.get()) & SSL_SENT_SHUTDOWN))
        SSL_shutdown(ssl.get());
    ::shutdown(fd, SHUT_RDWR);
    ERR_clear_error();
}

IO::Transport::Ptr CreateSSLTransport(const SSL::Context& context, bool server, const std::string& name,
                                      SocketHandle socket, int64_t* serial) {
    SSLPtr ssl = CreateSSL(socket, context, server);
    if (serial)
        *serial = 0;
    if (!ssl) {
        LOG_ERROR("Failed to create SSL object");
        ERR_clear_error();
        return {};
    }
    if (serial) {
        if (X509* peer = SSL_get0_peer_certificate(ssl.get())) {
            *serial = SSL::SerialToInt64(X509_get0_serialNumber(peer));
            LOG_DEBUG("Cert serial of '%s' is %lld", name.c_str(), static_cast<long long>(*serial));
        }
    }
    auto transport = IO::CreateTransport(std::make_shared<SSLSocket>(name, std::move(ssl)));
    transport->SetContext(reinterpret_cast<void*>(static_cast<uintptr_t>(server ? 1 : 2)));
    ERR_clear_error();
    return transport;
}

} // namespace tarnwick::Net
