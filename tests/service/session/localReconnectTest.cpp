/*
 * Tests automatic reconnection of remembered device connections at two levels. The Reconnect
 * fixture drives AutoReconnect directly. FakeHost answers its questions about nodes, devices,
 * invites and existing connections, and passes connect requests to a FakeMaster whose scripted
 * replies act as the server. A DrivenScheduler lets each test move time by hand, so retries and
 * deferrals run at exact instants. The SessionReconnect fixture works through a LocalSession
 * logged in as node 10 with the shared account table. There attempts run off the test thread, so
 * tests flush and poll the link. Both fixtures key their settings user by the test's name.
 */
#include <thread>

#include "localTestSupport.h"

using local_test::Calls;
using local_test::DrivenScheduler;
using local_test::FakeMaster;
using local_test::Parse;
using tarnwick::AutoReconnect;

namespace {

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new session_test::RootEnvironment);

using Key = std::pair<std::string, std::string>; // node, device

// The session as reconnection sees it, with a scripted central server.
class FakeHost : public AutoReconnect::Host {
public:
    // Node 10 is this session's own node; the table cases expect an appearance on it to send
    // nothing.
    std::string OwnNodeId() override { return "10"; }
    // Each record lookup copies the scripted JSON into out and reports whether the (node, device)
    // pair is in the table; an absent pair means the host knows nothing about it.
    bool DeviceRecord(const std::string& nid, const std::string& devid, Json::Value& out) override
    {
        return Find(devices, nid, devid, out);
    }
    bool InviteRecord(const std::string& nid, const std::string& devid, Json::Value& out) override
    {
        return Find(invites, nid, devid, out);
    }
    // Nodes 11 and 12 count as the own account; any other node, such as 20, is tried only when the
    // first invite's state allows it.
    bool IsOwnAccountNode(const std::string& nid) override { return nid == "11" || nid == "12"; }
    bool IsNodeVisible(const std::string& nid) override { return visible.count(nid) != 0; }
    // Set by the external-address case, where an attempt goes ahead even though the node is not
    // visible.
    bool HasExternalIp() override { return externalIp; }
    bool ConnectionRecord(const std::string& nid, const std::string& devid, Json::Value& out) override
    {
        return Find(connectionRecords, nid, devid, out);
    }
    // Arguments come device first but the set is keyed node first; any hit reports connection id
    // c-old, which is enough for the "already connected here" case to suppress the send.
    bool FindClientConnection(const std::string& devid, const std::string& nid, std::string& cid) override
    {
        if (clientConnections.count({nid, devid}) == 0) return false;
        cid = "c-old";
        return true;
    }
    void SendConnectRequest(const Json::Value& packet, tarnwick::Session::AckHandler ack,
                            tarnwick::Session::ResponseHandler answer, tarnwick::Session::ErrorHandler error) override
    {
        // Stamps the send with the driven clock's time, so the retry test can check when each
        // attempt happened, then hands the packet to the scripted master, which decides which of
        // ack, answer and error fire. With no clock set the stamp is 0.
        calls.Add("send " + packet["devid"].asString() + " @" + std::to_string(clock ? clock->Now() : 0));
        master.RequestWithAck(packet, ack, answer, error);
    }
    void NotifyListDevs(const std::string& nid) override { calls.Add("gui notify_list_devs " + nid); }

    // Adds or overwrites a device record with its status; "onl" is the default and the offline
    // case passes "off".
    void Device(const std::string& nid, const std::string& devid, const char* st = "onl")
    {
        Json::Value d(Json::objectValue);
        d["st"] = st;
        devices[{nid, devid}] = d;
    }

    // Tables the cases fill and clear between runs, all keyed (node, device).
    std::map<Key, Json::Value> devices, invites, connectionRecords;
    std::set<Key> clientConnections;
    std::set<std::string> visible;
    bool externalIp = false;
    FakeMaster master;
    Calls calls;
    DrivenScheduler* clock = nullptr;

private:
    static bool Find(const std::map<Key, Json::Value>& m, const std::string& nid, const std::string& devid,
                     Json::Value& out)
    {
        auto it = m.find({nid, devid});
        if (it == m.end()) return false;
        out = it->second;
        return true;
    }
};

class Reconnect : public ::testing::Test {
public:
    // The short ack and answer timeouts keep the silent-server test quick. The raw scheduler
    // pointer is kept before ownership moves into AutoReconnect, so the test can still advance
    // time. Node 11 is visible and carries the online device USB/a for the default case.
    void SetUp() override
    {
        const std::string key = std::string("reconnect-") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        user = tarnwick::Settings::User::Get(key);
        auto driven = std::make_unique<DrivenScheduler>();
        clock = driven.get();
        host.clock = clock;
        AutoReconnect::Options options;
        options.ackTimeoutMs = 20;
        options.answerTimeoutMs = 20;
        reconnect = std::make_shared<AutoReconnect>(host, user, std::move(driven), options);
        host.visible.insert("11");
        host.Device("11", "USB/a");
    }
    // Stops the reconnector so nothing scheduled or waiting outlives the test.
    void TearDown() override { reconnect->Terminate(); }

    // A pending record as the GUI's "connect_remote_dev" with restore leaves it.
    void Pending(const std::string& nid, const std::string& devid, const std::string& redid = "")
    {
        // AddPendingConnection takes the node before the device, while GetPendingConnection and
        // RemovePendingConnection take the device first.
        user->AddPendingConnection(Parse(R"({"info":{"name":"Mouse"}})"), nid, devid, "lz4", redid);
    }
    // Returns the stored retry count, or -1 once the record has been dropped.
    int Retries(const std::string& nid, const std::string& devid)
    {
        Json::Value record;
        if (!user->GetPendingConnection(devid, nid, record)) return -1;
        return record["retries"].asInt();
    }

    tarnwick::Settings::User::Ptr user;
    FakeHost host;
    DrivenScheduler* clock = nullptr;
    std::shared_ptr<AutoReconnect> reconnect;
};

} // namespace

// Each server answer gets one attempt on a fresh record; the test then checks the retry count,
// whether a retry is queued and whether the GUI device list was refreshed.
TEST_F(Reconnect, OneAttemptPerServerAnswer)
{
    struct Case {
        const char* answer;
        int retries;   // -1: the pending record was dropped
        size_t queued; // a retry waits
        bool guiRefreshed;
    };
    // A plain or acknowledged error counts a failure and queues a retry. device_busy drops the
    // record and refreshes the GUI. already_exists and device_not_found count a failure but queue
    // nothing. A dead or failed transport counts nothing.
    const Case cases[] = {
        {"ack+ok", 0, 0, false},
        {"error", 1, 1, false},
        {"ack+error", 1, 1, false},
        {"device_busy", -1, 0, true},
        {"already_exists", 1, 0, false},
        {"device_not_found", 1, 0, false},
        // The link died under the request: nothing was refused.
        {"transport is dead", 0, 0, false},
        {"request storing failed", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        Pending("11", "USB/a");
        host.master.Script({c.answer});
        reconnect->DeviceVisibilityChanged("11", "USB/a", true);
        // Advance(0) runs the posted attempt at the current time; with a non-silent answer
        // scripted, the attempt completes within this call.
        clock->Advance(0);
        EXPECT_EQ(host.master.Take(),
                  std::vector<std::string>{R"({"cmd":"connect_remote_dev","devid":"USB/a","nid_client":"10",)"
                                           R"("nid_server":"11","restore":true,"zip":"lz4"})"});
        EXPECT_EQ(Retries("11", "USB/a"), c.retries);
        EXPECT_EQ(clock->Queued(), c.queued);
        const auto calls = host.calls.Take();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "gui notify_list_devs 11"), c.guiRefreshed ? 1 : 0);
        // Rebuilding with a new scheduler discards any queued retry, so the next case starts with
        // an empty queue; the rebuilt reconnector uses default options, and no case here waits on
        // them.
        reconnect->Terminate();
        reconnect.reset();
        auto driven = std::make_unique<DrivenScheduler>();
        clock = driven.get();
        host.clock = clock;
        reconnect = std::make_shared<AutoReconnect>(host, user, std::move(driven));
        // Removing the record lets the next case start again from a count of 0.
        user->RemovePendingConnection("USB/a", "11");
    }
}

// The send times 0, 10000, 30000, 60000 and 100000 show delays of 10, 20, 30 and 40 seconds; the
// fifth failure drops the record and refreshes node 11's GUI list instead of scheduling again.
TEST_F(Reconnect, FailuresAreRetriedAfterGrowingDelaysUntilTheFifthDropsTheRecord)
{
    Pending("11", "USB/a");
    host.master.Script({"error", "error", "error", "error", "error"});
    reconnect->DeviceVisibilityChanged("11", "USB/a", true);
    // One call covers the whole schedule, because Advance also runs operations that are posted
    // while it runs, as long as they fall due within 200 seconds.
    clock->Advance(200000);
    EXPECT_EQ(host.calls.Take(), (std::vector<std::string>{"send USB/a @0", "send USB/a @10000", "send USB/a @30000",
                                                           "send USB/a @60000", "send USB/a @100000",
                                                           "gui notify_list_devs 11"}));
    EXPECT_EQ(Retries("11", "USB/a"), -1);
    EXPECT_EQ(clock->Queued(), 0u);
}

TEST_F(Reconnect, SuccessKeepsTheRecordAndItsCount)
{
    Pending("11", "USB/a");
    host.master.Script({"error", "ack+ok"});
    reconnect->DeviceVisibilityChanged("11", "USB/a", true);
    // The failure at 0 puts the retry at 10000, which 20000 ms covers; the success leaves the
    // count at 1 rather than resetting it.
    clock->Advance(20000);
    EXPECT_EQ(host.calls.Take(), (std::vector<std::string>{"send USB/a @0", "send USB/a @10000"}));
    EXPECT_EQ(Retries("11", "USB/a"), 1);
}

TEST_F(Reconnect, UnreachableNodeIsDeferredAndGatheredUntilItShowsUp)
{
    // With no node visible, no redirector id and no external address, appearances are deferred per
    // node instead of sent.
    host.visible.clear();
    host.Device("11", "USB/b");
    host.Device("12", "USB/z");
    Pending("11", "USB/a");
    Pending("11", "USB/b");
    Pending("12", "USB/z");
    host.master.Script({"ack+ok", "ack+ok", "ack+ok"});

    // USB/a appears at 0 and USB/b at 30000 on the same node, so a single release at 30000 + 60000
    // = 90000 covers both.
    reconnect->DeviceVisibilityChanged("11", "USB/a", true);
    clock->Advance(30000);
    reconnect->DeviceVisibilityChanged("11", "USB/b", true); // moves the release 60 s on
    clock->Advance(59999);
    EXPECT_TRUE(host.calls.Take().empty());
    // The last millisecond fires the release, which sends both gathered devices at 90000.
    clock->Advance(1);
    EXPECT_EQ(host.calls.Take(), (std::vector<std::string>{"send USB/a @90000", "send USB/b @90000"}));

    // Node 12 gets its own deferral. PostRelease lets it go early, at 91000, and the later
    // 120-second advance shows its timer was cancelled rather than firing again.
    reconnect->DeviceVisibilityChanged("12", "USB/z", true);
    clock->Advance(1000);
    reconnect->PostRelease("12"); // the node became visible
    clock->Advance(0);
    EXPECT_EQ(host.calls.Take(), (std::vector<std::string>{"send USB/z @91000"}));
    clock->Advance(120000);
    EXPECT_TRUE(host.calls.Take().empty()) << "the released node's timer is gone";
}

// Each case resets the host to node 11 visible with online USB/a, adds a pending record for its
// pair, applies its setup and checks whether the appearance sends at once. Advancing a full
// deferral afterwards shows nothing was deferred either.
TEST_F(Reconnect, WhenAnAppearanceLeadsToAnAttempt)
{
    struct Case {
        const char* what;
        std::function<void(FakeHost&, Reconnect&)> setup;
        std::string nid, devid;
        bool visible;
        bool sent;
    };
    // For the foreign node 20, only invite i1 decides: an accepted i2 does not make up for a
    // pending i1. A hidden node is still tried at once when the record has a redirector id or the
    // host has an external address. A connection record naming another client node, or a client
    // connection here, suppresses the attempt.
    const Case cases[] = {
        {"own node", [](FakeHost& h, Reconnect&) { h.Device("10", "USB/a"); }, "10", "USB/a", true, false},
        {"disappeared", [](FakeHost&, Reconnect&) {}, "11", "USB/a", false, false},
        {"offline device", [](FakeHost& h, Reconnect&) { h.Device("11", "USB/a", "off"); }, "11", "USB/a", true,
         false},
        {"unknown device", [](FakeHost& h, Reconnect&) { h.devices.clear(); }, "11", "USB/a", true, false},
        {"other account, invite accepted",
         [](FakeHost& h, Reconnect&) {
             h.Device("20", "USB/c");
             h.visible.insert("20");
             h.invites[{"20", "USB/c"}] = Parse(R"({"i1":{"st":"accepted"},"i2":{"st":"pending"}})");
         },
         "20", "USB/c", true, true},
        {"other account, first invite pending",
         [](FakeHost& h, Reconnect&) {
             h.Device("20", "USB/c");
             h.visible.insert("20");
             h.invites[{"20", "USB/c"}] = Parse(R"({"i1":{"st":"pending"},"i2":{"st":"accepted"}})");
         },
         "20", "USB/c", true, false},
        {"other account, no invite",
         [](FakeHost& h, Reconnect&) {
             h.Device("20", "USB/c");
             h.visible.insert("20");
         },
         "20", "USB/c", true, false},
        {"hidden node, redirector known",
         [](FakeHost& h, Reconnect& t) {
             h.visible.clear();
             t.Pending("11", "USB/a", "red-1");
         },
         "11", "USB/a", true, true},
        {"hidden node, external address",
         [](FakeHost& h, Reconnect&) {
             h.visible.clear();
             h.externalIp = true;
         },
         "11", "USB/a", true, true},
        {"already connected by another node",
         [](FakeHost& h, Reconnect&) { h.connectionRecords[{"11", "USB/a"}] = Parse(R"({"nid_client":"12"})"); },
         "11", "USB/a", true, false},
        {"already connected here",
         [](FakeHost& h, Reconnect&) { h.clientConnections.insert({"11", "USB/a"}); }, "11", "USB/a", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.devices.clear();
        host.invites.clear();
        host.connectionRecords.clear();
        host.clientConnections.clear();
        host.visible = {"11"};
        host.externalIp = false;
        host.Device("11", "USB/a");
        Pending(c.nid, c.devid);
        c.setup(host, *this);
        host.master.Script({"ack+ok"});
        reconnect->DeviceVisibilityChanged(c.nid, c.devid, c.visible);
        clock->Advance(0); // an attempt waits for nothing else
        EXPECT_EQ(!host.master.Take().empty(), c.sent);
        clock->Advance(AutoReconnect::kDeferralMs);
        EXPECT_TRUE(host.master.Take().empty());
        // Drops the case's record and its recorded calls, so the next case starts clean.
        user->RemovePendingConnection(c.devid, c.nid);
        host.calls.Take();
    }
}

TEST_F(Reconnect, AttemptForADisabledRecordSendsNothing)
{
    host.visible.clear();
    Pending("11", "USB/a");
    reconnect->DeviceVisibilityChanged("11", "USB/a", true);
    // The record is disabled after the appearance was deferred, so when the node's release comes
    // it finds the record disabled and sends nothing.
    AutoReconnect::Disable(*user, "USB/a", "11"); // while it waits for the node
    clock->Advance(AutoReconnect::kDeferralMs);
    EXPECT_TRUE(host.master.Take().empty());
}

TEST_F(Reconnect, SilentServerEndsTheWaitWithoutCountingAFailure)
{
    Pending("11", "USB/a");
    // The reply never comes, so the attempt waits for an ack until the 20 ms timeout; the timeout
    // neither counts a retry nor queues another try.
    host.master.Script({"silent"});
    reconnect->DeviceVisibilityChanged("11", "USB/a", true);
    clock->Advance(0); // returns after the (short) wait
    EXPECT_EQ(host.master.Take().size(), 1u);
    EXPECT_EQ(Retries("11", "USB/a"), 0);
    EXPECT_EQ(clock->Queued(), 0u);
}

TEST_F(Reconnect, TerminateEndsAWaitingAttempt)
{
    // A separate reconnector with a ten-minute ack timeout runs its attempt on another thread.
    // Once the request reaches the master, Terminate has to wake the waiting attempt so that join
    // returns. No retry is counted, and the reconnector's Terminate also stops its scheduler.
    auto driven = std::make_unique<DrivenScheduler>();
    DrivenScheduler* slow = driven.get();
    AutoReconnect::Options patient;
    patient.ackTimeoutMs = 600000;
    auto waiting = std::make_shared<AutoReconnect>(host, user, std::move(driven), patient);
    Pending("11", "USB/a");
    host.master.Script({"silent"});
    waiting->DeviceVisibilityChanged("11", "USB/a", true);
    std::thread attempt([slow] { slow->Advance(0); });
    while (host.master.Take().empty()) std::this_thread::yield();
    waiting->Terminate();
    attempt.join(); // without the wake-up this would wait ten minutes
    EXPECT_EQ(Retries("11", "USB/a"), 0);
    EXPECT_TRUE(slow->Stopped());
}

// ---- through a session ----

namespace {

class SessionReconnect : public ::testing::Test {
protected:
    // Each test logs in as node 10 over a fresh FakeMaster and loads the account table on the
    // session's loop. It then drops the calls setup produced, so assertions see only the test's
    // own calls.
    void SetUp() override
    {
        const std::string key = std::string("session-reconnect-") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        user = tarnwick::Settings::User::Get(key);
        session = std::make_shared<local_test::LocalSession>(user, parts);
        link = std::make_shared<FakeMaster>();
        session->LogIn("10", link);
        session->OnLoop([this] { session->UpdateAccounts(Parse(local_test::kAccounts)); });
        calls.Take();
    }
    void TearDown() override { session->Terminate(); }

    Calls calls;
    local_test::LocalSession::Parts parts{calls};
    tarnwick::Settings::User::Ptr user;
    std::shared_ptr<local_test::LocalSession> session;
    std::shared_ptr<FakeMaster> link;
};

} // namespace

TEST_F(SessionReconnect, EnablingNeedsAnEstablishedConnection)
{
    // Enabling needs an open connection for the pair. The record is built from that connection's
    // redirector id r7, the account table's device info and the requested compression, with a
    // count of 0. Disabling is refused while the connection is still there.
    EXPECT_FALSE(session->ControlEnablesDeviceReconnect("USB/a", "11", "zlib"));
    Json::Value record;
    EXPECT_FALSE(user->GetPendingConnection("USB/a", "11", record));

    parts.connections->Put("c1", R"({"nid_server":"11","devid":"USB/a","nid_client":"10","redid":"r7"})");
    EXPECT_TRUE(session->ControlEnablesDeviceReconnect("USB/a", "11", "zlib"));
    ASSERT_TRUE(user->GetPendingConnection("USB/a", "11", record));
    EXPECT_EQ(local_test::Compact(record),
              R"({"devid":"USB/a","info":{"kind":"usb","name":"Mouse","nick":""},"nid_server":"11","redid":"r7",)"
              R"("retries":0,"zip":"zlib"})");

    EXPECT_FALSE(session->ControlDisablesDeviceReconnect("USB/a", "11")) << "still connected";
    EXPECT_TRUE(user->GetPendingConnection("USB/a", "11", record));
}

TEST_F(SessionReconnect, DisablingDropsTheRecordAndRefreshesTheGui)
{
    // A record with null info is enough here; with no connection open, disabling removes it and
    // refreshes node 11's GUI list.
    user->AddPendingConnection(Json::Value(), "11", "USB/b", "lz4", "");
    EXPECT_TRUE(session->ControlDisablesDeviceReconnect("USB/b", "11"));
    Json::Value record;
    EXPECT_FALSE(user->GetPendingConnection("USB/b", "11", record));
    EXPECT_EQ(calls.Take(), std::vector<std::string>{"gui notify_list_devs 11"});
}

TEST_F(SessionReconnect, AppearingDeviceIsReconnectedOverTheSessionsLink)
{
    session->LaunchAutoReconnect();
    session->LaunchAutoReconnect(); // only logs
    user->AddPendingConnection(Json::Value(), "11", "USB/a", "lz4", "r1");
    link->Script({"ack+ok"});
    session->NodesManagerUpdatedDeviceVisibility("11", "USB/a", true);
    std::vector<std::string> sent;
    // The attempt runs off the test thread, so the loop flushes the session and polls the link
    // until the request shows up.
    while (sent.empty()) {
        session->Flush();
        sent = link->Take();
        std::this_thread::yield();
    }
    EXPECT_EQ(sent, std::vector<std::string>{R"({"cmd":"connect_remote_dev","devid":"USB/a","nid_client":"10",)"
                                             R"("nid_server":"11","restore":true,"zip":"lz4"})"});
}

TEST_F(SessionReconnect, ADeadLinkDoesNotCountAsAFailedRetry)
{
    session->LaunchAutoReconnect();
    user->AddPendingConnection(Json::Value(), "11", "USB/a", "lz4", "r1");
    // The reply never comes, so the request stays waiting; shutting the link down fires its stored
    // error handler with the dead-transport error, which must not count as a failed retry.
    link->Script({"silent"});
    session->NodesManagerUpdatedDeviceVisibility("11", "USB/a", true);
    while (link->Take().empty()) {
        session->Flush();
        std::this_thread::yield();
    }
    // The link goes down under the waiting attempt, as deactivation does it.
    session->OnLoop([this] {
        link->Shutdown();
        session->TerminateAutoReconnect();
    });
    Json::Value record;
    ASSERT_TRUE(user->GetPendingConnection("USB/a", "11", record));
    EXPECT_EQ(record["retries"].asInt(), 0);
}

TEST_F(SessionReconnect, WithoutALinkTheAttemptEndsAtOnce)
{
    session->LaunchAutoReconnect();
    // With no link the attempt has nowhere to send, so it ends at once and the count stays at 0.
    session->SetLink(nullptr);
    user->AddPendingConnection(Json::Value(), "11", "USB/a", "lz4", "r1");
    session->NodesManagerUpdatedDeviceVisibility("11", "USB/a", true);
    session->TerminateAutoReconnect(); // joins the attempt, which must not hang
    Json::Value record;
    ASSERT_TRUE(user->GetPendingConnection("USB/a", "11", record));
    EXPECT_EQ(record["retries"].asInt(), 0);
}

TEST_F(SessionReconnect, ReconnectionRunsOnlyWhileActivated)
{
    user->AddPendingConnection(Json::Value(), "11", "USB/a", "lz4", "r1");
    link->Script({"ack+ok"});
    // Reads the running pointer under the reconnection's own lock.
    auto running = [this] {
        auto& r = session->Reconnection();
        std::lock_guard<std::mutex> guard(r.lock);
        return r.running != nullptr;
    };
    EXPECT_TRUE(running()) << "the account information's appearances launched it";
    session->SetActivated(false); // as deactivation does, then stops it
    session->TerminateAutoReconnect();
    // Launching while not activated leaves reconnection stopped, so the appearance sends nothing.
    session->LaunchAutoReconnect();
    session->NodesManagerUpdatedDeviceVisibility("11", "USB/a", true);
    session->Flush();
    EXPECT_FALSE(running());
    EXPECT_TRUE(link->Take().empty());

    // Activated: an appearance reported before the account information
    // launched reconnection still reconnects.
    session->SetActivated(true);
    session->NodesManagerUpdatedDeviceVisibility("11", "USB/a", true);
    std::vector<std::string> sent;
    while (sent.empty()) {
        session->Flush();
        sent = link->Take();
        std::this_thread::yield();
    }
    // Exactly one request goes out for the single pending record.
    EXPECT_EQ(sent.size(), 1u);
}
