// What the node sends to the central server and what it does with the
// answers: the difference reports, connection news, the login and its
// refusals, the logout and the certificate renewal.
#include <arpa/inet.h>

#include <thread>

#include "linkTestSupport.h"
#include "common/Core/Semaphore.h"
#include "common/Core/SystemInfo.h"
#include "common/SSL/Authority.h"
#include "common/SSL/Certificate.h"
#include "service/session/SettingsUser.h"

using namespace link_test;
using tarnwick::SessionImpl;

namespace {

// The logout reaches the Daemon's callback on the process's main loop.
class MainLoopEnvironment : public ::testing::Environment {
public:
    // The main loop is reached first here, on the test thread, and only then does the background
    // thread start running it. So the loop exists before any test posts a logout to it.
    void SetUp() override
    {
        tarnwick::Core::WorkLoop::Main();
        thread = std::thread([] { tarnwick::Core::WorkLoop::RunMain(); });
    }
    // ExitMain ends RunMain; without it, the join would wait forever.
    void TearDown() override
    {
        tarnwick::Core::WorkLoop::ExitMain(0);
        thread.join();
    }

private:
    std::thread thread;
};

// Both environments are registered during static initialisation. gtest sets environments up in the
// order they were registered and tears them down in reverse, so the root environment is set up
// before the main loop thread starts.
auto* const rootEnv = ::testing::AddGlobalTestEnvironment(new session_test::RootEnvironment);
auto* const mainEnv = ::testing::AddGlobalTestEnvironment(new MainLoopEnvironment);

// Shared by the test and the logout callback. The callback runs on the main loop thread, so
// reasons are guarded by the lock, and called is posted once per call so a test can wait for the
// callback with a timeout.
struct Logout {
    std::mutex lock;
    std::vector<std::string> reasons;
    tarnwick::Core::Semaphore called;
};

// Each test gets the user "requests" with no certificate, and a session whose node is "7" and
// whose Master is a FakeLink.
class Requests : public ::testing::Test {
protected:
    void SetUp() override
    {
        user = tarnwick::Settings::User::Get("requests");
        user->SetEmail("requests@example.org");
        user->SetCertificate("");
        // The callback holds its own copy of the shared pointer, so the Logout record stays alive
        // even if the callback runs after the fixture has gone.
        session = std::make_shared<LinkSession>(user, parts, [l = logout](const std::string& reason, auto) {
            {
                std::lock_guard<std::mutex> guard(l->lock);
                l->reasons.push_back(reason);
            }
            l->called.Post();
        });
        session->SetNode("7");
        session->SetMaster(link);
        // Drains whatever the session recorded while it was being built, so each test sees only
        // the calls and log lines it causes itself.
        parts.calls->Take();
        Logs::Get().Clear();
    }
    void TearDown() override { Finish(session); }
    // Returns a copy taken under the lock, because the callback may still be adding to the list.
    std::vector<std::string> Reasons()
    {
        std::lock_guard<std::mutex> guard(logout->lock);
        return logout->reasons;
    }

    tarnwick::Settings::User::Ptr user;
    LinkSession::Parts parts;
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    std::shared_ptr<Logout> logout = std::make_shared<Logout>();
    std::shared_ptr<LinkSession> session;
};

// The result of inet_pton is not checked; every other field keeps its default value.
tarnwick::LocalAddress V4(const char* text)
{
    tarnwick::LocalAddress a;
    ::inet_pton(AF_INET, text, &a.ipv4);
    return a;
}

// requests holds the compact texts expected on the link; an empty list means nothing at all should
// be sent.
struct SenderCase {
    const char* name;
    std::function<void(SessionImpl&)> send;
    std::vector<std::string> requests;
};

// Each case sends through the real session and compares the requests that reached the link.
TEST_F(Requests, EachReportCarriesItsMembers)
{
    // The case lambdas capture nothing, so the sets they report must have static storage.
    static const std::set<std::string> removed = {"USB/1-1"};
    static const std::vector<tarnwick::LocalAddress> added = {V4("10.0.0.1")};
    // Expected keys appear in the order Compact writes them. Port 5000 in the interface addresses
    // comes from FakeConnector::Launch. A duration of (1 << 32) + 7, which is 4294967303, must
    // arrive as 7. The invite carries the node id "7" set in SetUp.
    const std::vector<SenderCase> cases = {
        {"empty device difference is not sent", [](SessionImpl& s) { s.SendDevicesDiff(nullptr, nullptr); }, {}},
        {"removed device", [](SessionImpl& s) { s.SendDevicesDiff(&removed, nullptr); },
         {R"({"cmd":"inf_nod","x_node":{"diff":true,"node":{"devs":{"USB/1-1":{"st":"del"}}}}})"}},
        {"empty reachability is still sent", [](SessionImpl& s) { s.SendInfoNodeVisible({}); },
         {R"({"cmd":"inf_nod","x_node":{"diff":true,"node":{"direct":{}}}})"}},
        {"reachability", [](SessionImpl& s) { s.SendInfoNodeVisible({{"9", true}, {"8", false}}); },
         {R"({"cmd":"inf_nod","x_node":{"diff":true,"node":{"direct":{"8":false,"9":true}}}})"}},
        {"interface verdict alone goes without addr",
         [](SessionImpl& s) { s.SendInterfacesDiff(nullptr, nullptr, true); },
         {R"({"cmd":"inf_nod","x_node":{"diff":true,"node":{"udp":true}}})"}},
        {"no interface change, no verdict: nothing",
         [](SessionImpl& s) { s.SendInterfacesDiff(nullptr, nullptr, std::nullopt); }, {}},
        {"added interface", [](SessionImpl& s) { s.SendInterfacesDiff(nullptr, &added, false); },
         {R"({"cmd":"inf_nod","x_node":{"diff":true,"node":{"addr":{"10.0.0.1:5000":true},"udp":false}}})"}},
        {"removed interface", [](SessionImpl& s) { s.SendInterfacesDiff(&added, nullptr, std::nullopt); },
         {R"({"cmd":"inf_nod","x_node":{"diff":true,"node":{"addr":{"10.0.0.1:5000":false}}}})"}},
        {"no mapping change: nothing", [](SessionImpl& s) { s.SendMappingsDiff(nullptr, nullptr); }, {}},
        {"compression", [](SessionImpl& s) { s.SendConnectionDiff("c1", "lz4"); },
         {R"({"cmd":"inf_nod","x_node":{"conns":{"c1":{"zip":"lz4"}},"diff":true}})"}},
        {"conn_info without duration", [](SessionImpl& s) { s.SendConnInfo("OK", "connected", "c1", "p1", 0); },
         {R"({"cid":"c1","cmd":"conn_info","phase":"p1","reason":"OK","st":"connected"})"}},
        {"conn_info with duration",
         [](SessionImpl& s) { s.SendConnInfo("OK", "disconnected", "c1", "p1", 125); },
         {R"({"cid":"c1","cmd":"conn_info","duration":125,"phase":"p1","reason":"OK","st":"disconnected"})"}},
        {"conn_info duration keeps its low 32 bits",
         [](SessionImpl& s) { s.SendConnInfo("OK", "disconnected", "c1", "p1", (int64_t{1} << 32) + 7); },
         {R"({"cid":"c1","cmd":"conn_info","duration":7,"phase":"p1","reason":"OK","st":"disconnected"})"}},
        {"chan_info without address", [](SessionImpl& s) { s.SendChanInfo("p1", "disconnected", "h1", ""); },
         {R"({"chid":"h1","cmd":"chan_info","phase":"p1","st":"disconnected"})"}},
        {"chan_info with address",
         [](SessionImpl& s) { s.SendChanInfo("p1", "connected", "h1", "10.0.0.1:5000"); },
         {R"({"chid":"h1","cmd":"chan_info","phase":"p1","st":"connected","tcp_addr":"10.0.0.1:5000"})"}},
        {"conn_udp_addr", [](SessionImpl& s) { s.SendConnUdpAddr("c1", "10.0.0.1", 4500); },
         {R"({"cid":"c1","cmd":"conn_udp_addr","udp_addr":"10.0.0.1:4500"})"}},
        {"invite_add", [](SessionImpl& s) { s.SendInviteAdd("bob@example.org", "USB/1-1"); },
         {R"({"cmd":"invite_add","invite3":{"devid":"USB/1-1","nid":"7","to":"bob@example.org"}})"}},
    };
    for (const auto& c : cases) {
        // Adds the case name to any failure message.
        SCOPED_TRACE(c.name);
        // OnLoop waits for the send, so every request it causes is already queued when it is
        // taken. Taking them also empties the queue before the next case.
        session->OnLoop([&] { c.send(*session); });
        EXPECT_EQ(link->TakeRequestTexts(), c.requests);
    }
}

// Even when no report is sent, the GUIs are still told to reload the device list of node 7, and
// the skip is logged.
TEST_F(Requests, DeviceDifferenceAlwaysRefreshesTheGuis)
{
    session->OnLoop([&] { session->SendDevicesDiff(nullptr, nullptr); });
    EXPECT_EQ(parts.calls->Take(), std::vector<std::string>{"gui notify_list_devs 7"});
    EXPECT_TRUE(Logs::Get().Has("no connection to Master or empty delta"));
}

// With the Master removed, none of the five senders, the login among them, reaches the FakeLink
// the fixture still holds.
TEST_F(Requests, WithoutALinkNothingGoesOut)
{
    session->SetMaster(nullptr);
    session->OnLoop([&] {
        session->SendConnInfo("OK", "connected", "c1", "p1", 0);
        session->SendChanInfo("p1", "connected", "h1", "");
        session->SendInfoNodeVisible({});
        session->SendConnectionDiff("c1", "no");
        session->SendLogin();
    });
    EXPECT_TRUE(link->TakeRequests().empty());
}

// The three fix flags are set first so that the test can see the login clear them. Because SetUp
// left the certificate empty, hid falls back to the machine id.
TEST_F(Requests, LoginCarriesTheNodeRecordAndTheMachineIdWithoutCertificate)
{
    session->SetFixFlags();
    session->OnLoop([&] { session->SendLogin(); });
    auto sent = link->TakeRequests();
    ASSERT_EQ(sent.size(), 1u);
    const Json::Value& p = sent[0].packet;
    EXPECT_EQ(p["cmd"].asString(), "login");
    EXPECT_EQ(p["email"].asString(), "requests@example.org");
    EXPECT_EQ(p["hid"].asString(), tarnwick::Core::System::GetMachineId());
    EXPECT_EQ(p["proto"].asInt(), 3);
    EXPECT_EQ(Compact(p["supported"]), R"(["chat2"])");
    EXPECT_EQ(p["os"]["name"].asString(), "Linux");
    EXPECT_TRUE(p["os"]["bits"].isIntegral());
    EXPECT_TRUE(p["x_node"]["node"].isObject());
    EXPECT_FALSE(session->AnyFixFlag()) << "the login itself carries the whole lists";
}

// Once the user holds a certificate and its key, hid is no longer the machine id but the text
// expected here.
TEST_F(Requests, LoginHidIsTheCertificateDescription)
{
    const auto identity = session_test::MakeNodeIdentity("7", 77);
    user->SetCertificate(identity.certificate + identity.key);
    session->OnLoop([&] { session->SendLogin(); });
    auto sent = link->TakeRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].packet["hid"].asString(), "session test");
}

// The answer gives node id "12" in place of the "7" set in SetUp. Both the session and the stored
// user must take it up, along with the activation, the logged-in flag and the server name.
TEST_F(Requests, LoginAnswerActivates)
{
    session->OnLoop([&] { session->SendLogin(); });
    auto sent = link->TakeRequests();
    ASSERT_EQ(sent.size(), 1u);
    session->OnLoop(
        [&] { sent[0].response(Parse(R"({"err":"OK","nid":"12","server":"central-1","x_accs":{},"x_banners":{}})")); });
    EXPECT_TRUE(session->IsActivated());
    EXPECT_EQ(session->GetNodeId(), "12");
    EXPECT_EQ(user->GetNodeId(), "12");
    EXPECT_TRUE(session->Flag(SessionImpl::SERVER_LOGGED));
    tarnwick::SessionInfoRecord record;
    session->GetSessionInfo(record);
    EXPECT_EQ(record.server, "central-1");
}

// logsOut: the logout callback runs with the refusal word as its reason. upgradeNotice: the GUIs
// and the upgrade handler each hear about it once. retries: the link is shut, the Master is
// dropped and a single 3000 ms timer is left waiting.
struct RefusalCase {
    const char* word;
    bool logsOut;
    bool upgradeNotice;
    bool retries;
};

// Each refusal gets its own session, parts and FakeLink, so that calls, timers and logouts from
// one case cannot leak into the next. All of them share the fixture's user.
TEST_F(Requests, LoginRefusals)
{
    const RefusalCase cases[] = {
        {"unsupported_protocol", true, true, false},
        {"bad_certificate", true, false, false},
        {"node_deleted", true, false, false},
        {"error", false, false, true},
        {"not_logged_in", false, false, true},
        {"transport is dead", false, false, false},
    };
    int upgrades = 0;
    // The upgrade handler is static and holds a reference to a local variable, so it is cleared
    // again before the test returns.
    SessionImpl::SetSoftwareUpgradeHandler([&upgrades] { ++upgrades; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        LinkSession::Parts p;
        auto l = std::make_shared<Logout>();
        auto s = std::make_shared<LinkSession>(user, p, [l](const std::string& reason, auto) {
            {
                std::lock_guard<std::mutex> guard(l->lock);
                l->reasons.push_back(reason);
            }
            l->called.Post();
        });
        auto fake = std::make_shared<FakeLink>();
        s->SetMaster(fake);
        upgrades = 0;
        s->OnLoop([&] { s->SendLogin(); });
        auto sent = fake->TakeRequests();
        ASSERT_EQ(sent.size(), 1u);
        s->OnLoop([&] { sent[0].error(c.word, Json::Value(Json::objectValue)); });
        s->OnLoop([] {}); // what the refusal posted has run
        EXPECT_TRUE(Logs::Get().Has(std::string("Failed to login: ") + c.word));
        if (c.logsOut) {
            // The logout goes through the main loop thread, so it may still be on its way after
            // OnLoop returns.
            ASSERT_TRUE(l->called.WaitFor(10000));
            std::lock_guard<std::mutex> guard(l->lock);
            EXPECT_EQ(l->reasons, std::vector<std::string>{c.word});
        } else {
            // The 200 ms wait only gives a wrongly posted logout time to show up.
            EXPECT_FALSE(l->called.WaitFor(200)) << "a passing refusal must not cost the node its identity";
        }
        const auto calls = p.calls->Take();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "gui required_software_upgrade"), c.upgradeNotice ? 1 : 0);
        EXPECT_EQ(upgrades, c.upgradeNotice ? 1 : 0);
        if (c.retries) {
            EXPECT_TRUE(fake->IsShut());
            EXPECT_FALSE(s->GetMaster());
            EXPECT_EQ(p.timer->Pending(), std::vector<int64_t>{3000});
        } else {
            EXPECT_TRUE(p.timer->Pending().empty());
        }
        Finish(s);
    }
    SessionImpl::SetSoftwareUpgradeHandler(nullptr);
}

// The calls are taken only after the logout callback has run, so the upgrade notice must already
// have been recorded by then.
TEST_F(Requests, UpgradeNoticeReachesTheGuisBeforeTheLogout)
{
    session->OnLoop([&] { session->SendLogin(); });
    auto sent = link->TakeRequests();
    ASSERT_EQ(sent.size(), 1u);
    session->OnLoop([&] { sent[0].error("unsupported_protocol", Json::Value(Json::objectValue)); });
    ASSERT_TRUE(logout->called.WaitFor(10000));
    EXPECT_EQ(parts.calls->Take(), std::vector<std::string>{"gui required_software_upgrade"});
}

// Both notices run in one loop operation. The callback must run only once, carrying the first
// reason, while each notice still writes its own log line.
TEST_F(Requests, TheLogoutCallbackRunsOnce)
{
    session->OnLoop([&] {
        session->NotifyLogout("goodbye_one");
        session->NotifyLogout("goodbye_two");
    });
    ASSERT_TRUE(logout->called.WaitFor(10000));
    EXPECT_FALSE(logout->called.WaitFor(200));
    EXPECT_EQ(Reasons(), std::vector<std::string>{"goodbye_one"});
    EXPECT_FALSE(session->Flag(SessionImpl::SSL_CRT_VALID));
    EXPECT_FALSE(session->Flag(SessionImpl::SSL_CRT_EXISTS));
    // Waiting is needed because the log line may be written from the main loop thread after OnLoop
    // has returned.
    EXPECT_TRUE(Logs::Get().WaitFor("Session 'requests@example.org' logged out."));
    EXPECT_EQ(Logs::Get().Count("Session 'requests@example.org' logged out."), 2u);
}

// The goodbye command from the Master logs the node out with the reason it carried, and no answer
// goes back over the link.
TEST_F(Requests, GoodbyeLogsOutWithItsReason)
{
    session->Command("goodbye", Parse(R"({"reason":"node_deleted"})"));
    ASSERT_TRUE(logout->called.WaitFor(10000));
    EXPECT_EQ(Reasons(), std::vector<std::string>{"node_deleted"});
    EXPECT_TRUE(link->TakeAnswers().empty());
}

// While the session is inactive, nothing is forwarded, RequestsMaster returns false and the
// refusal is logged. Once activated, the GUI packet goes to the Master unchanged.
TEST_F(Requests, GuiCommandsAreForwardedOnlyWhileLoggedIn)
{
    const Json::Value packet = Parse(R"({"cmd":"node_set_name","tag":"gui-1","name":"desk"})");
    bool forwarded = true;
    session->OnLoop([&] { forwarded = session->RequestsMaster("Control", packet, nullptr, nullptr, nullptr); });
    EXPECT_FALSE(forwarded);
    EXPECT_TRUE(Logs::Get().Has("There is no connection to Master or we're inactive."));
    EXPECT_TRUE(link->TakeRequests().empty());

    session->SetActivated(true);
    session->OnLoop([&] { forwarded = session->RequestsMaster("Control", packet, nullptr, nullptr, nullptr); });
    EXPECT_TRUE(forwarded);
    EXPECT_EQ(link->TakeRequestTexts(), std::vector<std::string>{Compact(packet)});
    EXPECT_TRUE(Logs::Get().Has("Control want's to forward 'node_set_name {gui-1}' command to Master Server."));
    // Activation is switched off again so that TearDown starts from the state SetUp created.
    session->SetActivated(false);
}

// Every Renewal test starts with a stored identity that the session has accepted, and with the one
// renewal request already taken from the link.
class Renewal : public Requests {
protected:
    void SetUp() override
    {
        Requests::SetUp();
        old = session_test::MakeNodeIdentity("7", 701);
        user->SetCertificate(old.certificate + old.key);
        ASSERT_TRUE(session->SetupIdentity(old.certificate + old.key));
        session->OnLoop([&] { session->RequestNewCertificate(); });
        auto sent = link->TakeRequests();
        ASSERT_EQ(sent.size(), 1u);
        request = sent[0];
    }
    // Signs with the dev CA from the source tree for node "7". The certificate is valid from 60
    // seconds before now until 30 × 86400 = 2592000 seconds after. The CA certificate is appended,
    // so the answer carries the whole chain.
    std::string Sign(const std::string& csr)
    {
        const std::string ca = session_test::ReadFile(velmora_test::SourceDir() + "/docs/dev-ca/ca.pem");
        const std::string key = session_test::ReadFile(velmora_test::SourceDir() + "/docs/dev-ca/ca.key");
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        return tarnwick::SSL::SignCertificateRequest(csr, ca, key, "7", 702, now - 60, now + 30 * 86400) + ca;
    }

    tarnwick::SSL::Identity old;
    FakeLink::Sent request;
};

TEST_F(Renewal, RequestCarriesAFreshSigningRequest)
{
    const Json::Value& p = request.packet;
    EXPECT_EQ(p["cmd"].asString(), "get_new_certificate");
    EXPECT_EQ(p["email"].asString(), "requests@example.org");
    EXPECT_EQ(p["hid"].asString(), tarnwick::Core::System::GetMachineId());
    EXPECT_NE(p["csr"].asString().find("BEGIN CERTIFICATE REQUEST"), std::string::npos);
}

// The stored identity must now begin with exactly the certificate text that was sent, and must
// differ from the old one.
TEST_F(Renewal, ValidCertificateReplacesTheIdentity)
{
    Json::Value answer(Json::objectValue);
    answer["certificate"] = Sign(request.packet["csr"].asString());
    session->OnLoop([&] { request.response(answer); });
    const std::string ident = user->GetCertificate();
    EXPECT_NE(ident, old.certificate + old.key);
    EXPECT_EQ(ident.find(answer["certificate"].asString()), 0u);
    EXPECT_TRUE(session->Flag(SessionImpl::SSL_CRT_VALID));
}

TEST_F(Renewal, CertificateThatDoesNotFitTheKeyIsRefused)
{
    // Signed for another request: the key that travelled with ours does not fit it.
    std::string otherCsr, otherKey;
    tarnwick::SSL::GenerateCSR("_", "other", otherCsr, otherKey);
    // An empty text, text that is not a certificate, and a real certificate issued for another key
    // must each be refused. After every one of them, the old identity and its valid flag must
    // remain.
    const std::vector<std::string> answers = {"", "not a certificate", Sign(otherCsr)};
    for (const auto& text : answers) {
        Json::Value answer(Json::objectValue);
        answer["certificate"] = text;
        session->OnLoop([&] { request.response(answer); });
        EXPECT_EQ(user->GetCertificate(), old.certificate + old.key);
        EXPECT_TRUE(session->Flag(SessionImpl::SSL_CRT_VALID));
    }
}

// A refused renewal leaves the stored identity as it was, and the failure is logged with the
// command's name.
TEST_F(Renewal, RefusalKeepsTheIdentity)
{
    session->OnLoop([&] { request.error("error", Json::Value(Json::objectValue)); });
    EXPECT_EQ(user->GetCertificate(), old.certificate + old.key);
    EXPECT_TRUE(Logs::Get().Has("Failed to 'get_new_certificate': error"));
}

} // namespace
