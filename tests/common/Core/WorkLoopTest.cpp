/*
 * Tests WorkLoop: FIFO posting, delayed operations, cancellation, blocking Perform, termination
 * modes, multiple workers and the main loop, plus Semaphore. Gate holds the single worker inside a
 * posted operation so that later posts pile up in the queue in a known state. Trace records the
 * order in which operations run, from any thread. Capture installs one CaptureWriter for the whole
 * process and clears it per test, so tests can count exact log lines emitted during termination.
 */
#include "common/Core/WorkLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Core/Logging.h"

using tarnwick::Core::Semaphore;
using tarnwick::Core::WorkLoop;

namespace {

// Collects what operations did, in order, from any thread.
struct Trace {
    std::mutex m;
    std::vector<std::string> items;
    void Add(std::string s)
    {
        std::lock_guard<std::mutex> l(m);
        items.push_back(std::move(s));
    }
    std::vector<std::string> Get()
    {
        std::lock_guard<std::mutex> l(m);
        return items;
    }
};

// Blocks the loop's single worker until released, so that later posts queue up.
struct Gate {
    Semaphore entered, release;
    void Block(WorkLoop& loop)
    {
        // The operation signals entered once the worker is inside, then waits on release. Block
        // returns only after the worker is actually occupied.
        loop.Post([this] {
            entered.Post();
            release.Wait();
        });
        entered.Wait();
    }
};

// Captures log lines written through the logger.
class CaptureWriter : public tarnwick::Core::Logging::Writer {
public:
    void Write(int, const char*, const char* format, va_list args) override
    {
        // Formatted lines longer than 1023 characters are truncated by vsnprintf.
        char buf[1024];
        vsnprintf(buf, sizeof(buf), format, args);
        std::lock_guard<std::mutex> l(m);
        lines.emplace_back(buf);
    }
    int Count(const std::string& text)
    {
        std::lock_guard<std::mutex> l(m);
        int n = 0;
        // Only whole-line exact matches count, so the expected texts must match the logger's
        // output character for character.
        for (auto& s : lines)
            n += s == text;
        return n;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> l(m);
        lines.clear();
    }
    std::mutex m;
    std::vector<std::string> lines;
};

CaptureWriter& Capture()
{
    // Created once on first use and never deleted, so it stays registered with the logger for
    // every later test in the process.
    static CaptureWriter* w = [] {
        auto* c = new CaptureWriter();
        tarnwick::Core::Logging::AddWriter(c, 0);
        tarnwick::Core::Logging::SetLevel(0, 5);
        return c;
    }();
    return *w;
}

} // namespace

TEST(WorkLoop, PostedRunInOrderAndBeforeDueDelayed)
{
    auto loop = WorkLoop::Create("test:order");
    loop->Launch(1);
    Gate gate;
    Trace trace;
    gate.Block(*loop);
    // Although posted first, the zero-delay operation is ordered after the three plain posts
    // queued while the worker was blocked.
    loop->PostDelayed(0, [&] { trace.Add("delayed0"); });
    loop->Post([&] { trace.Add("a"); });
    loop->Post([&] { trace.Add("b"); });
    loop->Post([&] { trace.Add("c"); });
    gate.release.Post();
    Semaphore done;
    // Posted after the gate opens, this 1 ms operation serves as the end marker. The test waits on
    // it before checking the trace.
    loop->PostDelayed(1, [&] { done.Post(); });
    done.Wait();
    loop->Terminate(false);
    EXPECT_EQ(trace.Get(), (std::vector<std::string>{"a", "b", "c", "delayed0"}));
}

TEST(WorkLoop, EqualDueTimesRunInPostingOrder)
{
    auto loop = WorkLoop::Create("test:equal");
    loop->Launch(1);
    Gate gate;
    Trace trace;
    gate.Block(*loop);
    // Negative delays share the floor due time; order must follow the ids.
    for (int i = 0; i < 5; ++i)
        loop->PostDelayed(-1000, [&trace, i] { trace.Add(std::to_string(i)); });
    gate.release.Post();
    Semaphore done;
    loop->PostDelayed(0, [&] { done.Post(); });
    done.Wait();
    loop->Terminate(false);
    EXPECT_EQ(trace.Get(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST(WorkLoop, CancelRemovesDelayedAndClearsId)
{
    auto loop = WorkLoop::Create("test:cancel");
    loop->Launch(1);
    std::atomic<bool> ran{false};
    // A nonzero id means the delayed operation was accepted.
    uint64_t id = loop->PostDelayed(60000, [&] { ran = true; });
    ASSERT_NE(id, 0u);
    uint64_t copy = id;
    // Cancel takes the id by reference and zeroes it, so repeating the call on the same variable
    // does nothing. The copy keeps the old value, and cancelling with it is also a no-op.
    loop->Cancel(id);
    EXPECT_EQ(id, 0u);
    loop->Cancel(id); // no effect
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(loop->QueueSize(), 0u);
    loop->Cancel(copy); // already gone: nothing happens
    loop->Terminate(false);
    EXPECT_FALSE(ran);
}

TEST(WorkLoop, PerformReportsRunAndCancel)
{
    auto loop = WorkLoop::Create("test:perform");
    loop->Launch(1);
    int value = 0;
    EXPECT_TRUE(loop->Perform([&] { value = 42; }));
    EXPECT_EQ(value, 42);

    Gate gate;
    gate.Block(*loop);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = loop->Perform([&] { value = 7; }) ? 1 : 0; });
    // Spinning until the queue is non-empty ensures the waiter's operation is queued before
    // CancelAll runs. The gate operation is already executing, so it is not counted and the count
    // is exactly 1.
    while (loop->QueueSize() == 0)
        std::this_thread::yield();
    EXPECT_EQ(loop->CancelAll(), 1u);
    waiter.join();
    // A cancelled Perform wakes its caller with false, and the body never runs, so value is still
    // 42.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(value, 42);
    gate.release.Post();
    loop->Terminate(false);
}

TEST(WorkLoop, PerformTrueWhenOperationRanAfterTerminateFalse)
{
    auto loop = WorkLoop::Create("test:perform-term");
    loop->Launch(1);
    Gate gate;
    gate.Block(*loop);
    std::atomic<int> result{-1};
    std::atomic<bool> ran{false};
    std::thread waiter([&] { result = loop->Perform([&] { ran = true; }) ? 1 : 0; });
    while (loop->QueueSize() == 0)
        std::this_thread::yield();
    std::thread terminator([&] { loop->Terminate(false); });
    // Waiting for IsActive to turn false means Terminate has begun while the worker is still held.
    // Releasing the gate then lets the drain run the queued Perform, which returns true.
    while (loop->IsActive())
        std::this_thread::yield();
    gate.release.Post();
    terminator.join();
    waiter.join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(result, 1);
}

TEST(WorkLoop, InactiveLoopRefusesWork)
{
    auto loop = WorkLoop::Create("test:inactive");
    EXPECT_FALSE(loop->Post([] {}));
    // Before Launch and after Terminate, posts are refused: Post returns false and PostDelayed
    // returns id 0.
    EXPECT_EQ(loop->PostDelayed(10, [] {}), 0u);
    EXPECT_FALSE(loop->Perform([] {}));
    loop->Launch(1);
    loop->Terminate(false);
    EXPECT_FALSE(loop->Post([] {}));
    EXPECT_EQ(loop->PostDelayed(10, [] {}), 0u);
}

TEST(WorkLoop, TerminateFalseDrainsDueAndDropsFuture)
{
    auto& cap = Capture();
    cap.Clear();
    auto loop = WorkLoop::Create("test:drain");
    loop->Launch(1);
    Gate gate;
    Trace trace;
    gate.Block(*loop);
    loop->Post([&] { trace.Add("x"); });
    loop->Post([&] { trace.Add("y"); });
    loop->PostDelayed(60000, [&] { trace.Add("future"); });
    std::thread terminator([&] { loop->Terminate(false); });
    while (loop->IsActive())
        std::this_thread::yield();
    gate.release.Post();
    terminator.join();
    EXPECT_EQ(trace.Get(), (std::vector<std::string>{"x", "y"}));
    // The count of 3 includes both plain posts and the 60 s delayed one. Only the two due
    // operations run, and the delayed one is reported separately as cancelled.
    EXPECT_EQ(cap.Count("We're terminated. There are 3 more enqueued operations."), 1);
    EXPECT_EQ(cap.Count("There are 1 delayed operations were canceled."), 1);
    EXPECT_GE(cap.Count("Thread stopped"), 1);
}

TEST(WorkLoop, TerminateTrueDropsAndLogsCount)
{
    auto& cap = Capture();
    cap.Clear();
    auto loop = WorkLoop::Create("test:drop");
    loop->Launch(1);
    Gate gate;
    std::atomic<int> ran{0};
    gate.Block(*loop);
    loop->Post([&] { ++ran; });
    loop->Post([&] { ++ran; });
    loop->PostDelayed(60000, [&] { ++ran; });
    std::thread terminator([&] { loop->Terminate(true); });
    while (loop->IsActive())
        std::this_thread::yield();
    gate.release.Post();
    terminator.join();
    EXPECT_EQ(ran, 0);
    // Terminate(true) drops everything queued, runs none of it, and logs the combined count: two
    // posts plus one delayed.
    EXPECT_EQ(cap.Count("There are 3 operations were canceled just before terminating."), 1);
}

TEST(WorkLoop, CounterWrapsFrom255To1)
{
    auto loop = WorkLoop::Create("test:counter");
    loop->Launch(1);
    std::vector<uint8_t> seen;
    for (int i = 0; i < 257; ++i)
        loop->Post([&] { seen.push_back(tarnwick::Core::Logging::CurrentLoopCounter()); });
    // With one FIFO worker, the returning Perform guarantees all 257 earlier posts have run.
    loop->Perform([] {});
    loop->Terminate(false);
    ASSERT_EQ(seen.size(), 257u);
    EXPECT_EQ(seen[0], 1);
    // The counter starts at 1 and skips 0 when it wraps. Operations 1 to 255 see 1 to 255, the
    // 256th sees 1 again, and the 257th sees 2.
    EXPECT_EQ(seen[254], 255);
    EXPECT_EQ(seen[255], 1);
    EXPECT_EQ(seen[256], 2);
}

TEST(WorkLoop, DelayedNeverRunsEarlyAndEarlierPostWakesAtOnce)
{
    auto loop = WorkLoop::Create("test:delay");
    loop->Launch(1);
    std::atomic<uint64_t> ranAt{0};
    uint64_t posted = WorkLoop::NowMs();
    Semaphore done;
    loop->PostDelayed(30, [&] {
        ranAt = WorkLoop::NowMs();
        done.Post();
    });
    // A posted operation runs while the delayed one is still waiting.
    std::atomic<bool> quick{false};
    // ranAt is still 0 here, which shows the plain operation overtook the pending delayed one
    // instead of waiting 30 ms behind it.
    EXPECT_TRUE(loop->Perform([&] { quick = ranAt == 0; }));
    EXPECT_TRUE(quick);
    done.Wait();
    EXPECT_GE(ranAt.load(), posted + 30);
    loop->Terminate(false);
}

TEST(WorkLoop, LaunchTwiceStartsNoMoreThreads)
{
    auto loop = WorkLoop::Create("test:launch");
    loop->Launch(1);
    // A second Launch on a running loop adds no workers, so the count from the first call stands.
    loop->Launch(3);
    // With one worker two operations never overlap.
    std::atomic<int> inside{0}, maxInside{0};
    for (int i = 0; i < 50; ++i)
        loop->Post([&] {
            int n = ++inside;
            int m = maxInside.load();
            // Raises maxInside to the current concurrency. compare_exchange_weak reloads m when it
            // fails, so the loop ends once the maximum is at least n.
            while (n > m && !maxInside.compare_exchange_weak(m, n)) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            --inside;
        });
    loop->Perform([] {});
    loop->Terminate(false);
    EXPECT_EQ(maxInside.load(), 1);
}

TEST(WorkLoop, SeveralWorkersAndTerminateFromInside)
{
    auto loop = WorkLoop::Create("test:multi");
    loop->Launch(4);
    std::atomic<int> ran{0};
    for (int i = 0; i < 1000; ++i)
        loop->Post([&] { ++ran; });
    loop->Perform([] {});
    Semaphore done;
    loop->Post([&] {
        EXPECT_TRUE(loop->IsWorkerThread());
        // Called on a worker thread, Terminate must not join that same thread. The later call from
        // the test thread completes the shutdown.
        loop->Terminate(false); // no join on itself
        done.Post();
    });
    done.Wait();
    EXPECT_FALSE(loop->IsWorkerThread());
    loop->Terminate(false);
    EXPECT_EQ(ran, 1000);
}

TEST(WorkLoop, ConcurrentPostersAllRun)
{
    auto loop = WorkLoop::Create("test:posters");
    loop->Launch(2);
    std::atomic<int> ran{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                // Every 50th iteration uses the blocking Perform, mixing waits into the posts: 4
                // threads × 500 operations give 2000.
                if (i % 50 == 0)
                    ASSERT_TRUE(loop->Perform([&] { ++ran; }));
                else
                    ASSERT_TRUE(loop->Post([&] { ++ran; }));
            }
        });
    for (auto& t : posters)
        t.join();
    loop->Perform([] {});
    loop->Terminate(false);
    EXPECT_EQ(ran, 2000);
}

TEST(WorkLoopMain, ExitMainRunsQueuedFirst)
{
    auto main = WorkLoop::Main();
    EXPECT_EQ(main->Name(), "main");
    EXPECT_FALSE(main->IsWorkerThread());
    std::vector<int> order;
    main->Post([&] { order.push_back(1); });
    // ExitMain does not cut the queue short. The operation posted after it still runs before
    // RunMain returns the code 7.
    main->Post([&] { WorkLoop::ExitMain(7); });
    main->Post([&] { order.push_back(2); });
    EXPECT_EQ(WorkLoop::RunMain(), 7);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Semaphore, WaitForTimesOutAndTakesCounts)
{
    Semaphore s;
    EXPECT_FALSE(s.WaitFor(1));
    s.Post();
    s.Post();
    // Two posts give a count of 2. WaitFor(0) takes one without blocking, Wait takes the other,
    // and the next WaitFor(0) fails at once.
    EXPECT_TRUE(s.WaitFor(0));
    s.Wait();
    EXPECT_FALSE(s.WaitFor(0));
}

TEST(WorkLoopDeath, EmptyNameIsFatal)
{
    // The threadsafe style re-executes the test binary for each death check, which suits a process
    // where other tests have already started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The regex escapes the parentheses of the asserted condition. An empty name and a null name
    // must both abort.
    EXPECT_DEATH(WorkLoop::Create(""), "ident && strlen\\(ident\\) > 0");
    EXPECT_DEATH(WorkLoop::Create(nullptr), "ident && strlen\\(ident\\) > 0");
}
