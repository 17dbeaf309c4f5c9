// Our connection against a peer written in Python from the frame format alone,
// over loopback TCP and over TLS with the anonymous local-link context.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/JSON/LinkKit.h"
#include "common/JSON/PythonPeer.h"
#include "common/JSON/ValueTools.h"
#include "common/Net/SSLSocket.h"
#include "common/SSL/Context.h"

using namespace tarnwick;
using velmora_test::Events;

namespace {

// A listening loopback socket on a kernel-chosen port; port stays 0 when setup fails, which the
// test checks before it starts the peer.
struct Listener {
    Listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd); }
    int Accept(int timeoutMs)
    {
        pollfd p{fd, POLLIN, 0};
        // Waits up to the timeout for the peer to connect and returns -1 if no one does.
        if (::poll(&p, 1, timeoutMs) <= 0)
            return -1;
        return ::accept(fd, nullptr, nullptr);
    }
    int fd = -1;
    int port = 0;
};

Json::Value Accounts()
{
    // Three hundred account objects holding the largest unsigned 64-bit value, booleans and
    // fractional doubles make one large packet for the echo round trip.
    Json::Value accounts(Json::arrayValue);
    for (int i = 0; i < 300; ++i) {
        Json::Value a(Json::objectValue);
        a["name"] = "node-" + std::to_string(i);
        a["big"] = Json::UInt64(~0ull);
        a["online"] = i % 2 == 0;
        a["rate"] = i / 7.0;
        accounts.append(a);
    }
    return accounts;
}

} // namespace

class PythonPeer : public ::testing::TestWithParam<const char*> {};

TEST_P(PythonPeer, RequestsErrorsPingAndCompressedFrames)
{
    const std::string mode = GetParam();
    SSL::Initialize();
    velmora_test::TempDir dir;
    Listener listener;
    ASSERT_NE(listener.port, 0);
    // The script gets the port and the mode, and its output goes to a log that is printed with
    // each failing assertion.
    velmora_test::PythonProcess py(velmora_test::PeerScript("msg_peer.py"), {std::to_string(listener.port), mode},
                                   dir / "peer.log");
    int fd = listener.Accept(30000);
    ASSERT_GE(fd, 0) << py.Output();

    IO::Transport::Ptr transport;
    if (mode == "tls") {
        SSL::Context context = SSL::CreateContextDH();
        ASSERT_TRUE(context);
        transport = Net::CreateSSLTransport(context, true, "Control", fd);
        // No transport took ownership of the descriptor, so it is closed here before the assertion
        // ends the test.
        if (!transport)
            ::close(fd);
        ASSERT_TRUE(transport) << py.Output();
        EXPECT_EQ(transport->GetKind(), IO::kKindTLS);
    } else {
        transport = IO::CreateTransport(Net::CreateTCPSocket("Control", fd));
    }

    Events ev;
    auto loop = Core::WorkLoop::Create("owner");
    loop->Launch(1);
    auto connection = JSON::CreateConnection(transport, "Control", "daemon-");
    ASSERT_TRUE(connection->Startup(ev.OnRequest(), ev.OnFailure(), loop));

    Json::Value login(Json::objectValue);
    login["cmd"] = "login";
    login["user"] = "J\xC3\xBCrgen";
    // The login request must be acknowledged before its response arrives; waiting for either a
    // response or an error keeps a rejected login from hanging the test.
    connection->RequestWithAck(login, ev.OnAck("login"), ev.OnResponse("login"), ev.OnError("login"));
    ASSERT_TRUE(ev.WaitFor([&] { return ev.responses.size() == 1 || !ev.errors.empty(); })) << py.Output();
    EXPECT_EQ(ev.Read([&] { return ev.log; }), (std::vector<std::string>{"ack:login", "ok:login"}));
    EXPECT_EQ(ev.Read([&] { return ev.responses[0]["nid"].asString(); }), "n-42");
    EXPECT_EQ(ev.Read([&] { return ev.responses[0]["level"].asInt64(); }), -7);

    // Plain Request has no ack handler, so the third log entry must be the error reply.
    connection->Request(velmora_test::Packet("invite_add"), ev.OnResponse("invite"), ev.OnError("invite"));
    ASSERT_TRUE(ev.WaitFor([&] { return ev.log.size() == 3; })) << py.Output();
    EXPECT_EQ(ev.Read([&] { return ev.log[2]; }), "err:invite:denied");

    Json::Value big(Json::objectValue);
    big["cmd"] = "inf_acc";
    big["accounts"] = Accounts();
    // Send expects no reply. The peer answers with an echo request that carries the accounts back,
    // and they must match value for value.
    ASSERT_TRUE(connection->Send(big));
    ASSERT_TRUE(ev.WaitFor([&] { return ev.requests.size() == 1; })) << py.Output();
    auto echo = ev.Read([&] { return ev.requests[0]; });
    EXPECT_EQ(echo.cmd, "echo");
    EXPECT_EQ(echo.tag, "py-echo");
    EXPECT_TRUE(velmora_test::SameValue(echo.packet["data"], big["accounts"]));
    // Responding to the echo lets the script finish, and it must exit with status 0.
    connection->Respond(echo.cmd, echo.tag, "OK", Json::Value());

    EXPECT_EQ(py.Wait(), 0) << py.Output();
    // The peer closing its end may already have been reported, but only as a closed-stream
    // failure.
    EXPECT_TRUE(ev.Read([&] { return ev.failures.empty() || ev.failures[0].value() == IO::kErrClosed; }));
    connection->Shutdown();
    loop->Terminate(true);
}

INSTANTIATE_TEST_SUITE_P(Links, PythonPeer, ::testing::Values("tcp", "tls"));
