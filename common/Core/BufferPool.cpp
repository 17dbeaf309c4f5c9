/*
 * Implements the pooled byte buffers. CBuffer owns a new[] block with a length and a capacity at
 * least as large, and each of its operations runs under its own mutex. CBufferPool keeps
 * handed-back buffers in a list and reuses them. GetBuffer takes the first idle buffer large
 * enough, or else the last idle one, and resizes it to the wanted length outside the pool lock;
 * PutBuffer appends a buffer to the list.
 */
#include "common/Core/BufferPool.h"

#include <cstring>
#include <limits>
#include <new>

namespace tarnwick::Core {

std::shared_ptr<CBufferPool> g_BufferPool = std::make_shared<CBufferPool>();

CBuffer::~CBuffer()
{
    delete[] data;
}

uint32_t CBuffer::Length() const
{
    std::lock_guard<std::mutex> guard(lock);
    return length;
}

uint32_t CBuffer::Capacity() const
{
    std::lock_guard<std::mutex> guard(lock);
    return capacity;
}

// The caller holds lock. The block grows to newLength*6/5, so 1000 bytes gives a 1200-byte block,
// capped at the uint32_t maximum, and only the first length bytes are copied. Shrinking keeps the
// block and only lowers length. On an allocation failure nothing changes.
bool CBuffer::ResizeLocked(uint32_t newLength)
{
    if (newLength > capacity) {
        // 1.2 in integers: the same result on every compiler and no rounding surprises.
        uint64_t grown = static_cast<uint64_t>(newLength) * 6 / 5;
        if (grown > std::numeric_limits<uint32_t>::max())
            grown = std::numeric_limits<uint32_t>::max();
        uint8_t* block = new (std::nothrow) uint8_t[grown];
        if (!block)
            return false;
        if (length != 0)
            std::memcpy(block, data, length);
        delete[] data;
        data = block;
        capacity = static_cast<uint32_t>(grown);
    }
    length = newLength;
    return true;
}

bool CBuffer::Resize(uint32_t newLength)
{
    std::lock_guard<std::mutex> guard(lock);
    return ResizeLocked(newLength);
}

void CBuffer::Clear()
{
    std::lock_guard<std::mutex> guard(lock);
    length = 0;
}

bool CBuffer::AppendByte(uint8_t byte)
{
    return Append(&byte, 1);
}

bool CBuffer::Append(const void* bytes, uint32_t count)
{
    std::lock_guard<std::mutex> guard(lock);
    uint32_t old = length;
    // With length 0xFFFFFFF0, a count of 0x20 would wrap the sum to 0x10, so it is refused.
    if (count > std::numeric_limits<uint32_t>::max() - old)
        return false; // the length would wrap
    if (!ResizeLocked(old + count))
        return false;
    if (count != 0)
        std::memcpy(data + old, bytes, count);
    return true;
}

CBufferPool::~CBufferPool() = default;

std::shared_ptr<CBuffer> CBufferPool::GetBuffer(uint32_t minLength)
{
    std::shared_ptr<CBuffer> taken;
    bool fromList = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!idle.empty()) {
            auto it = idle.begin();
            // Stops at the first buffer with enough capacity or at the last one, which is taken
            // even when too small and is grown below. Each Capacity() call takes that buffer's own
            // lock while the pool lock is held.
            while (std::next(it) != idle.end() && (*it)->Capacity() < minLength)
                ++it;
            taken = std::move(*it);
            idle.erase(it);
            fromList = true;
        }
    }
    if (!taken) {
        CBuffer* fresh = new (std::nothrow) CBuffer();
        if (!fresh)
            return nullptr;
        taken = std::shared_ptr<CBuffer>(fresh, BufferDeleter());
    }
    // On failure, a buffer from the list goes back to it; a fresh one is released with the
    // shared_ptr and freed by BufferDeleter.
    if (!taken->Resize(minLength)) {
        if (fromList)
            PutBuffer(std::move(taken));
        return nullptr;
    }
    return taken;
}

void CBufferPool::PutBuffer(std::shared_ptr<CBuffer> buffer)
{
    if (!buffer)
        return;
    std::lock_guard<std::mutex> guard(lock);
    idle.push_back(std::move(buffer));
}

size_t CBufferPool::IdleCount() const
{
    std::lock_guard<std::mutex> guard(lock);
    return idle.size();
}

} // namespace tarnwick::Core
