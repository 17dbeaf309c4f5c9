/*
 * Implements the listening side. Launch resolves host and port, then binds and listens on the
 * first resolved address. It records the bound port and starts Worker on a thread that holds a
 * shared pointer to the acceptor. Worker loops on accept4, turns each peer address into
 * "[host]:port" text, and starts a detached thread per connection that runs Complete and then the
 * user callback; it refuses connections once maxConnections callbacks are active. Terminate shuts
 * the listening socket down to wake accept4 and joins the accept thread; the listening handle,
 * guarded by the mutex, is how Worker learns it must stop.
 */
#include "common/Net/TCPAcceptorImpl.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <chrono>

#include "common/Core/Logging.h"

namespace tarnwick::Net {

TCPAcceptor::Ptr CreateTCPAcceptor(size_t maxConnections)
{
    // make_shared is needed because Launch and Worker call shared_from_this, which requires an
    // owning shared_ptr.
    return std::make_shared<TCPAcceptorImpl>(maxConnections);
}

// A limit of 0 is raised to 1 so that at least one connection can be served.
TCPAcceptorImpl::TCPAcceptorImpl(size_t max) : maxConnections(max == 0 ? 1 : max) {}

TCPAcceptorImpl::~TCPAcceptorImpl()
{
    // This runs only after the last owner is gone. Because the accept thread and connection
    // threads hold shared pointers, that can happen on one of those threads.
    Terminate();
}

std::string TCPAcceptorImpl::BoundPort() const
{
    std::lock_guard<std::mutex> guard(lock);
    return boundPort;
}

bool TCPAcceptorImpl::Launch(AcceptCallback cb, const std::string& port, const std::string& host, bool reuseAddress)
{
    bool listeningNow;
    {
        std::lock_guard<std::mutex> guard(lock);
        // An acceptor that is already listening is stopped before the new socket is opened, so one
        // object listens on one socket at a time.
        listeningNow = IsValidSocket(listening);
    }
    if (listeningNow)
        Terminate();
    {
        std::lock_guard<std::mutex> guard(lock);
        // The callback is swapped under the lock. Worker copies it per connection, so a callback
        // already handed to a connection thread keeps running.
        callback = std::move(cb);
    }
    // Only the first entry of the resolver's list is bound; an empty host gives the wildcard
    // address because the lookup is passive.
    auto list = Tools::GetAddrInfoPtr(host, port);
    if (!list)
        return false;
    SocketHandle s = ::socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (!IsValidSocket(s)) {
        LOG_ERROR("socket() error: %d", errno);
        Terminate();
        return false;
    }
    if (reuseAddress) {
        int on = 1;
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
            LOG_ERROR("setsockopt(SO_REUSEADDR): %d", errno);
    }
    if (::bind(s, list->ai_addr, list->ai_addrlen) != 0) {
        LOG_ERROR("bind(): %d", errno);
        ::close(s);
        Terminate();
        return false;
    }
    // The kernel queues up to 10 pending connections before accept4 takes them.
    if (::listen(s, 10) != 0) {
        LOG_ERROR("listen(): %d", errno);
        ::close(s);
        Terminate();
        return false;
    }
    std::string bound;
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    // getsockname yields the port the kernel picked when "0" was asked for; on failure boundPort
    // stays empty.
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLen) == 0) {
        std::string h;
        Tools::SockAddrToString(reinterpret_cast<sockaddr*>(&local), localLen, h, bound);
    }
    std::string threadName = "accept:" + host + ":" + port;
    // The thread owns a reference, so the acceptor outlives Worker even if the caller drops its
    // pointer.
    auto self = shared_from_this();
    int family = list->ai_family;
    // The handle, bound port and thread are published together under the lock, so Terminate sees
    // all of them or none.
    std::lock_guard<std::mutex> guard(lock);
    listening = s;
    boundPort = bound;
    acceptThread = std::thread([self, s, threadName, family] { self->Worker(s, threadName, family); });
    return true;
}

void TCPAcceptorImpl::Terminate()
{
    LOG_DEBUG("Terminating...");
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (IsValidSocket(listening)) {
            // Wakes the blocked accept; the accept thread closes the descriptor
            // itself once it no longer uses it.
            ::shutdown(listening, SHUT_RDWR);
            // Clearing the handle is the stop signal that Worker checks after accept4 returns.
            listening = kInvalidSocket;
        }
        if (acceptThread.joinable()) {
            // When the last owner releases the acceptor on the accept thread, the destructor's
            // Terminate runs there; a thread cannot join itself, so it is detached.
            if (acceptThread.get_id() == std::this_thread::get_id())
                acceptThread.detach();
            else
                thread = std::move(acceptThread);
        }
    }
    // The join happens outside the lock because Worker takes the same lock in stillListening and
    // would otherwise never finish.
    if (thread.joinable()) {
        LOG_DEBUG("Waiting for thread...");
        thread.join();
    }
    LOG_DEBUG("Terminated.");
}

void TCPAcceptorImpl::Worker(SocketHandle listener, std::string threadName, int family)
{
    Core::Tools::SetThreadName(threadName.c_str());
    LOG_DEBUG("Thread started");
    // True while Terminate has not cleared the handle this worker was started with.
    auto stillListening = [this, listener] {
        std::lock_guard<std::mutex> guard(lock);
        return listening == listener;
    };
    for (;;) {
        sockaddr_storage remote{};
        remote.ss_family = static_cast<sa_family_t>(family);
        socklen_t remoteLen = sizeof remote;
        SocketHandle s = ::accept4(listener, reinterpret_cast<sockaddr*>(&remote), &remoteLen, SOCK_CLOEXEC);
        if (IsValidSocket(s)) {
            // A connection that arrives while Terminate is shutting the socket down is closed
            // rather than served.
            if (!stillListening()) {
                ::close(s);
                LOG_DEBUG("accept() failed: %d; we're terminating", 0);
                break;
            }
            // This fallback text is used when getnameinfo fails.
            std::string peer = "[0.0.0.0]:0";
            std::string host, port;
            if (Tools::SockAddrToString(reinterpret_cast<sockaddr*>(&remote), remoteLen, host, port))
                peer = Tools::BracketEndpoint(host, port);
            AcceptCallback cb;
            {
                std::lock_guard<std::mutex> guard(lock);
                cb = callback;
            }
            // Only this thread increments active, so nothing can raise it between the check and
            // the fetch_add; connection threads only lower it. With the default 64, a 65th
            // concurrent client is closed at once.
            if (active.load(std::memory_order_acquire) >= maxConnections) {
                LOG_WARNING("Too many connections (%zu); refusing '%s'", maxConnections, peer.c_str());
                ::close(s);
                continue;
            }
            active.fetch_add(1, std::memory_order_acq_rel);
            try {
                auto self = shared_from_this();
                // Each connection thread keeps its own reference and decrements active after the
                // callback returns, which frees a slot for the next client.
                std::thread([self, s, peer, cb = std::move(cb)] {
                    self->Complete(s, peer, cb);
                    self->active.fetch_sub(1, std::memory_order_acq_rel);
                    OPENSSL_thread_stop();
                }).detach();
            } catch (const std::system_error& e) {
                active.fetch_sub(1, std::memory_order_acq_rel);
                LOG_ERROR("Failed to start a thread for '%s': %s", peer.c_str(), e.what());
                ::close(s);
            }
            continue;
        }
        int e = errno;
        if (!stillListening()) {
            LOG_DEBUG("accept() failed: %d; we're terminating", e);
            break;
        }
        // On descriptor or memory exhaustion, the loop waits about a second in 100 ms steps,
        // checking stillListening each step so Terminate is held up by at most one step.
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
            LOG_WARNING("accept() failed: %d; retry in a second", e);
            for (int i = 0; i < 10 && stillListening(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!stillListening())
                break;
            continue;
        }
        // A client that reset before we took it, or a network hiccup on its
        // path, is that client's problem, not the listener's.
        if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == ENETDOWN || e == ENOPROTOOPT ||
            e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP || e == ENETUNREACH ||
            e == EAGAIN || e == EPERM) {
            LOG_DEBUG("accept() failed: %d; going on", e);
            continue;
        }
        // Any errno not handled above ends the loop, and the listener is closed below.
        LOG_ERROR("accept() failed: %d; we'll break loop", e);
        break;
    }
    {
        // Closed here, by the only thread that used it, and forgotten first so
        // that Terminate never shuts down a reused descriptor number.
        std::lock_guard<std::mutex> guard(lock);
        if (listening == listener)
            listening = kInvalidSocket;
    }
    ::close(listener);
    LOG_DEBUG("Thread stopped");
    OPENSSL_thread_stop();
}

void TCPAcceptorImpl::Complete(SocketHandle s, const std::string& peer, const AcceptCallback& cb)
{
    LOG_INFO("Connection from '%s'", peer.c_str());
    int on = 1;
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        LOG_ERROR("setsockopt(IPPROTO_TCP, TCP_NODELAY) failed: %d", errno);
    Tools::SetSocketKeepAlive(s);
    if (cb)
        cb(s, peer);
    else
        ::close(s);
}

} // namespace tarnwick::Net
