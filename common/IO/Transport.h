#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/IO/Socket.h"

namespace tarnwick::IO {

// (bytes written, error value)
using SendCallback = std::function<void(size_t, int)>;
// (data, count, error value); data is valid only while the callback runs.
using RecvCallback = std::function<void(const uint8_t*, size_t, int)>;

// Asynchronous byte transport over an IO::Socket: writes run on a send loop,
// reads on a receive loop, and each request's callback runs exactly once on
// that loop (unless the request is refused with false).
class Transport {
public:
    using Ptr = std::shared_ptr<Transport>;

    virtual ~Transport() = default;
    virtual void Terminate() = 0;
    virtual std::string GetName() = 0;
    virtual int GetKind() = 0;
    virtual bool IsOpen() = 0;
    virtual void GetTraffic(uint64_t& received, uint64_t& sent) = 0;
    virtual void SetContext(void* context) = 0;
    virtual void* GetContext() = 0;
    virtual bool Send(const void* data, size_t length, SendCallback callback) = 0;
    // Not from a send callback: the send loop's one worker would wait for itself.
    virtual int SendSync(const void* data, size_t length, int& error) = 0;
    virtual int SendSyncNoError(const void* data, size_t length) = 0;
    virtual bool Recv(size_t max, RecvCallback callback) = 0;
    virtual bool RecvExact(size_t length, RecvCallback callback) = 0;
    virtual bool RecvUntil(char delimiter, RecvCallback callback) = 0;
    virtual bool RecvUntilChars(const std::string& delimiter, RecvCallback callback) = 0;
};

// Wraps the socket in a transport with its own "recv:"/"send:" loops.
Transport::Ptr CreateTransport(Socket::Ptr socket);

} // namespace tarnwick::IO
