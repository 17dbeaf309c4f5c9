#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/Core/Semaphore.h"

namespace tarnwick::Core {

// A named queue of operations run by worker threads that the loop owns (or, for
// the process-wide main loop, by the thread that calls RunMain).
class WorkLoop : public std::enable_shared_from_this<WorkLoop> {
public:
    using Operation = std::function<void()>;
    using Ptr = std::shared_ptr<WorkLoop>;

    static Ptr Create(const char* name);
    ~WorkLoop();

    void Launch(unsigned threads = 1);
    bool Post(Operation op);
    uint64_t PostDelayed(int64_t delayMs, Operation op);
    bool Perform(Operation op);
    void Cancel(uint64_t& id);
    size_t CancelAll();
    void Terminate(bool cancel);
    bool IsWorkerThread() const;
    void Worker();

    bool IsActive() const { return active.load(std::memory_order_acquire); }
    const std::string& Name() const { return name; }
    uint8_t Counter() const { return counter.load(std::memory_order_relaxed); }
    size_t QueueSize() const;

    // The loop the calling thread is running, or null.
    static WorkLoop* Current();

    // Process-wide main loop.
    static Ptr Main();
    static int RunMain();
    static void ExitMain(int code);

    // Milliseconds of the monotonic clock.
    static uint64_t NowMs();

private:
    explicit WorkLoop(std::string name);
    struct Impl;
    struct Taken;
    uint64_t Enqueue(Operation op, uint64_t due, bool waited);
    bool TakeNext(Taken& out);

    std::string name;
    std::atomic<bool> active{false};
    std::atomic<uint8_t> counter{0};
    std::unique_ptr<Impl> impl;
};

} // namespace tarnwick::Core
