#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tarnwick::IO {

// Error values of sockets and transports. They are the system's own numbers on
// every platform (numbered like the Windows C runtime's errno), never the
// build platform's errno. TLS and UDT sockets pass their libraries' codes on.
enum SocketError : int {
    kSuccess = 0,
    kErrShort = 32,    // an exact read ended short; an until-read found no delimiter
    kErrClosed = 108,  // the peer closed the stream
    kErrNoStream = 128,// no stream
    kErrTimedOut = 138,// time-out
};

// Text of an error value above; other values get the platform's text, else "error <n>".
std::string ErrorText(int error);

// Kinds reported by GetKind.
enum SocketKind : int {
    kKindTCP = 0, // plain TCP stream (local links, tests)
    kKindTLS = 1, // TLS over TCP
    kKindUDT = 2, // UDT over UDP
};

// Abstract blocking byte stream. Recv and Send may run on two threads at once;
// Close may be called from a third to make a blocked Recv or Send fail.
class Socket {
public:
    using Ptr = std::shared_ptr<Socket>;

    explicit Socket(std::string name = {}) : name(std::move(name)) {}
    virtual ~Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // At most length bytes; > 0 on success (error untouched), 0 for length 0,
    // <= 0 with error set on failure.
    virtual int Recv(void* buffer, size_t length, int& error) = 0;
    // At most length bytes; > 0 on success, <= 0 with error set on failure.
    virtual int Send(const void* data, size_t length, int& error) = 0;
    virtual bool IsOpen() = 0;
    virtual void Close() = 0;
    virtual int GetKind() = 0;

    const std::string& GetName() const { return name; }
    void SetName(std::string n) { name = std::move(n); }
    // Written by the I/O threads, read by anyone.
    uint64_t GetReceived() const { return received.load(std::memory_order_relaxed); }
    uint64_t GetSent() const { return sent.load(std::memory_order_relaxed); }

protected:
    void CountReceived(uint64_t n) { received.fetch_add(n, std::memory_order_relaxed); }
    void CountSent(uint64_t n) { sent.fetch_add(n, std::memory_order_relaxed); }

    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> sent{0};
    std::string name;
};

} // namespace tarnwick::IO
