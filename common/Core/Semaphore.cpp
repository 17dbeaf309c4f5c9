#include "common/Core/Semaphore.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarnwick::Core {

struct Semaphore::Data {
    uint32_t count = 0;
    uint32_t waiters = 0; // a post only signals when someone sleeps
    std::mutex mutex;
    std::condition_variable cond;
};

Semaphore::Semaphore() : data(std::make_unique<Data>()) {}
Semaphore::~Semaphore() = default;

void Semaphore::Post()
{
    bool wake;
    {
        std::lock_guard<std::mutex> lock(data->mutex);
        ++data->count;
        wake = data->waiters > 0;
    }
    if (wake)
        data->cond.notify_one();
}

void Semaphore::Wait()
{
    std::unique_lock<std::mutex> lock(data->mutex);
    ++data->waiters;
    data->cond.wait(lock, [this] { return data->count > 0; });
    --data->waiters;
    --data->count;
}

bool Semaphore::WaitFor(int64_t ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    std::unique_lock<std::mutex> lock(data->mutex);
    ++data->waiters;
    bool got = data->cond.wait_until(lock, deadline, [this] { return data->count > 0; });
    --data->waiters;
    if (!got)
        return false;
    --data->count;
    return true;
}

} // namespace tarnwick::Core
