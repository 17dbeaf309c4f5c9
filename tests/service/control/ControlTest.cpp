// The least behaviour of the control endpoint, chat manager and device
// connections that a session runs with until they are built out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/control/ChatManager.h"
#include "service/control/Control.h"
#include "service/control/Host.h"
#include "service/devices/DeviceConnections.h"

using namespace tarnwick;

namespace {

// Transport double that fails every send and receive and only records Terminate, so a test can
// check whether code that was handed a link closed it.
class ClosingTransport : public IO::Transport {
public:
    void Terminate() override { terminated = true; }
    std::string GetName() override { return "fake"; }
    int GetKind() override { return 0; }
    bool IsOpen() override { return !terminated; }
    void GetTraffic(uint64_t& r, uint64_t& s) override { r = s = 0; }
    void SetContext(void*) override {}
    void* GetContext() override { return nullptr; }
    bool Send(const void*, size_t, IO::SendCallback) override { return false; }
    // Reports failure as -1 with a nonzero error, in line with the other send stubs.
    int SendSync(const void*, size_t, int& error) override { error = 128; return -1; }
    int SendSyncNoError(const void*, size_t) override { return -1; }
    bool Recv(size_t, IO::RecvCallback) override { return false; }
    bool RecvExact(size_t, IO::RecvCallback) override { return false; }
    bool RecvUntil(char, IO::RecvCallback) override { return false; }
    bool RecvUntilChars(const std::string&, IO::RecvCallback) override { return false; }
    bool terminated = false;
};

} // namespace

// Launch needs a non-null delegate and succeeds only once until Terminate, after which it may
// succeed again; Add refuses null, and the endpoint reports no clients.
TEST(Control, LaunchesOnceAndHoldsNoClients)
{
    Session::Control control;
    EXPECT_FALSE(control.Launch(nullptr));
    // Any object will do as the delegate: the endpoint calls nothing on it yet.
    auto* delegate = reinterpret_cast<Session::Control::Delegate*>(&control);
    EXPECT_TRUE(control.Launch(delegate));
    EXPECT_FALSE(control.Launch(delegate));
    EXPECT_FALSE(control.Add(nullptr));
    EXPECT_FALSE(control.HasClients());
    control.Terminate();
    EXPECT_TRUE(control.Launch(delegate)); // a terminated endpoint may be launched again
}

TEST(ChatManager, HoldsNoChatsAndClosesOfferedChannels)
{
    Session::ChatManager chat;
    std::string status;
    Json::Value messages;
    EXPECT_FALSE(chat.Gui_OpenChat("2"));
    EXPECT_FALSE(chat.Gui_SendMsg("m1", "2", "hi"));
    EXPECT_FALSE(chat.Gui_GetChatHistory("2", status, messages));
    auto transport = std::make_shared<ClosingTransport>();
    // The offered channel is refused, and the refused transport is terminated rather than left
    // open.
    EXPECT_FALSE(chat.Channel_HasEstablished("2", transport));
    EXPECT_TRUE(transport->terminated);
}

TEST(DeviceConnections, StartNoneAndCloseWhatTheyAreHanded)
{
    // Unlike the control endpoint, DeviceConnections accepts a null delegate in Launch.
    Session::DeviceConnections::Delegate* delegate = nullptr; // it calls nothing yet
    Session::DeviceConnections connections;
    EXPECT_TRUE(connections.Launch(delegate));
    EXPECT_FALSE(connections.Launch(delegate));
    auto transport = std::make_shared<ClosingTransport>();
    EXPECT_FALSE(connections.Add("c1", Json::Value(Json::objectValue), transport));
    EXPECT_TRUE(transport->terminated) << "a refused link must not stay open";
    EXPECT_TRUE(connections.GetConnectionIds().empty());
    // No device was started, so both start calls report kNoDeviceId.
    EXPECT_EQ(connections.StartDeviceServer("c1", nullptr), Session::DeviceConnections::kNoDeviceId);
    EXPECT_EQ(connections.StartDeviceClient("c1"), Session::DeviceConnections::kNoDeviceId);
    Json::Value info = Json::Value(Json::arrayValue);
    // Add refused c1, so the lookup and Close that follow fail for it.
    EXPECT_FALSE(connections.GetConnectionInfo("c1", info));
    EXPECT_FALSE(connections.Close("c1"));
    connections.Terminate();
}

TEST(ControlHost, ListensOnLoopbackAndClosesLinksItCannotServe)
{
    // Derives a port between 20000 and 39999 from the process id, so test processes running at the
    // same time tend to pick different ports; for example, pid 1000 gives 20000 + 1029 = 21029.
    const uint16_t port = static_cast<uint16_t>(20000 + (::getpid() + 29) % 20000);
    ASSERT_TRUE(Control::Host::Setup("127.0.0.1", std::to_string(port), nullptr));

    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The ten-second receive limit makes a link left hanging fail with -1 instead of blocking,
    // while recv returns 0 only on an orderly close.
    timeval limit{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char c = 0;
    EXPECT_EQ(::recv(s, &c, 1, 0), 0) << "the link is closed, not left hanging";
    ::close(s);

    // The port is ours now: a second host cannot open it.
    EXPECT_FALSE(Control::Host::Setup("127.0.0.1", std::to_string(port), nullptr));
    // Ends the host set up above, whose listener outlived the second, refused Setup.
    Control::Host::Terminate();
}
