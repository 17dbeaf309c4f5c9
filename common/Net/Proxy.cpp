#include "common/Net/Proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <json/json.h>

#include <cstring>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "common/Core/WorkLoop.h"
#include "common/IO/Socket.h"
#include "common/Net/ProxySettings.h"

namespace tarnwick::Net {

namespace {

constexpr size_t kMaxField = 255; // one length byte

bool HasByte(const std::string& text, const char* bytes)
{
    return text.find_first_of(bytes, 0, std::strlen(bytes) + 1) != std::string::npos; // includes NUL
}

void LogWaitFailure(const char* what, const std::string& target, int error)
{
    if (error == IO::kErrTimedOut)
        LOG_AS("Net::Proxy", Core::Logging::kError, "%s: timed out waiting for the proxy (target '%s').", what,
               target.c_str());
}

} // namespace

Proxy Proxy::Make(const std::string& host, const std::string& port, const Json::Value& settings,
                  const Json::Value& auth, bool authOn)
{
    Proxy p;
    p.targetHost = host;
    p.targetPort = port;
    p.targetText = Tools::BracketEndpoint(host, port);
    if (settings.isObject()) {
        p.proxyHost = JsonText(settings["host"]);
        p.proxyPort = JsonText(settings["port"]);
        p.dns = settings.isMember("dns") ? JsonFlag(settings["dns"]) : true;
    }
    p.authEnabled = authOn;
    if (authOn && auth.isObject()) {
        p.user = JsonText(auth["user"]);
        p.passwd = JsonText(auth["passwd"]);
    }
    return p;
}

bool Proxy::ParsePort(uint16_t& port)
{
    unsigned long value = 0;
    bool ok = !targetPort.empty() && targetPort.size() <= 5;
    for (char c : targetPort) {
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!ok || value > 65535) {
        LOG_ERROR("Bad port of remote peer '%s'", targetText.c_str());
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

bool Proxy::ResolveTarget(Address& out)
{
    auto list = Tools::GetAddrInfoPtr(targetHost, targetPort);
    if (!list) {
        LOG_ERROR("Failed to resolve address of remote peer '%s'", targetText.c_str());
        return false;
    }
    if (list->ai_family == AF_INET) {
        out.family = AF_INET;
        std::memcpy(out.bytes, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, 4);
    } else if (list->ai_family == AF_INET6) {
        out.family = AF_INET6;
        std::memcpy(out.bytes, &reinterpret_cast<sockaddr_in6*>(list->ai_addr)->sin6_addr, 16);
    } else {
        LOG_ERROR("Failed to resolve address of remote peer '%s'", targetText.c_str());
        return false;
    }
    return true;
}

std::vector<uint8_t> Proxy::BuildSOCKS4Request()
{
    uint16_t port = 0;
    if (!ParsePort(port))
        return {};
    if (authEnabled && (user.size() > kMaxField || HasByte(user, ""))) {
        LOG_ERROR("SOCKS4: user name longer than %zu bytes or holding a zero byte.", kMaxField);
        return {};
    }
    std::string req;
    req += '\x04';
    req += '\x01';
    req += static_cast<char>(port >> 8);
    req += static_cast<char>(port & 0xff);
    if (dns) {
        if (targetHost.empty() || targetHost.size() > kMaxField || HasByte(targetHost, "")) {
            LOG_ERROR("SOCKS4: host name of '%s' is empty, longer than %zu bytes or holds a zero byte.",
                      targetText.c_str(), kMaxField);
            return {};
        }
        req.append("\0\0\0\x01", 4); // SOCKS4a: an address the proxy must not use
    } else {
        Address a;
        if (!ResolveTarget(a))
            return {};
        if (a.family != AF_INET) {
            LOG_ERROR("SOCKS4: no IPv4 address for '%s'.", targetText.c_str());
            return {};
        }
        req.append(reinterpret_cast<const char*>(a.bytes), 4);
    }
    if (authEnabled)
        req += user;
    req += '\0';
    if (dns) {
        req += targetHost;
        req += '\0';
    }
    return std::vector<uint8_t>(req.begin(), req.end());
}

std::vector<uint8_t> Proxy::BuildSOCKS5Auth()
{
    if (user.size() > kMaxField) {
        LOG_ERROR("SOCKS5: user name is longer than %zu bytes.", kMaxField);
        return {};
    }
    if (passwd.size() > kMaxField) {
        LOG_ERROR("SOCKS5: password is longer than %zu bytes.", kMaxField);
        return {};
    }
    std::vector<uint8_t> req{0x01, static_cast<uint8_t>(user.size())};
    req.insert(req.end(), user.begin(), user.end());
    req.push_back(static_cast<uint8_t>(passwd.size()));
    req.insert(req.end(), passwd.begin(), passwd.end());
    return req;
}

std::vector<uint8_t> Proxy::BuildSOCKS5Request()
{
    uint16_t port = 0;
    if (!ParsePort(port))
        return {};
    // Longest request: head, type, length byte, 255-byte name, port.
    uint8_t req[4 + 1 + kMaxField + 2] = {0x05, 0x01, 0x00};
    size_t n = 3;
    Address a;
    if (Tools::IsIPv6Literal(targetHost)) {
        // A literal needs no resolution, and "::1" is no domain name.
        if (!ResolveTarget(a))
            return {};
    } else if (dns) {
        if (targetHost.empty() || targetHost.size() > kMaxField) {
            LOG_ERROR("SOCKS5: host name of '%s' is empty or longer than %zu bytes.", targetText.c_str(),
                      kMaxField);
            return {};
        }
        req[n++] = 0x03;
        req[n++] = static_cast<uint8_t>(targetHost.size());
        std::memcpy(req + n, targetHost.data(), targetHost.size());
        n += targetHost.size();
    } else if (!ResolveTarget(a)) {
        return {};
    }
    if (a.family == AF_INET) {
        req[n++] = 0x01;
        std::memcpy(req + n, a.bytes, 4);
        n += 4;
    } else if (a.family == AF_INET6) {
        req[n++] = 0x04;
        std::memcpy(req + n, a.bytes, 16);
        n += 16;
    }
    req[n++] = static_cast<uint8_t>(port >> 8);
    req[n++] = static_cast<uint8_t>(port & 0xff);
    return std::vector<uint8_t>(req, req + n);
}

std::string Proxy::BuildHTTPRequest()
{
    uint16_t port = 0;
    if (!ParsePort(port))
        return {};
    std::string name;
    if (dns) {
        name = targetHost;
    } else {
        Address a;
        if (!ResolveTarget(a))
            return {};
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(a.family, a.bytes, text, sizeof text);
        name = text;
    }
    // Anything that could end the request line would let a host name add headers.
    if (name.empty() || HasByte(name, " \t\r\n")) {
        LOG_ERROR("Bad host name of remote peer '%s'", targetText.c_str());
        return {};
    }
    if (Tools::IsIPv6Literal(name))
        name = "[" + name + "]";
    std::string req = "CONNECT " + name + ":" + targetPort + " HTTP/1.0\r\n";
    if (authEnabled) {
        std::string credentials;
        if (!Core::Tools::Base64Encode(user + ":" + passwd, credentials)) {
            LOG_ERROR("Failed to encode the proxy credentials.");
            return {};
        }
        req += "Proxy-Authorization: Basic " + credentials + "\r\n";
    }
    req += "\r\n";
    return req;
}

bool Proxy::InitSOCKS4(SocketHandle s)
{
    deadline = Core::WorkLoop::NowMs() + static_cast<uint64_t>(timeoutMs);
    std::vector<uint8_t> req = BuildSOCKS4Request();
    if (req.empty())
        return false;
    uint8_t reply[8] = {};
    size_t got = 0;
    int error = 0;
    bool ok = Tools::SendAllWithin(s, req.data(), req.size(), deadline, abortFd, error) &&
              Tools::RecvExactWithin(s, reply, sizeof reply, deadline, abortFd, got, error);
    if (ok && reply[1] == 90) {
        LOG_DEBUG("Connected via SOCKS4 proxy to '%s'.", targetText.c_str());
        return true;
    }
    if (!ok)
        LogWaitFailure("SOCKS4", targetText, error);
    switch (ok || got >= 2 ? reply[1] : 0) {
    case 91: LOG_ERROR("SOCKS4: request rejected or failed."); break;
    case 92: LOG_ERROR("SOCKS4: request rejected because SOCKS server cannot connect to identd on the client."); break;
    case 93: LOG_ERROR("SOCKS4: request rejected because the client program and identd report different user-ids."); break;
    default: LOG_ERROR("SOCKS4: General Failure or Failed to connect destination server."); break;
    }
    return false;
}

bool Proxy::InitSOCKS5(SocketHandle s)
{
    deadline = Core::WorkLoop::NowMs() + static_cast<uint64_t>(timeoutMs);
    int error = 0;
    size_t got = 0;
    const uint8_t greeting[3] = {0x05, 0x01, static_cast<uint8_t>(authEnabled ? 0x02 : 0x00)};
    uint8_t answer[2] = {};
    if (!Tools::SendAllWithin(s, greeting, sizeof greeting, deadline, abortFd, error) ||
        !Tools::RecvExactWithin(s, answer, sizeof answer, deadline, abortFd, got, error) || answer[0] != 0x05) {
        LogWaitFailure("SOCKS5", targetText, error);
        LOG_ERROR("SOCKS5: General Failure or Failed to connect destination server.");
        return false;
    }
    if (answer[1] == 0x02) {
        std::vector<uint8_t> sub = BuildSOCKS5Auth();
        uint8_t status[2] = {};
        if (sub.empty() || !Tools::SendAllWithin(s, sub.data(), sub.size(), deadline, abortFd, error) ||
            !Tools::RecvExactWithin(s, status, sizeof status, deadline, abortFd, got, error) || status[1] != 0x00) {
            LogWaitFailure("SOCKS5", targetText, error);
            LOG_ERROR("Unable to authenticate on SOCKS5 proxy server.");
            return false;
        }
    } else if (answer[1] != 0x00) {
        LOG_ERROR("SOCKS5: no acceptable authentication method (0x%02x).", answer[1]);
        return false;
    }
    std::vector<uint8_t> req = BuildSOCKS5Request();
    if (req.empty())
        return false;
    // Head: version, reply, reserved, address type; the bound address that
    // follows is read to its real length so none of it leaks into the tunnel.
    uint8_t head[4] = {};
    bool ok = Tools::SendAllWithin(s, req.data(), req.size(), deadline, abortFd, error) &&
              Tools::RecvExactWithin(s, head, sizeof head, deadline, abortFd, got, error);
    if (ok && head[0] == 0x05 && head[1] == 0x00) {
        size_t rest = 0;
        uint8_t bound[255 + 2];
        if (head[3] == 0x01) {
            rest = 4 + 2;
        } else if (head[3] == 0x04) {
            rest = 16 + 2;
        } else if (head[3] == 0x03) {
            uint8_t len = 0;
            if (!Tools::RecvExactWithin(s, &len, 1, deadline, abortFd, got, error)) {
                LogWaitFailure("SOCKS5", targetText, error);
                LOG_ERROR("SOCKS5: General Failure or Failed to connect destination server.");
                return false;
            }
            rest = size_t(len) + 2;
        } else {
            LOG_ERROR("SOCKS5: Address type not supported.");
            return false;
        }
        if (!Tools::RecvExactWithin(s, bound, rest, deadline, abortFd, got, error)) {
            LogWaitFailure("SOCKS5", targetText, error);
            LOG_ERROR("SOCKS5: General Failure or Failed to connect destination server.");
            return false;
        }
        LOG_DEBUG("Connected via SOCKS5 proxy to '%s'.", targetText.c_str());
        return true;
    }
    if (!ok)
        LogWaitFailure("SOCKS5", targetText, error);
    switch (ok || got >= 2 ? head[1] : 0xff) {
    case 1: LOG_ERROR("SOCKS5: general SOCKS server failure."); break;
    case 2: LOG_ERROR("SOCKS5: connection not allowed by ruleset."); break;
    case 3: LOG_ERROR("SOCKS5: Network unreachable."); break;
    case 4: LOG_ERROR("SOCKS5: Host unreachable."); break;
    case 5: LOG_ERROR("SOCKS5: Connection refused."); break;
    case 6: LOG_ERROR("SOCKS: TTL expired."); break;
    case 7: LOG_ERROR("SOCKS5: Command not supported."); break;
    case 8: LOG_ERROR("SOCKS5: Address type not supported."); break;
    case 9: LOG_ERROR("SOCKS5: to X'FF' unassigned."); break;
    default: LOG_ERROR("SOCKS5: General Failure or Failed to connect destination server."); break;
    }
    return false;
}

bool Proxy::InitHTTP(SocketHandle s)
{
    deadline = Core::WorkLoop::NowMs() + static_cast<uint64_t>(timeoutMs);
    std::string req = BuildHTTPRequest();
    if (req.empty())
        return false;
    int error = 0;
    size_t got = 0;
    if (!Tools::SendAllWithin(s, req.data(), req.size(), deadline, abortFd, error)) {
        LogWaitFailure("HTTP", targetText, error);
        LOG_ERROR("Unable to connect via http proxy.");
        return false;
    }
    // The answer head ends at its blank line; reading byte by byte leaves the
    // tunnel's first bytes in the socket.
    std::string head;
    bool complete = false;
    while (head.size() < kMaxHttpReply) {
        char c = 0;
        if (!Tools::RecvExactWithin(s, &c, 1, deadline, abortFd, got, error))
            break;
        head += c;
        size_t n = head.size();
        if ((n >= 4 && head.compare(n - 4, 4, "\r\n\r\n") == 0) || (n >= 2 && head.compare(n - 2, 2, "\n\n") == 0)) {
            complete = true;
            break;
        }
    }
    size_t space = head.find(' ');
    if (complete && space != std::string::npos && head.compare(space + 1, 3, "200") == 0) {
        LOG_DEBUG("Connected via HTTP proxy to '%s'.", targetText.c_str());
        return true;
    }
    if (!complete)
        LogWaitFailure("HTTP", targetText, error);
    LOG_ERROR("Unable to connect via http proxy.");
    return false;
}

bool ConnectViaProxyType(const std::string& type, Proxy& proxy, SocketHandle s)
{
    if (type == "socks4")
        return proxy.InitSOCKS4(s);
    if (type == "socks5")
        return proxy.InitSOCKS5(s);
    if (type == "http")
        return proxy.InitHTTP(s);
    return false;
}

} // namespace tarnwick::Net
