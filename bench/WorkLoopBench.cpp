// Work loop beside Boost.Asio: post-to-run throughput and delayed-operation latency.
#include <utility>

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "bench/BenchRatio.h"
#include "common/Core/Semaphore.h"
#include "common/Core/WorkLoop.h"

using tarnwick::Core::Semaphore;
using tarnwick::Core::WorkLoop;

namespace {

// Tasks posted per iteration, so the items processed are iterations times 10000.
constexpr int kBatch = 10000;

void PostThroughput_ours(benchmark::State& state)
{
    auto loop = WorkLoop::Create("bench:post");
    loop->Launch(1);
    for (auto _ : state) {
        // The counter and the semaphore are fresh each iteration, and only the task that brings
        // left to zero posts done. The Wait below therefore returns only after all 10000 tasks
        // have run, which also keeps these by-reference captures valid for every task.
        std::atomic<int> left{kBatch};
        Semaphore done;
        for (int i = 0; i < kBatch; ++i)
            loop->Post([&] {
                if (--left == 0)
                    done.Post();
            });
        done.Wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    loop->Terminate(false);
}

void PostThroughput_reference(benchmark::State& state)
{
    boost::asio::io_context io;
    // Without the work guard, io.run() could return whenever the queue runs empty between
    // iterations, leaving later posts with no thread. Teardown resets the guard, stops the context
    // and joins the worker, in that order.
    auto guard = boost::asio::make_work_guard(io);
    std::thread worker([&] { io.run(); });
    for (auto _ : state) {
        std::atomic<int> left{kBatch};
        Semaphore done;
        for (int i = 0; i < kBatch; ++i)
            boost::asio::post(io, [&] {
                if (--left == 0)
                    done.Post();
            });
        done.Wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    guard.reset();
    io.stop();
    worker.join();
}

// Time from scheduling a 1 ms delayed operation to its run.
void DelayedLatency_ours(benchmark::State& state)
{
    auto loop = WorkLoop::Create("bench:delay");
    loop->Launch(1);
    for (auto _ : state) {
        Semaphore done;
        // Scheduled from the benchmark thread, while the semaphore wait covers the delay plus the
        // wake-up on the loop thread.
        loop->PostDelayed(1, [&] { done.Post(); });
        done.Wait();
    }
    loop->Terminate(false);
}

void DelayedLatency_reference(benchmark::State& state)
{
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::thread worker([&] { io.run(); });
    boost::asio::steady_timer timer(io);
    for (auto _ : state) {
        Semaphore done;
        // The timer is armed from inside a posted handler, so steady_timer is only touched on the
        // io thread. Each iteration pays one post plus the timer setup.
        boost::asio::post(io, [&] {
            timer.expires_after(std::chrono::milliseconds(1));
            timer.async_wait([&](const boost::system::error_code&) { done.Post(); });
        });
        done.Wait();
    }
    guard.reset();
    io.stop();
    worker.join();
}

} // namespace

// Real time is used because the work happens on other threads while the benchmark thread mostly
// sleeps in Wait, so its CPU time would understate the cost.
BENCHMARK(PostThroughput_ours)->Name("post_throughput/ours")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(PostThroughput_reference)->Name("post_throughput/reference")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(DelayedLatency_ours)->Name("delayed_1ms_latency/ours")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(DelayedLatency_reference)->Name("delayed_1ms_latency/reference")->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    return velmora_bench::RunWithRatios(argc, argv);
}
