/*
 * A named pool of worker threads that runs queued operations. Operations to run at once wait in a
 * deque, and delayed ones in a map ordered by due time and then id. A spin lock guards both
 * queues, and a semaphore wakes workers after every change. Perform waits on a condition variable
 * until a worker or a cancel records its result. Create and then Launch start a loop, and
 * Terminate must come before destruction. A process-wide main loop instead runs on the thread that
 * calls RunMain, until ExitMain posts its termination.
 */
#include "common/Core/WorkLoop.h"

#include <openssl/err.h>

#include <cassert>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/Core/Logging.h"

namespace tarnwick::Core {

namespace {

// Source of operation ids; 0 is never handed out, because Enqueue returns 0 for "not queued" and
// Cancel clears a reference to 0.
std::atomic<uint64_t> g_nextId{0};
thread_local WorkLoop* t_currentLoop = nullptr;

uint64_t NewId()
{
    uint64_t id = g_nextId.fetch_add(1, std::memory_order_relaxed) + 1;
    while (id == 0)
        id = g_nextId.fetch_add(1, std::memory_order_relaxed) + 1;
    return id;
}

// Short critical sections only: insert, take, cancel, size.
class SpinLock {
public:
    // Spins on plain loads while the flag is held and retries the exchange only once it looks
    // free, yielding in between.
    void lock()
    {
        while (flag.exchange(true, std::memory_order_acquire)) {
            while (flag.load(std::memory_order_relaxed))
                std::this_thread::yield();
        }
    }
    void unlock() { flag.store(false, std::memory_order_release); }

private:
    std::atomic<bool> flag{false};
};

[[noreturn]] void FatalAssert(const char* text)
{
    std::fprintf(stderr, "Assertion failed: %s\n", text);
    std::abort();
}

std::mutex g_mainMutex;
WorkLoop::Ptr g_mainLoop;
std::atomic<int> g_exitCode{0};

} // namespace

// Every queued id is in exactly one of posted or queue, and also in waited when a Perform caller
// blocks on it.
struct WorkLoop::Impl {
    using Key = std::pair<uint64_t, uint64_t>; // (due, id)
    SpinLock queueLock;
    // Operations due at once, in id order (ids are drawn under the queue lock,
    // so appending keeps that order), ahead of every delayed one.
    std::deque<std::pair<uint64_t, Operation>> posted;
    std::map<Key, Operation> queue; // delayed operations
    std::set<uint64_t> waited;

    mutable std::shared_mutex workersLock;
    std::vector<std::thread> workers;
    std::vector<std::thread::id> workerIds;

    // Workers post idle each time they find nothing ready; Launch waits for the first such post.
    Semaphore idle;
    Semaphore work;

    std::mutex completionMutex;
    std::condition_variable completion;
    // Waited id to outcome: true when run, false when dropped; Perform erases the entry once read.
    std::unordered_map<uint64_t, bool> results;
};

struct WorkLoop::Taken {
    Operation op;
    uint64_t id = 0;
    bool waited = false;
    // Milliseconds until the earliest delayed operation falls due, when none is ready yet.
    uint64_t waitMs = 0;
};

uint64_t WorkLoop::NowMs()
{
    // Monotonic milliseconds; 2,500,000,000 ns reads as 2500.
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch()).count() / 1000000);
}

WorkLoop::WorkLoop(std::string n) : name(std::move(n)), impl(std::make_unique<Impl>()) {}

WorkLoop::Ptr WorkLoop::Create(const char* ident)
{
    if (!(ident && std::strlen(ident) > 0))
        FatalAssert("ident && strlen(ident) > 0");
    // The loop is created through a shared pointer because Launch calls shared_from_this.
    return Ptr(new WorkLoop(ident));
}

WorkLoop::~WorkLoop()
{
    if (active.load())
        FatalAssert("false == data->active");
    // Threads that ended on their own (Terminate from inside) are still joinable.
    for (auto& t : impl->workers) {
        if (t.joinable()) {
            // When the last reference is dropped on one of the loop's own workers, that thread
            // cannot join itself and is detached instead.
            if (t.get_id() == std::this_thread::get_id())
                t.detach();
            else
                t.join();
        }
    }
}

void WorkLoop::Launch(unsigned threads)
{
    // A second Launch on an active loop does nothing.
    if (active.exchange(true))
        return;
    if (threads < 1)
        threads = 1;
    {
        std::unique_lock<std::shared_mutex> lock(impl->workersLock);
        for (unsigned i = 0; i < threads; ++i) {
            auto self = shared_from_this();
            // Each worker holds its own reference, which keeps the loop alive until the thread
            // finishes.
            impl->workers.emplace_back([self] { self->Worker(); });
            impl->workerIds.push_back(impl->workers.back().get_id());
        }
    }
    impl->idle.Wait();
}

uint64_t WorkLoop::Enqueue(Operation op, uint64_t due, bool waited)
{
    uint64_t id;
    {
        std::lock_guard<SpinLock> lock(impl->queueLock);
        // The flag is checked under the same lock that Terminate clears it under, so no operation
        // is queued after termination; 0 then means rejected.
        if (!active.load(std::memory_order_acquire))
            return 0;
        id = NewId();
        if (due == 0)
            impl->posted.emplace_back(id, std::move(op));
        else
            impl->queue.emplace(Impl::Key(due, id), std::move(op));
        if (waited)
            impl->waited.insert(id);
    }
    impl->work.Post();
    return id;
}

bool WorkLoop::Post(Operation op)
{
    if (!IsActive())
        return false;
    return Enqueue(std::move(op), 0, false) != 0;
}

uint64_t WorkLoop::PostDelayed(int64_t delayMs, Operation op)
{
    if (!IsActive())
        return 0;
    // Negative delays are allowed: at NowMs 5000, a delay of -6000 gives -1000, which is clamped
    // to 1.
    int64_t due = static_cast<int64_t>(NowMs()) + delayMs;
    // Due time 0 means "as soon as possible"; keep delayed ones after posted ones.
    if (due < 1)
        due = 1;
    return Enqueue(std::move(op), static_cast<uint64_t>(due), false);
}

// Blocks until the operation ends. If it is called from the loop's only worker, no thread is left
// to run the operation, so the call never returns.
bool WorkLoop::Perform(Operation op)
{
    if (!IsActive())
        return false;
    uint64_t id = Enqueue(std::move(op), 0, true);
    if (id == 0)
        return false;
    std::unique_lock<std::mutex> lock(impl->completionMutex);
    for (;;) {
        auto it = impl->results.find(id);
        if (it != impl->results.end()) {
            bool ran = it->second;
            impl->results.erase(it);
            return ran;
        }
        // Every waited operation ends with a result: true when a worker ran it,
        // false when Cancel/CancelAll (also a stopping worker's) dropped it. So an
        // operation that ran after Terminate(false) still reports true.
        impl->completion.wait(lock);
    }
}

void WorkLoop::Cancel(uint64_t& idRef)
{
    // On an inactive loop the call returns without clearing the reference.
    if (!IsActive() || idRef == 0)
        return;
    uint64_t id;
    bool wasWaited;
    Operation dropped;
    {
        std::lock_guard<SpinLock> lock(impl->queueLock);
        id = idRef;
        idRef = 0;
        bool found = false;
        // The delayed map is keyed by due time, so the id is found by a linear scan.
        for (auto it = impl->queue.begin(); it != impl->queue.end(); ++it) {
            if (it->first.second == id) {
                dropped = std::move(it->second);
                impl->queue.erase(it);
                found = true;
                break;
            }
        }
        for (auto it = impl->posted.begin(); !found && it != impl->posted.end(); ++it) {
            if (it->first == id) {
                dropped = std::move(it->second);
                impl->posted.erase(it);
                break;
            }
        }
        // An operation a worker already took is no longer in waited, so its Perform caller gets
        // the worker's true instead.
        wasWaited = impl->waited.erase(id) != 0;
    }
    // Destroying the operation can run arbitrary code in its captures, which could try to take the
    // spin lock again.
    dropped = nullptr; // destroyed outside the spin lock
    // Wakes a worker so it recomputes its wait after the earliest delayed operation may have gone.
    impl->work.Post();
    if (wasWaited) {
        std::lock_guard<std::mutex> lock(impl->completionMutex);
        impl->results[id] = false;
        impl->completion.notify_all();
    }
}

size_t WorkLoop::CancelAll()
{
    std::map<Impl::Key, Operation> dropped;
    std::deque<std::pair<uint64_t, Operation>> droppedPosted;
    std::set<uint64_t> waited;
    {
        std::lock_guard<SpinLock> lock(impl->queueLock);
        // Swapping out all three containers empties the queues in one short critical section.
        dropped.swap(impl->queue);
        droppedPosted.swap(impl->posted);
        waited.swap(impl->waited);
    }
    size_t count = dropped.size() + droppedPosted.size();
    // Destroyed outside the spin lock, in queue order.
    droppedPosted.clear();
    dropped.clear();
    impl->work.Post();
    if (!waited.empty()) {
        std::lock_guard<std::mutex> lock(impl->completionMutex);
        for (uint64_t id : waited)
            impl->results[id] = false;
        impl->completion.notify_all();
    }
    return count;
}

size_t WorkLoop::QueueSize() const
{
    std::lock_guard<SpinLock> lock(impl->queueLock);
    return impl->posted.size() + impl->queue.size();
}

void WorkLoop::Terminate(bool cancel)
{
    size_t count = 0;
    // With cancel false, the workers still run everything already posted and every delayed
    // operation that is due before they stop.
    if (cancel)
        count = CancelAll();
    {
        // Under the queue lock so that no enqueue slips in after the flag falls.
        std::lock_guard<SpinLock> lock(impl->queueLock);
        active.store(false, std::memory_order_release);
    }
    // Perform callers need no wake-up here: each waited operation still ends
    // with a result, from the worker that runs it or the CancelAll that drops it.
    impl->work.Post();
    // Joining from a worker would wait on itself, so the threads are then left for the destructor
    // to join or detach.
    if (!IsWorkerThread()) {
        std::vector<std::thread> threads;
        {
            std::unique_lock<std::shared_mutex> lock(impl->workersLock);
            threads.swap(impl->workers);
            impl->workerIds.clear();
        }
        for (auto& t : threads)
            if (t.joinable())
                t.join();
    }
    if (count != 0)
        LOG_DEBUG("There are %lu operations were canceled just before terminating.", (unsigned long)count);
}

bool WorkLoop::IsWorkerThread() const
{
    std::shared_lock<std::shared_mutex> lock(impl->workersLock);
    auto self = std::this_thread::get_id();
    for (auto& id : impl->workerIds)
        if (id == self)
            return true;
    return false;
}

// Must be called under the queue lock. Posted operations always come first; a delayed one is taken
// only when due, so due 10500 at now 10200 yields waitMs 300 instead.
bool WorkLoop::TakeNext(Taken& out)
{
    out.waitMs = 0;
    if (!impl->posted.empty()) {
        auto& front = impl->posted.front();
        out.id = front.first;
        out.op = std::move(front.second);
        impl->posted.pop_front();
        // The set lookup is skipped when no operation is waited on.
        out.waited = !impl->waited.empty() && impl->waited.erase(out.id) != 0;
        return true;
    }
    if (impl->queue.empty())
        return false;
    auto it = impl->queue.begin();
    uint64_t due = it->first.first;
    uint64_t now = 0;
    if (due != 0) {
        now = NowMs();
        if (due > now) {
            out.waitMs = due - now;
            return false;
        }
    }
    out.id = it->first.second;
    out.op = std::move(it->second);
    impl->queue.erase(it);
    out.waited = impl->waited.erase(out.id) != 0;
    return true;
}

WorkLoop* WorkLoop::Current()
{
    return t_currentLoop;
}

void WorkLoop::Worker()
{
    Tools::SetThreadName(name.c_str());
    LOG_TRACE("Thread started");
    WorkLoop* previous = t_currentLoop;
    t_currentLoop = this;
    // The counter is this loop's; logging reads it to tell one operation from the next on this
    // thread.
    Logging::SetCurrentLoopCounter(&counter);
    bool toldTerminated = false;
    for (;;) {
        if (!IsActive() && !toldTerminated) {
            toldTerminated = true;
            size_t size = QueueSize();
            if (size > 0)
                LOG_DEBUG("We're terminated. There are %lu more enqueued operations.", (unsigned long)size);
            else
                LOG_DEBUG("We're terminated. No more operations to execute.");
        }
        Taken taken;
        bool got;
        {
            std::lock_guard<SpinLock> lock(impl->queueLock);
            got = TakeNext(taken);
        }
        if (got) {
            uint8_t c = counter.load(std::memory_order_relaxed);
            // The counter wraps from 255 to 1, skipping 0.
            c = static_cast<uint8_t>(c + 1);
            if (c == 0)
                c = 1;
            counter.store(c, std::memory_order_relaxed);
            taken.op();
            taken.op = nullptr;
            if (taken.waited) {
                std::lock_guard<std::mutex> lock(impl->completionMutex);
                impl->results[taken.id] = true;
                impl->completion.notify_all();
            }
            continue;
        }
        // Once inactive, the worker exits as soon as nothing is ready, even if delayed operations
        // are still pending.
        if (!IsActive())
            break;
        impl->idle.Post();
        if (taken.waitMs > 0)
            impl->work.WaitFor(static_cast<int64_t>(taken.waitMs));
        else
            impl->work.Wait();
    }
    // Drops delayed operations that were not yet due and reports false to any Perform caller
    // waiting on them.
    size_t dropped = CancelAll();
    if (dropped != 0)
        LOG_DEBUG("There are %lu delayed operations were canceled.", (unsigned long)dropped);
    Logging::SetCurrentLoopCounter(nullptr);
    t_currentLoop = previous;
    // Releases OpenSSL's per-thread state before the thread ends.
    OPENSSL_thread_stop();
    LOG_TRACE("Thread stopped");
}

WorkLoop::Ptr WorkLoop::Main()
{
    std::lock_guard<std::mutex> lock(g_mainMutex);
    if (!g_mainLoop) {
        g_mainLoop = Ptr(new WorkLoop("main"));
        // The main loop is active from creation and has no worker threads; RunMain lends it the
        // calling thread.
        g_mainLoop->active.store(true);
    }
    return g_mainLoop;
}

int WorkLoop::RunMain()
{
    Ptr loop = Main();
    loop->Worker();
    // The exit code stays 0 unless an ExitMain operation ran.
    return g_exitCode.load();
}

void WorkLoop::ExitMain(int code)
{
    Ptr loop = Main();
    // If the main loop is already inactive, Post returns false and the code is not stored.
    loop->Post([code] {
        g_exitCode.store(code);
        Main()->Terminate(false);
    });
}

} // namespace tarnwick::Core
