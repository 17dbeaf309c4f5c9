#include "common/IO/TransportImpl.h"

#include <cstring>
#include <new>

#include "common/Core/Logging.h"

namespace tarnwick::IO {

Transport::Ptr CreateTransport(Socket::Ptr socket)
{
    auto transport = std::make_shared<TransportImpl>(std::move(socket));
    transport->Start();
    return transport;
}

TransportImpl::TransportImpl(Socket::Ptr s) : socket(std::move(s))
{
    recvLoop = Core::WorkLoop::Create(("recv:" + socket->GetName()).c_str());
    sendLoop = Core::WorkLoop::Create(("send:" + socket->GetName()).c_str());
}

TransportImpl::~TransportImpl()
{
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
    if (recvLoop->IsActive() || sendLoop->IsActive()) {
        LOG_DEBUG("Terminating '%s' workloops...", name.c_str());
        recvLoop->Terminate(false);
        sendLoop->Terminate(false);
        LOG_DEBUG("Workloops '%s' terminated.", name.c_str());
    }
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

bool TransportImpl::Send(const void* data, size_t length, SendCallback callback)
{
    if (dead.load(std::memory_order_acquire)) {
        LOG_WARNING("We're dead.");
        return false;
    }
    std::shared_ptr<uint8_t[]> copy;
    if (length > 0) {
        copy.reset(new (std::nothrow) uint8_t[length]);
        if (!copy) {
            LOG_ERROR("Failed to allocate temporary buffer %lu bytes len", (unsigned long)length);
            return false;
        }
        std::memcpy(copy.get(), data, length);
    }
    auto self = shared_from_this();
    return sendLoop->Post([self, copy, length, callback = std::move(callback)] {
        int error = 0;
        size_t written = self->DoSend(copy.get(), length, error);
        callback(written, error);
    });
}

int TransportImpl::SendSync(const void* data, size_t length, int& error)
{
    if (dead.load(std::memory_order_acquire)) {
        LOG_WARNING("We're dead.");
        return -1;
    }
    int result = -1;
    auto self = shared_from_this();
    bool ran = sendLoop->Perform([self, data, length, &error, &result] {
        result = static_cast<int>(self->DoSend(static_cast<const uint8_t*>(data), length, error));
    });
    return ran ? result : -1;
}

int TransportImpl::SendSyncNoError(const void* data, size_t length)
{
    int error = 0;
    return SendSync(data, length, error);
}

uint8_t* TransportImpl::ReserveReceive(size_t length)
{
    // Grows to the largest request and stays; never shrinks.
    if (receiveBuffer.size() < length)
        receiveBuffer.resize(length);
    return receiveBuffer.data();
}

bool TransportImpl::PostReceive(std::function<void(TransportImpl&)> op)
{
    auto self = shared_from_this();
    return recvLoop->Post([self, op = std::move(op)] { op(*self); });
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
