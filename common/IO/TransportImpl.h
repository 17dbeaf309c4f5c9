#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Core/WorkLoop.h"
#include "common/IO/Transport.h"

namespace tarnwick::IO {

class TransportImpl : public Transport, public std::enable_shared_from_this<TransportImpl> {
public:
    // Longest until-read; its bytes are delivered with error 32 when no delimiter came.
    static constexpr size_t kUntilLimit = 1048576;
    // Sends queued behind one another are copied into one block of this size
    // and written together; a longer send gets a block of its own. Kept below
    // the allocator's mapping threshold so blocks come from the heap.
    static constexpr size_t kBatchBytes = 64 * 1024;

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
    // Copies of sends that were queued together, written by one operation of
    // the send loop; each send keeps its own callback and its own result.
    struct Batch {
        struct Part {
            size_t length;
            SendCallback callback;
        };
        std::vector<uint8_t> bytes;
        std::vector<Part> parts;
    };
    using BatchPtr = std::shared_ptr<Batch>;

    uint8_t* ReserveReceive(size_t length);
    template <class Read>
    bool PostReceive(Read read);
    void WriteBatch(Batch& batch);
    void RunBatch(const BatchPtr& batch);
    // Waits (with sendLock held) until no write runs outside the send loop.
    void WaitDirectWrite(std::unique_lock<std::mutex>& lock);

    std::atomic<bool> dead{false};
    std::atomic<bool> terminated{false};
    Socket::Ptr socket;
    std::atomic<void*> context{nullptr};
    Core::WorkLoop::Ptr recvLoop;
    Core::WorkLoop::Ptr sendLoop;
    std::vector<uint8_t> receiveBuffer; // touched only on the receive loop

    // Send ordering: every write is either an operation of the send loop or a
    // SendSync written on its caller's thread while the send loop has nothing
    // queued or running; the two never overlap.
    std::mutex sendLock;
    std::condition_variable directDone;
    BatchPtr openBatch;              // its operation is queued and it still takes sends
    std::vector<BatchPtr> idleBatches; // emptied batches kept for reuse
    size_t queuedWrites = 0;         // operations of the send loop not yet finished
    bool directWrite = false;        // a SendSync writes on its caller's thread
};

} // namespace tarnwick::IO
