/*
 * Tests the TCP connector: direct connects over a list of endpoints, timeouts, Terminate,
 * lifetime, and proxy settings for SOCKS4, SOCKS5 and HTTP. RunConnect turns the single callback
 * into an Outcome. Helper servers from nettest, FullBacklog and the scripted proxies here act as
 * peers on loopback. Results are judged by the socket handed over, the peer text and the log lines
 * captured by nettest::LogCapture, which each test clears first. The first argument of
 * CreateTCPConnector is the mode that ProxyModes walks through, and mode 2 ignores the proxy.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "common/Core/RegistryConfig.h"
#include "common/Net/TCPConnector.h"
#include "common/Net/TCPConnectorImpl.h"
#include "common/Net/netTestSupport.h"
#include "support/TempDir.h"

using namespace tarnwick;
using namespace tarnwick::Net;

namespace {

struct Outcome {
    // kInvalidSocket is also what RunConnect returns when the callback never ran.
    SocketHandle socket = kInvalidSocket;
    std::string peer;
};

// Connects and waits (bounded) for the one callback.
Outcome RunConnect(const TCPConnector::Ptr& connector, Endpoints endpoints)
{
    // The promise lives in a shared_ptr copied into the callback, so a callback that runs after
    // the 60-second wait gave up still sets a live promise.
    auto p = std::make_shared<std::promise<Outcome>>();
    auto f = p->get_future();
    EXPECT_TRUE(connector->Connect(std::move(endpoints), [p](SocketHandle s, const std::string& peer) {
        p->set_value(Outcome{s, peer});
    }));
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "connect callback never ran";
        return {};
    }
    return f.get();
}

bool Echoes(SocketHandle s)
{
    // Send and receive time out after 5 seconds, so a peer that does not echo fails the check
    // instead of hanging.
    nettest::SetTimeouts(s, 5000);
    char buf[4] = {};
    return nettest::SendText(s, "ping") && nettest::RecvAll(s, buf, 4) && std::string(buf, 4) == "ping";
}

TCPConnectorOptions Quick()
{
    TCPConnectorOptions o;
    // 300 ms timeouts keep failing attempts short; tests that need a proxy set their own texts on
    // these options.
    o.connectTimeoutMs = 300;
    o.handshakeTimeoutMs = 300;
    o.proxySettings = "";
    o.proxyAuth = "";
    return o;
}

// A listener whose accept queue is full: further connects get no answer.
class FullBacklog {
public:
    FullBacklog()
    {
        // Listen is given 0 as its third argument, and the listener never accepts, so the fillers
        // soon fill its accept queue.
        listener = nettest::Listen("127.0.0.1", port, 0);
        for (int i = 0; i < 4; ++i) {
            // The socket is non-blocking, so connect returns at once even when the handshake
            // cannot finish.
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.push_back(c);
        }
        // Let the handshakes that fit settle into the queue.
        pollfd p{fillers[0], POLLOUT, 0};
        // Waits up to one second for the first filler to finish connecting; the result is not
        // checked.
        poll(&p, 1, 1000);
    }
    ~FullBacklog()
    {
        for (int c : fillers)
            close(c);
        close(listener);
    }
    std::string Port() const { return std::to_string(port); }
    int port = 0;

private:
    int listener = -1;
    std::vector<int> fillers;
};

TEST(TCPConnector, RefusesBadArguments)
{
    nettest::LogCapture::Get().Clear();
    auto c = CreateTCPConnector(2, Quick());
    bool called = false;
    // Neither refused call may ever run the callback, as the last check confirms.
    EXPECT_FALSE(c->Connect({}, [&](SocketHandle, const std::string&) { called = true; }));
    EXPECT_TRUE(nettest::LogCapture::Get().Contains("Bad arguments: no endpoints"));
    EXPECT_FALSE(c->Connect({{"127.0.0.1", "1"}}, nullptr));
    EXPECT_TRUE(nettest::LogCapture::Get().Contains("Bad arguments: no callback"));
    c->Terminate();
    EXPECT_FALSE(called);
}

TEST(TCPConnector, TriesTheEndpointsInOrderUntilOneConnects)
{
    nettest::EchoServer echo;
    nettest::ClosedPort closed;
    nettest::LogCapture::Get().Clear();
    auto c = CreateTCPConnector(2, Quick());
    // The first two endpoints fail in different ways before the third succeeds: the first cannot
    // be resolved and the second is refused.
    Outcome o = RunConnect(c, {{"no-such-host.invalid", "1"}, {"127.0.0.1", std::to_string(closed.port)},
                        {"127.0.0.1", echo.Port()}});
    ASSERT_TRUE(IsValidSocket(o.socket));
    // "[host]:port:localport", the local port being the socket's own.
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(o.socket, reinterpret_cast<sockaddr*>(&local), &len);
    EXPECT_EQ(o.peer, "[127.0.0.1]:" + echo.Port() + ":" + std::to_string(ntohs(local.sin_port)));
    EXPECT_TRUE(Echoes(o.socket));
    // The socket has to be handed over in blocking mode.
    EXPECT_FALSE(fcntl(o.socket, F_GETFL) & O_NONBLOCK); // handed over blocking
    close(o.socket);
    auto& log = nettest::LogCapture::Get();
    EXPECT_TRUE(log.Contains("Failed to resolve address of remote peer '[no-such-host.invalid]:1'"));
    EXPECT_TRUE(log.Contains("Failed to connect directly to '127.0.0.1:" + std::to_string(closed.port) + "': "));
    EXPECT_TRUE(log.Contains("Going to retry another ep..."));
    EXPECT_TRUE(log.Contains("Connected to '[127.0.0.1]:" + echo.Port() + "' from local port"));
    c->Terminate();
}

TEST(TCPConnector, AllEndpointsFailingGivesNoSocketAndTheLastPeer)
{
    nettest::ClosedPort closed;
    auto c = CreateTCPConnector(2, Quick());
    Outcome o = RunConnect(c, {{"no-such-host.invalid", "7"}, {"127.0.0.1", std::to_string(closed.port)}});
    EXPECT_EQ(o.socket, kInvalidSocket);
    // When every endpoint fails, the peer text still names the last one tried.
    EXPECT_EQ(o.peer, "[127.0.0.1]:" + std::to_string(closed.port));
    c->Terminate();
}

TEST(TCPConnector, IPv6PeerTextKeepsTheAddressInBrackets)
{
    nettest::EchoServer echo("::1");
    if (echo.port == 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    auto c = CreateTCPConnector(2, Quick());
    Outcome o = RunConnect(c, {{"::1", echo.Port()}});
    ASSERT_TRUE(IsValidSocket(o.socket));
    // rfind at position 0 checks that the peer text starts with the bracketed address and port;
    // the local port after it is not checked.
    EXPECT_EQ(o.peer.rfind("[::1]:" + echo.Port() + ":", 0), 0u) << o.peer;
    EXPECT_TRUE(Echoes(o.socket));
    close(o.socket);
    c->Terminate();
}

TEST(TCPConnector, SilentPeerFailsWithTheTimeOutError)
{
    FullBacklog silent;
    nettest::LogCapture::Get().Clear();
    auto c = CreateTCPConnector(2, Quick());
    // The connect to the full backlog never completes, so the 300 ms connect timeout ends it.
    Outcome o = RunConnect(c, {{"127.0.0.1", silent.Port()}});
    EXPECT_EQ(o.socket, kInvalidSocket);
    auto& log = nettest::LogCapture::Get();
    EXPECT_TRUE(log.Contains("Timed out connecting to '[127.0.0.1]:" + silent.Port() + "' using TCP")) << log.All();
    EXPECT_TRUE(log.Contains("Failed to connect directly to '127.0.0.1:" + silent.Port() + "': 138."));
    c->Terminate();
}

TEST(TCPConnector, TerminateGivesUpAnAttemptToASilentPeer)
{
    FullBacklog silent;
    TCPConnectorOptions o = Quick();
    // A ten-minute timeout means the attempt is still pending when Terminate is called.
    o.connectTimeoutMs = 600000; // only Terminate can end this attempt
    auto c = CreateTCPConnector(2, o);
    std::promise<Outcome> p;
    auto f = p.get_future();
    ASSERT_TRUE(c->ConnectTo("127.0.0.1", silent.Port(), [&p](SocketHandle s, const std::string& peer) {
        p.set_value(Outcome{s, peer});
    }));
    c->Terminate();
    // Waiting zero seconds shows that the callback, with an invalid socket, had already run when
    // Terminate returned.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready); // ran before Terminate returned
    EXPECT_EQ(f.get().socket, kInvalidSocket);
}

TEST(TCPConnector, ConnectorOutlivesItsOwnerUntilTheCallbackReturned)
{
    nettest::EchoServer echo;
    std::promise<SocketHandle> p;
    auto f = p.get_future();
    size_t threads = nettest::ThreadCount();
    {
        // The only pointer to the connector is dropped right after ConnectTo, while the attempt is
        // still running.
        auto c = CreateTCPConnector(2, Quick());
        ASSERT_TRUE(c->ConnectTo("127.0.0.1", echo.Port(), [&p](SocketHandle s, const std::string&) {
            p.set_value(s);
        }));
    } // destroyed here or on its worker; either way the callback runs once
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    SocketHandle s = f.get();
    EXPECT_TRUE(Echoes(s));
    close(s);
    // The thread count returning to its starting value shows that the worker ended once the
    // callback was done.
    EXPECT_TRUE(nettest::WaitThreadCount(threads)); // the worker ended on its own
}

// A SOCKS5 proxy of the test's own that grants every request without
// authentication and then echoes what the client sends.
class GrantingSocks5 : public nettest::ScriptedServer {
public:
    GrantingSocks5()
        : nettest::ScriptedServer([](int fd) {
              char buf[600];
              // The greeting is read as exactly three bytes and the connect request with one recv
              // of up to 600 bytes; both replies are fixed byte strings.
              if (recv(fd, buf, 3, 0) != 3)
                  return;
              nettest::SendText(fd, std::string("\x05\x00", 2));
              if (recv(fd, buf, sizeof buf, 0) <= 0)
                  return;
              nettest::SendText(fd, std::string("\x05\x00\x00\x01\x7F\x00\x00\x01\x00\x01", 10));
              // The target is never contacted: after the handshake the proxy echoes the client
              // itself, so a connect through it passes Echoes even when the target is down.
              for (;;) {
                  ssize_t n = recv(fd, buf, sizeof buf, 0);
                  if (n <= 0 || !nettest::SendAll(fd, buf, static_cast<size_t>(n)))
                      return;
              }
          })
    {
    }
};

struct ModeCase {
    const char* name;
    int mode;
    const char* settings; // %s is the proxy port
    bool targetUp;        // the target itself accepts
    // Whether the callback is expected to receive a valid socket.
    bool connects;
    bool direct;          // a direct attempt was made
    bool viaProxy;        // the proxy was contacted
};

TEST(TCPConnector, ProxyModes)
{
    const char* socks = R"({"enabled":true,"type":"socks5","host":"127.0.0.1","port":"%s","dns":true})";
    // Unless targetUp is set, each case points at a closed port, and direct and proxy attempts are
    // told apart by their "Connecting" log lines. Mode 1 tries the target first and turns to the
    // proxy only when that fails. Settings with type none, with enabled false or "false", or that
    // fail to parse all leave the connector going direct, while "true" as text enables the proxy.
    const ModeCase cases[] = {
        {"mode 0 uses the proxy only", 0, socks, false, true, false, true},
        {"mode 1 falls back to the proxy", 1, socks, false, true, true, true},
        {"mode 1 direct success skips the proxy", 1, socks, true, true, true, false},
        {"mode 2 ignores the proxy", 2, socks, false, false, true, false},
        {"type none goes direct", 0, R"({"enabled":true,"type":"none","host":"127.0.0.1","port":"%s"})", false, false,
         true, false},
        {"enabled false goes direct", 0, R"({"enabled":false,"type":"socks5","host":"127.0.0.1","port":"%s"})",
         false, false, true, false},
        {"enabled text false goes direct", 0,
         R"({"enabled":"false","type":"socks5","host":"127.0.0.1","port":"%s"})", false, false, true, false},
        {"enabled text true counts", 0, R"({"enabled":"true","type":"socks5","host":"127.0.0.1","port":"%s"})", false,
         true, false, true},
        {"unparsable settings go direct", 0, R"({"enabled":true,)", false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GrantingSocks5 proxy;
        nettest::EchoServer echo;
        nettest::ClosedPort closed;
        char settings[512];
        // The single %s in each settings text becomes the proxy's port.
        std::snprintf(settings, sizeof settings, c.settings, proxy.Port().c_str());
        TCPConnectorOptions o = Quick();
        o.proxySettings = settings;
        auto connector = CreateTCPConnector(c.mode, o);
        // ClosedPort gives a port nobody listens on, so a direct attempt there is refused.
        std::string target = c.targetUp ? echo.Port() : std::to_string(closed.port);
        nettest::LogCapture::Get().Clear();
        Outcome out = RunConnect(connector, {{"127.0.0.1", target}});
        EXPECT_EQ(IsValidSocket(out.socket), c.connects);
        auto& log = nettest::LogCapture::Get();
        EXPECT_EQ(log.Contains("Connecting directly to '127.0.0.1:" + target + "'..."), c.direct);
        EXPECT_EQ(log.Contains("Connecting to socks5 Proxy '127.0.0.1:" + proxy.Port() + "'..."), c.viaProxy);
        if (IsValidSocket(out.socket)) {
            EXPECT_TRUE(Echoes(out.socket));
            close(out.socket);
        }
        connector->Terminate();
    }
}

TEST(TCPConnector, FailedProxyHandshakeIsLoggedAndTheSocketDropped)
{
    // This proxy reads everything and never answers, so the http handshake runs into the 300 ms
    // handshake timeout.
    nettest::ScriptedServer silentProxy([](int fd) {
        char buf[64];
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
    });
    TCPConnectorOptions o = Quick();
    o.proxySettings = R"({"enabled":true,"type":"http","host":"127.0.0.1","port":")" + silentProxy.Port() + R"("})";
    auto c = CreateTCPConnector(0, o);
    nettest::LogCapture::Get().Clear();
    // Mode 0 goes through the proxy only; the failed handshake leaves no socket and one log line
    // naming the target, the proxy type and the proxy address.
    Outcome out = RunConnect(c, {{"target.test", "443"}});
    EXPECT_EQ(out.socket, kInvalidSocket);
    EXPECT_TRUE(nettest::LogCapture::Get().Contains("Failed to connect to 'target.test:443' via http Proxy '127.0.0.1:" +
                                                    silentProxy.Port() + "'."));
    c->Terminate();
}

// SOCKS4a: the proxy gets the name, resolves it and relays to the target.
TEST(TCPConnector, Socks4aThroughAScriptedProxy)
{
    nettest::EchoServer echo;
    std::string seenUser, seenHost;
    nettest::ScriptedServer proxy([&](int fd) {
        uint8_t head[8];
        // The head must carry version 4 and command 1; anything else closes the connection without
        // an answer.
        if (!nettest::RecvAll(fd, head, 8) || head[0] != 4 || head[1] != 1)
            return;
        auto readZ = [fd] {
            std::string s;
            char ch;
            // Reads a NUL-terminated field of at most 256 characters.
            while (s.size() < 256 && recv(fd, &ch, 1, 0) == 1 && ch != 0)
                s += ch;
            return s;
        };
        seenUser = readZ();
        // Address bytes 0.0.0.x with a non-zero last byte mark a SOCKS4a request, and then the
        // host name follows the user id.
        if (head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0)
            seenHost = readZ();
        // The port is big-endian in bytes 2 and 3, so 0x1F and 0x90 give 8080.
        int port = head[2] << 8 | head[3];
        int target = nettest::ConnectTo(seenHost == "localhost" ? "127.0.0.1" : "0.0.0.0", port);
        const uint8_t granted[8] = {0, 90, 0, 0, 0, 0, 0, 0};
        // The fixed reply goes out even when the target could not be reached; in that case the
        // relay below does not start.
        nettest::SendAll(fd, granted, 8);
        if (target < 0)
            return;
        nettest::SetTimeouts(target, 5000);
        char buf[65536];
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {target, POLLIN, 0}};
            if (poll(p, 2, 10000) <= 0)
                break;
            // Input or a hang-up on the client side is served first; otherwise the data comes from
            // the target.
            int from = (p[0].revents & (POLLIN | POLLHUP)) ? fd : target;
            int to = from == fd ? target : fd;
            ssize_t n = recv(from, buf, sizeof buf, 0);
            if (n <= 0) {
                // The end of one side is passed on as a half-close of the other, so the echo
                // server sees the end of the data.
                shutdown(to, SHUT_WR);
                if (from == target)
                    break;
                // The client is done sending; drain the rest of the echo.
                while ((n = recv(target, buf, sizeof buf, 0)) > 0)
                    nettest::SendAll(fd, buf, static_cast<size_t>(n));
                break;
            }
            nettest::SendAll(to, buf, static_cast<size_t>(n));
        }
        close(target);
    });
    TCPConnectorOptions o = Quick();
    // The timeouts are longer than Quick's, because a full megabyte is relayed through the proxy.
    o.connectTimeoutMs = 5000;
    o.handshakeTimeoutMs = 5000;
    o.proxySettings = R"({"enabled":true,"type":"socks4","host":"127.0.0.1","port":")" + proxy.Port() + R"(","dns":true})";
    // The user name from proxyAuth is sent as the SOCKS4 user id; the proxy here does not check
    // any password.
    o.proxyAuth = R"({"enabled":true,"user":"bob","passwd":"unused"})";
    auto c = CreateTCPConnector(0, o);
    Outcome out = RunConnect(c, {{"localhost", echo.Port()}});
    ASSERT_TRUE(IsValidSocket(out.socket));
    // A 1 MiB pattern must come back unchanged through the proxy and the echo server.
    auto data = nettest::Pattern(1 << 20);
    EXPECT_EQ(nettest::EchoThrough(out.socket, data), data);
    close(out.socket);
    c->Terminate();
    EXPECT_EQ(seenUser, "bob");
    EXPECT_EQ(seenHost, "localhost");
}

TEST(TCPConnector, ProxySettingsComeFromTheSettingsStore)
{
    velmora_test::TempDir root;
    const char* old = std::getenv("VELMORA_ROOT");
    std::string saved = old ? old : "";
    // VELMORA_ROOT points the settings store at the temporary directory, so the values set below
    // land there; the old value is restored at the end.
    setenv("VELMORA_ROOT", root.path().c_str(), 1);
    Config::SetString(Config::kProxySettings, R"({"enabled":true,"type":"socks5","host":"127.0.0.1","port":"1"})");
    // "enabled" given as the number 1 counts as enabled for authentication.
    Config::SetString(Config::kProxyAuth, R"({"enabled":1,"user":"u","passwd":"p"})");
    // Created without options, the connector takes its proxy settings from the store.
    auto c = std::dynamic_pointer_cast<TCPConnectorImpl>(CreateTCPConnector(0));
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->ProxyEnabled());
    EXPECT_TRUE(c->AuthEnabled());
    Config::SetString(Config::kProxySettings, R"({"enabled":true,"type":"none"})");
    auto later = std::dynamic_pointer_cast<TCPConnectorImpl>(CreateTCPConnector(0));
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->ProxyEnabled());
    EXPECT_TRUE(c->ProxyEnabled()); // fixed at creation
    if (old)
        setenv("VELMORA_ROOT", saved.c_str(), 1);
    else
        unsetenv("VELMORA_ROOT");
}

} // namespace
