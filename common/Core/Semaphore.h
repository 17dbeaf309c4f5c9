#pragma once
#include <cstdint>
#include <memory>

namespace tarnwick::Core {

// Counting semaphore; parks idle loop workers and serves thread start-up handshakes.
class Semaphore {
public:
    Semaphore();
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void Post();
    void Wait();
    // True when a count was taken before the deadline (now + ms).
    bool WaitFor(int64_t ms);

private:
    struct Data;
    std::unique_ptr<Data> data;
};

} // namespace tarnwick::Core
