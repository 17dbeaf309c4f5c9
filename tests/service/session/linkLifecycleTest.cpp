// A session's life on its "Master" link against a scripted TLS server on
// loopback: the two ports, retries and the login check on a driven clock, the
// link lost while activated, termination during a handshake; deactivation and
// the certificate-renewal margins.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "linkTestSupport.h"
#include "common/Core/RegistryConfig.h"
#include "common/Core/Semaphore.h"
#include "common/Net/SSLSocket.h"
#include "common/SSL/Authority.h"
#include "common/SSL/Context.h"
#include "service/session/SettingsUser.h"
#include "support/Ports.h"
#include "support/Process.h"

using namespace link_test;
using tarnwick::SessionImpl;

namespace {

// Registers the shared root environment with gtest, which takes ownership; the pointer is kept
// only so the call runs during static initialisation.
auto* const rootEnv = ::testing::AddGlobalTestEnvironment(new session_test::RootEnvironment);

// TLS set-up as the service does it (a peer that goes away must not raise SIGPIPE).
class TlsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { tarnwick::SSL::Initialize(); }
};
auto* const tlsEnv = ::testing::AddGlobalTestEnvironment(new TlsEnvironment);

// Passes done to WaitUntil with a limit of timeoutMs (20 s by default) and a 10 ms step. Tests
// wrap the result in ASSERT_TRUE, so a condition that never holds fails the test instead of
// hanging it.
bool Eventually(const std::function<bool()>& done, int timeoutMs = 20000)
{
    return velmora_test::WaitUntil(done, std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(10));
}

// A loopback port that nobody listens on.
std::string RefusingPort() { return velmora_test::FreePort(); }

// The central server's side of the link, as far as a test needs it: TLS with
// a node identity of the development authority, the project's message
// connection, "hello" on connect and "login" answered with a fixed word.
class ScriptedServer {
public:
    // Builds the TLS context from a node identity for "1000", then binds a listener to loopback.
    // The zeroed address asks for port 0, and getsockname reads back the port the kernel picked.
    // Finally it creates the stop eventfd and a one-thread work loop, and starts the accept
    // thread.
    explicit ScriptedServer(bool hello = true) : hello(hello)
    {
        const auto identity = session_test::MakeNodeIdentity("1000", 1000);
        context = tarnwick::SSL::CreateContext(identity, "");
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 8);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        // Kept as decimal text because tests place it in the comma-separated central_ports
        // setting.
        port = std::to_string(ntohs(a.sin_port));
        // The destructor writes to this eventfd, which wakes the poll in Accept so the thread can
        // return.
        stop = ::eventfd(0, 0);
        loop = tarnwick::Core::WorkLoop::Create("central:scripted");
        loop->Launch(1);
        // Started last, so every member that Accept reads is already set.
        thread = std::thread([this] { Accept(); });
    }
    // Order matters. Signal stop first, then Release so a thread blocked in the hold wait wakes,
    // then join. CloseLink runs only after the join because Accept may store a new link until it
    // returns. The work loop goes last because the link's handlers run on it.
    ~ScriptedServer()
    {
        uint64_t one = 1;
        (void)!::write(stop, &one, sizeof one);
        Release();
        thread.join();
        CloseLink();
        loop->Terminate(true);
        ::close(listener);
        ::close(stop);
    }

    const std::string& Port() const { return port; }
    // While held, Accept counts each TCP connection but waits, for up to 20 s, before starting
    // TLS, so a test can act while the client's handshake is pending.
    void HoldHandshakes()
    {
        std::lock_guard<std::mutex> guard(lock);
        hold = true;
    }
    void Release()
    {
        std::lock_guard<std::mutex> guard(lock);
        hold = false;
        released.notify_all();
    }
    // Counts accepted TCP connections, held ones included; it is atomic because the test thread
    // reads it while Accept writes it.
    int Accepted() const { return accepted.load(); }
    int Logins() const { return logins.load(); }
    // Takes the link out under the lock and shuts it down outside the lock. The member is left
    // null, so a second call does nothing.
    void CloseLink()
    {
        tarnwick::JSON::Connection::Ptr l;
        {
            std::lock_guard<std::mutex> guard(lock);
            l.swap(link);
        }
        if (l) l->Shutdown();
    }

private:
    void Accept()
    {
        for (;;) {
            pollfd fds[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
            // Blocks with no timeout; a poll error or a readable stop eventfd ends the thread,
            // otherwise the listener has a client waiting.
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            ++accepted;
            {
                std::unique_lock<std::mutex> guard(lock);
                // If the hold is still on after 20 s, the socket is closed and the loop waits for
                // the next client.
                if (!released.wait_for(guard, std::chrono::seconds(20), [this] { return !hold; })) {
                    ::close(fd);
                    continue;
                }
            }
            auto transport = tarnwick::Net::CreateSSLTransport(context, true, "node", fd);
            // Without a transport the socket is closed here and no JSON connection is made.
            if (!transport) {
                ::close(fd);
                continue;
            }
            auto l = tarnwick::JSON::CreateConnection(transport, "Central", "central-");
            // The handler holds only a weak reference, so it does not keep its own connection
            // alive; once the connection is gone it returns without answering.
            std::weak_ptr<tarnwick::JSON::Connection> weak = l;
            l->Startup(
                [this, weak](const std::string& cmd, const std::string& tag, const Json::Value&) {
                    auto me = weak.lock();
                    if (!me) return;
                    Json::Value out(Json::objectValue);
                    // Every command is answered OK. login also gets node id "7", a server name and
                    // empty banner and account objects, which lets the session log in as node "7".
                    if (cmd == "login") {
                        ++logins;
                        out["nid"] = "7";
                        out["server"] = "scripted";
                        out["x_banners"] = Json::Value(Json::objectValue);
                        out["x_accs"] = Json::Value(Json::objectValue);
                    }
                    me->Respond(cmd, tag, "OK", out);
                },
                [](const std::error_code&) {}, loop);
            // With hello turned off the session connects but never logs in; the 30 s login-check
            // test relies on that.
            if (hello) {
                Json::Value packet(Json::objectValue);
                packet["cmd"] = "hello";
                packet["tag"] = "central-" + std::to_string(accepted.load());
                packet["proto"] = 3;
                packet["ping"] = 60;
                l->Send(packet);
            }
            // Any earlier link is shut down before the new one is stored, so the server keeps only
            // one link at a time.
            CloseLink();
            std::lock_guard<std::mutex> guard(lock);
            link = l;
        }
    }

    const bool hello;
    tarnwick::SSL::Context context;
    int listener = -1;
    int stop = -1;
    std::string port;
    std::shared_ptr<tarnwick::Core::WorkLoop> loop;
    std::thread thread;
    std::mutex lock;
    std::condition_variable released;
    // Guarded by lock together with link; the condition variable released is signalled when hold
    // is cleared.
    bool hold = false;
    std::atomic<int> accepted{0};
    std::atomic<int> logins{0};
    tarnwick::JSON::Connection::Ptr link;
};

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        user = tarnwick::Settings::User::Get("lifecycle");
        user->SetEmail("life@example.org");
        // A node identity for "7": its certificate and key, joined, become the user's certificate
        // and are also checked by SetupIdentity.
        const auto identity = session_test::MakeNodeIdentity("7", 7007);
        ident = identity.certificate + identity.key;
        user->SetCertificate(ident);
        // No recorded activity; the activation test's 30-minute expiry retry depends on this.
        user->SetActivity(false);
        // Starts the fake clock at wall-clock seconds, so certificate validity is measured against
        // the current time.
        parts.timer->SetEpoch(static_cast<int64_t>(std::time(nullptr)));
        session = std::make_shared<LinkSession>(user, parts);
        ASSERT_TRUE(session->SetupIdentity(ident));
        tarnwick::Config::SetString("central_host", "127.0.0.1");
        Logs::Get().Clear();
    }
    void TearDown() override { Finish(session); }
    void Ports(const std::string& first, const std::string& second)
    {
        // Ports are tried in the order given: with a refusing first port the session logs in
        // through the second, with no retry.
        tarnwick::Config::SetString("central_ports", first + "," + second);
    }
    bool Logged() { return session->Flag(SessionImpl::SERVER_LOGGED); }
    bool Connected() { return session->Flag(SessionImpl::SERVER_CONNECTED); }
    bool Listening() { return session->Flag(SessionImpl::LISTEN_PORT); }

    tarnwick::Settings::User::Ptr user;
    std::string ident;
    LinkSession::Parts parts;
    std::shared_ptr<LinkSession> session;
    // Exact log line written when a connection attempt is scheduled for retry.
    const std::string retryLine = "We'll retry connecting Session 'life@example.org' to Master Server in couple seconds.";
};

TEST_F(Lifecycle, SecondPortServesWhenTheFirstRefuses)
{
    ScriptedServer server;
    Ports(RefusingPort(), server.Port());
    ASSERT_TRUE(session->ScheduleConnectToMaster(0));
    ASSERT_TRUE(Eventually([&] { return Logged(); }));
    EXPECT_EQ(server.Accepted(), 1);
    EXPECT_EQ(server.Logins(), 1);
    EXPECT_EQ(session->GetNodeId(), "7");
    EXPECT_TRUE(Connected());
    EXPECT_TRUE(Listening());
    EXPECT_FALSE(Logs::Get().Has(retryLine));
}

TEST_F(Lifecycle, RefusedEverywhereRetriesEveryThreeSecondsUntilAServerAnswers)
{
    Ports(RefusingPort(), RefusingPort());
    ASSERT_TRUE(session->ScheduleConnectToMaster(0));
    ASSERT_TRUE(Logs::Get().WaitFor(retryLine));
    // Runs an empty task on the session's loop, so work queued before it has finished before the
    // pending timers are read.
    session->OnLoop([] {});
    EXPECT_EQ(parts.timer->Pending(), std::vector<int64_t>{3000});
    EXPECT_FALSE(Connected());

    // After 2999 ms there is still one attempt. At 3000 ms a second attempt is logged and a fresh
    // 3000 ms retry is pending.
    parts.timer->Advance(2999);
    EXPECT_EQ(Logs::Get().Count("Connecting Session 'life@example.org' to Master Server..."), 1u);
    parts.timer->Advance(1);
    EXPECT_EQ(Logs::Get().Count("Connecting Session 'life@example.org' to Master Server..."), 2u);
    EXPECT_EQ(parts.timer->Pending(), std::vector<int64_t>{3000});

    // The next attempt reads the ports again, so swapping in a live server lets the third attempt
    // log in.
    ScriptedServer server;
    Ports(RefusingPort(), server.Port());
    parts.timer->Advance(3000);
    ASSERT_TRUE(Eventually([&] { return Logged(); }));
    EXPECT_EQ(server.Accepted(), 1);
}

// The TLS link comes up but no hello or login follows. The 30000 ms login check then drops the
// link, leaves SERVER_CONNECTED set until the next link, and schedules a 3000 ms retry.
TEST_F(Lifecycle, NoLoginWithinThirtySecondsDropsTheLinkAndRetries)
{
    ScriptedServer server(false);
    Ports(server.Port(), RefusingPort());
    ASSERT_TRUE(session->ScheduleConnectToMaster(0));
    ASSERT_TRUE(Eventually([&] { return Connected(); }));
    session->OnLoop([] {});
    EXPECT_EQ(parts.timer->Pending(), std::vector<int64_t>{30000});

    parts.timer->Advance(29999);
    EXPECT_TRUE(session->GetMaster());
    parts.timer->Advance(1);
    EXPECT_TRUE(Logs::Get().Has("Sessions 'life@example.org' connection to Master Server was established some time ago "
                                "but we haven't logged in. Deactivating and reconnecting..."));
    EXPECT_FALSE(session->GetMaster());
    EXPECT_TRUE(Connected()) << "the flag waits for the next link";
    EXPECT_EQ(parts.timer->Pending(), std::vector<int64_t>{3000});

    parts.timer->Advance(3000);
    ASSERT_TRUE(Eventually([&] { return server.Accepted() == 2; }));
}

TEST_F(Lifecycle, LinkLostWhileActivatedIsRebuiltThreeSecondsLater)
{
    ScriptedServer server;
    Ports(server.Port(), RefusingPort());
    ASSERT_TRUE(session->ScheduleConnectToMaster(0));
    ASSERT_TRUE(Eventually([&] { return Logged(); }));
    EXPECT_TRUE(Listening());

    // The server shuts the link down. Login, connection, activation and listening all clear,
    // leaving only the 3000 ms retry, which builds a second link and logs in again.
    server.CloseLink();
    ASSERT_TRUE(Eventually([&] { return !Logged() && !Connected(); }));
    session->OnLoop([] {});
    EXPECT_FALSE(session->IsActivated());
    EXPECT_FALSE(Listening());
    EXPECT_FALSE(session->GetMaster());
    // The login check, the statistics timer and the expiry check went with the link.
    EXPECT_EQ(parts.timer->Pending(), std::vector<int64_t>{3000});

    parts.timer->Advance(3000);
    ASSERT_TRUE(Eventually([&] { return Logged(); }));
    EXPECT_EQ(server.Accepted(), 2);
    EXPECT_EQ(server.Logins(), 2);
    EXPECT_TRUE(Listening()) << "the listening flag comes back with the link";
}

TEST_F(Lifecycle, TerminateDuringTheHandshakeStoresNoLink)
{
    ScriptedServer server;
    // Holds the TLS handshake so Terminate can run while the client is waiting for it.
    server.HoldHandshakes();
    Ports(server.Port(), RefusingPort());
    ASSERT_TRUE(session->ScheduleConnectToMaster(0));
    ASSERT_TRUE(Eventually([&] { return server.Accepted() == 1; }));
    session->Terminate();
    server.Release();
    // The connection still completes and is logged, but a terminating session stores no link,
    // sends no login and leaves no timer.
    ASSERT_TRUE(Logs::Get().WaitFor("Session 'life@example.org' successfully conected to Master Server."));
    session->OnLoop([] {});
    EXPECT_FALSE(session->GetMaster());
    EXPECT_FALSE(Connected());
    EXPECT_EQ(server.Logins(), 0);
    EXPECT_TRUE(parts.timer->Pending().empty());
}

TEST_F(Lifecycle, AttemptAfterTerminateDoesNothing)
{
    session->Terminate();
    EXPECT_FALSE(session->ScheduleConnectToMaster(0));
    bool result = true;
    // ConnectToMaster is run on the session's loop and returns false once terminating; the refusal
    // is logged.
    session->OnLoop([&] { result = session->ConnectToMaster(); });
    EXPECT_FALSE(result);
    EXPECT_TRUE(Logs::Get().Has("Won't perform connect to Master Server because we're terminating."));
}

TEST_F(Lifecycle, InvalidIdentityLogsOutWithoutRetry)
{
    // An unreadable certificate fails the connect, clears SSL_CRT_VALID and logs the session out
    // with reason bad_certificate; no retry timer is set.
    user->SetCertificate("garbage");
    bool result = true;
    session->OnLoop([&] { result = session->ConnectToMaster(); });
    EXPECT_FALSE(result);
    session->OnLoop([] {});
    EXPECT_FALSE(session->Flag(SessionImpl::SSL_CRT_VALID));
    EXPECT_TRUE(Logs::Get().Has("Session 'life@example.org' is logging out due to 'bad_certificate'..."));
    EXPECT_TRUE(parts.timer->Pending().empty());
}

// A 5 s timer posted through PostSessionTimer is cancelled by Deactivate and never runs, even
// after 10 s of fake time. A plain Post and a 50 ms PostDelayed, queued on the same loop ahead of
// Deactivate, still run.
TEST_F(Lifecycle, DeactivationCancelsOnlyTheSessionsOwnTimers)
{
    auto link = std::make_shared<FakeLink>();
    session->SetMaster(link);
    session->SetActivated(true);
    auto ownRan = std::make_shared<std::atomic<bool>>(false);
    session->PostSessionTimer(5000, [ownRan] { *ownRan = true; });
    auto othersRan = std::make_shared<tarnwick::Core::Semaphore>();
    auto loop = session->GetWorkLoop();
    session->OnLoop([&] {
        // Work of other components, queued behind the deactivation.
        loop->Post([othersRan] { othersRan->Post(); });
        loop->PostDelayed(50, [othersRan] { othersRan->Post(); });
        session->Deactivate();
    });
    // Each WaitFor consumes one Post from the two foreign tasks, waiting up to 10000 ms each.
    EXPECT_TRUE(othersRan->WaitFor(10000));
    EXPECT_TRUE(othersRan->WaitFor(10000));
    EXPECT_TRUE(parts.timer->Pending().empty());
    parts.timer->Advance(10000);
    EXPECT_FALSE(*ownRan);
    EXPECT_TRUE(link->IsShut());
    EXPECT_FALSE(session->IsActivated());
    EXPECT_FALSE(Listening());
}

TEST_F(Lifecycle, ActivationSendsTheListsAndTheInvitesTheServerLacks)
{
    auto link = std::make_shared<FakeLink>();
    session->SetMaster(link);
    user->AddInvite("USB/1-1", "bob@example.org");
    // Moving the fake clock an hour ahead puts the one-day test certificate past its renewal
    // point.
    parts.timer->SetEpoch(static_cast<int64_t>(std::time(nullptr)) + 3600); // past the renewal point
    session->OnLoop([&] {
        session->Activate(Parse(R"({"nid":"7","server":"s","x_banners":{},"x_accs":{}})"));
    });
    EXPECT_TRUE(session->IsActivated());
    const auto requests = link->TakeRequestTexts();
    EXPECT_NE(std::find(requests.begin(), requests.end(),
                        R"({"cmd":"invite_add","invite3":{"devid":"USB/1-1","nid":"7","to":"bob@example.org"}})"),
              requests.end());
    // Statistics after 3 s; the expiry check of a one-day certificate is due at once: no activity, so 30 min.
    EXPECT_EQ(parts.timer->Pending(), (std::vector<int64_t>{3000, 1800000}));

    Logs::Get().Clear();
    // A second Activate is refused with a log line and does not replace node id "7" with "8".
    session->OnLoop([&] { session->Activate(Parse(R"({"nid":"8"})")); });
    EXPECT_TRUE(Logs::Get().Has("Session 'life@example.org' is already activated."));
    EXPECT_EQ(session->GetNodeId(), "7");
    // User::Get hands out the same "lifecycle" user to every test, so the invite is removed to
    // keep later tests from sending it.
    user->RemoveInvite("USB/1-1", "bob@example.org");
}

// ---- certificate renewal margins ----

struct MarginCase {
    const char* name;
    int64_t validFrom;  // seconds before now
    int64_t validUntil; // seconds after now
    bool activity;
    // Timer delays in milliseconds expected right after the expiry check.
    std::vector<int64_t> pending;
};

// Worked example: valid from 5 days ago to 25 days ahead is a 30-day certificate with a 10-day
// margin, so renewal is due in 25 − 10 = 15 days, and the timer is (15·86400 + 1)·1000 =
// 1296001000 ms. The 7- and 8-day rows give 6 − 1 and 7 − 2, both 5 days; 365 days gives 265 − 121
// = 144. With 30 days but 9 left, the certificate is inside the margin.
TEST_F(Lifecycle, RenewalMargins)
{
    constexpr int64_t day = 86400;
    const MarginCase cases[] = {
        {"30 days: renewed 10 days before expiry", 5 * day, 25 * day, true, {(15 * day + 1) * 1000}},
        {"7 days: 1 day before", 1 * day, 6 * day, true, {(5 * day + 1) * 1000}},
        {"8 days: 2 days before", 1 * day, 7 * day, true, {(5 * day + 1) * 1000}},
        {"365 days: 121 days before", 100 * day, 265 * day, true, {(144 * day + 1) * 1000}},
        {"inside the margin with activity: request in 1 s", 21 * day, 9 * day, true, {1000}},
        {"inside the margin without activity: again in 30 min", 21 * day, 9 * day, false, {1800000}},
    };
    // Certificate and key of the development CA from the source tree, used to sign certificates
    // with a chosen validity window.
    const std::string ca = session_test::ReadFile(velmora_test::SourceDir() + "/docs/dev-ca/ca.pem");
    const std::string caKey = session_test::ReadFile(velmora_test::SourceDir() + "/docs/dev-ca/ca.key");
    // The fake clock's epoch is set to this same instant, so validity times and pending delays
    // share one origin.
    const int64_t now = tarnwick::SessionTimer::ForLoop(nullptr)->Now();
    parts.timer->SetEpoch(now);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string csr, key;
        tarnwick::SSL::GenerateCSR("_", "margin", csr, key);
        const std::string cert =
            tarnwick::SSL::SignCertificateRequest(csr, ca, caKey, "7", 900, now - c.validFrom, now + c.validUntil);
        ASSERT_FALSE(cert.empty());
        user->SetCertificate(cert + ca + key);
        user->SetActivity(c.activity);
        // Detaching the link and deactivating cancels the previous row's timers. A fresh link is
        // then attached and the session marked activated, so the pending list holds only this
        // row's check.
        session->SetMaster(nullptr);
        session->OnLoop([&] { session->Deactivate(); });
        auto link = std::make_shared<FakeLink>();
        session->SetMaster(link);
        session->SetActivated(true);
        session->OnLoop([&] { session->VerifyIdentityExpiration(); });
        EXPECT_EQ(parts.timer->Pending(), c.pending);
        // Only the in-margin row with activity fires: after 1 s exactly one get_new_certificate
        // request must have been sent.
        if (c.pending == std::vector<int64_t>{1000}) {
            parts.timer->Advance(1000);
            auto sent = link->TakeRequests();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].packet["cmd"].asString(), "get_new_certificate");
            EXPECT_TRUE(Logs::Get().Has("It's time to resign certificate"));
        }
    }
    // The logs are checked once all rows have run: the 10- and 121-day margins, the 15-day
    // countdown, and the no-activity line.
    EXPECT_TRUE(Logs::Get().Has("re-sign certificate in advance: 10 day(s)"));
    EXPECT_TRUE(Logs::Get().Has("re-sign certificate in advance: 121 day(s)"));
    EXPECT_TRUE(Logs::Get().Has("Resign of certificate in 15 days 00:00:01"));
    EXPECT_TRUE(Logs::Get().Has("certificate will not be re-signed as there was no activity for a long time"));
}

} // namespace
