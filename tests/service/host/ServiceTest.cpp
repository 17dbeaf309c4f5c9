// The command-line switches against the recording service manager, the
// logout switch against a stand-in service on loopback, and the program in
// service mode under a NOTIFY_SOCKET of the test's own.
#include "service/host/Service.h"

#include "common/Core/RegistryConfig.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"
#include "common/Net/SSLSocket.h"
#include "common/Net/TCPAcceptor.h"
#include "common/SSL/Context.h"
#include "common/SSL/SSL.h"
#include "platform/ServiceControl.h"
#include "service/session/SettingsUser.h"
#include "support/Process.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>


namespace {

using namespace tarnwick;
using namespace std::chrono_literals;
using Platform::RecordingServiceManager;

// Output of one switch run in-process.
struct Outcome {
    // The value HandleServiceCommand returned for this run.
    bool ok = false;
    std::string out, err;
};

// Runs HandleServiceCommand in this process with the given words after a program name, and
// captures what it writes to each stream. The vector is taken by value, so data() yields writable
// char buffers that stay valid until the call returns. The trailing null ends argv as a real
// process would see it.
Outcome Switch(std::vector<std::string> args)
{
    // The program name becomes argv[0], so Switch({"install"}) passes an argc of 2.
    args.insert(args.begin(), "velmora");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    char* outText = nullptr;
    char* errText = nullptr;
    size_t outSize = 0, errSize = 0;
    // open_memstream grows a malloc'd buffer whose pointer and size are valid only after a flush
    // or close. That is why both streams are closed before the text is read.
    FILE* out = ::open_memstream(&outText, &outSize);
    FILE* err = ::open_memstream(&errText, &errSize);
    Outcome o;
    o.ok = Host::HandleServiceCommand(static_cast<int>(args.size()), argv.data(), out, err);
    std::fclose(out);
    std::fclose(err);
    o.out.assign(outText, outSize);
    o.err.assign(errText, errSize);
    // open_memstream leaves the buffers owned by the caller, so they are released with free after
    // copying.
    std::free(outText);
    std::free(errText);
    return o;
}

// Each test gets a fresh temporary root, exported as VELMORA_ROOT, and a fresh recording manager
// installed as the platform's service manager. The recorded calls therefore start empty in every
// test.
class SwitchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("VELMORA_ROOT", root.path().c_str(), 1);
        manager = std::make_shared<RecordingServiceManager>();
        Platform::SetServiceManager(manager);
    }
    void TearDown() override
    {
        // Clears the global manager so no later test reaches this fixture's recorder after it is
        // destroyed.
        Platform::SetServiceManager(nullptr);
        ::unsetenv("VELMORA_ROOT");
    }
    // Sets the recorder's state directly. The tests below show this adds no call, so Calls()
    // afterwards lists only what the switch did.
    void Installed(bool running, Platform::StartType type = Platform::StartType::Demand)
    {
        RecordingServiceManager::State s;
        s.exists = true;
        s.running = running;
        s.startType = type;
        manager->Set(s);
    }

    velmora_test::TempDir root;
    std::shared_ptr<RecordingServiceManager> manager;
};

} // namespace

// The cases run in order against the same recorder, so the first install changes the state every
// later case sees. "installer" also reaches create, because it begins with the whole keyword.
TEST_F(SwitchTest, KeywordsMatchByCaseInsensitivePrefix)
{
    struct Case {
        const char* arg;
        bool ok;
        const char* out;
    } cases[] = {
        {"install", true, "Service was installed successfully\n"},
        {"INSTALL", false, ""},     // now installed: the second install fails
        {"installer", false, ""},   // prefix of the argument selects "install"
        {"help", false, Host::kUsageLine},
        {"Console", false, Host::kUsageLine},
        {"inst", false, Host::kUsageLine}, // the argument must begin with the whole keyword
        {"", false, Host::kUsageLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        Outcome o = Switch({c.arg});
        EXPECT_EQ(o.ok, c.ok);
        EXPECT_EQ(o.out, c.out);
    }
    // Three creates: "install", "INSTALL" and "installer" each reach the manager, while the usage
    // cases never call it.
    auto calls = manager->Calls();
    EXPECT_EQ(calls, (std::vector<std::string>{"create velmora", "create velmora", "create velmora"}));
    // This run comes after the snapshot, so its create is not in the list above. The error text
    // carries the code and message of the failed create.
    EXPECT_EQ(Switch({"Install"}).err,
              "Error: Cannot install the service: (error 1073) The specified service already exists.\n");
}

TEST_F(SwitchTest, InstallDescribesTheServiceForItsRoot)
{
    ASSERT_TRUE(Switch({"install"}).ok);
    auto s = manager->Get();
    EXPECT_EQ(s.config.name, "velmora");
    EXPECT_EQ(s.config.displayName, "Velmora Service");
    // readlink does not add a terminator, so only the n bytes it returns are used. One byte of the
    // buffer is kept in reserve.
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    // Because Switch runs in-process, the executable recorded at install is this test binary.
    EXPECT_EQ(s.config.executable, std::string(self, static_cast<size_t>(n)));
    // The installed service inherits only the root setting, so the service runs on this test's
    // temporary tree.
    EXPECT_EQ(s.config.environment, std::vector<std::string>{"VELMORA_ROOT=" + root.path()});
    EXPECT_EQ(s.startType, Platform::StartType::Demand);
    EXPECT_FALSE(s.running);
}

// On a running service, enable fails on its start. Once the service is stopped, the same switch
// succeeds and both starts it and sets Automatic.
TEST_F(SwitchTest, EnableOnARunningServiceFailsAndKeepsTheStartType)
{
    Installed(true, Platform::StartType::Demand);
    Outcome o = Switch({"enable"});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.err, "Error: Cannot enable the service: (error 1056) An instance of the service is already running.\n");
    // Only a start is recorded: the failed start ends the switch before the start type is touched.
    EXPECT_EQ(manager->Calls(), std::vector<std::string>{"start velmora"});
    EXPECT_EQ(manager->Get().startType, Platform::StartType::Demand);

    Installed(false, Platform::StartType::Demand);
    o = Switch({"enable"});
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.out, "Service is enabled\n");
    EXPECT_EQ(manager->Get().startType, Platform::StartType::Automatic);
    EXPECT_TRUE(manager->Get().running);
}

// Both a running and a stopped service give the same two calls, a stop followed by a start-type
// change. The start type ends as Demand, not disabled.
TEST_F(SwitchTest, DisableStopsAndSetsDemandStart)
{
    for (bool running : {true, false}) {
        SCOPED_TRACE(running ? "running" : "stopped");
        Installed(running, Platform::StartType::Automatic);
        Outcome o = Switch({"disable"});
        EXPECT_TRUE(o.ok) << o.err; // stopping a stopped service counts as done
        EXPECT_EQ(o.out, "Service is disabled\n");
        EXPECT_FALSE(manager->Get().running);
        EXPECT_EQ(manager->Get().startType, Platform::StartType::Demand) << "demand start, not disabled";
    }
    EXPECT_EQ(manager->Calls(), (std::vector<std::string>{"stop velmora", "start-type velmora 3", "stop velmora",
                                                          "start-type velmora 3"}));
}

// The delete is issued before the stop, and the second uninstall then finds no service.
TEST_F(SwitchTest, UninstallOfARunningServiceDeletesThenStops)
{
    Installed(true);
    Outcome o = Switch({"uninstall"});
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.out, "Service was uninstalled successfully\n");
    EXPECT_EQ(manager->Calls(), (std::vector<std::string>{"delete velmora", "stop velmora"}));
    EXPECT_FALSE(manager->Get().exists);
    EXPECT_FALSE(manager->Get().running);

    o = Switch({"uninstall"});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.err, "Error: Cannot uninstall the service: (error 1060) The specified service does not exist as an "
                     "installed service.\n");
    // The disable failure wording differs from the uninstall one, although both carry the same
    // code text.
    o = Switch({"disable"});
    EXPECT_EQ(o.err, "Error: Service cannot be disabled: (error 1060) The specified service does not exist as an "
                     "installed service.\n");
}

// Pause needs exactly one value after the keyword; any other count prints the usage error. A
// negative or non-numeric value still counts as done, and a successful pause writes nothing to
// either stream.
TEST_F(SwitchTest, PauseNeedsExactlyOneTime)
{
    const std::string error = "Error: you should specify pause in ms.\n";
    struct Case {
        std::vector<std::string> args;
        bool ok;
    } cases[] = {
        {{"pause", "20"}, true},
        {{"PAUSE", "0"}, true},
        {{"pause", "-5"}, true},  // no sleep, still done
        {{"pause", "abc"}, true}, // not a number: no sleep
        {{"pause"}, false},
        {{"pause", "20", "30"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size());
        Outcome o = Switch(c.args);
        EXPECT_EQ(o.ok, c.ok);
        EXPECT_EQ(o.out, "") << "pause prints nothing when done";
        EXPECT_EQ(o.err, c.ok ? "" : error);
    }
    // A known code gives "(error N) message", while an unknown code gives only its number.
    EXPECT_EQ(Host::GetErrorText(1), "(error 1) Incorrect function.");
    EXPECT_EQ(Host::GetErrorText(4242), "4242");
}

// ---- logout ----

namespace {

// A stand-in for the running service's control port: anonymous TLS and a
// message link that answers "node_logout" as told.
class FakeService {
public:
    // kAnswerOk answers node_logout with "OK", and kAnswerError answers it with "access_denied".
    // kSilent never answers. kAskLogin sends request_login on connect and, like kSilent, leaves
    // node_logout unanswered.
    enum Mode { kAnswerOk, kAnswerError, kSilent, kAskLogin };
    // Tries up to 20 ports on 127.0.0.1. If every bind fails, port stays empty, which each test
    // asserts against.
    explicit FakeService(Mode m) : mode(m)
    {
        SSL::Initialize();
        context = SSL::CreateContextDH();
        loop = Core::WorkLoop::Create("fake:service");
        loop->Launch();
        acceptor = Net::CreateTCPAcceptor();
        for (int attempt = 0; attempt < 20 && port.empty(); ++attempt) {
            // The pid spreads parallel test processes over 20000–39999. For example, pid 1000
            // tries 20000 + 7000 = 27000 first, then 20000 + 7131 = 27131.
            std::string p = std::to_string(20000 + (::getpid() * 7 + attempt * 131) % 20000);
            if (acceptor->Launch([this](Net::SocketHandle s, const std::string&) { Accept(s); }, p, "127.0.0.1",
                                 true))
                port = p;
        }
    }
    ~FakeService()
    {
        // Stops accepting before shutting links down, so no new link joins the list while it is
        // being walked under the lock.
        acceptor->Terminate();
        std::lock_guard<std::mutex> guard(lock);
        for (auto& c : links)
            c->Shutdown();
        loop->Terminate(true);
    }
    // Returns a copy under the lock, because the request handler appends from the loop's thread.
    std::vector<Json::Value> Requests()
    {
        std::lock_guard<std::mutex> guard(lock);
        return requests;
    }

    // Empty when no port could be bound; otherwise it is the decimal port number written to the
    // configuration.
    std::string port;

private:
    // Wraps each accepted socket in a TLS transport and a message link. When the transport cannot
    // be made, the raw socket is closed here because nothing else holds it.
    void Accept(Net::SocketHandle socket)
    {
        auto transport = Net::CreateSSLTransport(context, true, "gui", socket);
        if (!transport) {
            ::close(socket);
            return;
        }
        auto link = JSON::CreateConnection(transport, "Gui", "svc");
        // The handler keeps only a weak reference, so it does not own the link that the links list
        // owns. A link already gone is skipped.
        std::weak_ptr<JSON::Connection> weak = link;
        // Records every request, whatever its command, before deciding whether to answer. The
        // tests can therefore count even requests that get no answer.
        auto onRequest = [this, weak](const std::string& cmd, const std::string& tag, const Json::Value& packet) {
            {
                std::lock_guard<std::mutex> guard(lock);
                requests.push_back(packet);
            }
            auto l = weak.lock();
            // Only node_logout is answered. The kSilent and kAskLogin modes fall through, so the
            // client waits for an answer that never comes.
            if (!l || cmd != "node_logout")
                return;
            if (mode == kAnswerOk)
                l->Respond(cmd, tag, "OK", Json::Value(Json::objectValue));
            else if (mode == kAnswerError)
                l->Respond(cmd, tag, "access_denied", Json::Value(Json::objectValue));
        };
        link->Startup(onRequest, [](const std::error_code&) {}, loop);
        // In kAskLogin mode, a request_login is pushed unasked right after the link starts, before
        // any client request.
        if (mode == kAskLogin) {
            Json::Value ask(Json::objectValue);
            ask["cmd"] = "request_login";
            ask["tag"] = "svc-1";
            link->Send(ask);
        }
        // Kept so the destructor can shut the link down; the lock guards links against the accept
        // callback.
        std::lock_guard<std::mutex> guard(lock);
        links.push_back(link);
    }

    Mode mode;
    SSL::Context context;
    Core::WorkLoop::Ptr loop;
    Net::TCPAcceptor::Ptr acceptor;
    // Guards links and requests, which are written on the acceptor and loop threads and read by
    // the test thread.
    std::mutex lock;
    std::vector<JSON::Connection::Ptr> links;
    std::vector<Json::Value> requests;
};

} // namespace

TEST_F(SwitchTest, LogoutReportsWhetherTheServiceLoggedTheNodeOut)
{
    const std::string failure = "Error: Node cannot be logged out: ";
    // No stored account at all.
    Outcome o = Switch({"logout"});
    // With no stored account, the switch fails before any connection attempt, with the code-87
    // text.
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.err, failure + "(error 87) The parameter is incorrect.\n");

    // The account is stored under the key of the user who enrolled, not "system".
    auto user = Settings::User::Get(Platform::CurrentUserName());
    // Stores an account with node id 42 under the current user's key.
    user->SetEmail("eve@example.com");
    user->SetNodeId("42");
    user->Save();

    // Nobody listens on the control port.
    {
        // Binding a port and then releasing it gives a port number that is known to have nothing
        // listening on it.
        FakeService probe(FakeService::kSilent);
        ASSERT_FALSE(probe.port.empty());
        Config::SetString(Config::kGuiPort, probe.port);
    } // gone: the port is closed again
    o = Switch({"logout"});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.out, "Failed to connect to Daemon.\n");
    EXPECT_EQ(o.err, failure + "(error 87) The parameter is incorrect.\n");

    struct Case {
        FakeService::Mode mode;
        bool ok;
        std::string err;
    } cases[] = {
        {FakeService::kAnswerOk, true, ""},
        {FakeService::kAnswerError, false, failure + "(error 1) Incorrect function.\n"},
        {FakeService::kAskLogin, false, failure + "(error 1) Incorrect function.\n"},
        {FakeService::kSilent, false,
         failure + "(error 1460) This operation returned because the timeout period expired.\n"},
    };
    // Each case binds a new service and writes its port to the configuration before the switch
    // runs.
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        FakeService service(c.mode);
        ASSERT_FALSE(service.port.empty());
        Config::SetString(Config::kGuiPort, service.port);
        o = Switch({"logout"});
        EXPECT_EQ(o.ok, c.ok) << o.out;
        // rfind with position 0 tests for a prefix. Both progress lines must come first, whatever
        // the outcome.
        EXPECT_EQ(o.out.rfind("Connected to Daemon. Creating SSL Transport...\nCreated SSL Transport to Daemon.\n", 0),
                  0u)
            << o.out;
        EXPECT_NE(o.out.find(c.ok ? "Node has been logged out\n" : "Logout failed: "), std::string::npos) << o.out;
        EXPECT_EQ(o.err, c.err);
        // Only the answering mode checks the request: exactly one node_logout whose nid is the
        // stored id as the string "42".
        if (c.mode == FakeService::kAnswerOk) {
            auto requests = service.Requests();
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0]["cmd"].asString(), "node_logout");
            EXPECT_EQ(requests[0]["nid"], Json::Value("42")) << "the stored node id as text";
        }
    }
}

// The single account with a node is found without naming it, and naming its key finds it too. An
// unknown key fails. Once a second account exists, an unnamed logout fails because the choice is
// ambiguous.
TEST_F(SwitchTest, LogoutFindsTheOnlyAccountOrTheNamedOne)
{
    FakeService service(FakeService::kAnswerOk);
    ASSERT_FALSE(service.port.empty());
    Config::SetString(Config::kGuiPort, service.port);
    auto stored = Settings::User::Get("enrolled-by-someone");
    stored->SetEmail("frank@example.com");
    stored->SetCertificate("-----BEGIN CERTIFICATE-----");
    stored->SetNodeId("7");
    stored->Save();
    EXPECT_TRUE(Switch({"logout"}).ok) << "the only account with a node";
    EXPECT_TRUE(Switch({"logout", "enrolled-by-someone"}).ok);
    EXPECT_FALSE(Switch({"logout", "nobody"}).ok);

    auto second = Settings::User::Get("another-user");
    second->SetEmail("gina@example.com");
    second->SetCertificate("-----BEGIN CERTIFICATE-----");
    second->SetNodeId("8");
    second->Save();
    EXPECT_FALSE(Switch({"logout"}).ok) << "with two accounts the key must be named";
    auto requests = service.Requests();
    // Only the two runs that found an account sent a request. The failed lookups ended before
    // sending anything.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["nid"], Json::Value("7"));
}

// ---- the process ----

TEST(ServiceFinish, AStopThatTookTooLongLeavesWithoutDestroyingTheRunningLoop)
{
    // The threadsafe style re-runs the test binary for the death test, which this body needs
    // because it starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The main loop runs on a detached thread and is kept busy by a five-minute task. The body
    // waits up to 500 × 10 ms for the loop to become active. FinishService(0) must then end the
    // process with code 0 by itself; reaching std::exit(3) would give code 3 and fail the test.
    EXPECT_EXIT(
        {
            auto loop = Core::WorkLoop::Main();
            std::thread([] { Core::WorkLoop::RunMain(); }).detach();
            loop->Post([] { std::this_thread::sleep_for(std::chrono::minutes(5)); });
            for (int i = 0; i < 500 && !loop->IsActive(); ++i)
                std::this_thread::sleep_for(10ms);
            Host::FinishService(0);
            std::exit(3); // returning would destroy the active loop in the static destructors
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {

// Bounds both Child::Wait and NotifySocket::WaitFor.
constexpr auto kBound = 60s; // generous: sanitizer builds start slowly

// Child programs are looked up next to the test binary in the build's binary directory.
std::string Program(const char* name)
{
    return velmora_test::BinaryDir() + "/" + name;
}

using velmora_test::ReadFile;

// A child with its own root and environment changes; output in files of the root.
class Child : public velmora_test::ChildProcess {
public:
    // outPath and errPath repeat the paths that Options builds, so Out and Err read the same files
    // the child writes.
    Child(const std::string& root, std::vector<std::string> args, std::vector<std::string> extraEnv,
          const std::string& tag)
        : ChildProcess(Options(root, std::move(args), std::move(extraEnv), tag)), outPath(root + "/" + tag + ".out"),
          errPath(root + "/" + tag + ".err")
    {
    }
    // Waits for the child for at most kBound.
    std::optional<int> Wait() { return ChildProcess::Wait(kBound); }
    std::string Out() const { return ReadFile(outPath); }
    std::string Err() const { return ReadFile(errPath); }

private:
    // Removes any inherited root, notify socket and invocation id, then adds this test's root
    // followed by extraEnv. A child therefore sees a notify socket only when a test passes one.
    static velmora_test::SpawnOptions Options(const std::string& root, std::vector<std::string> args,
                                              std::vector<std::string> extraEnv, const std::string& tag)
    {
        velmora_test::SpawnOptions o;
        o.args = std::move(args);
        o.dropEnv = {"VELMORA_ROOT=", "NOTIFY_SOCKET=", "INVOCATION_ID="};
        o.addEnv = {"VELMORA_ROOT=" + root};
        o.addEnv.insert(o.addEnv.end(), extraEnv.begin(), extraEnv.end());
        o.stdoutPath = root + "/" + tag + ".out";
        o.stderrPath = root + "/" + tag + ".err";
        return o;
    }
    std::string outPath, errPath;
};

// The datagram socket systemd gives a Type=notify service.
class NotifySocket {
public:
    // Binds a datagram socket at the path. strncpy stops one byte short of sun_path and the
    // address starts zeroed, so the path stays terminated even when it is cut.
    explicit NotifySocket(const std::string& path) : path(path)
    {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    ~NotifySocket() { ::close(fd); }
    // Waits (bounded) for a message holding the text; everything read so far.
    bool WaitFor(const std::string& text)
    {
        // Polls in 100 ms slices until the deadline. Each datagram is appended to seen with a
        // newline, so separate messages stay apart.
        auto deadline = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) {
                char buffer[4096];
                ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
                if (n > 0)
                    seen.append(buffer, static_cast<size_t>(n)).append("\n");
            }
            // Searches everything seen so far, including earlier calls. A text already received
            // therefore matches again at once.
            if (seen.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    std::string path, seen;
    int fd = -1;
};

} // namespace

// The service reports READY=1 on the test's socket. A second instance on the same root exits at
// once with the status the test expects and writes nothing to stderr. SIGTERM then leads to
// STOPPING=1 and exit code 0.
TEST(ServiceMode, SigtermIsTheStopControlNotACrash)
{
    velmora_test::TempDir root;
    NotifySocket notify(root / "notify.sock");
    Child service(root.path(), {Program("velmora")}, {"NOTIFY_SOCKET=" + notify.path}, "service");
    ASSERT_TRUE(service.Started());
    ASSERT_TRUE(notify.WaitFor("READY=1")) << notify.seen << service.Err();

    // A second service on the same root ends at once, silently.
    Child second(root.path(), {Program("velmora")}, {"NOTIFY_SOCKET=" + notify.path}, "second");
    EXPECT_EQ(second.Wait(), 214);
    EXPECT_EQ(second.Err(), "");

    service.Signal(SIGTERM);
    EXPECT_TRUE(notify.WaitFor("STOPPING=1")) << notify.seen;
    EXPECT_EQ(service.Wait(), 0) << service.Err();
    // The data directory the service creates under its root, holding the log and any dump.
    const std::string data = root.path() + "/Velmora Team/Velmora";
    struct stat st {};
    // A non-zero stat means the dump file does not exist.
    EXPECT_NE(::stat((data + "/tarnwick.dmp").c_str(), &st), 0) << "a stop writes no dump";
    std::string log = ReadFile(data + "/daemon.log");
    EXPECT_NE(log.find("Velmora service version "), std::string::npos) << log;
    EXPECT_NE(log.find("Got signal 15"), std::string::npos) << log;
    EXPECT_NE(log.find("Control::Host successfully launched at 127.0.0.1:"), std::string::npos) << log;
}

// Without a notify socket the program exits with 1 and prints usage naming the console switch, and
// it never creates the daemon log.
TEST(ServiceMode, NotStartedByTheServiceManagerRunsNothing)
{
    velmora_test::TempDir root;
    Child v(root.path(), {Program("velmora")}, {}, "plain");
    EXPECT_EQ(v.Wait(), 1);
    EXPECT_NE(v.Err().find("velmora console"), std::string::npos) << v.Err();
    struct stat st {};
    EXPECT_NE(::stat((root.path() + "/Velmora Team/Velmora/daemon.log").c_str(), &st), 0) << "the engine never ran";
}

// Each switch run in a child process ends with exit status 255, the low eight bits of -1. The
// child is given VELMORA_SERVICE_MANAGER=recording, with which INSTALL is expected to succeed.
TEST(ServiceMode, SwitchesEndWithMinusOne)
{
    velmora_test::TempDir root;
    struct Case {
        const char* arg;
        const char* out;
    } cases[] = {
        {"INSTALL", "Service was installed successfully\n"},
        {"help", Host::kUsageLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        Child v(root.path(), {Program("velmora"), c.arg}, {"VELMORA_SERVICE_MANAGER=recording"}, "switch");
        EXPECT_EQ(v.Wait(), 255);
        EXPECT_EQ(v.Out(), c.out);
    }
}
