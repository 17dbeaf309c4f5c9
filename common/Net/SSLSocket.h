#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/types.h>

#include "common/IO/Socket.h"
#include "common/IO/Transport.h"
#include "common/Net/Tools.h"
#include "common/SSL/SSL.h"

namespace tarnwick::Net {

struct SSLFree {
    void operator()(::SSL* ssl) const;
};
using SSLPtr = std::unique_ptr<::SSL, SSLFree>;

// A peer that stalls a handshake never holds the caller longer than this.
constexpr int kHandshakeTimeoutMs = 30000;

// Runs the handshake on a connected socket as the accepting (server) or the
// connecting side, within timeoutMs. Null on failure; the socket is left open,
// in its blocking mode, and belongs to the caller either way.
SSLPtr CreateSSL(SocketHandle socket, const SSL::Context& context, bool server,
                 int timeoutMs = kHandshakeTimeoutMs);

// IO::Socket over an established TLS session. One thread may read and another
// write at the same time, and a third may Close: every OpenSSL call is made
// under one lock on a non-blocking descriptor, and the waits for the network
// happen outside it. Close shuts the descriptor down, which wakes the waiting
// threads; the descriptor is closed and the session freed by the destructor.
// Waits honour the descriptor's SO_RCVTIMEO and SO_SNDTIMEO (error 138).
class SSLSocket : public IO::Socket {
public:
    // Takes the session and its descriptor.
    SSLSocket(std::string name, SSLPtr ssl);
    ~SSLSocket() override;

    int Recv(void* buffer, size_t length, int& error) override;
    int Send(const void* data, size_t length, int& error) override;
    bool IsOpen() override;
    void Close() override;
    int GetKind() override { return IO::kKindTLS; }

private:
    bool Wait(int sslError, uint64_t deadlineMs, int& error);
    // One SSL_read or SSL_write (op) retried under the lock until it moves
    // bytes, the stream ends or the deadline passes.
    template <class Op>
    int Transfer(Op op, uint64_t deadlineMs, int& error);
    uint64_t Deadline(int option) const;

    std::mutex lock;
    SSLPtr ssl;
    const SocketHandle fd;
    std::atomic<bool> closed{false};
};

// Handshake, then a transport over an SSLSocket named `name`; the transport's
// context value is 1 on the accepting side and 2 on the connecting side. With
// `serial`, it receives the peer certificate's serial (0 without one). Empty
// on failure, and the socket stays the caller's.
IO::Transport::Ptr CreateSSLTransport(const SSL::Context& context, bool server, const std::string& name,
                                      SocketHandle socket, int64_t* serial = nullptr);

} // namespace tarnwick::Net
