// The Daemon with recording fakes for sessions, the control host and the
// engine parts; accounts live in a temporary root per test.
#include "service/host/Daemon.h"

#include "common/Core/RegistryConfig.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"
#include "service/devices/COMDevice.h"
#include "service/session/SettingsUser.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;

// Stands in for a real session: counts Terminate and AddControlClient calls and records every
// device list; AddControlClient answers acceptClients, so a test can make the session refuse a
// link.
class FakeSession : public Session {
public:
    explicit FakeSession(UserPtr u) : user(std::move(u)) {}
    void Terminate() override { ++terminated; }
    UserPtr GetUser() override { return user; }
    // Guarded by lock, as Lists copies the vector from the test thread.
    void UpdateDevices(const DeviceList& devices) override
    {
        std::lock_guard<std::mutex> guard(lock);
        lists.push_back(devices);
    }
    bool AddControlClient(std::shared_ptr<JSON::Connection>) override
    {
        ++clients;
        return acceptClients;
    }
    // Returns a copy, so the caller can read it while more lists are appended.
    std::vector<DeviceList> Lists()
    {
        std::lock_guard<std::mutex> guard(lock);
        return lists;
    }

    UserPtr user;
    std::atomic<int> terminated{0};
    std::atomic<int> clients{0};
    bool acceptClients = true;
    std::mutex lock;
    std::vector<DeviceList> lists;
};

// Accepts startup and every send; only Shutdown is counted, which tells whether the Daemon turned
// the link away.
class FakeConnection : public JSON::Connection {
public:
    bool Startup(JSON::RequestHandler, JSON::FailureHandler, Core::WorkLoop::Ptr) override { return true; }
    void Shutdown() override { ++shutdowns; }
    bool Send(const Json::Value&) override { return true; }
    void SetPingInterval(int64_t, bool) override {}
    void RequestWithAck(const Json::Value&, JSON::AckHandler, JSON::ResponseHandler, JSON::ErrorHandler) override {}
    void Request(const Json::Value&, JSON::ResponseHandler, JSON::ErrorHandler) override {}
    void Respond(const std::string&, const std::string&, const std::string&, const Json::Value&) override {}
    std::atomic<int> shutdowns{0};
};

// Everything the Daemon did, as the fakes saw it.
struct Recorder {
    // Guards created, sessions and ports, which the callbacks below fill from whatever thread the
    // Daemon calls them on, including the six link threads of the race test.
    std::mutex lock;
    std::vector<std::string> created; // e-mails, in order
    std::vector<std::shared_ptr<FakeSession>> sessions;
    std::vector<std::string> ports;   // control-host attempts
    int failAttempts = 0;             // attempts that fail before one succeeds; -1: all fail
    std::atomic<int> finalized{0};
    std::atomic<int> hostTerminated{0};
    bool acceptClients = true;
    std::chrono::milliseconds createDelay{0};

    // retryDelayMs 0 makes control-host retries run back to back, so the 201 attempts of the port
    // test finish quickly.
    DaemonParts Parts(Core::WorkLoop::Ptr loop)
    {
        DaemonParts p;
        p.loop = std::move(loop);
        p.retryDelayMs = 0;
        p.createSession = [this](Session::UserPtr user, Session::LogoutCallback) -> Session::Ptr {
            // A slow creation widens the window in which a second caller could slip in.
            std::this_thread::sleep_for(createDelay);
            auto s = std::make_shared<FakeSession>(user);
            s->acceptClients = acceptClients;
            std::lock_guard<std::mutex> guard(lock);
            created.push_back(user->GetEmail());
            sessions.push_back(s);
            return s;
        };
        p.finalizeSSL = [this] { ++finalized; };
        // Succeeds once more than failAttempts attempts were made: with 200, the first 200 fail
        // and the 201st works; with -1, none ever does.
        p.setupControlHost = [this](const std::string&, const std::string& port, DaemonParts::ControlCallback) {
            std::lock_guard<std::mutex> guard(lock);
            ports.push_back(port);
            return failAttempts >= 0 && static_cast<int>(ports.size()) > failAttempts;
        };
        p.terminateControlHost = [this] { ++hostTerminated; };
        return p;
    }
    std::vector<std::string> Created()
    {
        std::lock_guard<std::mutex> guard(lock);
        return created;
    }
    size_t Attempts()
    {
        std::lock_guard<std::mutex> guard(lock);
        return ports.size();
    }
};

class DaemonTest : public ::testing::Test {
protected:
    // VELMORA_ROOT is set before the Daemon is built, so accounts and settings land in this test's
    // temporary root.
    void SetUp() override
    {
        ::setenv("VELMORA_ROOT", root.path().c_str(), 1);
        loop = Core::WorkLoop::Create("test:main");
        loop->Launch();
        daemon = std::make_unique<Daemon>(recorder.Parts(loop));
        prefix = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override
    {
        // The loop is ended before the Daemon that posts work to it is released.
        loop->Terminate(true);
        daemon.reset();
        ::unsetenv("VELMORA_ROOT");
    }

    // A stored account; the key and e-mail are unique to the test, as account
    // records are kept process-wide by key.
    Settings::User::Ptr Account(const std::string& name, bool identity = true, bool email = true)
    {
        // The key is prefix-name; the certificate is only a PEM header line, which is enough to
        // count as an identity here, while an empty e-mail or certificate makes the account
        // ineligible, as the first test shows.
        auto user = Settings::User::Get(prefix + "-" + name);
        user->SetEmail(email ? name + "@" + prefix + ".test" : std::string());
        user->SetCertificate(identity ? "-----BEGIN CERTIFICATE-----" : "");
        user->Save();
        return user;
    }

    template <class Pred> bool WaitFor(Pred pred)
    {
        // Polls every 10 ms up to 1000 times, about ten seconds, with one last check after the
        // loop.
        for (int i = 0; i < 1000; ++i) {
            if (pred())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return pred();
    }

    velmora_test::TempDir root;
    Recorder recorder;
    Core::WorkLoop::Ptr loop;
    std::unique_ptr<Daemon> daemon;
    std::string prefix;
};

DeviceList OnePort(const std::string& name)
{
    DeviceList list;
    auto port = std::make_shared<COM::Device>(name, "test port", false);
    // Keyed by the device's own id, which for ttyS0 is COM/ttyS0, as the device-list test checks.
    list[port->GetId()] = port;
    return list;
}

} // namespace

TEST_F(DaemonTest, SchedulesOneSessionPerEligibleAccount)
{
    Account("a");
    Account("b");
    Account("c");
    Account("no-identity", false);
    Account("no-email", true, false);

    // Five accounts, but the one without a certificate and the one without an e-mail are skipped,
    // leaving three.
    EXPECT_EQ(daemon->ScheduleSessions(), 3u);
    ASSERT_TRUE(WaitFor([&] { return daemon->SessionCount() == 3; }));
    auto created = recorder.Created();
    // One second apart, in the order of the account keys.
    EXPECT_EQ(created, (std::vector<std::string>{"a@" + prefix + ".test", "b@" + prefix + ".test",
                                                 "c@" + prefix + ".test"}));
}

TEST_F(DaemonTest, ConcurrentGuiLinksAndTheScheduledStartMakeOneSession)
{
    auto user = Account("alice");
    // Each creation sleeps 50 ms, so the six link threads and the scheduled start overlap; all of
    // them must end in one session holding all six links, with none shut down.
    recorder.createDelay = 50ms;
    std::vector<std::shared_ptr<FakeConnection>> links;
    for (int i = 0; i < 6; ++i)
        links.push_back(std::make_shared<FakeConnection>());

    std::vector<std::thread> threads;
    for (auto& link : links)
        threads.emplace_back([&, link] { daemon->ControlClientConnected(user, link); });
    daemon->ScheduleSessions(); // the stored account's own start races the links
    for (auto& t : threads)
        t.join();
    // The scheduled start may still be queued: let it run.
    ASSERT_TRUE(loop->Perform([] {}));

    EXPECT_EQ(recorder.Created().size(), 1u);
    EXPECT_EQ(daemon->SessionCount(), 1u);
    ASSERT_EQ(recorder.sessions.size(), 1u);
    EXPECT_EQ(recorder.sessions[0]->clients.load(), 6);
    for (auto& link : links)
        EXPECT_EQ(link->shutdowns.load(), 0);
}

TEST_F(DaemonTest, LinkBeforeTheScheduledStartKeepsItsSession)
{
    auto user = Account("bob");
    auto link = std::make_shared<FakeConnection>();
    daemon->ControlClientConnected(user, link);
    Session::Ptr first = daemon->FindSession(user);
    ASSERT_TRUE(first);
    // The link already created a session, so the explicit start returns that same one and creates
    // none.
    EXPECT_EQ(daemon->StartSession(user), first);
    EXPECT_EQ(recorder.Created().size(), 1u);
}

TEST_F(DaemonTest, LinksThatCannotBePlacedAreShutDown)
{
    struct Case {
        const char* what;
        bool identity;
        bool accept;
    } cases[] = {
        {"account without identity", false, true},
        {"session refuses the link", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.acceptClients = c.accept;
        // The name encodes the case; for example, identity false and accept true gives x01, so the
        // two accounts differ.
        auto user = Account(std::string("x") + (c.identity ? "1" : "0") + (c.accept ? "1" : "0"), c.identity);
        auto link = std::make_shared<FakeConnection>();
        daemon->ControlClientConnected(user, link);
        EXPECT_EQ(link->shutdowns.load(), 1);
    }
    daemon->ControlClientConnected(nullptr, std::make_shared<FakeConnection>()); // no account: no crash
}

TEST_F(DaemonTest, LogoutForgetsTheIdentityAndRemovesTheSession)
{
    auto user = Account("carol");
    ASSERT_TRUE(daemon->StartSession(user));
    auto session = recorder.sessions.at(0);

    // Logging out terminates the session, clears the certificate both on the account and in the
    // stored kUsers setting, and records the reason under the account's key.
    daemon->SessionLoggedOut("kicked", user);
    EXPECT_EQ(session->terminated.load(), 1);
    EXPECT_EQ(daemon->SessionCount(), 0u);
    EXPECT_EQ(user->GetCertificate(), "");
    EXPECT_EQ(Config::GetString(Config::kUsers, "").find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(Settings::User::GetLogoutReason(user->GetKey()), "kicked");

    daemon->SessionLoggedOut("again", user); // a second report finds nothing to remove
    EXPECT_EQ(session->terminated.load(), 1);
    EXPECT_EQ(daemon->ScheduleSessions(), 0u) << "a logged-out account is not started again";
    EXPECT_FALSE(daemon->StartSession(user));
}

TEST_F(DaemonTest, DeviceListsReachEverySessionAlsoLaterOnes)
{
    // The list arrives before any session exists; the Daemon keeps it and hands it to the session
    // when that session starts.
    daemon->UpdateDevices(OnePort("ttyS0"));
    auto early = Account("early");
    ASSERT_TRUE(daemon->StartSession(early));
    auto first = recorder.sessions.at(0);
    ASSERT_EQ(first->Lists().size(), 1u);
    EXPECT_EQ(first->Lists()[0].count("COM/ttyS0"), 1u);

    // A session started after the first list must also get the next one, and each session's latest
    // list is the whole new list, not a merge with the old.
    ASSERT_TRUE(daemon->StartSession(Account("late")));
    daemon->UpdateDevices(OnePort("ttyUSB0"));
    for (auto& s : recorder.sessions) {
        auto lists = s->Lists();
        ASSERT_FALSE(lists.empty());
        EXPECT_EQ(lists.back().count("COM/ttyUSB0"), 1u);
        EXPECT_EQ(lists.back().count("COM/ttyS0"), 0u) << "a new list replaces the old one";
    }
}

TEST_F(DaemonTest, ControlHostRetriesOnUnprivilegedPortsAndStoresTheOneThatWorked)
{
    // The stored port 11999 is tried first; after that the Daemon picks others itself, each in
    // 10000..39999, and the 201st attempt (failAttempts 200) succeeds and is stored back as
    // kGuiPort.
    Config::SetString(Config::kGuiPort, "11999");
    recorder.failAttempts = 200;
    ASSERT_TRUE(daemon->Start());
    ASSERT_EQ(recorder.ports.size(), 201u);
    EXPECT_EQ(recorder.ports.front(), "11999");
    for (size_t i = 1; i < recorder.ports.size(); ++i) {
        int port = std::stoi(recorder.ports[i]);
        EXPECT_GE(port, 10000) << "never privileged, never 0";
        EXPECT_LE(port, 39999);
    }
    EXPECT_EQ(Config::GetString(Config::kGuiPort, ""), recorder.ports.back());
    EXPECT_EQ(daemon->ControlPort(), recorder.ports.back());
}

TEST_F(DaemonTest, StopEndsAControlHostRetryAndEverySession)
{
    recorder.failAttempts = -1; // the port can never be opened
    // Rebuilt with a 50 ms retry delay so that Start keeps retrying on its thread long enough for
    // RequestStop to interrupt it.
    daemon = std::make_unique<Daemon>([&] {
        DaemonParts p = recorder.Parts(loop);
        p.retryDelayMs = 50;
        return p;
    }());
    ASSERT_TRUE(daemon->StartSession(Account("dave")));
    std::atomic<bool> returned{false};
    std::thread start([&] {
        // Blocks while the port cannot be opened; returned shows it came back after RequestStop.
        daemon->Start();
        returned = true;
    });
    // Two attempts show Start is inside its retry loop before the stop is requested.
    ASSERT_TRUE(WaitFor([&] { return recorder.Attempts() >= 2; }));
    daemon->RequestStop();
    start.join();
    EXPECT_TRUE(returned);

    daemon->Stop();
    EXPECT_EQ(recorder.sessions.at(0)->terminated.load(), 1);
    EXPECT_EQ(daemon->SessionCount(), 0u);
    EXPECT_EQ(recorder.hostTerminated.load(), 1);
    EXPECT_EQ(recorder.finalized.load(), 1);
    EXPECT_FALSE(daemon->StartSession(Account("after"))) << "no session starts once the service stops";
}

TEST_F(DaemonTest, StopCancelsQueuedSessionStarts)
{
    for (const char* name : {"q1", "q2", "q3"})
        Account(name);
    ASSERT_EQ(daemon->ScheduleSessions(), 3u);
    // Stop runs as a task on the loop itself, so it lands between the queued session starts rather
    // than racing them from another thread.
    ASSERT_TRUE(loop->Perform([&] { daemon->Stop(); }));
    ASSERT_TRUE(loop->Perform([] {}));
    // The first start may have run before the stop; none runs after it.
    size_t created = recorder.Created().size();
    EXPECT_LE(created, 1u);
    std::this_thread::sleep_for(2500ms); // past the queued starts' times
    EXPECT_EQ(recorder.Created().size(), created);
    EXPECT_EQ(daemon->SessionCount(), 0u);
}
