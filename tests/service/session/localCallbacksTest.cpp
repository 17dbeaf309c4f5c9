/*
 * Drives the session's callbacks from the device connector, the nodes manager, chat and the
 * control endpoint, and checks three things for each: what goes out on the master link, what lands
 * in the fake parts' call log, and what happens to the peer transport. Each test gets a session
 * logged in as node 10, with a settings key built from the test's name and the shared accounts
 * loaded on the session's loop. Sent() flushes the loop before taking the link's messages, so
 * output that a handler posted is included. The tests also rely on calls.Take() returning only
 * what happened since the previous Take.
 */
#include <arpa/inet.h>

#include <atomic>

#include "localTestSupport.h"

using local_test::Calls;
using local_test::FakeMaster;
using local_test::Parse;

namespace {

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new session_test::RootEnvironment);

using Strings = std::vector<std::string>;

// A peer link as the device connector hands it over: its role in the context.
class FakeTransport : public tarnwick::IO::Transport {
public:
    // The side flag is kept as the context pointer value itself, 1 for server side and 0 for
    // client side; SetContext can replace it later.
    explicit FakeTransport(bool serverSide) : context(reinterpret_cast<void*>(uintptr_t(serverSide ? 1 : 0))) {}
    void Terminate() override { terminated = true; }
    // A fixed peer name; the chan_info report for a client-side channel copies it as tcp_addr.
    std::string GetName() override { return "198.51.100.4:5001"; }
    int GetKind() override { return 0; }
    // The link stays open until Terminate is called, so a test can see whether the session dropped
    // a connection it did not keep.
    bool IsOpen() override { return !terminated; }
    void GetTraffic(uint64_t& in, uint64_t& out) override { in = out = 0; }
    void SetContext(void* c) override { context = c; }
    void* GetContext() override { return context; }
    // Every transfer method reports failure or -1, since these tests look only at termination and
    // the context.
    bool Send(const void*, size_t, tarnwick::IO::SendCallback) override { return false; }
    int SendSync(const void*, size_t, int&) override { return -1; }
    int SendSyncNoError(const void*, size_t) override { return -1; }
    bool Recv(size_t, tarnwick::IO::RecvCallback) override { return false; }
    bool RecvExact(size_t, tarnwick::IO::RecvCallback) override { return false; }
    bool RecvUntil(char, tarnwick::IO::RecvCallback) override { return false; }
    bool RecvUntilChars(const std::string&, tarnwick::IO::RecvCallback) override { return false; }

    // Read by the tests after each established-connection callback to see whether the link was
    // ended.
    std::atomic<bool> terminated{false};

private:
    void* context;
};

class Callbacks : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own user settings, named after the test, so locks, names and pending
        // connections stored by one test do not show up in another.
        const std::string key = std::string("callbacks-") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        user = tarnwick::Settings::User::Get(key);
        session = std::make_shared<local_test::LocalSession>(user, parts);
        link = std::make_shared<FakeMaster>();
        // Logs in as node 10 over the fake master link; every nid_client and local-node value
        // expected below assumes this.
        session->LogIn("10", link);
        // Accounts are loaded on the session's loop, where the handlers under test also run.
        session->OnLoop([this] { session->UpdateAccounts(Parse(local_test::kAccounts)); });
        // Drops the calls made during setup, so each test's first Take sees only its own.
        calls.Take();
    }
    // Ends the session after each test, before the fixture's members are destroyed.
    void TearDown() override { session->Terminate(); }
    // What the handlers posted to the session's loop went out.
    Strings Sent()
    {
        // Flush runs what the handlers posted to the loop, so the link holds every message before
        // Take reads it.
        session->Flush();
        return link->Take();
    }

    Calls calls;
    // Declared after calls and before session: parts is built from calls, and members are
    // destroyed in reverse order, so the session goes before the parts it was given.
    local_test::LocalSession::Parts parts{calls};
    tarnwick::Settings::User::Ptr user;
    std::shared_ptr<local_test::LocalSession> session;
    std::shared_ptr<FakeMaster> link;
};

// Expected conn_info reports: kConnected for a kept connection, kTcpError for a refused or failed
// one; the keys appear in sorted order, as the compact form prints them.
const char* const kConnected = R"({"cid":"c1","cmd":"conn_info","phase":"p1","reason":"OK","st":"connected"})";
const char* const kTcpError = R"({"cid":"c1","cmd":"conn_info","phase":"p1","reason":"tcp_error","st":"disconnected"})";

} // namespace

TEST_F(Callbacks, EstablishedConnectionsAndChannels)
{
    // Each case sets the link's side, the relay id and whether the connections part keeps the
    // connection. It then gives the reports expected on the link and whether the transport is
    // ended.
    struct Case {
        const char* what;
        bool serverSide;
        const char* redid;
        bool accepted;
        Strings sent;
        bool terminated;
    };
    // A client-side connection is reported in both cases shown. A server-side one is reported only
    // when redid is not empty. A refused client-side connection is reported as tcp_error and its
    // transport ended, while a refused direct server-side one is ended with no report.
    const Case cases[] = {
        {"client side", false, "", true, {kConnected}, false},
        {"server side, direct", true, "", true, {}, false},
        {"server side, relayed", true, "r1", true, {kConnected}, false},
        {"client side, not kept", false, "", false, {kTcpError}, true},
        {"server side, direct, not kept", true, "", false, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // acceptAdd decides whether the fake connections part keeps the connection it is given.
        parts.connections->acceptAdd = c.accepted;
        auto transport = std::make_shared<FakeTransport>(c.serverSide);
        Json::Value description = Parse(R"({"phase":"p1","nid_server":"11","devid":"USB/a"})");
        // An empty redid marks a direct link, r1 a relayed one; the report rule above depends on
        // this.
        description["redid"] = c.redid;
        session->DeviceConnectorEstablishedConnection("c1", description, transport);
        EXPECT_EQ(Sent(), c.sent);
        EXPECT_EQ(transport->terminated, c.terminated);
        // The connection is offered to the connections part in every case, kept or not.
        EXPECT_EQ(calls.Take(), Strings{"connections add c1"});
    }

    // Channels: only the client-side h1 is reported, with the transport's name as tcp_addr; the
    // server-side h2 sends nothing.
    session->DeviceConnectorEstablishedChannel("h1", Parse(R"({"phase":"p2"})"), std::make_shared<FakeTransport>(false));
    session->DeviceConnectorEstablishedChannel("h2", Parse(R"({"phase":"p2"})"), std::make_shared<FakeTransport>(true));
    EXPECT_EQ(Sent(), Strings{R"({"chid":"h1","cmd":"chan_info","phase":"p2","st":"connected","tcp_addr":"198.51.100.4:5001"})"});
}

TEST_F(Callbacks, FailuresAndEndsOfConnections)
{
    // Makes this session the device's owner, so the test can see the failure release it.
    ASSERT_TRUE(tarnwick::SessionImpl::SetDeviceOwner(session->InfoPtr(), "USB/mine"));
    // The failed connection is reported as disconnected with reason tcp_error, and the device's
    // owner is cleared.
    session->DeviceConnectorFailedToEstablishConnection("c1", "USB/mine", "p1", 110);
    EXPECT_EQ(Sent(), Strings{kTcpError});
    EXPECT_EQ(tarnwick::SessionImpl::GetDeviceOwner("USB/mine"), nullptr);

    // A failed channel gets a chan_info disconnected report with no reason field.
    session->DeviceConnectorFailedToEstablishChannel("h1", "p2", 110);
    EXPECT_EQ(Sent(), Strings{R"({"chid":"h1","cmd":"chan_info","phase":"p2","st":"disconnected"})"});

    ASSERT_TRUE(tarnwick::SessionImpl::SetDeviceOwner(session->InfoPtr(), "USB/mine"));
    // c1 ended with code 0 after 75 and is reported OK with that duration; c2, with code 32 and
    // duration 0, is reported as tcp_error without a duration.
    session->DeviceConnectionWasTerminated("c1", "USB/mine", "p1", 0, 75);
    session->DeviceConnectionWasTerminated("c2", "USB/other", "p1", 32, 0);
    EXPECT_EQ(Sent(), (Strings{R"({"cid":"c1","cmd":"conn_info","duration":75,"phase":"p1","reason":"OK","st":"disconnected"})",
                               R"({"cid":"c2","cmd":"conn_info","phase":"p1","reason":"tcp_error","st":"disconnected"})"}));
    // USB/mine was owned by this session and is released by c1's end.
    EXPECT_EQ(tarnwick::SessionImpl::GetDeviceOwner("USB/mine"), nullptr);

    // The address is passed in network byte order, so the host-order constant goes through htonl;
    // the report prints it as dotted text with the port.
    session->DeviceConnectorBoundUDPEndpoint("c3", htonl(0xC6336407), 40001);
    EXPECT_EQ(Sent(), Strings{R"({"cid":"c3","cmd":"conn_udp_addr","udp_addr":"198.51.100.7:40001"})"});
}

TEST_F(Callbacks, LaunchResultsAnswerTheServersRequest)
{
    // Each launch result code paired with the err word its answer must carry; 22 and 7 both get
    // the generic word error.
    const std::pair<int, const char*> cases[] = {{0, "OK"},           {2, "no_driver"},  {16, "device_busy"},
                                                 {19, "no_device_id"}, {105, "canceled"}, {-16, "remote_device_busy"},
                                                 {22, "error"},        {7, "error"}};
    for (const auto& [result, word] : cases) {
        SCOPED_TRACE(result);
        // The answer reuses the request's cmd, tag and cid and adds err, so it can be matched to
        // the server's request.
        session->DeviceConnectionWasLaunched("c1", Parse(R"({"cmd":"conn_share","tag":"t9","cid":"c1"})"), result);
        EXPECT_EQ(Sent(), Strings{std::string(R"({"cid":"c1","cmd":"conn_share","err":")") + word +
                                  R"(","tag":"t9"})"});
    }
}

TEST_F(Callbacks, ConnectionStatusFromTheNodesManager)
{
    // c-ticket is pending at the connector, c-open is not.
    parts.connector->tickets = {"c-ticket"};
    // A deleted status cancels the connector's attempt for both ids. Here the true flag adds
    // restore to the GUI report, and no close is made.
    session->NodesManagerUpdatedConnectionStatus("c-ticket", "11", "USB/a", "deleted", true);
    EXPECT_EQ(calls.Take(), (Strings{"connector cancel c-ticket", "gui connection_status c-ticket 11 USB/a 'deleted' restore",
                                     "gui notify_list_devs 11"}));
    // With the flag false, the open connection is also closed before the GUI is told.
    session->NodesManagerUpdatedConnectionStatus("c-open", "11", "USB/a", "deleted", false);
    EXPECT_EQ(calls.Take(), (Strings{"connector cancel c-open", "connections close c-open",
                                     "gui connection_status c-open 11 USB/a 'deleted'", "gui notify_list_devs 11"}));
    // A connected status goes only to the GUI, with no cancel or close.
    session->NodesManagerUpdatedConnectionStatus("c-open", "11", "USB/a", "connected", false);
    EXPECT_EQ(calls.Take(), (Strings{"gui connection_status c-open 11 USB/a 'connected'", "gui notify_list_devs 11"}));
}

TEST_F(Callbacks, NodeVisibilityReports)
{
    // A visibility report goes to the master as an inf_nod diff holding only that node's direct
    // flag.
    session->NodesManagerUpdatedNodeVisibility("11", true, true);
    EXPECT_EQ(Sent(), Strings{R"({"cmd":"inf_nod","x_node":{"diff":true,"node":{"direct":{"11":true}}}})"});
    session->NodesManagerUpdatedNodeVisibility("20", false, true);
    EXPECT_EQ(Sent(), Strings{R"({"cmd":"inf_nod","x_node":{"diff":true,"node":{"direct":{"20":false}}}})"})
        << "each report carries its one entry";
    // With the last flag false nothing goes to the master, but the GUI is still told, as the third
    // notify for node 20 shows.
    session->NodesManagerUpdatedNodeVisibility("20", true, false);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(calls.Take(), (Strings{"gui notify_list_devs 11", "gui notify_list_devs 20", "gui notify_list_devs 20"}));
}

TEST_F(Callbacks, ChatQuestions)
{
    // Nodes 11 and 20 read as online, node 21 as deleted, and node 99, which no account has, as an
    // empty status.
    EXPECT_EQ(session->ChatWantsNodeStatus("11"), "onl");
    EXPECT_EQ(session->ChatWantsNodeStatus("20"), "onl");
    EXPECT_EQ(session->ChatWantsNodeStatus("21"), "del") << "another account's node without devices";
    EXPECT_EQ(session->ChatWantsNodeStatus("99"), "");

    // Fails the test if any handler of the refused request runs.
    auto never = [](auto&&...) { FAIL() << "no handler runs for a refused request"; };
    // While deactivated, a chat request to the master is refused and nothing is sent.
    session->SetActivated(false);
    EXPECT_FALSE(session->ChatRequestsMaster(Parse(R"({"cmd":"chat_open","tag":"c-1"})"), never, never, never));
    EXPECT_TRUE(Sent().empty());

    EXPECT_TRUE(session->ControlWantsToChat(Parse(R"({"nid":"11"})")));
    EXPECT_TRUE(session->ControlSendsChatMessage(Parse(R"({"nid":"11","mid":"m1","text":"hi"})")));
    // An ack without a status is refused and reaches nothing; only the one with status read
    // reaches chat.
    EXPECT_FALSE(session->ControlAcksChatMessage(Parse(R"({"nid":"11","mid":"m1"})")));
    EXPECT_TRUE(session->ControlAcksChatMessage(Parse(R"({"nid":"11","mid":"m1","status":"read"})")));
    session->NodesManagerUpdatedNodeStatus("11", "off");
    session->ChatChangesStatus("11", "opened");
    // The chat and GUI parts receive the calls in the order they were made.
    EXPECT_EQ(calls.Take(), (Strings{"chat open 11", "chat send m1 11 hi", "chat ack 11 m1 read", "chat node 11 off",
                                     "gui chat_status 11 opened"}));
}

TEST_F(Callbacks, ConnectionsAndStatisticsForTheGui)
{
    Json::Value list;
    // The list request fails until an account lists a connection.
    EXPECT_FALSE(session->ControlWantsConnections(list)) << "the nodes manager knows no connection";
    // UpdateAccounts runs on the loop, as in SetUp.
    session->OnLoop([this] {
        session->UpdateAccounts(Parse(R"({"uid":"u1","accs":{"u1":{"conns":{
            "c1":{"nid_server":"11","devid":"USB/a","nid_client":"10","st":"connected"}}}}})"));
    });
    ASSERT_TRUE(session->ControlWantsConnections(list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["cid"].asString(), "c1");

    Json::Value stats;
    // Statistics need the connection to be open in the connections part; being listed by the
    // account is not enough.
    EXPECT_FALSE(session->ControlWantsConnectionStats("c1", stats)) << "not open here";
    parts.connections->Put("c1", R"({"nid_server":"11","devid":"USB/a","nid_client":"10"})");
    EXPECT_TRUE(session->ControlWantsConnectionStats("c1", stats));
    EXPECT_EQ(stats["kbytes_out"].asInt(), 2);
}

TEST_F(Callbacks, StatisticsTimerPushesStatusesWhileActivated)
{
    parts.connections->Put("c1", R"({"nid_server":"11","devid":"USB/a","nid_client":"10"})");
    // The timer runs on the loop; with no GUI client attached it reports nothing.
    session->OnLoop([this] { session->OnDeviceConnectionsStatsTimer(); });
    EXPECT_TRUE(calls.Take().empty()) << "no GUI attached";
    // With a GUI attached, the open connection's status is pushed with an empty status word.
    parts.control->clients = true;
    session->OnLoop([this] { session->OnDeviceConnectionsStatsTimer(); });
    EXPECT_EQ(calls.Take(), Strings{"gui connection_status c1 11 USB/a ''"});
    // Once deactivated, the timer again reports nothing, even with a GUI attached.
    session->SetActivated(false);
    session->OnLoop([this] { session->OnDeviceConnectionsStatsTimer(); });
    EXPECT_TRUE(calls.Take().empty());
}
