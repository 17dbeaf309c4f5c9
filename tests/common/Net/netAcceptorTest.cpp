/*
 * Tests the TCP acceptor on loopback. Each test launches it on a port the system picks, connects
 * raw client sockets and watches the accept callback through Sink, which records each socket with
 * its peer text and can hold the callback until released. Make downcasts to TCPAcceptorImpl to
 * reach BoundPort and ActiveConnections. Each test ends with Terminate and then WaitIdle, so the
 * connection threads are gone and the test itself destroys the acceptor. Log lines are checked
 * through nettest::LogCapture, which is cleared just before the step under test.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "common/Net/TCPAcceptor.h"
#include "common/Net/TCPAcceptorImpl.h"
#include "common/Net/netTestSupport.h"

using namespace tarnwick::Net;

namespace {

// Collects accepted connections; the test decides when callbacks may return.
struct Sink {
    // m guards accepted and release; cv is notified on each accept and on Release.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<SocketHandle, std::string>> accepted;
    bool release = true;

    AcceptCallback Callback()
    {
        return [this](SocketHandle s, const std::string& peer) {
            std::unique_lock<std::mutex> g(m);
            accepted.emplace_back(s, peer);
            cv.notify_all();
            // The callback holds its connection thread here for up to 30 seconds until release is
            // true, which is how tests keep connections active. Waiting releases m, so other
            // callbacks and WaitFor can run in the meantime.
            cv.wait_for(g, std::chrono::seconds(30), [this] { return release; });
        };
    }
    bool WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> g(m);
        // Returns false if fewer than n connections arrived within 20 seconds.
        return cv.wait_for(g, std::chrono::seconds(20), [&] { return accepted.size() >= n; });
    }
    SocketHandle WaitForPeer(const std::string& peer)
    {
        std::unique_lock<std::mutex> g(m);
        SocketHandle found = kInvalidSocket;
        cv.wait_for(g, std::chrono::seconds(20), [&] {
            // The last entry with a matching peer wins; after 20 seconds without one,
            // kInvalidSocket is returned.
            for (auto& a : accepted)
                if (a.second == peer)
                    found = a.first;
            return IsValidSocket(found);
        });
        return found;
    }
    void Release()
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
        cv.notify_all();
    }
    ~Sink()
    {
        // The Sink owns every socket handed to its callback and closes them here.
        for (auto& a : accepted)
            close(a.first);
    }
};

std::shared_ptr<TCPAcceptorImpl> Make(size_t max = kDefaultMaxAcceptedConnections)
{
    // Returns null if the factory gives another implementation. max is the number of connections
    // whose callbacks may run at once; more are refused.
    return std::dynamic_pointer_cast<TCPAcceptorImpl>(CreateTCPAcceptor(max));
}

// Waits (bounded) until no connection callback runs any more; after
// Terminate, also until the connection threads let go of the acceptor, so
// that it is destroyed by the test and not by a thread left running at exit.
void WaitIdle(const std::shared_ptr<TCPAcceptorImpl>& a, bool terminated = true)
{
    // 4000 rounds of 5 ms bound the wait to about 20 seconds. A use_count of 1 means only the
    // caller still holds the acceptor; without Terminate the acceptor is still running, so only
    // the active count is checked.
    for (int i = 0; i < 4000; ++i) {
        if (a->ActiveConnections() == 0 && (!terminated || a.use_count() == 1))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "connection threads still running";
}

TEST(TCPAcceptor, PeerTextNamesTheClientsAddressAndPort)
{
    struct Case {
        const char* host;
    } cases[] = {{"127.0.0.1"}, {"::1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        Sink sink;
        auto a = Make();
        // Port "0" lets the system choose, and BoundPort reports the chosen port; failing to
        // listen on ::1 only skips the test.
        if (!a->Launch(sink.Callback(), "0", c.host, false)) {
            if (std::string(c.host) == "::1")
                GTEST_SKIP() << "no IPv6 loopback here";
            FAIL();
        }
        int client = nettest::ConnectTo(c.host, std::stoi(a->BoundPort()));
        ASSERT_GE(client, 0);
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);
        int port = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                                : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        ASSERT_TRUE(sink.WaitFor(1));
        EXPECT_EQ(sink.accepted[0].second, "[" + std::string(c.host) + "]:" + std::to_string(port));
        // The callback owns a working socket to the client.
        ASSERT_TRUE(nettest::SendText(sink.accepted[0].first, "hi"));
        char buf[2];
        nettest::SetTimeouts(client, 5000);
        ASSERT_TRUE(nettest::RecvAll(client, buf, 2));
        close(client);
        nettest::LogCapture::Get().Clear();
        a->Terminate();
        // The stop is already logged when Terminate returns, since the log is checked straight
        // after.
        EXPECT_TRUE(nettest::LogCapture::Get().Contains("Thread stopped"));
        WaitIdle(a);
    }
}

TEST(TCPAcceptor, LaunchFailures)
{
    int port = 0;
    // Listen fills in port with the one it took, and that port stays busy until busy is closed.
    int busy = nettest::Listen("127.0.0.1", port);
    ASSERT_GE(busy, 0);
    nettest::LogCapture::Get().Clear();
    auto a = Make();
    EXPECT_FALSE(a->Launch([](SocketHandle s, const std::string&) { close(s); }, std::to_string(port), "127.0.0.1",
                           false));
    EXPECT_TRUE(nettest::LogCapture::Get().Contains("bind(): "));
    // An unresolvable host makes Launch fail as well.
    EXPECT_FALSE(a->Launch([](SocketHandle s, const std::string&) { close(s); }, "0", "no-such-host.invalid", false));
    close(busy);
    // Nothing was left listening: the port can be taken again.
    auto b = Make();
    EXPECT_TRUE(b->Launch([](SocketHandle s, const std::string&) { close(s); }, std::to_string(port), "127.0.0.1",
                          true));
    b->Terminate();
}

TEST(TCPAcceptor, RelaunchReplacesTheListener)
{
    Sink sink;
    auto a = Make();
    ASSERT_TRUE(a->Launch(sink.Callback(), "0", "127.0.0.1", false));
    int first = std::stoi(a->BoundPort());
    // A second Launch on the same acceptor drops the first listener, so the first port refuses
    // connections.
    ASSERT_TRUE(a->Launch(sink.Callback(), "0", "127.0.0.1", false));
    int second = std::stoi(a->BoundPort());
    EXPECT_LT(nettest::ConnectTo("127.0.0.1", first), 0);
    int c = nettest::ConnectTo("127.0.0.1", second);
    ASSERT_GE(c, 0);
    EXPECT_TRUE(sink.WaitFor(1));
    close(c);
    a->Terminate();
    WaitIdle(a);
}

TEST(TCPAcceptor, SlowCallbackDoesNotHoldUpFurtherConnections)
{
    Sink sink;
    sink.release = false; // every callback hangs like a stuck handshake
    auto a = Make();
    ASSERT_TRUE(a->Launch(sink.Callback(), "0", "127.0.0.1", false));
    int port = std::stoi(a->BoundPort());
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(nettest::ConnectTo("127.0.0.1", port));
    EXPECT_TRUE(sink.WaitFor(3));
    // All three callbacks are blocked at once, so no connection waits for the one before it to
    // finish.
    EXPECT_EQ(a->ActiveConnections(), 3u);
    sink.Release();
    for (int c : clients)
        close(c);
    a->Terminate();
    WaitIdle(a);
    EXPECT_EQ(a->ActiveConnections(), 0u);
}

TEST(TCPAcceptor, ConnectionsBeyondTheLimitAreRefused)
{
    Sink sink;
    sink.release = false;
    auto a = Make(2);
    ASSERT_TRUE(a->Launch(sink.Callback(), "0", "127.0.0.1", false));
    int port = std::stoi(a->BoundPort());
    int c1 = nettest::ConnectTo("127.0.0.1", port);
    int c2 = nettest::ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(sink.WaitFor(2));
    nettest::LogCapture::Get().Clear();
    // The kernel completes the third handshake, so connect succeeds; the acceptor then closes the
    // socket, which recv sees as end of stream or as an error.
    int c3 = nettest::ConnectTo("127.0.0.1", port);
    ASSERT_GE(c3, 0);
    nettest::SetTimeouts(c3, 10000);
    char ch;
    EXPECT_LE(recv(c3, &ch, 1, 0), 0); // closed by the acceptor
    EXPECT_TRUE(nettest::LogCapture::Get().Contains("Too many connections (2); refusing '[127.0.0.1]:"));
    // Once a callback returns, a new connection is taken again.
    sink.Release();
    // Only the active count is awaited here, because the acceptor is still running.
    WaitIdle(a, false);
    int c4 = nettest::ConnectTo("127.0.0.1", port);
    EXPECT_TRUE(sink.WaitFor(3));
    for (int c : {c1, c2, c3, c4})
        close(c);
    a->Terminate();
    WaitIdle(a);
}

TEST(TCPAcceptor, ClientsThatResetDoNotStopAccepting)
{
    Sink sink;
    auto a = Make();
    ASSERT_TRUE(a->Launch(sink.Callback(), "0", "127.0.0.1", false));
    int port = std::stoi(a->BoundPort());
    // Clients that reset at once, many of them before the acceptor takes them.
    for (int i = 0; i < 20; ++i) {
        int c = nettest::ConnectTo("127.0.0.1", port);
        // Linger on with a zero timeout makes close send a reset instead of a normal shutdown.
        linger l{1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(c); // RST
    }
    int good = nettest::ConnectTo("127.0.0.1", port);
    ASSERT_GE(good, 0);
    ASSERT_TRUE(nettest::SendText(good, "x"));
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(good, reinterpret_cast<sockaddr*>(&local), &len);
    // The good client is found by its local port, since reset clients that were taken also show up
    // in accepted.
    SocketHandle taken = sink.WaitForPeer("[127.0.0.1]:" + std::to_string(ntohs(local.sin_port)));
    ASSERT_TRUE(IsValidSocket(taken));
    nettest::SetTimeouts(taken, 10000);
    char ch = 0;
    // MSG_PEEK reads the byte without consuming it; the socket stays owned by the Sink.
    EXPECT_EQ(recv(taken, &ch, 1, MSG_PEEK), 1);
    EXPECT_EQ(ch, 'x');
    close(good);
    a->Terminate();
    WaitIdle(a);
}

TEST(TCPAcceptor, TerminateFromTheCallbackAndDestructionAreSafe)
{
    auto a = Make();
    std::promise<void> done;
    // The callback holds only a weak pointer, so it does not keep the acceptor alive, and the
    // final reset destroys it on this thread.
    std::weak_ptr<TCPAcceptorImpl> weak = a;
    ASSERT_TRUE(a->Launch(
        [weak, &done](SocketHandle s, const std::string&) {
            // Terminate is called from inside a connection callback of the acceptor it stops.
            if (auto self = weak.lock())
                self->Terminate();
            close(s);
            done.set_value();
        },
        "0", "127.0.0.1", false));
    int c = nettest::ConnectTo("127.0.0.1", std::stoi(a->BoundPort()));
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    close(c);
    WaitIdle(a);
    a.reset();
}

} // namespace
