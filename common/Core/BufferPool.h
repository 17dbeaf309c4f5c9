#pragma once
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace tarnwick::Core {

// A growable byte buffer. One user at a time; the mutex keeps each single
// operation whole, not a sequence of them.
class CBuffer {
public:
    CBuffer() = default;
    virtual ~CBuffer();
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;

    // Sets the length, growing the block to 1.2 times the new length when it
    // is too small; the contents up to the old length are kept. False (and
    // nothing changed) when the block cannot grow.
    bool Resize(uint32_t newLength);
    void Clear();
    bool AppendByte(uint8_t byte);
    bool Append(const void* bytes, uint32_t count);

    uint8_t* Data() { return data; }
    const uint8_t* Data() const { return data; }
    uint32_t Length() const;
    uint32_t Capacity() const;

private:
    bool ResizeLocked(uint32_t newLength);
    uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t capacity = 0;
    mutable std::mutex lock;
};

// Destroys a buffer that was never handed back to its pool.
struct BufferDeleter {
    void operator()(CBuffer* buffer) const { delete buffer; }
};

// Keeps the buffers handed back and gives them out again, so that the device
// traffic reuses memory that has already grown to packet size.
class CBufferPool : public std::enable_shared_from_this<CBufferPool> {
public:
    CBufferPool() = default;
    virtual ~CBufferPool();

    // A buffer whose length is the requested one: the first idle buffer large
    // enough, else the last idle one (grown), else a new one. Empty only when
    // memory runs out.
    std::shared_ptr<CBuffer> GetBuffer(uint32_t minLength);
    // Hands a buffer back, once, when its user is done with it.
    void PutBuffer(std::shared_ptr<CBuffer> buffer);

    size_t IdleCount() const;

private:
    std::list<std::shared_ptr<CBuffer>> idle;
    mutable std::mutex lock;
};

// The process-wide pool, made before main runs.
extern std::shared_ptr<CBufferPool> g_BufferPool;

} // namespace tarnwick::Core
