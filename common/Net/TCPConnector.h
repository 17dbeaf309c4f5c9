#pragma once
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/Net/Tools.h"

namespace tarnwick::Net {

// (host, port); the host is a name, an IPv4 address or an IPv6 address
// without brackets.
using Endpoint = std::pair<std::string, std::string>;
using Endpoints = std::deque<Endpoint>;
// (connected blocking socket the callee now owns, or kInvalidSocket; peer text)
using ConnectCallback = std::function<void(SocketHandle, const std::string&)>;

class TCPConnector {
public:
    using Ptr = std::shared_ptr<TCPConnector>;
    virtual ~TCPConnector() = default;
    // Tries the endpoints in order on a thread of its own; the callback runs
    // exactly once on that thread when true is returned.
    virtual bool Connect(Endpoints endpoints, ConnectCallback callback) = 0;
    virtual bool ConnectTo(const std::string& host, const std::string& port, ConnectCallback callback) = 0;
    // Gives up the attempts in progress and waits for the latest worker, whose
    // callback then runs with kInvalidSocket.
    virtual void Terminate() = 0;
};

struct TCPConnectorOptions {
    static constexpr int kDefaultConnectTimeoutMs = 30000;
    int connectTimeoutMs = kDefaultConnectTimeoutMs; // per TCP connect
    int handshakeTimeoutMs = 30000;                  // per proxy handshake
    // Stand in for the registry values "proxy_settings" / "proxy_auth".
    std::optional<std::string> proxySettings;
    std::optional<std::string> proxyAuth;
};

// Proxy mode 0: through the proxy only when one is enabled; 1: direct, then
// through the proxy; 2: always direct.
TCPConnector::Ptr CreateTCPConnector(int proxyMode);
TCPConnector::Ptr CreateTCPConnector(int proxyMode, const TCPConnectorOptions& options);

} // namespace tarnwick::Net
