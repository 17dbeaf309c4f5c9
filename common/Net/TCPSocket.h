#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "common/IO/Socket.h"
#include "common/Net/Tools.h"

namespace tarnwick::Net {

// IO::Socket over a plain connected TCP descriptor (local links, tests).
// Close shuts the stream down so that a Recv or Send blocked in another thread
// fails; the descriptor itself is closed only by the destructor, so that its
// number cannot be reused under a thread that still holds it.
class TCPSocket : public IO::Socket {
public:
    TCPSocket(std::string name, SocketHandle fd);
    ~TCPSocket() override;

    int Recv(void* buffer, size_t length, int& error) override;
    int Send(const void* data, size_t length, int& error) override;
    bool IsOpen() override;
    void Close() override;
    int GetKind() override { return IO::kKindTCP; }

    SocketHandle Handle() const { return fd; }

private:
    const SocketHandle fd;
    std::atomic<bool> open;
};

// Takes ownership of fd; null when fd is not a valid descriptor.
std::shared_ptr<TCPSocket> CreateTCPSocket(std::string name, SocketHandle fd);

} // namespace tarnwick::Net
