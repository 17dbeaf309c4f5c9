#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct addrinfo;

namespace tarnwick::Net {

// A POSIX socket descriptor. Descriptor 0 is a valid one here, so "no socket"
// is -1 wherever the connector, the acceptor and their callbacks pass a handle.
using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;
inline bool IsValidSocket(SocketHandle s) { return s >= 0; }

namespace Tools {

using AddrInfoPtr = std::shared_ptr<addrinfo>;

// "[v6]:port", "host:port", "port"; an unbracketed text with several ':' is an
// IPv6 address without a port, "[v6]" a bracketed one. Always true.
bool SplitHostPort(const std::string& endpoint, std::string& host, std::string& port);
// Passive, stream; IPv6 when the host has a ':', IPv4 otherwise; an empty host
// is the wildcard address. Empty on failure (logged).
AddrInfoPtr GetAddrInfoPtr(const std::string& host, const std::string& port);
std::string MacToString(const uint8_t* bytes, size_t length);
bool SetSocketTimeouts(SocketHandle s, int milliseconds);
bool SetSocketBlocking(SocketHandle s, bool blocking);
// Keep-alive after 10000 ms idle, probes 1000 ms apart.
bool SetSocketKeepAlive(SocketHandle s);
bool SockAddrToString(const sockaddr* address, socklen_t length, std::string& host, std::string& port);

// "[" + host + "]:" + port, the form of peer and target texts in the log.
std::string BracketEndpoint(const std::string& host, const std::string& port);
// True when the text is a numeric IPv6 address.
bool IsIPv6Literal(const std::string& host);

// Bounded waits on a socket. A deadline is a WorkLoop::NowMs() value; abortFd
// (an eventfd, or -1) ends the wait early when it becomes readable.
enum class WaitResult { Ready, TimedOut, Aborted, Failed };
WaitResult WaitSocket(SocketHandle s, short events, uint64_t deadlineMs, int abortFd);
// Whole buffer or failure; error is an IO error value (138 on time-out).
bool SendAllWithin(SocketHandle s, const void* data, size_t length, uint64_t deadlineMs, int abortFd,
                   int& error);
// Exactly length bytes or failure; got counts the bytes that did arrive.
bool RecvExactWithin(SocketHandle s, void* buffer, size_t length, uint64_t deadlineMs, int abortFd,
                     size_t& got, int& error);

} // namespace Tools
} // namespace tarnwick::Net
