#pragma once
#include <functional>
#include <memory>
#include <string>

#include "common/Net/Tools.h"

namespace tarnwick::Net {

// (accepted socket, which the callee now owns; "[address]:port" of the peer)
using AcceptCallback = std::function<void(SocketHandle, const std::string&)>;

class TCPAcceptor {
public:
    using Ptr = std::shared_ptr<TCPAcceptor>;
    virtual ~TCPAcceptor() = default;
    // Listens on host:port and hands every connection to the callback, each on
    // a short-lived thread of its own.
    virtual bool Launch(AcceptCallback callback, const std::string& port, const std::string& host,
                        bool reuseAddress) = 0;
    virtual void Terminate() = 0;
};

// Connections whose callbacks run at once; more are refused (closed) until
// one ends, so that a flood of clients cannot make threads without bound.
constexpr size_t kDefaultMaxAcceptedConnections = 64;

TCPAcceptor::Ptr CreateTCPAcceptor(size_t maxConnections = kDefaultMaxAcceptedConnections);

} // namespace tarnwick::Net
