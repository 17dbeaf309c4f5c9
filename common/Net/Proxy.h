#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/Net/Tools.h"

namespace Json {
class Value;
}

namespace tarnwick::Net {

// One attempt to turn a connected socket to a proxy into a tunnel to a target.
// The handshakes never read past the proxy's reply, so the first byte after
// it belongs to the tunnel; every wait ends at the record's deadline.
struct Proxy {
    // Handshake time-out when the caller gives none.
    static constexpr int kDefaultTimeoutMs = 30000;
    // Longest HTTP answer head taken before the tunnel.
    static constexpr size_t kMaxHttpReply = 16384;

    std::string targetHost;
    std::string targetPort;
    std::string targetText; // "[host]:port"
    std::string proxyHost;
    std::string proxyPort;
    bool dns = true;
    bool authEnabled = false;
    std::string user;
    std::string passwd;

    int timeoutMs = kDefaultTimeoutMs;
    int abortFd = -1; // readable when the attempt is to be given up

    // From the connector's parsed settings and auth objects.
    static Proxy Make(const std::string& host, const std::string& port, const Json::Value& settings,
                      const Json::Value& auth, bool authEnabled);

    bool InitSOCKS4(SocketHandle s);
    bool InitSOCKS5(SocketHandle s);
    bool InitHTTP(SocketHandle s);

    // The request bytes each handshake sends (empty, with the reason logged,
    // when the target or the credentials cannot be put into the protocol).
    // Exposed for tests; resolution happens here when dns is false.
    std::vector<uint8_t> BuildSOCKS4Request();
    std::vector<uint8_t> BuildSOCKS5Auth();
    std::vector<uint8_t> BuildSOCKS5Request();
    std::string BuildHTTPRequest();

private:
    struct Address {
        int family = 0; // AF_INET or AF_INET6, 0 when unresolved
        uint8_t bytes[16] = {};
    };
    bool ResolveTarget(Address& out);
    bool ParsePort(uint16_t& port);
    uint64_t deadline = 0;
};

// "socks4", "socks5", "http"; false for any other type.
bool ConnectViaProxyType(const std::string& type, Proxy& proxy, SocketHandle s);

} // namespace tarnwick::Net
