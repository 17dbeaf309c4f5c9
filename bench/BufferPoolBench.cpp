// Buffer pool beside the system allocator: packets of device-traffic sizes taken,
// filled and given back, on one thread and on four.
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/BenchRatio.h"
#include "common/Core/BufferPool.h"

using tarnwick::Core::CBuffer;
using tarnwick::Core::CBufferPool;

namespace {

constexpr int kPackets = 4096;

// Packet sizes as USB bulk and serial traffic shows them: small, full and odd.
std::vector<uint32_t> Sizes()
{
    std::vector<uint32_t> out;
    uint32_t x = 12345;
    for (int i = 0; i < kPackets; ++i) {
        x = x * 1103515245u + 12345u;
        uint32_t pick = (x >> 16) % 4;
        out.push_back(pick == 0 ? 64 : pick == 1 ? 512 : pick == 2 ? 16384 : 100 + (x >> 20) % 4000);
    }
    return out;
}

void Packets_ours(benchmark::State& state)
{
    static auto pool = std::make_shared<CBufferPool>();
    auto sizes = Sizes();
    for (auto _ : state) {
        for (uint32_t n : sizes) {
            auto b = pool->GetBuffer(n);
            std::memset(b->Data(), 0x5A, n);
            benchmark::DoNotOptimize(b->Data());
            pool->PutBuffer(std::move(b));
        }
    }
    state.SetItemsProcessed(state.iterations() * kPackets);
}

void Packets_reference(benchmark::State& state)
{
    auto sizes = Sizes();
    for (auto _ : state) {
        for (uint32_t n : sizes) {
            auto b = std::make_shared<std::vector<uint8_t>>(n);
            std::memset(b->data(), 0x5A, n);
            benchmark::DoNotOptimize(b->data());
        }
    }
    state.SetItemsProcessed(state.iterations() * kPackets);
}

BENCHMARK(Packets_ours)->Name("packets/ours");
BENCHMARK(Packets_reference)->Name("packets/reference");
BENCHMARK(Packets_ours)->Name("packets_4_threads/ours")->Threads(4);
BENCHMARK(Packets_reference)->Name("packets_4_threads/reference")->Threads(4);

} // namespace

int main(int argc, char** argv)
{
    return velmora_bench::RunWithRatios(argc, argv);
}
