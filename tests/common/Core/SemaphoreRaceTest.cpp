// Posts and waits racing on several threads: no count is lost or made up, and
// no sleeper misses the post meant for it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/Core/Semaphore.h"

using tarnwick::Core::Semaphore;

TEST(SemaphoreRace, EveryPostWakesOrFeedsExactlyOneTake)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 20000;
    for (bool timed : {false, true}) {
        SCOPED_TRACE(timed ? "WaitFor" : "Wait");
        Semaphore s;
        std::atomic<int> taken{0}, missed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kEach; ++i) {
                    if (!timed) {
                        s.Wait(); // a lost wake-up hangs here until the test's time-out
                        ++taken;
                    } else if (s.WaitFor(20000)) {
                        ++taken;
                    } else {
                        ++missed;
                    }
                }
            });
            threads.emplace_back([&] {
                for (int i = 0; i < kEach; ++i)
                    s.Post();
            });
        }
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(missed.load(), 0);
        EXPECT_EQ(taken.load(), kThreads * kEach);
        // Nothing left over, nothing made up.
        EXPECT_FALSE(s.WaitFor(0));
        s.Post();
        EXPECT_TRUE(s.WaitFor(0));
    }
}

TEST(SemaphoreRace, PingPongNeverMissesTheOnePostItWaitsFor)
{
    // Each wait has exactly one post to wake it: a lost wake-up is a time-out.
    constexpr int kRounds = 20000;
    Semaphore ping, pong;
    std::atomic<bool> missed{false};
    std::thread other([&] {
        for (int i = 0; i < kRounds && !missed; ++i) {
            if (!ping.WaitFor(10000)) {
                missed = true;
                break;
            }
            pong.Post();
        }
    });
    for (int i = 0; i < kRounds && !missed; ++i) {
        ping.Post();
        if (i % 2 ? !pong.WaitFor(10000) : (pong.Wait(), false))
            missed = true;
    }
    other.join();
    EXPECT_FALSE(missed.load());
}
