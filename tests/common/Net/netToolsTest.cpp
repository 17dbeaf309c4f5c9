#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/Core/WorkLoop.h"
#include "common/Net/Tools.h"
#include "common/Net/netTestSupport.h"

using namespace tarnwick::Net;

namespace {

TEST(NetTools, SplitHostPort)
{
    struct Case {
        const char* text;
        const char* host;
        const char* port;
    } cases[] = {
        {"[::1]:4000", "::1", "4000"},
        {"[fe80::1%eth0]:443", "fe80::1%eth0", "443"},
        {"10.1.2.3:4000", "10.1.2.3", "4000"},
        {"4000", "keep", "4000"},
        {"name:", "name", ""},
        {"server.example:443", "server.example", "443"},
        // IPv6 literals without a port: the whole text is the host.
        {"[::1]", "::1", "keep"},
        {"::1", "::1", "keep"},
        {"2001:db8::7", "2001:db8::7", "keep"},
    };
    for (const auto& c : cases) {
        std::string host = "keep", port = "keep";
        EXPECT_TRUE(Tools::SplitHostPort(c.text, host, port));
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(NetTools, GetAddrInfoPtrChoosesTheFamilyFromTheHostText)
{
    auto v6 = Tools::GetAddrInfoPtr("::1", "80");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->ai_family, AF_INET6);
    auto v4 = Tools::GetAddrInfoPtr("127.0.0.1", "80");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->ai_family, AF_INET);
    EXPECT_EQ(v4->ai_socktype, SOCK_STREAM);
    // A name without ':' is looked up as IPv4 only.
    auto name = Tools::GetAddrInfoPtr("localhost", "80");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->ai_family, AF_INET);

    nettest::LogCapture::Get().Clear();
    EXPECT_FALSE(Tools::GetAddrInfoPtr("no-such-host.invalid", "80"));
    EXPECT_TRUE(nettest::LogCapture::Get().Contains("getaddrinfo(no-such-host.invalid, 80) failed: "));
}

TEST(NetTools, MacToString)
{
    const uint8_t mac[8] = {0x00, 0x1A, 0x2b, 0xff, 0x01, 0x10, 0xAB, 0xcd};
    EXPECT_EQ(Tools::MacToString(mac, 0), "00-00-00-00-00-00");
    EXPECT_EQ(Tools::MacToString(mac, 6), "00-1a-2b-ff-01-10");
    EXPECT_EQ(Tools::MacToString(mac, 8).size(), 23u);
}

TEST(NetTools, SockAddrToStringGivesNumericTextsWithoutBrackets)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(50000);
    a.sin6_addr = in6addr_loopback;
    std::string host, port;
    ASSERT_TRUE(Tools::SockAddrToString(reinterpret_cast<sockaddr*>(&a), sizeof a, host, port));
    EXPECT_EQ(host, "::1");
    EXPECT_EQ(port, "50000");

    sockaddr bad{};
    bad.sa_family = 12345;
    nettest::LogCapture::Get().Clear();
    EXPECT_FALSE(Tools::SockAddrToString(&bad, sizeof bad, host, port));
    EXPECT_EQ(host, "");
    EXPECT_EQ(port, "");
    EXPECT_TRUE(nettest::LogCapture::Get().Contains("getnameinfo() failed: "));
}

TEST(NetTools, SocketOptions)
{
    nettest::LogCapture::Get().Clear();
    EXPECT_FALSE(Tools::SetSocketKeepAlive(kInvalidSocket));
    EXPECT_TRUE(nettest::LogCapture::Get().Contains("no socket"));

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Tools::SetSocketKeepAlive(fd));
    int on = 0;
    socklen_t len = sizeof on;
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
    EXPECT_EQ(on, 1);

    EXPECT_TRUE(Tools::SetSocketBlocking(fd, false));
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(Tools::SetSocketBlocking(fd, true));
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);

    EXPECT_TRUE(Tools::SetSocketTimeouts(fd, 1500));
    timeval tv{};
    len = sizeof tv;
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
    close(fd);

    nettest::LogCapture::Get().Clear();
    EXPECT_FALSE(Tools::SetSocketTimeouts(-1, 10));
    EXPECT_TRUE(nettest::LogCapture::Get().Contains("setsockopt(SO_RCVTIMEO) failed: "));
    EXPECT_FALSE(Tools::SetSocketBlocking(-1, true));
    EXPECT_TRUE(nettest::LogCapture::Get().Contains("Failed to clear non-blocking flags on socket"));
}

TEST(NetTools, BoundedReadGivesUpAtItsDeadlineOrWhenAborted)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    char buf[4];
    size_t got = 0;
    int error = 0;
    ASSERT_TRUE(nettest::SendText(pair[1], "ab"));
    EXPECT_FALSE(Tools::RecvExactWithin(pair[0], buf, 4, tarnwick::Core::WorkLoop::NowMs() + 50, -1, got, error));
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(error, 138);

    int abort = eventfd(1, EFD_CLOEXEC);
    EXPECT_FALSE(Tools::RecvExactWithin(pair[0], buf, 4, tarnwick::Core::WorkLoop::NowMs() + 60000, abort, got, error));
    close(abort);

    close(pair[1]);
    EXPECT_FALSE(Tools::RecvExactWithin(pair[0], buf, 4, tarnwick::Core::WorkLoop::NowMs() + 60000, -1, got, error));
    EXPECT_EQ(error, 108);
    close(pair[0]);
}

} // namespace
