/*
 * Tests the transport's callback-based reads and writes against FakeSocket, whose reads follow a
 * script of chunks fed by the test and whose writes take at most 1000 bytes per call, then repeats
 * a bulk transfer over a real loopback TCP pair. Receive turns one receive callback into a bounded
 * wait on a future, so a test reads in the order it issues requests. The TransportTest fixture
 * clears the captured log, builds a fresh socket and transport for each test, and terminates the
 * transport in TearDown.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "common/IO/Transport.h"
#include "common/IO/TransportImpl.h"
#include "common/Net/TCPSocket.h"
#include "common/Net/netTestSupport.h"

using namespace tarnwick;

namespace {

// A socket driven by the test: reads come from a script of chunks; at the end
// of the script a read either fails with endError or blocks until Close.
class FakeSocket : public IO::Socket {
public:
    // The default name "fake" is what SendsAreWholeAndInOrderAndCounted expects back from GetName.
    explicit FakeSocket(std::string name = "fake") : IO::Socket(std::move(name)) {}

    // Each fed string is one chunk, and a read never spans two chunks, so feeding "abc" then "def"
    // lets a test see where a single read stops.
    void Feed(const std::string& bytes)
    {
        std::lock_guard<std::mutex> g(m);
        chunks.push_back(bytes);
        cv.notify_all();
    }
    // Reads past the script fail with this value (and with 0 as the result).
    void EndWith(int error)
    {
        std::lock_guard<std::mutex> g(m);
        ended = true;
        endError = error;
        cv.notify_all();
    }
    // Bytes an endless stream of 'x' serves after the script.
    void Endless() { std::lock_guard<std::mutex> g(m); endless = true; }
    void BlockSends() { std::lock_guard<std::mutex> g(m); blockSends = true; }

    int Recv(void* buffer, size_t length, int& error) override
    {
        // A zero-length read returns at once, before counting or waiting, so it cannot block even
        // on an empty script.
        if (length == 0)
            return 0;
        std::unique_lock<std::mutex> g(m);
        ++recvCalls;
        // Sleeps until there is a chunk, the script has ended, endless mode is on, or Close ran;
        // Close and Feed both notify to wake it.
        cv.wait(g, [&] { return !chunks.empty() || ended || endless || !open; });
        // Close takes precedence over queued chunks: once closed, every read fails with kErrClosed
        // even if data was still fed.
        if (!open) {
            error = IO::kErrClosed;
            return -1;
        }
        if (!chunks.empty()) {
            std::string& c = chunks.front();
            // A read shorter than the front chunk takes a prefix and leaves the rest for the next
            // read; length 2 on "abc" returns "ab" and leaves "c".
            size_t n = std::min(length, c.size());
            std::memcpy(buffer, c.data(), n);
            c.erase(0, n);
            if (c.empty())
                chunks.pop_front();
            // These counts are what the transport reports as rx through GetTraffic.
            CountReceived(n);
            return static_cast<int>(n);
        }
        if (endless) {
            // Endless mode fills the whole requested length with 'x', so an until-read never finds
            // its delimiter and must stop at its limit.
            std::memset(buffer, 'x', length);
            CountReceived(length);
            return static_cast<int>(length);
        }
        // With endError 0 the end of the script is a result of 0 with error untouched; the first
        // test expects an exact read to turn that into kErrShort.
        if (endError != 0)
            error = endError;
        return 0;
    }
    int Send(const void* data, size_t length, int& error) override
    {
        std::unique_lock<std::mutex> g(m);
        // In blocking mode each send counts itself, wakes WaitSendBlocked and then waits for
        // Close, holding the transport's writer inside Send so Terminate can be tested with work
        // outstanding.
        if (blockSends) {
            sendsBlocked++;
            cv.notify_all();
            cv.wait(g, [&] { return !open; });
        }
        if (!open) {
            error = IO::kErrClosed;
            return -1;
        }
        // Short writes exercise the loop in DoSend.
        size_t n = std::min<size_t>(length, 1000);
        written.append(static_cast<const char*>(data), n);
        // These counts become tx in GetTraffic: 2500 bytes go out as 1000, 1000 and 500, and with
        // one more byte for "b" the total is 2501.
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
    // TLS rather than TCP, so GetKind is seen to pass the socket's kind through.
    int GetKind() override { return IO::kKindTLS; }

    // Bounded to ten seconds and returns whether or not a send blocked, so a transport that never
    // writes makes the later checks fail instead of hanging.
    void WaitSendBlocked()
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, std::chrono::seconds(10), [&] { return sendsBlocked > 0; });
    }
    std::string Written() { std::lock_guard<std::mutex> g(m); return written; }

    // All fields are guarded by m; one condition variable serves waiting readers, blocked senders
    // and WaitSendBlocked.
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> chunks;
    bool ended = false, endless = false, blockSends = false, open = true;
    int endError = 0;
    int sendsBlocked = 0;
    size_t recvCalls = 0;
    std::string written;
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
    std::promise<Result> p;
    auto f = p.get_future();
    // request returns whether the transport accepted the operation; a refused request never calls
    // back, so the wait below then runs out and records a failure.
    bool queued = request([&p](const uint8_t* d, size_t n, int e) {
        Result r;
        r.data.assign(reinterpret_cast<const char*>(d), n);
        r.count = n;
        r.error = e;
        p.set_value(r);
    });
    EXPECT_TRUE(queued);
    // On timeout an empty Result with error -1 comes back, so the caller's assertions fail rather
    // than block.
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "receive callback never ran";
        return {};
    }
    return f.get();
}

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Cleared first so Contains checks see only messages logged during this test.
        nettest::LogCapture::Get().Clear();
        socket = std::make_shared<FakeSocket>();
        transport = IO::CreateTransport(socket);
    }
    // Some tests terminate on their own; a second Terminate is expected to do nothing, as
    // DeadTransportRefusesEverythingWithoutCallingBack checks.
    void TearDown() override { transport->Terminate(); }
    std::shared_ptr<FakeSocket> socket;
    IO::Transport::Ptr transport;
};

TEST_F(TransportTest, ExactReadCutShortReportsTheSocketErrorOrShortRead)
{
    // Each case pairs the error the stream ends with and the error the exact read must report: a
    // socket error passes through, while a clean end (0) becomes kErrShort.
    struct Case {
        int endError;
        int expected;
    } cases[] = {{IO::kErrClosed, IO::kErrClosed}, {0, IO::kErrShort}};
    for (const auto& c : cases) {
        // A socket and transport of its own per case, because a FakeSocket's script can end only
        // once.
        auto s = std::make_shared<FakeSocket>();
        auto t = IO::CreateTransport(s);
        s->Feed("ab");
        s->EndWith(c.endError);
        Result r = Receive([&](IO::RecvCallback cb) { return t->RecvExact(4, cb); });
        // The short exact read still hands over the 2 of 4 bytes it got, alongside the error.
        EXPECT_EQ(r.count, 2u);
        EXPECT_EQ(r.data, "ab");
        EXPECT_EQ(r.error, c.expected) << "end error " << c.endError;
        t->Terminate();
    }
}

TEST_F(TransportTest, RecvReturnsAfterTheFirstSuccessfulRead)
{
    // Two chunks, so a 100-byte read that returned more than "abc" would have waited for a second
    // socket read.
    socket->Feed("abc");
    socket->Feed("def");
    Result r = Receive([&](IO::RecvCallback cb) { return transport->Recv(100, cb); });
    EXPECT_EQ(r.data, "abc");
    EXPECT_EQ(r.error, 0);
}

TEST_F(TransportTest, RecvOnAnEndedStreamIsNotSuccess)
{
    // The socket reports a clean end with no error code, yet Recv must still give a nonzero error
    // with its 0 bytes.
    socket->EndWith(0);
    Result r = Receive([&](IO::RecvCallback cb) { return transport->Recv(100, cb); });
    EXPECT_EQ(r.count, 0u);
    EXPECT_NE(r.error, 0);
}

TEST_F(TransportTest, HeaderThenBodyRequestedFromTheCallbackArriveInOrder)
{
    // A four-byte header whose last byte is the body length 5, then "hello", then four more bytes
    // that belong to the next read.
    socket->Feed(std::string("\x00\x00\x00\x05", 4) + "hello" + "rest");
    std::promise<std::string> body;
    // The callback holds its own shared reference so the transport stays alive while the nested
    // request is made.
    auto t = transport;
    ASSERT_TRUE(transport->RecvExact(4, [t, &body](const uint8_t* d, size_t n, int e) {
        ASSERT_EQ(n, 4u);
        ASSERT_EQ(e, 0);
        // Only the header's low byte is read, which is enough for the length 5 used here.
        size_t len = d[3];
        // The body read is requested from inside the header's callback and must take the very next
        // bytes of the stream, not bytes after anything the transport already buffered.
        t->RecvExact(len, [&body](const uint8_t* d2, size_t n2, int) {
            body.set_value(std::string(reinterpret_cast<const char*>(d2), n2));
        });
    }));
    auto f = body.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(f.get(), "hello");
    // Bytes the transport buffered beyond the body are not lost: the next exact read gets "rest".
    Result r = Receive([&](IO::RecvCallback cb) { return transport->RecvExact(4, cb); });
    EXPECT_EQ(r.data, "rest");
}

TEST_F(TransportTest, UntilReadsStopRightAfterTheDelimiter)
{
    // The delimiter is included in both data and count, and "cd" after it must remain for the
    // following read.
    socket->Feed("ab\ncd");
    Result r = Receive([&](IO::RecvCallback cb) { return transport->RecvUntil('\n', cb); });
    EXPECT_EQ(r.data, "ab\n");
    EXPECT_EQ(r.count, 3u);
    EXPECT_EQ(r.error, 0);
    Result rest = Receive([&](IO::RecvCallback cb) { return transport->RecvExact(2, cb); });
    EXPECT_EQ(rest.data, "cd");

    socket->Feed("HTTP/1.0 200 OK\r\nX: y\r\n\r\nbody");
    // RecvUntilChars matches the whole four-byte sequence, so the single "\r\n" pairs before it
    // must not end the read.
    Result head = Receive([&](IO::RecvCallback cb) { return transport->RecvUntilChars("\r\n\r\n", cb); });
    EXPECT_EQ(head.data, "HTTP/1.0 200 OK\r\nX: y\r\n\r\n");
    EXPECT_EQ(head.error, 0);
    Result body = Receive([&](IO::RecvCallback cb) { return transport->RecvExact(4, cb); });
    EXPECT_EQ(body.data, "body");
}

TEST_F(TransportTest, PartialDelimiterAtTheEndOfTheStreamIsNoMatch)
{
    // The stream ends holding only the first three of the four delimiter bytes; that is no match,
    // so the read returns 0 bytes with the socket's error and logs the failure.
    socket->Feed("abc\r\n\r");
    socket->EndWith(IO::kErrClosed);
    Result r = Receive([&](IO::RecvCallback cb) { return transport->RecvUntilChars("\r\n\r\n", cb); });
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.error, IO::kErrClosed);
    EXPECT_TRUE(nettest::LogCapture::Get().Contains("Read(1): "));
}

TEST_F(TransportTest, UntilReadWithoutDelimiterStopsAtItsLimit)
{
    // The endless 'x' stream never contains either delimiter, for the one-character and the
    // multi-character form alike.
    socket->Endless();
    for (bool chars : {false, true}) {
        Result r = Receive([&](IO::RecvCallback cb) {
            return chars ? transport->RecvUntilChars("\r\n", cb) : transport->RecvUntil('\n', cb);
        });
        // Both forms stop after exactly kUntilLimit bytes, report kErrShort and hand over only
        // stream bytes.
        EXPECT_EQ(r.count, IO::TransportImpl::kUntilLimit);
        EXPECT_EQ(r.error, IO::kErrShort);
        EXPECT_EQ(r.data.find_first_not_of('x'), std::string::npos);
    }
}

TEST_F(TransportTest, SendsAreWholeAndInOrderAndCounted)
{
    // 2500 bytes need three socket writes at the fake's 1000-byte cap, exercising the short-write
    // loop.
    std::string a(2500, 'a'), b(1, 'b');
    std::promise<std::pair<size_t, int>> first;
    ASSERT_TRUE(transport->Send(a.data(), a.size(), [&](size_t n, int e) { first.set_value({n, e}); }));
    a.assign(a.size(), 'z'); // the transport took a copy
    int error = -1;
    // The synchronous send is issued after the queued one and must be written after it, so the
    // written stream ends in 2500 'a' then "b".
    EXPECT_EQ(transport->SendSync(b.data(), b.size(), error), 1);
    EXPECT_EQ(error, 0);
    auto f = first.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(f.get(), (std::pair<size_t, int>{2500, 0}));
    EXPECT_EQ(socket->Written(), std::string(2500, 'a') + "b");

    std::promise<std::pair<size_t, int>> empty;
    // An empty send still calls back, with 0 bytes and no error.
    ASSERT_TRUE(transport->Send("", 0, [&](size_t n, int e) { empty.set_value({n, e}); }));
    EXPECT_EQ(empty.get_future().get(), (std::pair<size_t, int>{0, 0}));

    socket->Feed("xyz");
    Receive([&](IO::RecvCallback cb) { return transport->RecvExact(3, cb); });
    uint64_t rx = 0, tx = 0;
    transport->GetTraffic(rx, tx);
    EXPECT_EQ(rx, 3u);
    // tx is 2500 plus 1; the empty send adds nothing, and rx is the 3 bytes of "xyz".
    EXPECT_EQ(tx, 2501u);
    EXPECT_EQ(transport->GetKind(), IO::kKindTLS);
    EXPECT_EQ(transport->GetName(), "fake");
}

TEST_F(TransportTest, DeadTransportRefusesEverythingWithoutCallingBack)
{
    // After Terminate the socket is closed, and each request below must return false without
    // invoking its callback; SendSync returns -1.
    transport->Terminate();
    EXPECT_FALSE(socket->IsOpen());
    bool called = false;
    EXPECT_FALSE(transport->Send("a", 1, [&](size_t, int) { called = true; }));
    EXPECT_FALSE(transport->Recv(1, [&](const uint8_t*, size_t, int) { called = true; }));
    EXPECT_FALSE(transport->RecvExact(1, [&](const uint8_t*, size_t, int) { called = true; }));
    EXPECT_FALSE(transport->RecvUntil('\n', [&](const uint8_t*, size_t, int) { called = true; }));
    EXPECT_FALSE(transport->RecvUntilChars("\n", [&](const uint8_t*, size_t, int) { called = true; }));
    int error = 0;
    EXPECT_EQ(transport->SendSync("a", 1, error), -1);
    EXPECT_FALSE(called);
    // Refused calls leave this message in the captured log.
    EXPECT_TRUE(nettest::LogCapture::Get().Contains("We're dead."));
    transport->Terminate(); // again: nothing further
}

TEST_F(TransportTest, TerminateRunsOutBlockedAndQueuedOperationsBeforeReturning)
{
    // With sends blocked, Terminate starts with one send held inside the socket, two more queued,
    // and a receive waiting on an empty script.
    socket->BlockSends();
    std::mutex m;
    std::vector<std::string> calls;
    auto note = [&](std::string what) { std::lock_guard<std::mutex> g(m); calls.push_back(std::move(what)); };
    ASSERT_TRUE(transport->Recv(10, [&](const uint8_t*, size_t n, int e) {
        note("recv " + std::to_string(n) + " " + std::to_string(e));
    }));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(transport->Send("abc", 3, [&, i](size_t n, int e) {
            note("send" + std::to_string(i) + " " + std::to_string(n) + " " + std::to_string(e));
        }));
    socket->WaitSendBlocked();
    // Terminate closes the socket, which wakes the blocked send and the read; every outstanding
    // callback must have run, with 0 bytes and an error, before it returns.
    transport->Terminate();
    // Everything ran before Terminate returned.
    std::lock_guard<std::mutex> g(m);
    // Sorted because only the set of results is checked, not the order in which the receive and
    // the sends finished.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"recv 0 108", "send0 0 108", "send1 0 108", "send2 0 108"}));
}

TEST_F(TransportTest, TerminateFromInsideItsOwnReceiveCallbackDoesNotWaitForItself)
{
    socket->Feed("q");
    std::promise<void> done;
    // A raw pointer, so the callback itself adds no reference that keeps the transport alive.
    IO::Transport* t = transport.get(); // the fixture keeps it alive
    ASSERT_TRUE(transport->Recv(1, [t, &done](const uint8_t*, size_t, int) {
        // Terminate runs on the thread executing this callback and must return without waiting for
        // this same operation, or it would wait on itself.
        t->Terminate();
        done.set_value();
    }));
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(transport->IsOpen());
    // Once the operation has let go of it, the last reference is the test's:
    // dropping it here joins the loop threads that could not wait for themselves.
    for (int i = 0; i < 2000 && transport.use_count() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(transport.use_count(), 1);
}

TEST_F(TransportTest, ContextIsKeptAsGiven)
{
    // No context is set by default; SetContext stores the pointer and GetContext returns it
    // unchanged.
    EXPECT_EQ(transport->GetContext(), nullptr);
    int marker = 0;
    transport->SetContext(&marker);
    EXPECT_EQ(transport->GetContext(), &marker);
}

// The same transport over a real TCP connection on the loopback interface.
TEST(TransportOverTcp, MovesBytesBothWaysAndSeesThePeerClose)
{
    int port = 0;
    int listener = nettest::Listen("127.0.0.1", port);
    ASSERT_GE(listener, 0);
    int client = nettest::ConnectTo("127.0.0.1", port);
    // One connection is all the test needs, so the listener is closed right after accepting it.
    int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    ASSERT_GE(client, 0);
    ASSERT_GE(server, 0);
    auto a = IO::CreateTransport(Net::CreateTCPSocket("a", client));
    auto b = IO::CreateTransport(Net::CreateTCPSocket("b", server));
    // A 1 MiB pattern goes out from another thread as sixteen queued sends of 65536 bytes whose
    // results are ignored.
    auto data = nettest::Pattern(1 << 20);
    std::thread sender([&] {
        for (size_t off = 0; off < data.size(); off += 65536)
            a->Send(data.data() + off, 65536, [](size_t, int) {});
    });
    // One exact read of the full size must gather the chunks as they arrive and match the pattern
    // byte for byte.
    Result r = Receive([&](IO::RecvCallback cb) { return b->RecvExact(data.size(), cb); });
    sender.join();
    ASSERT_EQ(r.count, data.size());
    EXPECT_EQ(r.error, 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<const uint8_t*>(r.data.data())));
    // Terminating a closes the connection; b's next read then reports 0 bytes with kErrClosed.
    a->Terminate();
    Result closed = Receive([&](IO::RecvCallback cb) { return b->Recv(16, cb); });
    EXPECT_EQ(closed.count, 0u);
    EXPECT_EQ(closed.error, IO::kErrClosed);
    b->Terminate();
}

} // namespace
