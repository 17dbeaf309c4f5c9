/*
 * Turns a blocking Socket into the asynchronous Transport: CreateTransport builds a TransportImpl
 * and starts one worker on each of its receive and send loops. Each receive request is posted to
 * the receive loop, read into the single shared receiveBuffer and handed to its callback there.
 * Send copies each request into a Batch whose operation is already queued on the send loop, so
 * sends made one after another go out in one write sequence. SendSync writes on its own thread
 * when the send loop is idle, or else goes through Perform; sendLock, queuedWrites and directWrite
 * keep those two write paths from overlapping.
 */
#include "common/IO/TransportImpl.h"

#include <cstring>
#include <new>
#include <utility>

#include "common/Core/Logging.h"

namespace tarnwick::IO {

// Start launches the loops' workers; a transport built by the constructor alone has its loops
// created but not launched.
Transport::Ptr CreateTransport(Socket::Ptr socket)
{
    auto transport = std::make_shared<TransportImpl>(std::move(socket));
    transport->Start();
    return transport;
}

// Each loop is named after the socket, so a socket named "a" gets the loops "recv:a" and "send:a".
TransportImpl::TransportImpl(Socket::Ptr s) : socket(std::move(s))
{
    recvLoop = Core::WorkLoop::Create(("recv:" + socket->GetName()).c_str());
    sendLoop = Core::WorkLoop::Create(("send:" + socket->GetName()).c_str());
}

TransportImpl::~TransportImpl()
{
    // A second Terminate returns early, so the loop terminations below are what make a destruction
    // on an outside thread wait for both workers.
    Terminate();
    // A Terminate on one of the loops' own threads could not wait for that
    // thread; when this thread is neither, wait for both now.
    if (!recvLoop->IsWorkerThread() && !sendLoop->IsWorkerThread()) {
        recvLoop->Terminate(false);
        sendLoop->Terminate(false);
    }
    LOG_DEBUG(": destroy.");
}

void TransportImpl::Start()
{
    recvLoop->Launch(1);
    sendLoop->Launch(1);
}

void TransportImpl::Terminate()
{
    // dead is set before the exchange, so requests made while an earlier Terminate is still
    // shutting down are refused too; terminated lets only the first caller run the shutdown.
    dead.store(true, std::memory_order_release);
    if (terminated.exchange(true))
        return;
    const std::string& name = socket->GetName();
    if (socket->IsOpen()) {
        LOG_DEBUG("Closing '%s' socket...", name.c_str());
        // Wakes a read or write blocked in the socket; the descriptor itself is
        // released with the socket object, after the loops are done with it.
        socket->Close();
    }
    // The loops are stopped only after the socket is closed, so a worker blocked in Recv or Send
    // is woken instead of holding up the termination.
    if (recvLoop->IsActive() || sendLoop->IsActive()) {
        LOG_DEBUG("Terminating '%s' workloops...", name.c_str());
        recvLoop->Terminate(false);
        sendLoop->Terminate(false);
        LOG_DEBUG("Workloops '%s' terminated.", name.c_str());
    }
    // A synchronous write on its caller's thread ends too (the socket is
    // closed) before this returns, as one on the send loop would have.
    std::unique_lock<std::mutex> lock(sendLock);
    WaitDirectWrite(lock);
}

std::string TransportImpl::GetName() { return socket->GetName(); }
int TransportImpl::GetKind() { return socket->GetKind(); }
bool TransportImpl::IsOpen() { return socket->IsOpen(); }

void TransportImpl::GetTraffic(uint64_t& received, uint64_t& sent)
{
    received = socket->GetReceived();
    sent = socket->GetSent();
}

void TransportImpl::SetContext(void* c) { context.store(c, std::memory_order_release); }
void* TransportImpl::GetContext() { return context.load(std::memory_order_acquire); }

// Returns false when dead, when the send loop refuses the new batch's operation, or when copying
// fails; in each of these cases the callback is never stored and never runs.
bool TransportImpl::Send(const void* data, size_t length, SendCallback callback)
{
    if (dead.load(std::memory_order_acquire)) {
        LOG_WARNING("We're dead.");
        return false;
    }
    std::unique_lock<std::mutex> lock(sendLock);
    BatchPtr batch = openBatch;
    // A batch keeps taking sends while the total fits: an open batch holding 61440 bytes takes a
    // 4096-byte send (65536 total), but a 5120-byte one opens a new batch; an open batch with no
    // parts takes a send of any size.
    if (!batch || (!batch->parts.empty() && batch->bytes.size() + length > kBatchBytes)) {
        // A new batch: its operation goes into the send loop now, so it runs
        // after every write requested before this one.
        if (!idleBatches.empty()) {
            batch = std::move(idleBatches.back());
            idleBatches.pop_back();
        } else {
            batch = std::make_shared<Batch>();
        }
        auto self = shared_from_this();
        if (!sendLoop->Post([self, batch] { self->RunBatch(batch); }))
            return false;
        // queuedWrites counts this batch's operation until RunBatch finishes it, which keeps
        // SendSync from writing directly in the meantime.
        ++queuedWrites;
        openBatch = batch;
    }
    const size_t before = batch->bytes.size();
    try {
        // An empty block reserves the larger of length and kBatchBytes, so a 100-byte send gets
        // 65536 bytes of room and a 200000-byte send gets 200000, and later sends usually append
        // without reallocating.
        if (before == 0)
            batch->bytes.reserve(length > kBatchBytes ? length : kBatchBytes);
        batch->bytes.insert(batch->bytes.end(), static_cast<const uint8_t*>(data),
                            static_cast<const uint8_t*>(data) + length);
        batch->parts.push_back({length, std::move(callback)});
    } catch (const std::bad_alloc&) {
        // Cut back so the bytes match exactly the parts the batch holds.
        batch->bytes.resize(before);
        lock.unlock();
        LOG_ERROR("Failed to allocate temporary buffer %lu bytes len", (unsigned long)length);
        return false;
    }
    return true;
}

void TransportImpl::WaitDirectWrite(std::unique_lock<std::mutex>& lock)
{
    // SendSync notifies directDone when its direct write ends.
    directDone.wait(lock, [this] { return !directWrite; });
}

void TransportImpl::RunBatch(const BatchPtr& batch)
{
    {
        std::unique_lock<std::mutex> lock(sendLock);
        // A direct SendSync can have started while queuedWrites was still zero, before this batch
        // was queued; waiting here keeps its bytes ahead of the batch's.
        WaitDirectWrite(lock);
        // Sends from now on go into a later batch.
        if (openBatch == batch)
            openBatch.reset();
    }
    // Written without sendLock, so Send callers are not blocked for the whole write; the callbacks
    // also run unlocked and may call Send.
    WriteBatch(*batch);
    std::lock_guard<std::mutex> lock(sendLock);
    // Lowered only after the write and every callback, so SendSync may write directly again once
    // the count reaches zero.
    --queuedWrites;
    batch->bytes.clear();
    batch->parts.clear();
    // Keep a couple of ordinary blocks warm; a long send's block goes.
    if (idleBatches.size() < 2 && batch->bytes.capacity() <= kBatchBytes)
        idleBatches.push_back(batch);
}

void TransportImpl::WriteBatch(Batch& batch)
{
    const uint8_t* bytes = batch.bytes.data();
    const size_t total = batch.bytes.size();
    size_t done = 0;
    int error = 0;
    while (done < total) {
        int n = socket->Send(bytes + done, total - done, error);
        if (n <= 0) {
            // A socket that fails without setting an error still yields kErrShort, so no part is
            // reported as whole when its bytes were not all written.
            if (error == 0)
                error = kErrShort;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Every send gets what it would have got alone: the ones written whole
    // succeed, the one the stream failed in gets its count and the error, and
    // each later one is tried on its own.
    size_t offset = 0;
    size_t i = 0;
    // With parts of 10, 20 and 30 bytes and done at 25, the first gets (10, 0), the second gets
    // (15, error), and the third is written again on its own.
    for (; i < batch.parts.size(); ++i) {
        auto& part = batch.parts[i];
        if (offset + part.length <= done) {
            part.callback(part.length, 0);
            offset += part.length;
            continue;
        }
        const size_t got = done - offset;
        LOG_ERROR("Write(%llu): %s (%d)", (unsigned long long)(part.length - got), ErrorText(error).c_str(), error);
        part.callback(got, error);
        offset += part.length;
        ++i;
        break;
    }
    // Each remaining part is written with DoSend from its own offset, and its callback gets that
    // attempt's count and error.
    for (; i < batch.parts.size(); ++i) {
        auto& part = batch.parts[i];
        int e = 0;
        size_t n = DoSend(bytes + offset, part.length, e);
        part.callback(n, e);
        offset += part.length;
    }
}

int TransportImpl::SendSync(const void* data, size_t length, int& error)
{
    // Returns -1 when dead, and also when Perform reports that the operation did not run.
    if (dead.load(std::memory_order_acquire)) {
        LOG_WARNING("We're dead.");
        return -1;
    }
    std::unique_lock<std::mutex> lock(sendLock);
    // A direct write needs no queued or running send-loop operation, no other direct write and an
    // active loop; otherwise it must queue behind them to keep the order of writes.
    if (queuedWrites == 0 && !directWrite && !dead.load(std::memory_order_acquire) && sendLoop->IsActive()) {
        // Nothing to wait for: write on this thread and spare two thread
        // switches. Writes requested meanwhile queue behind this one.
        directWrite = true;
        lock.unlock();
        int result = static_cast<int>(DoSend(static_cast<const uint8_t*>(data), length, error));
        lock.lock();
        directWrite = false;
        lock.unlock();
        // Wakes RunBatch operations and a Terminate that wait in WaitDirectWrite.
        directDone.notify_all();
        return result;
    }
    // Later sends must not join a batch queued before this write.
    openBatch.reset();
    // From here until Perform returns, queuedWrites covers this write, so no later SendSync can
    // write directly ahead of it.
    ++queuedWrites;
    lock.unlock();
    int result = -1;
    auto self = shared_from_this();
    // The operation uses data, error and result from this frame; result is returned only when
    // Perform reports that the operation ran.
    bool ran = sendLoop->Perform([self, data, length, &error, &result] {
        {
            std::unique_lock<std::mutex> lock(self->sendLock);
            // Waits for a direct write that began before queuedWrites was raised above.
            self->WaitDirectWrite(lock);
        }
        result = static_cast<int>(self->DoSend(static_cast<const uint8_t*>(data), length, error));
    });
    // Relocked only to lower queuedWrites; the lock is released on return.
    lock.lock();
    --queuedWrites;
    return ran ? result : -1;
}

int TransportImpl::SendSyncNoError(const void* data, size_t length)
{
    // The error value is dropped here, so only the returned count tells a short write.
    int error = 0;
    return SendSync(data, length, error);
}

uint8_t* TransportImpl::ReserveReceive(size_t length)
{
    // Grows to the largest request and stays; never shrinks.
    if (receiveBuffer.size() < length)
        receiveBuffer.resize(length);
    // Only the receive loop calls this, and each callback reads the area before the next read can
    // reuse it, so one buffer serves every request.
    return receiveBuffer.data();
}

template <class Read>
bool TransportImpl::PostReceive(Read read)
{
    // Each read holds a shared_ptr to the transport, which keeps it alive until the read and its
    // callback have run.
    auto self = shared_from_this();
    return recvLoop->Post([self, read = std::move(read)]() mutable { read(*self); });
}

bool TransportImpl::Recv(size_t max, RecvCallback callback)
{
    if (dead.load(std::memory_order_acquire)) {
        LOG_WARNING("We're dead.");
        return false;
    }
    return PostReceive([max, callback = std::move(callback)](TransportImpl& t) {
        uint8_t* area = t.ReserveReceive(max);
        int error = 0;
        // Ends after the first successful socket read, so the count may be below max; max 0 gives
        // count 0 and error 0.
        size_t count = t.DoRecv(area, max, error, false);
        callback(area, count, error);
    });
}

bool TransportImpl::RecvExact(size_t length, RecvCallback callback)
{
    if (dead.load(std::memory_order_acquire)) {
        LOG_WARNING("We're dead.");
        return false;
    }
    return PostReceive([length, callback = std::move(callback)](TransportImpl& t) {
        uint8_t* area = t.ReserveReceive(length);
        int error = 0;
        // Keeps reading until length bytes arrive or the socket fails; a short count always comes
        // with an error.
        size_t count = t.DoRecv(area, length, error, true);
        callback(area, count, error);
    });
}

bool TransportImpl::RecvUntil(char delimiter, RecvCallback callback)
{
    if (dead.load(std::memory_order_acquire)) {
        LOG_WARNING("We're dead.");
        return false;
    }
    return PostReceive([delimiter, callback = std::move(callback)](TransportImpl& t) {
        // Sized to kUntilLimit because the delimiter's position is not known ahead.
        uint8_t* area = t.ReserveReceive(kUntilLimit);
        int error = 0;
        size_t count = t.DoRecvUntil(area, delimiter, error);
        callback(area, count, error);
    });
}

bool TransportImpl::RecvUntilChars(const std::string& delimiter, RecvCallback callback)
{
    if (dead.load(std::memory_order_acquire)) {
        LOG_WARNING("We're dead.");
        return false;
    }
    return PostReceive([delimiter, callback = std::move(callback)](TransportImpl& t) {
        uint8_t* area = t.ReserveReceive(kUntilLimit);
        int error = 0;
        size_t count = t.DoRecvUntilChars(area, delimiter, error);
        callback(area, count, error);
    });
}

size_t TransportImpl::DoSend(const uint8_t* data, size_t length, int& error)
{
    // Loops over partial writes: a 100-byte send that the socket accepts as 60 and then 40 bytes
    // returns 100 with error 0.
    error = 0;
    size_t done = 0;
    while (done < length) {
        int n = socket->Send(data + done, length - done, error);
        if (n <= 0) {
            // A socket that failed without saying why must not look like success.
            if (error == 0)
                error = kErrShort;
            LOG_ERROR("Write(%llu): %s (%d)", (unsigned long long)(length - done),
                      ErrorText(error).c_str(), error);
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

size_t TransportImpl::DoRecv(uint8_t* buffer, size_t length, int& error, bool exact)
{
    // An exact read of 8 bytes where the socket returns 5 and then fails with no error gives 5 and
    // kErrShort; a non-exact read of 8 that gets 5 gives 5 and error 0.
    error = 0;
    size_t done = 0;
    while (done < length) {
        int n = socket->Recv(buffer + done, length - done, error);
        if (n <= 0) {
            LOG_ERROR("Read(%llu): %s (%d)", (unsigned long long)(length - done),
                      ErrorText(error).c_str(), error);
            break;
        }
        done += static_cast<size_t>(n);
        // Without exact, the first successful read ends the loop.
        if (!exact)
            break;
    }
    // A short or empty read is never reported as success.
    if (done != length && error == 0 && (exact || done == 0))
        error = kErrShort;
    return done;
}

size_t TransportImpl::DoRecvUntil(uint8_t* buffer, char delimiter, int& error)
{
    // Reads one byte at a time, so nothing past the delimiter is taken from the socket; the count
    // includes the delimiter. At kUntilLimit without the delimiter, kErrShort stays set; a socket
    // failure returns 0 even after bytes were read.
    error = kErrShort;
    size_t done = 0;
    while (done < kUntilLimit) {
        int e = 0;
        int n = socket->Recv(buffer + done, 1, e);
        if (n <= 0) {
            LOG_ERROR("Read(1): %s (%d)", ErrorText(e).c_str(), e);
            error = e != 0 ? e : kErrShort;
            return 0;
        }
        ++done;
        if (static_cast<char>(buffer[done - 1]) == delimiter) {
            error = 0;
            break;
        }
    }
    return done;
}

size_t TransportImpl::DoRecvUntilChars(uint8_t* buffer, const std::string& delimiter, int& error)
{
    // After each byte, the last d bytes are compared with the delimiter: with delimiter "\r\n" and
    // input "ab\r\n" the result is 4 with error 0.
    error = kErrShort;
    size_t done = 0;
    const size_t d = delimiter.size();
    while (done < kUntilLimit) {
        int e = 0;
        int n = socket->Recv(buffer + done, 1, e);
        if (n <= 0) {
            LOG_ERROR("Read(1): %s (%d)", ErrorText(e).c_str(), e);
            error = e != 0 ? e : kErrShort;
            return 0;
        }
        ++done;
        if (done >= d && std::memcmp(buffer + done - d, delimiter.data(), d) == 0) {
            error = 0;
            break;
        }
    }
    return done;
}

} // namespace tarnwick::IO
