#include "common/Core/Semaphore.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarnwick::Core {

// The count lives in an atomic so that a post with nobody asleep and a wait
// that finds a count take no lock. A sleeper registers in `waiters` before it
// looks at the count, and a poster looks at `waiters` after it raised the
// count (both sequentially consistent), so one of them always sees the other.
struct Semaphore::Data {
    std::atomic<uint32_t> count{0};
    std::atomic<uint32_t> waiters{0};
    std::mutex mutex;
    std::condition_variable cond;

    bool TryTake()
    {
        uint32_t c = count.load();
        while (c > 0)
            if (count.compare_exchange_weak(c, c - 1))
                return true;
        return false;
    }
};

Semaphore::Semaphore() : data(std::make_unique<Data>()) {}
Semaphore::~Semaphore() = default;

void Semaphore::Post()
{
    data->count.fetch_add(1);
    if (data->waiters.load() > 0) {
        // Taking the mutex orders this wake-up after a sleeper's last look at the count.
        { std::lock_guard<std::mutex> lock(data->mutex); }
        data->cond.notify_one();
    }
}

void Semaphore::Wait()
{
    if (data->TryTake())
        return;
    std::unique_lock<std::mutex> lock(data->mutex);
    data->waiters.fetch_add(1);
    while (!data->TryTake())
        data->cond.wait(lock);
    data->waiters.fetch_sub(1);
}

bool Semaphore::WaitFor(int64_t ms)
{
    if (data->TryTake())
        return true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    std::unique_lock<std::mutex> lock(data->mutex);
    data->waiters.fetch_add(1);
    bool got = data->TryTake();
    while (!got) {
        if (data->cond.wait_until(lock, deadline) == std::cv_status::timeout) {
            got = data->TryTake();
            break;
        }
        got = data->TryTake();
    }
    data->waiters.fetch_sub(1);
    return got;
}

} // namespace tarnwick::Core
