/*
 * Tests for CBuffer, a growable byte buffer with a length separate from its capacity, and for
 * CBufferPool, which hands buffers out as shared pointers and keeps returned ones on an idle list.
 * GetBuffer takes the first idle buffer whose capacity covers the request. Otherwise it takes the
 * last idle buffer and grows it, and it creates a new buffer only when the list is empty. Growth
 * sets the capacity to 1.2 times the requested length, and PutBuffer appends to the end of the
 * list, which the order checks rely on.
 */
#include "common/Core/BufferPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

using namespace tarnwick::Core;

namespace {

// For 120 the request is (600 + 5) / 6 = 100, and 100 grown by 1.2 gives 120 back. For 50 it is
// 42, which truncates to 50. The check fails the calling test if the formula misses.
std::shared_ptr<CBuffer> WithCapacity(CBufferPool& pool, uint32_t capacity)
{
    // A new buffer resized to n gets 1.2 n, truncated: ask for the smallest n that gives the capacity.
    auto b = pool.GetBuffer((capacity * 5 + 5) / 6);
    EXPECT_EQ(b->Capacity(), capacity);
    return b;
}

} // namespace

TEST(BufferPool, FirstLargeEnoughElseTheLast)
{
    auto pool = std::make_shared<CBufferPool>();
    auto big = WithCapacity(*pool, 120);
    auto small = WithCapacity(*pool, 60);
    big->Resize(100); // capacity stays 120
    pool->PutBuffer(big);
    pool->PutBuffer(small);

    // GetBuffer also sets the length to the request, here 80 within the kept capacity of 120.
    auto a = pool->GetBuffer(80);
    EXPECT_EQ(a, big);
    EXPECT_EQ(a->Length(), 80u);
    pool->PutBuffer(a); // list: small(60), big(120)

    auto b = pool->GetBuffer(100);
    EXPECT_EQ(b, big) << "walks past a buffer too small";
    pool->PutBuffer(b); // list: small(60), big(120)

    auto c = pool->GetBuffer(130);
    EXPECT_EQ(c, big) << "none large enough: the last one, grown";
    EXPECT_EQ(c->Capacity(), 156u); // 130 * 1.2
    // Only small is still idle, since big is out again.
    EXPECT_EQ(pool->IdleCount(), 1u);
}

TEST(BufferPool, LastOneGrowsByOnePointTwo)
{
    // Idle capacities 100 then 50: 80 takes the first, 120 the last, grown to 144.
    auto pool = std::make_shared<CBufferPool>();
    auto hundred = WithCapacity(*pool, 100);
    auto fifty = WithCapacity(*pool, 50);
    pool->PutBuffer(hundred);
    pool->PutBuffer(fifty);
    EXPECT_EQ(pool->GetBuffer(80), hundred);
    auto grown = pool->GetBuffer(120);
    EXPECT_EQ(grown, fifty);
    EXPECT_EQ(grown->Capacity(), 144u);
    EXPECT_EQ(grown->Length(), 120u);
}

TEST(BufferPool, EmptyListMakesNewBuffers)
{
    auto pool = std::make_shared<CBufferPool>();
    auto a = pool->GetBuffer(10);
    auto b = pool->GetBuffer(10);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->Length(), 10u);
    // Handed-out buffers are not idle until they are put back.
    EXPECT_EQ(pool->IdleCount(), 0u);
}

TEST(BufferPool, ContentsSurviveGrowthAndClearKeepsTheBlock)
{
    CBuffer b;
    b.Append("hello", 5);
    b.AppendByte('!');
    const uint8_t* before = b.Data();
    // 1000 exceeds the capacity, so the block moves and the six bytes are copied into the new one.
    b.Resize(1000);
    EXPECT_NE(b.Data(), before);
    EXPECT_EQ(std::memcmp(b.Data(), "hello!", 6), 0);

    const uint8_t* block = b.Data();
    uint32_t cap = b.Capacity();
    b.Clear();
    EXPECT_EQ(b.Length(), 0u);
    EXPECT_EQ(b.Capacity(), cap);
    b.Resize(cap); // up to the capacity: no new block
    EXPECT_EQ(b.Data(), block);
    b.Append("x", 1); // beyond it: grows, keeping the bytes
    EXPECT_EQ(b.Length(), cap + 1);
    EXPECT_EQ(b.Data()[cap], 'x');
}

TEST(BufferPool, LengthNeverWraps)
{
    CBuffer b;
    b.Resize(10);
    uint8_t byte = 0;
    // 10 plus UINT32_MAX would wrap a 32-bit length, so Append must refuse and leave the length at
    // 10.
    EXPECT_FALSE(b.Append(&byte, UINT32_MAX));
    EXPECT_EQ(b.Length(), 10u);
}

TEST(BufferPool, BuffersNeverHandedBackAreDestroyed)
{
    auto pool = std::make_shared<CBufferPool>();
    std::weak_ptr<CBuffer> weak;
    {
        auto b = pool->GetBuffer(16);
        weak = b;
    }
    // The pool keeps no reference to buffers it hands out, so dropping the last shared pointer
    // frees the buffer.
    EXPECT_TRUE(weak.expired());
    auto kept = pool->GetBuffer(16);
    weak = kept;
    pool->PutBuffer(std::move(kept));
    EXPECT_FALSE(weak.expired()) << "the idle list owns a returned buffer";
}

TEST(BufferPool, ManyThreadsShareThePool)
{
    auto pool = std::make_shared<CBufferPool>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([pool, t] {
            for (int i = 0; i < 2000; ++i) {
                // Sizes run from 64 to 1563, so buffers are both reused and grown while other
                // threads use the list.
                auto b = pool->GetBuffer(static_cast<uint32_t>(64 + (i * 7 + t) % 1500));
                std::memset(b->Data(), t, b->Length());
                pool->PutBuffer(std::move(b));
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // Never more idle buffers than were ever out at once.
    EXPECT_LE(pool->IdleCount(), 8u);
    // The global pool pointer must be set.
    EXPECT_NE(g_BufferPool, nullptr);
}
