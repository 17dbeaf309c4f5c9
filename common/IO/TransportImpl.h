#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Core/WorkLoop.h"
#include "common/IO/Transport.h"

namespace tarnwick::IO {

class TransportImpl : public Transport, public std::enable_shared_from_this<TransportImpl> {
public:
    // Longest until-read; its bytes are delivered with error 32 when no delimiter came.
    static constexpr size_t kUntilLimit = 1048576;

    explicit TransportImpl(Socket::Ptr socket);
    ~TransportImpl() override;

    // Starts the two loops; CreateTransport calls it.
    void Start();

    void Terminate() override;
    std::string GetName() override;
    int GetKind() override;
    bool IsOpen() override;
    void GetTraffic(uint64_t& received, uint64_t& sent) override;
    void SetContext(void* context) override;
    void* GetContext() override;
    bool Send(const void* data, size_t length, SendCallback callback) override;
    int SendSync(const void* data, size_t length, int& error) override;
    int SendSyncNoError(const void* data, size_t length) override;
    bool Recv(size_t max, RecvCallback callback) override;
    bool RecvExact(size_t length, RecvCallback callback) override;
    bool RecvUntil(char delimiter, RecvCallback callback) override;
    bool RecvUntilChars(const std::string& delimiter, RecvCallback callback) override;

    // The blocking halves, run on the loops (public for tests of the algorithms).
    size_t DoSend(const uint8_t* data, size_t length, int& error);
    size_t DoRecv(uint8_t* buffer, size_t length, int& error, bool exact);
    size_t DoRecvUntil(uint8_t* buffer, char delimiter, int& error);
    size_t DoRecvUntilChars(uint8_t* buffer, const std::string& delimiter, int& error);

private:
    uint8_t* ReserveReceive(size_t length);
    bool PostReceive(std::function<void(TransportImpl&)> op);

    std::atomic<bool> dead{false};
    std::atomic<bool> terminated{false};
    Socket::Ptr socket;
    std::atomic<void*> context{nullptr};
    Core::WorkLoop::Ptr recvLoop;
    Core::WorkLoop::Ptr sendLoop;
    std::vector<uint8_t> receiveBuffer; // touched only on the receive loop
};

} // namespace tarnwick::IO
