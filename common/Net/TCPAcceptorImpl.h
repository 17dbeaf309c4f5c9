/*
 * Declares the concrete acceptor behind CreateTCPAcceptor; it derives from enable_shared_from_this
 * so its threads can keep it alive.
 */
#pragma once
#include <atomic>
#include <mutex>
#include <thread>

#include "common/Net/TCPAcceptor.h"

namespace tarnwick::Net {

class TCPAcceptorImpl : public TCPAcceptor, public std::enable_shared_from_this<TCPAcceptorImpl> {
public:
    explicit TCPAcceptorImpl(size_t maxConnections);
    ~TCPAcceptorImpl() override;

    bool Launch(AcceptCallback callback, const std::string& port, const std::string& host,
                bool reuseAddress) override;
    void Terminate() override;

    // Connection threads still running their callback.
    size_t ActiveConnections() const { return active.load(std::memory_order_acquire); }
    // The bound port (useful after binding port "0").
    std::string BoundPort() const;

private:
    void Worker(SocketHandle listener, std::string threadName, int family);
    void Complete(SocketHandle s, const std::string& peer, const AcceptCallback& callback);

    // At least 1, and set once by the constructor.
    const size_t maxConnections;
    // Raised only by the accept thread and lowered by each connection thread when its callback
    // returns.
    std::atomic<size_t> active{0};

    mutable std::mutex lock; // the fields below
    AcceptCallback callback;
    std::thread acceptThread;
    // Invalid when not listening. Terminate and Worker both clear it, and Worker compares it with
    // its own handle to know when to stop.
    SocketHandle listening = kInvalidSocket;
    std::atomic<bool> stopping{false};
    std::string boundPort;
};

} // namespace tarnwick::Net
