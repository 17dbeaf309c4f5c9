// Sends queued behind a running write are written together; each keeps its
// place in the order of requests and gets its own result.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/IO/Transport.h"
#include "common/Net/TCPSocket.h"
#include "common/Net/netTestSupport.h"

using namespace tarnwick;

namespace {

constexpr auto kBound = std::chrono::seconds(20);

// Every write waits for the gate; past `limit` bytes the stream fails with 108
// (the write that crosses the limit is cut short there).
class GatedSocket : public IO::Socket {
public:
    GatedSocket() : IO::Socket("gated") {}

    int Recv(void*, size_t length, int& error) override
    {
        if (length == 0)
            return 0;
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return !open; });
        error = IO::kErrClosed;
        return -1;
    }
    int Send(const void* data, size_t length, int& error) override
    {
        std::unique_lock<std::mutex> g(m);
        ++writers;
        cv.notify_all();
        cv.wait(g, [&] { return gateOpen || !open; });
        if (!open || written.size() >= limit) {
            error = IO::kErrClosed;
            return -1;
        }
        size_t n = std::min(length, limit - written.size());
        written.append(static_cast<const char*>(data), n);
        CountSent(n);
        return static_cast<int>(n);
    }
    bool IsOpen() override { std::lock_guard<std::mutex> g(m); return open; }
    void Close() override
    {
        std::lock_guard<std::mutex> g(m);
        open = false;
        cv.notify_all();
    }
    int GetKind() override { return IO::kKindTCP; }

    bool WaitWriter()
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, kBound, [&] { return writers > 0; });
    }
    void OpenGate(size_t byteLimit = SIZE_MAX)
    {
        std::lock_guard<std::mutex> g(m);
        limit = byteLimit;
        gateOpen = true;
        cv.notify_all();
    }
    std::string Written() { std::lock_guard<std::mutex> g(m); return written; }

private:
    std::mutex m;
    std::condition_variable cv;
    bool open = true, gateOpen = false;
    size_t limit = SIZE_MAX;
    int writers = 0;
    std::string written;
};

// Send callbacks in the order they ran.
struct Calls {
    IO::SendCallback Note(std::string what)
    {
        return [this, what](size_t n, int e) {
            std::lock_guard<std::mutex> g(m);
            list.push_back(what + " " + std::to_string(n) + " " + std::to_string(e));
            cv.notify_all();
        };
    }
    std::vector<std::string> WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, kBound, [&] { return list.size() >= count; });
        return list;
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> list;
};

struct Result {
    std::string data;
    size_t count = 0;
    int error = -1;
};

// Runs a receive request and waits (bounded) for its callback.
template <class Request>
Result Receive(Request request)
{
    auto p = std::make_shared<std::promise<Result>>();
    auto f = p->get_future();
    EXPECT_TRUE(request([p](const uint8_t* d, size_t n, int e) {
        Result r;
        r.data.assign(reinterpret_cast<const char*>(d), n);
        r.count = n;
        r.error = e;
        p->set_value(std::move(r));
    }));
    if (f.wait_for(kBound) != std::future_status::ready) {
        ADD_FAILURE() << "receive callback never ran";
        return {};
    }
    return f.get();
}

// Whether the thread sleeps (it then waits inside the transport).
bool Sleeping(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

TEST(TransportQueue, WritesKeepTheOrderOfTheirRequestsAcrossThreads)
{
    auto socket = std::make_shared<GatedSocket>();
    auto transport = IO::CreateTransport(socket);
    Calls calls;
    ASSERT_TRUE(transport->Send("a", 1, calls.Note("a")));
    ASSERT_TRUE(socket->WaitWriter());
    // Queued behind the running write: they go out together.
    ASSERT_TRUE(transport->Send("bb", 2, calls.Note("bb")));
    ASSERT_TRUE(transport->Send("", 0, calls.Note("empty")));
    ASSERT_TRUE(transport->Send("ccc", 3, calls.Note("ccc")));

    // A synchronous write from another thread comes after them; a send
    // requested while it waits must not slip in ahead of it.
    std::promise<pid_t> tidOf;
    auto syncDone = std::async(std::launch::async, [&] {
        tidOf.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
        int error = -1;
        int n = transport->SendSync("dd", 2, error);
        return std::make_pair(n, error);
    });
    const pid_t tid = tidOf.get_future().get();
    for (int i = 0; i < 4000 && !Sleeping(tid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(Sleeping(tid));
    ASSERT_TRUE(transport->Send("e", 1, calls.Note("e")));

    socket->OpenGate();
    ASSERT_EQ(syncDone.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(syncDone.get(), std::make_pair(2, 0));
    EXPECT_EQ(calls.WaitFor(5), (std::vector<std::string>{"a 1 0", "bb 2 0", "empty 0 0", "ccc 3 0", "e 1 0"}));
    EXPECT_EQ(socket->Written(), "abbcccdde");
    uint64_t rx = 0, tx = 0;
    transport->GetTraffic(rx, tx);
    EXPECT_EQ(tx, 9u);
    transport->Terminate();
}

TEST(TransportQueue, AStreamFailingInsideAJointWriteGivesEachSendWhatItWouldHaveGotAlone)
{
    nettest::LogCapture::Get().Clear();
    auto socket = std::make_shared<GatedSocket>();
    auto transport = IO::CreateTransport(socket);
    Calls calls;
    ASSERT_TRUE(transport->Send("x", 1, calls.Note("x")));
    ASSERT_TRUE(socket->WaitWriter());
    ASSERT_TRUE(transport->Send("aaaa", 4, calls.Note("aaaa")));
    ASSERT_TRUE(transport->Send("bbbb", 4, calls.Note("bbbb")));
    ASSERT_TRUE(transport->Send("", 0, calls.Note("empty")));
    ASSERT_TRUE(transport->Send("cc", 2, calls.Note("cc")));
    // The stream takes 7 bytes: x, aaaa and half of bbbb.
    socket->OpenGate(7);
    EXPECT_EQ(calls.WaitFor(5),
              (std::vector<std::string>{"x 1 0", "aaaa 4 0", "bbbb 2 108", "empty 0 0", "cc 0 108"}));
    EXPECT_EQ(socket->Written(), "xaaaabb");
    // Each failed send is logged with what it still had to write.
    const std::string log = nettest::LogCapture::Get().All();
    size_t lines = 0;
    for (size_t at = log.find("Write(2): "); at != std::string::npos; at = log.find("Write(2): ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << log;
    transport->Terminate();
}

// Several threads mix queued and synchronous writes of numbered records on one
// transport over loopback TCP: every record arrives whole, and each thread's
// records arrive in the order it wrote them.
TEST(TransportQueue, ConcurrentWritersKeepTheirRecordsWholeAndInOrder)
{
    int port = 0;
    int listener = nettest::Listen("127.0.0.1", port);
    ASSERT_GE(listener, 0);
    int client = nettest::ConnectTo("127.0.0.1", port);
    int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    ASSERT_GE(client, 0);
    ASSERT_GE(server, 0);
    auto a = IO::CreateTransport(Net::CreateTCPSocket("a", client));
    auto b = IO::CreateTransport(Net::CreateTCPSocket("b", server));

    // Record: writer (1 byte), sequence (4 bytes), length (2 bytes), then
    // length bytes each equal to (writer + sequence) mod 256.
    constexpr int kWriters = 4, kRecords = 400;
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            uint32_t state = 7u + static_cast<uint32_t>(w);
            for (uint32_t seq = 0; seq < kRecords; ++seq) {
                state = state * 1103515245u + 12345u;
                const uint16_t length = static_cast<uint16_t>((state >> 8) % 40000);
                std::vector<uint8_t> record(7 + length, static_cast<uint8_t>(w + seq));
                record[0] = static_cast<uint8_t>(w);
                std::memcpy(&record[1], &seq, 4);
                std::memcpy(&record[5], &length, 2);
                if ((state >> 4) % 3 == 0) {
                    int error = -1;
                    if (a->SendSync(record.data(), record.size(), error) != static_cast<int>(record.size()) ||
                        error != 0)
                        ++failures;
                } else if (!a->Send(record.data(), record.size(), [&failures, n = record.size()](size_t got, int e) {
                               if (got != n || e != 0)
                                   ++failures;
                           })) {
                    ++failures;
                }
            }
        });
    }

    // However the reading ends, the writers are released and joined.
    struct Ending {
        ~Ending()
        {
            a->Terminate();
            b->Terminate();
            for (auto& t : writers)
                t.join();
        }
        IO::Transport::Ptr a, b;
        std::vector<std::thread>& writers;
    } ending{a, b, writers};

    std::vector<uint32_t> next(kWriters, 0);
    bool ok = true;
    for (int i = 0; i < kWriters * kRecords && ok; ++i) {
        Result head = Receive([&](IO::RecvCallback cb) { return b->RecvExact(7, cb); });
        ASSERT_EQ(head.count, 7u);
        const int w = static_cast<uint8_t>(head.data[0]);
        uint32_t seq;
        uint16_t length;
        std::memcpy(&seq, &head.data[1], 4);
        std::memcpy(&length, &head.data[5], 2);
        ASSERT_LT(w, kWriters);
        EXPECT_EQ(seq, next[w]) << "writer " << w;
        next[w] = seq + 1;
        if (length == 0)
            continue;
        Result body = Receive([&](IO::RecvCallback cb) { return b->RecvExact(length, cb); });
        ASSERT_EQ(body.count, length);
        ok = body.data == std::string(length, static_cast<char>(static_cast<uint8_t>(w + seq)));
        EXPECT_TRUE(ok) << "record " << seq << " of writer " << w << " is not whole";
    }
    if (!ok)
        return; // the writers may be stuck on a stream nobody reads
    // Every record is in; the writers' last callbacks follow their writes.
    for (auto& t : writers)
        t.join();
    writers.clear();
    a->SendSyncNoError("", 0);
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
