// The central server's commands: every entry of the table with its answer
// word and payload, against fake components and a recording link.
#include <functional>

#include "linkTestSupport.h"
#include "service/devices/USBDevice.h"
#include "service/session/SettingsUser.h"

using namespace link_test;
using tarnwick::SessionImpl;

namespace {

auto* const rootEnv = ::testing::AddGlobalTestEnvironment(new session_test::RootEnvironment);

// Node id given to the session in SetUp; the table uses "7" as nid_server for a device served from
// this node and "9" for one served from another node.
constexpr const char* kOwn = "7";
// The one device locked for the user: with nid_server "7" it is refused with access_denied, but
// conn_accept with nid_server "9" and nid_client "7" is answered OK.
constexpr const char* kLocked = "USB/1-2";

// Each test gets the user "commands" with its email set and one device locked, a LinkSession built
// over the fake parts the test later configures and inspects, node id kOwn, and the recording
// FakeLink as its master.
class Commands : public ::testing::Test {
protected:
    void SetUp() override
    {
        user = tarnwick::Settings::User::Get("commands");
        user->SetEmail("commands@example.org");
        user->SetDeviceLocked(kLocked, true, false);
        session = std::make_shared<LinkSession>(user, parts);
        session->SetNode(kOwn);
        session->SetMaster(link);
        // The result is dropped, so calls recorded while the session was built and wired are
        // discarded and each test's call list starts empty.
        parts.calls->Take();
        // Clears the log so Has and Count only see lines written by this test.
        Logs::Get().Clear();
    }
    void TearDown() override { Finish(session); }
    // Drains what the link recorded as answers and compacts each one to single-line JSON text, so
    // it can be compared with the raw string literals of the table.
    std::vector<std::string> Answers()
    {
        std::vector<std::string> out;
        for (auto& a : link->TakeAnswers()) out.push_back(Compact(a));
        return out;
    }

    tarnwick::Settings::User::Ptr user;
    LinkSession::Parts parts;
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    std::shared_ptr<LinkSession> session;
};

// One row of the command table: the command word, its packet as JSON text, an optional change to
// the fakes, and what must come out.
struct Case {
    const char* name;
    const char* cmd;
    const char* packet;
    // May be null; it runs after the test loop has reset the fakes to their defaults, so it only
    // states what differs from them.
    std::function<void(LinkSession&, LinkSession::Parts&)> setup;
    const char* answer; // "" when no answer goes out now
    // Calls the fake components must have recorded, in order, as the recorder's text.
    std::vector<std::string> calls;
    // Packets the session sends to the server on its own rather than as an answer, such as the
    // conn_info and chan_info notices.
    std::vector<std::string> requests;
};

// Built once, on first call, as a function-local static. Every expected answer echoes the command
// name and carries the tag "t-" followed by that name.
const std::vector<Case>& Cases()
{
    static const std::vector<Case> cases = {
        {"ping", "ping", "{}", nullptr, R"({"cmd":"ping","err":"OK","tag":"t-ping"})", {}, {}},
        {"unknown command copies cid, not chid", "conn_frob", R"({"cid":"c1","chid":"h1"})", nullptr,
         R"({"cid":"c1","cmd":"conn_frob","err":"not_supported","tag":"t-conn_frob"})", {}, {}},
        {"unknown command copies chid", "frob", R"({"chid":"h1"})", nullptr,
         R"({"chid":"h1","cmd":"frob","err":"not_supported","tag":"t-frob"})", {}, {}},
        {"conn_accept of a locked device shared here", "conn_accept",
         R"({"cid":"c1","devid":"USB/1-2","nid_server":"7","nid_client":"9"})", nullptr,
         R"({"cid":"c1","cmd":"conn_accept","err":"access_denied","tag":"t-conn_accept"})", {}, {}},
        {"conn_accept of a device locked here but served elsewhere", "conn_accept",
         R"({"cid":"c1","devid":"USB/1-2","nid_server":"9","nid_client":"7"})", nullptr,
         R"({"cid":"c1","cmd":"conn_accept","err":"OK","tag":"t-conn_accept"})", {"register c1"}, {}},
        {"conn_accept whose ticket is refused", "conn_accept", R"({"cid":"c1","devid":"d","nid_server":"9"})",
         [](LinkSession&, LinkSession::Parts& p) { p.connector->registerOk = false; },
         R"({"cid":"c1","cmd":"conn_accept","err":"error","tag":"t-conn_accept"})", {"register c1"}, {}},
        {"conn_tcp with no address keeps the ticket", "conn_tcp", R"({"cid":"c1","devid":"d","nid_server":"9"})",
         nullptr, R"({"cid":"c1","cmd":"conn_tcp","err":"tcp_error","tag":"t-conn_tcp"})",
         {"register c1", "tcp c1 [] ''"}, {}},
        {"conn_tcp through a redirector passes duplicates", "conn_tcp",
         R"({"cid":"c1","devid":"d","nid_server":"9","redid":"r1","tcp_addr":["10.0.0.1:5000","10.0.0.1:5000"]})",
         nullptr, R"({"cid":"c1","cmd":"conn_tcp","err":"OK","tag":"t-conn_tcp"})",
         {"register c1", R"(tcp c1 ["10.0.0.1:5000","10.0.0.1:5000"] 'r1')"}, {}},
        {"chan_tcp passes each address once", "chan_tcp",
         R"({"chid":"h1","peer_nid":"9","tcp_addr":["10.0.0.1:5000","10.0.0.2:5000","10.0.0.1:5000"]})", nullptr,
         R"({"chid":"h1","cmd":"chan_tcp","err":"OK","tag":"t-chan_tcp"})",
         {"register channel h1", R"(tcp h1 ["10.0.0.1:5000","10.0.0.2:5000"] '')"}, {}},
        {"chan_accept naming this node", "chan_accept", R"({"chid":"h1","peer_nid":"7"})", nullptr,
         R"({"chid":"h1","cmd":"chan_accept","err":"bad_node","tag":"t-chan_accept"})", {}, {}},
        {"chan_accept whose ticket is refused", "chan_accept", R"({"chid":"h1","peer_nid":"9"})",
         [](LinkSession&, LinkSession::Parts& p) { p.connector->registerOk = false; },
         R"({"chid":"h1","cmd":"chan_accept","err":"error","tag":"t-chan_accept"})", {"register channel h1"}, {}},
        {"conn_udp before the local UDP address is known", "conn_udp",
         R"({"cid":"c1","devid":"d","nid_server":"9","phase":"p1"})", nullptr,
         R"({"cid":"c1","cmd":"conn_udp","err":"error","tag":"t-conn_udp"})", {}, {}},
        {"conn_udp first message answers at once, then reports a failed preparation", "conn_udp",
         R"({"cid":"c1","devid":"d","nid_server":"9","phase":"p1"})",
         [](LinkSession& s, LinkSession::Parts& p) {
             // A nonzero local UDP address lets the first conn_udp message be answered OK. In the
             // previous row the loop has reset it to 0, and the same packet gets "error".
             s.SetLocalUdp(0x0100000a);
             // A failed preparation does not change the OK answer; it shows up as a later
             // conn_info request with st "disconnected" and reason "tcp_error".
             p.connector->udpOk = false;
         },
         R"({"cid":"c1","cmd":"conn_udp","err":"OK","tag":"t-conn_udp"})", {"register c1", "prepare udp c1"},
         {R"({"cid":"c1","cmd":"conn_info","phase":"p1","reason":"tcp_error","st":"disconnected"})"}},
        {"conn_udp second message connects", "conn_udp",
         R"({"cid":"c1","devid":"d","nid_server":"9","udp_addr":"10.0.0.2:4500"})", nullptr,
         R"({"cid":"c1","cmd":"conn_udp","err":"OK","tag":"t-conn_udp"})", {"udp c1 10.0.0.2:4500"}, {}},
        {"conn_udp with a name for a host", "conn_udp",
         R"({"cid":"c1","devid":"d","nid_server":"9","udp_addr":"peer.example:4500"})", nullptr,
         R"({"cid":"c1","cmd":"conn_udp","err":"error","tag":"t-conn_udp"})", {}, {}},
        {"conn_udp with an IPv6 host", "conn_udp",
         R"({"cid":"c1","devid":"d","nid_server":"9","udp_addr":"[::1]:4500"})", nullptr,
         R"({"cid":"c1","cmd":"conn_udp","err":"error","tag":"t-conn_udp"})", {}, {}},
        {"conn_udp with a port that is no number", "conn_udp",
         R"({"cid":"c1","devid":"d","nid_server":"9","udp_addr":"10.0.0.2:45x"})", nullptr,
         R"({"cid":"c1","cmd":"conn_udp","err":"error","tag":"t-conn_udp"})", {}, {}},
        {"conn_udp of a locked device", "conn_udp", R"({"cid":"c1","devid":"USB/1-2","nid_server":"7"})", nullptr,
         R"({"cid":"c1","cmd":"conn_udp","err":"access_denied","tag":"t-conn_udp"})", {}, {}},
        {"conn_share of an unknown connection", "conn_share", R"({"cid":"c1","phase":"p1"})", nullptr,
         R"({"cid":"c1","cmd":"conn_share","err":"no_connection_id","tag":"t-conn_share"})", {}, {}},
        {"conn_share of a device that is not here", "conn_share", R"({"cid":"c1","phase":"p1"})",
         [](LinkSession&, LinkSession::Parts& p) {
             // The connection is known, but this session has no local device USB/9-9, so the
             // answer is no_device_id and no server is started.
             p.connections->infos["c1"] = Parse(R"({"devid":"USB/9-9","nid_server":"7"})");
         },
         R"({"cid":"c1","cmd":"conn_share","err":"no_device_id","tag":"t-conn_share"})", {}, {}},
        {"conn_share of a locked device", "conn_share", R"({"cid":"c1","phase":"p1"})",
         [](LinkSession&, LinkSession::Parts& p) {
             // A locked device served from this node is refused before any server start, so no
             // calls are recorded.
             p.connections->infos["c1"] = Parse(R"({"devid":"USB/1-2","nid_server":"7"})");
         },
         R"({"cid":"c1","cmd":"conn_share","err":"access_denied","tag":"t-conn_share"})", {}, {}},
        {"conn_add_remote started answers later", "conn_add_remote", R"({"cid":"c1"})",
         [](LinkSession&, LinkSession::Parts& p) {
             // A device on node "9" makes this the using side; with clientResult 0 the client
             // start sends no answer now.
             p.connections->infos["c1"] = Parse(R"({"devid":"USB/3-1","nid_server":"9"})");
         },
         "", {"start client c1"}, {}},
        {"conn_add_remote of a busy device", "conn_add_remote", R"({"cid":"c1"})",
         [](LinkSession&, LinkSession::Parts& p) {
             p.connections->infos["c1"] = Parse(R"({"devid":"USB/3-1","nid_server":"9"})");
             // A client result of 16 is answered with device_busy; in the next row, 22 is answered
             // with no_connection_id.
             p.connections->clientResult = 16;
         },
         R"({"cid":"c1","cmd":"conn_add_remote","err":"device_busy","tag":"t-conn_add_remote"})",
         {"start client c1"}, {}},
        {"conn_add_remote that fails otherwise", "conn_add_remote", R"({"cid":"c1"})",
         [](LinkSession&, LinkSession::Parts& p) {
             p.connections->infos["c1"] = Parse(R"({"devid":"USB/3-1","nid_server":"9"})");
             p.connections->clientResult = 22;
         },
         R"({"cid":"c1","cmd":"conn_add_remote","err":"no_connection_id","tag":"t-conn_add_remote"})",
         {"start client c1"}, {}},
        {"conn_stop of a connection nobody knows", "conn_stop", R"({"cid":"c1","reason":"timeout","phase":"p3"})",
         nullptr, R"({"cid":"c1","cmd":"conn_stop","err":"OK","tag":"t-conn_stop"})", {},
         {R"({"cid":"c1","cmd":"conn_info","phase":"p3","reason":"timeout","st":"aborted"})"}},
        {"conn_stop of a ticket", "conn_stop", R"({"cid":"c1","reason":"timeout","phase":"p2"})",
         [](LinkSession&, LinkSession::Parts& p) { p.connector->phases["c1"] = "p1"; },
         R"({"cid":"c1","cmd":"conn_stop","err":"OK","tag":"t-conn_stop"})", {"cancel c1"}, {}},
        {"conn_stop on the using side closes at once", "conn_stop", R"({"cid":"c1","reason":"disconnect"})",
         [](LinkSession&, LinkSession::Parts& p) {
             // The connection is known and served by node "9". A stop on the using side closes it
             // at once, with no timer, unlike the serving-side USB case further down.
             p.connections->infos["c1"] = Parse(R"({"devid":"USB/3-1","nid_server":"9","phase":"p1"})");
         },
         R"({"cid":"c1","cmd":"conn_stop","err":"OK","tag":"t-conn_stop"})", {"close c1"}, {}},
        {"chan_stop of a channel nobody knows", "chan_stop", R"({"chid":"h1","phase":"p4"})", nullptr,
         R"({"chid":"h1","cmd":"chan_stop","err":"OK","tag":"t-chan_stop"})", {},
         {R"({"chid":"h1","cmd":"chan_info","phase":"p4","st":"aborted"})"}},
        {"chan_stop of a ticket", "chan_stop", R"({"chid":"h1","phase":"p4"})",
         [](LinkSession&, LinkSession::Parts& p) { p.connector->phases["h1"] = "p4"; },
         R"({"chid":"h1","cmd":"chan_stop","err":"OK","tag":"t-chan_stop"})", {"cancel h1"}, {}},
        {"chan_use", "chan_use", R"({"chid":"h1"})", nullptr,
         R"({"chid":"h1","cmd":"chan_use","err":"OK","tag":"t-chan_use"})", {"use channel"}, {}},
        {"chan_use refused", "chan_use", R"({"chid":"h1"})",
         [](LinkSession&, LinkSession::Parts& p) { p.connector->useOk = false; },
         R"({"chid":"h1","cmd":"chan_use","err":"error","tag":"t-chan_use"})", {"use channel"}, {}},
        {"banner", "banner", R"({"x_banners":{"diff":false,"banners":{}}})", nullptr, "", {"gui banners"}, {}},
    };
    return cases;
}

// For each row: reset every fake to its default (tickets registered, UDP preparation and channel
// use succeed, no phases or infos, results 0, local UDP address unknown), apply the row's setup,
// send the command, then check answers, calls and requests. Each check drains its record, so no
// row sees another row's output.
TEST_F(Commands, EachCommandGetsItsAnswer)
{
    for (const Case& c : Cases()) {
        // Adds the row name to any failure reported inside this iteration.
        SCOPED_TRACE(c.name);
        parts.connector->registerOk = true;
        parts.connector->udpOk = true;
        parts.connector->useOk = true;
        parts.connector->phases.clear();
        parts.connections->infos.clear();
        parts.connections->clientResult = 0;
        parts.connections->serverResult = 0;
        session->SetLocalUdp(0);
        if (c.setup) c.setup(*session, parts);
        session->Command(c.cmd, Parse(c.packet));
        const std::vector<std::string> answers = Answers();
        // Tests the first character of the string: an empty expected answer means no answer may
        // have been sent.
        if (*c.answer) {
            EXPECT_EQ(answers, std::vector<std::string>{c.answer});
        } else {
            // gtest streams the message only when the check fails, that is, when answers is
            // non-empty, so front() always has an element.
            EXPECT_TRUE(answers.empty()) << answers.front();
        }
        EXPECT_EQ(parts.calls->Take(), c.calls);
        EXPECT_EQ(link->TakeRequestTexts(), c.requests);
    }
}

// The connector holds phase p1 for the ticket while the stop says p2. The mismatch is only logged;
// the ticket is still cancelled.
TEST_F(Commands, PhaseMismatchIsLoggedAndTheTicketStillCancelled)
{
    parts.connector->phases["c1"] = "p1";
    session->Command("conn_stop", Parse(R"({"cid":"c1","phase":"p2"})"));
    EXPECT_TRUE(Logs::Get().Has("bad connection phase (expected p1, got p2)"));
    EXPECT_EQ(parts.calls->Take(), std::vector<std::string>{"cancel c1"});
}

// A USB device served from this node (nid_server "7"). Its stop is answered at once and its
// pending reconnection is dropped at once, but the close waits for a 10000 ms timer on the fake
// clock.
TEST_F(Commands, StopOfASharedUsbDeviceClosesTenSecondsLater)
{
    Json::Value info = Parse(R"({"devid":"USB/3-1","nid_server":"7","phase":"p1","nid_client":"9"})");
    parts.connections->infos["c1"] = info;
    // Stores a pending connection for USB/3-1 on node "7", so the test can see the stop remove it.
    user->AddPendingConnection(Parse(R"({"info":{"name":"x"}})"), "7", "USB/3-1", "no", "");
    session->Command("conn_stop", Parse(R"({"cid":"c1","reason":"disconnect","phase":"p1"})"));
    EXPECT_EQ(Answers(), std::vector<std::string>{R"({"cid":"c1","cmd":"conn_stop","err":"OK","tag":"t-conn_stop"})"});
    Json::Value pending;
    EXPECT_FALSE(user->GetPendingConnection("USB/3-1", "7", pending)) << "automatic reconnection stops at once";
    EXPECT_TRUE(parts.calls->Take().empty());
    EXPECT_EQ(parts.timer->Pending(), std::vector<int64_t>{10000});
    // At 9999 ms nothing has closed. The last millisecond, in the next step, fires the timer and
    // the close.
    parts.timer->Advance(9999);
    EXPECT_TRUE(parts.calls->Take().empty());
    parts.timer->Advance(1);
    EXPECT_EQ(parts.calls->Take(), std::vector<std::string>{"close c1"});
}

// A serial port served from this node with a virtual name set. Unlike a USB device, its stop
// closes at once and leaves no timer.
TEST_F(Commands, StopOfASharedSerialPortClosesAtOnce)
{
    parts.connections->infos["c1"] = Parse(R"({"devid":"COM/ttyUSB0","nid_server":"7","phase":"p1"})");
    user->SetComportVirtualName("COM/ttyUSB0", "7", "ttyV0");
    session->Command("conn_stop", Parse(R"({"cid":"c1","reason":"timeout"})"));
    EXPECT_EQ(parts.calls->Take(), std::vector<std::string>{"close c1"});
    EXPECT_TRUE(parts.timer->Pending().empty());
}

// Adds a local USB device, USB/5-1, served from this node, so conn_share gets past the device
// checks and reaches the claim of the device and the server start.
class Share : public Commands {
protected:
    void SetUp() override
    {
        Commands::SetUp();
        auto device = std::make_shared<tarnwick::USB::Device>();
        session->SetLocalDevices({{"USB/5-1", device}});
        parts.connections->infos["c1"] = Parse(R"({"devid":"USB/5-1","nid_server":"7"})");
    }
    void TearDown() override
    {
        // Device ownership is kept through static SessionImpl calls, not in the fixture. It is
        // cleared here so a claim made in one test does not refuse the device in the next.
        SessionImpl::ClearDeviceOwner("USB/5-1");
        Commands::TearDown();
    }
};

// On a successful start the answer is deferred, and the device stays claimed by this session's
// node while the server runs.
TEST_F(Share, StartedServerHoldsTheClaimAndAnswersLater)
{
    session->Command("conn_share", Parse(R"({"cid":"c1","phase":"p1"})"));
    EXPECT_TRUE(Answers().empty());
    EXPECT_EQ(parts.calls->Take(), std::vector<std::string>{"start server c1"});
    auto owner = SessionImpl::GetDeviceOwner("USB/5-1");
    ASSERT_TRUE(owner) << "the device must stay claimed while it is served";
    EXPECT_EQ(owner->GetNodeId(), kOwn);
}

// The server start fails (result 22): the answer is no_connection_id and the claim taken for the
// start is released.
TEST_F(Share, FailedStartReleasesTheClaim)
{
    parts.connections->serverResult = 22;
    session->Command("conn_share", Parse(R"({"cid":"c1","phase":"p1"})"));
    EXPECT_EQ(Answers(),
              std::vector<std::string>{R"({"cid":"c1","cmd":"conn_share","err":"no_connection_id","tag":"t-conn_share"})"});
    EXPECT_FALSE(SessionImpl::GetDeviceOwner("USB/5-1"));
}

// The first share (c1) starts and holds the claim. A failing start for c2 on the same device must
// leave that claim in place.
TEST_F(Share, FailedSecondStartKeepsTheClaimOfTheRunningOne)
{
    session->Command("conn_share", Parse(R"({"cid":"c1","phase":"p1"})"));
    parts.connections->infos["c2"] = Parse(R"({"devid":"USB/5-1","nid_server":"7"})");
    parts.connections->serverResult = 22;
    session->Command("conn_share", Parse(R"({"cid":"c2","phase":"p1"})"));
    EXPECT_TRUE(SessionImpl::GetDeviceOwner("USB/5-1"));
}

// A second session on node "8" claims the device first. This session's share is then refused with
// no_device_id, the failure is logged, and the owner stays node "8".
TEST_F(Share, DeviceClaimedByAnotherSessionIsRefused)
{
    LinkSession::Parts otherParts;
    auto other = std::make_shared<LinkSession>(tarnwick::Settings::User::Get("other"), otherParts);
    other->SetNode("8");
    // SetDeviceOwner returns true when the claim was taken; the test stops here if it was not.
    ASSERT_TRUE(SessionImpl::SetDeviceOwner(other->InfoPtr(), "USB/5-1"));
    session->Command("conn_share", Parse(R"({"cid":"c1","phase":"p1"})"));
    EXPECT_EQ(Answers(),
              std::vector<std::string>{R"({"cid":"c1","cmd":"conn_share","err":"no_device_id","tag":"t-conn_share"})"});
    EXPECT_TRUE(Logs::Get().Has("Failed to claim device 'USB/5-1'"));
    EXPECT_EQ(SessionImpl::GetDeviceOwner("USB/5-1")->GetNodeId(), "8");
    Finish(other);
}

// hello is never answered. Its ping value is passed to the link's keep-alive, recorded as "20
// now", the protocol list is logged, and exactly one request, login, goes out.
TEST_F(Commands, HelloSetsTheKeepAliveAndLogsIn)
{
    session->Command("hello", Parse(R"({"ping":20,"proto":3})"));
    EXPECT_TRUE(Answers().empty());
    EXPECT_EQ(link->Pings(), std::vector<std::string>{"20 now"});
    EXPECT_TRUE(Logs::Get().Has("supported protocols: 3"));
    auto requests = link->TakeRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].packet["cmd"].asString(), "login");
}

// With no ping field the keep-alive is left alone, but login is still sent.
TEST_F(Commands, HelloWithoutPingKeepsTheKeepAlive)
{
    session->Command("hello", Parse(R"({"proto":3})"));
    EXPECT_TRUE(link->Pings().empty());
    auto requests = link->TakeRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].packet["cmd"].asString(), "login");
}

// A packet with an err field that arrives as a command is taken for a stale answer: it is logged
// and dropped without a reply.
TEST_F(Commands, AnswersThatArriveAsCommandsAreDropped)
{
    session->Command("login", Parse(R"({"err":"OK","nid":"7"})"));
    EXPECT_TRUE(Answers().empty());
    EXPECT_TRUE(Logs::Get().Has("Got packet with 'error' field. Most likely it's an answer to a command issued "
                                "before daemon had reconnected to master."));
}

TEST_F(Commands, NothingIsAnsweredWhileTerminating)
{
    session->Terminate();
    session->SetMaster(link); // the link still there: only the flag holds the answer back
    session->Command("ping", Parse("{}"));
    EXPECT_TRUE(Answers().empty());
    EXPECT_TRUE(Logs::Get().Has("terminating: ignoring incoming command: ping"));
}

// With the master cleared, neither the stop nor the ping reaches the fixture's FakeLink, whether
// as an answer or as a request.
TEST_F(Commands, WithoutALinkNothingIsSent)
{
    session->SetMaster(nullptr);
    session->Command("conn_stop", Parse(R"({"cid":"c1"})"));
    session->Command("ping", Parse("{}"));
    EXPECT_TRUE(Answers().empty());
    EXPECT_TRUE(link->TakeRequests().empty());
}

} // namespace
