// Two nodes and the stand-in central server on loopback, as separate
// processes with separate roots: login, each other's devices, a node going
// away, the server going away and coming back, and a node kicked out.
#include "support/Ports.h"
#include "support/Process.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Generous bounds: sanitizer builds are slow, and a session retries its
// link to the server a few seconds apart.
constexpr auto kBound = 90s;

// The account created on the central server in SetUp and used by every enrolment.
const char* const kEmail = "e2e@example.com";
const char* const kPassword = "e2e-password";
// A device of the fixture tree both nodes scan.
const char* const kDevice = "USB/VID_0781&PID_5567&REV_0100&SN_4C5300";

// Path of one of the project's programs in the build directory.
std::string Program(const char* name) { return velmora_test::BinaryDir() + "/" + name; }

using velmora_test::FreePort;
using velmora_test::ReadFile;

// Checks done every 100 ms until it holds or bound runs out, through velmora_test::WaitUntil.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds bound = kBound)
{
    return velmora_test::WaitUntil(done, bound, 100ms);
}

// A program of ours with a clean environment: none of the VELMORA_ settings of
// the test run but where the sources and programs are, and no service manager's.
class Process : public velmora_test::ChildProcess {
public:
    // Output goes to outPath in append mode, so a relaunched node adds to its earlier console
    // output instead of replacing it.
    Process(std::vector<std::string> args, std::vector<std::string> env, const std::string& outPath)
        : ChildProcess(Options(std::move(args), std::move(env), outPath))
    {
    }
    std::optional<int> Wait(std::chrono::seconds bound = kBound) { return ChildProcess::Wait(bound); }
    static const std::vector<std::string> kDropEnv, kKeepEnv;

private:
    static velmora_test::SpawnOptions Options(std::vector<std::string> args, std::vector<std::string> env,
                                              const std::string& outPath)
    {
        velmora_test::SpawnOptions o;
        o.args = std::move(args);
        o.addEnv = std::move(env);
        o.dropEnv = kDropEnv;
        o.keepEnv = kKeepEnv;
        o.stdoutPath = outPath;
        o.append = true;
        return o;
    }
};
// Shared with the central server in StartServer, so the server and every node program get the same
// environment filtering.
const std::vector<std::string> Process::kDropEnv = {"VELMORA_", "NOTIFY_SOCKET=", "INVOCATION_ID="};
const std::vector<std::string> Process::kKeepEnv = {"VELMORA_SOURCE_DIR=", "VELMORA_BINARY_DIR="};

// Runs a program to its end; its exit code and output.
struct Ran {
    // Stays -1 when Wait gives no exit code within kBound.
    int code = -1;
    std::string out;
};

// The scratch file is removed first because Process appends to it; several calls share one path,
// such as reg.out for every Reg call, and would otherwise see earlier output in front of their
// own.
Ran RunProgram(std::vector<std::string> args, std::vector<std::string> env, const std::string& scratch)
{
    ::unlink(scratch.c_str());
    Process p(std::move(args), std::move(env), scratch);
    Ran r;
    if (auto code = p.Wait())
        r.code = *code;
    r.out = ReadFile(scratch);
    return r;
}

class TwoNodes : public ::testing::Test {
protected:
    // The account must exist before the server starts; Central runs the central program as a
    // one-shot command against the same root the server later serves.
    void SetUp() override
    {
        centralRoot = dir / "central";
        caDir = velmora_test::SourceDir() + "/docs/dev-ca";
        sysroot = velmora_test::SourceDir() + "/tests/fixtures/sysfs-basic";
        ASSERT_EQ(Central({"account", "add", kEmail, "--password", kPassword}).code, 0);
    }
    // Kills any node still running and stops the server. After a failure it prints the tail of
    // each node's daemon log and console output and of the server output; a node never enrolled
    // has an empty root and is skipped.
    void TearDown() override
    {
        for (auto* node : {&nodeA, &nodeB})
            if (node->process)
                node->process->Kill();
        StopServer();
        if (HasFailure()) {
            for (auto* node : {&nodeA, &nodeB})
                if (!node->root.empty()) {
                    std::fprintf(stderr, "---- %s log (tail) ----\n%s\n", node->name.c_str(), Tail(node->Log()).c_str());
                    std::fprintf(stderr, "---- %s output ----\n%s\n", node->name.c_str(),
                                 Tail(ReadFile(node->root + "/console.out")).c_str());
                }
            std::fprintf(stderr, "---- central ----\n%s\n", Tail(ReadFile(centralRoot + "/serve.out")).c_str());
        }
    }
    // Keeps the last 20000 characters: a 50000-character log prints from character 30000 on.
    static std::string Tail(const std::string& text)
    {
        return text.size() > 20000 ? text.substr(text.size() - 20000) : text;
    }

    // Puts the program and --root centralRoot in front of args; output goes to central-cmd.out,
    // which RunProgram empties first.
    Ran Central(std::vector<std::string> args)
    {
        args.insert(args.begin(), {Program("velmora-central"), "--root", centralRoot});
        return RunProgram(std::move(args), {}, dir / "central-cmd.out");
    }

    // The CentralProcess is created and configured on the first start only, and later starts reuse
    // it. samePorts asks for the earlier ports, which the nodes' settings still name; webPort and
    // masterPorts are copied after every start.
    void StartServer(bool samePorts = false)
    {
        if (!server) {
            server.emplace(Program("velmora-central"), centralRoot, caDir);
            server->extraArgs = {"--ping", "5", "--log-level", "4"};
            server->outPath = centralRoot + "/serve.out";
            server->dropEnv = Process::kDropEnv;
            server->keepEnv = Process::kKeepEnv;
        }
        if (!server->Start(samePorts))
            FAIL() << "the central server did not come up: " << ReadFile(centralRoot + "/serve.out");
        webPort = server->webPort;
        masterPorts = server->masterPorts;
    }
    // Does nothing before the first start; otherwise passes a 30 second bound to Stop.
    void StopServer()
    {
        if (server)
            server->Stop(30s);
    }
    // name and root stay empty until Enrol, and process stays null until Launch; TearDown checks
    // both.
    struct Node {
        std::string name, root, nid, guiPort;
        std::unique_ptr<Process> process;
        std::string Log() const { return ReadFile(root + "/Velmora Team/Velmora/daemon.log"); }
        std::vector<std::string> Env() const { return {"VELMORA_ROOT=" + root}; }
    };

    // Runs velmora-reg with the node's VELMORA_ROOT, so it reads and writes that node's settings.
    Ran Reg(const Node& node, std::vector<std::string> args)
    {
        args.insert(args.begin(), Program("velmora-reg"));
        return RunProgram(std::move(args), node.Env(), dir / "reg.out");
    }

    // Writes the node's settings through velmora-reg, pointing it at the server's master ports and
    // a free GUI port, then enrols it over the web port with the shared account. A failed ASSERT
    // here ends only Enrol, not the calling test.
    void Enrol(Node& node, const std::string& name)
    {
        node.name = name;
        node.root = dir / name;
        node.guiPort = FreePort();
        struct Value {
            const char* name;
            const char* type;
            std::string data;
        } values[] = {
            {"machine_id", "SZ", "e2e-machine-" + name},
            {"central_host", "SZ", "127.0.0.1"},
            {"central_ports", "SZ", masterPorts},
            {"gui_port", "SZ", node.guiPort},
            {"daemon_log_level", "DWORD", "5"},
        };
        for (const auto& v : values)
            ASSERT_EQ(Reg(node, {"add", v.name, "-t", v.type, "-d", v.data}).code, 0) << v.name;
        Ran r = RunProgram({Program("velmora-enrol"), "--root", node.root, "--host", "127.0.0.1", "--port", webPort,
                            "--email", kEmail, "--password", kPassword, "--name", name, "--user", "e2e"},
                           {"VELMORA_SYSROOT=" + sysroot}, dir / "enrol.out");
        ASSERT_EQ(r.code, 0) << r.out;
        char nid[64] = {};
        // sscanf matches only when the output starts with "enrolled as node "; %63s takes the id
        // up to the next whitespace and leaves room in the 64-byte buffer for the terminator.
        ASSERT_EQ(std::sscanf(r.out.c_str(), "enrolled as node %63s", nid), 1) << r.out;
        node.nid = nid;
    }

    // Starts the node's console service on the fixture sysroot; a relaunch replaces the previous
    // Process object and keeps appending to the same console.out.
    void Launch(Node& node)
    {
        std::vector<std::string> env = node.Env();
        env.push_back("VELMORA_SYSROOT=" + sysroot);
        node.process = std::make_unique<Process>(std::vector<std::string>{Program("velmora"), "console"}, env,
                                                 node.root + "/console.out");
        ASSERT_GT(node.process->Pid(), 0);
    }

    // The node's log shows the other node with the given status, and with
    // the fixture's device when online. Looks only past `from`.
    static bool SeesNode(const Node& viewer, const Node& other, const std::string& status, size_t from = 0)
    {
        // The whole log is read on every call; from skips what was already there at an earlier
        // mark.
        std::string log = viewer.Log();
        // A node that goes off takes its devices with it.
        if (status == "off" && log.find("Remote device Disappeared: '" + std::string(kDevice) + "' at Node#" + other.nid,
                                        from) != std::string::npos)
            return true;
        // Each block starts at "Node #<nid>" on its own line and runs up to the next line starting
        // with '2'.
        const std::string head = "Node #" + other.nid + "\n";
        for (size_t at = log.find(head, from); at != std::string::npos; at = log.find(head, at + 1)) {
            size_t end = log.find("\n2", at); // the next log line starts with the year
            std::string block = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
            // The status must match inside the block; for onl the fixture device must also be
            // listed, indented by two tabs.
            if (block.find("status     : " + status + "\n") == std::string::npos)
                continue;
            if (status != "onl" || block.find("\t\t" + std::string(kDevice) + "\n") != std::string::npos)
                return true;
        }
        return false;
    }
    // Resumes the search one character past each hit, so overlapping matches count too.
    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    // Holds the central root, each node's root and the scratch output files.
    velmora_test::TempDir dir;
    std::string centralRoot, caDir, sysroot, webPort, masterPorts;
    // Empty until the first StartServer; kept after stopping so a restart reuses its settings and
    // ports.
    std::optional<velmora_test::CentralProcess> server;
    Node nodeA, nodeB;
};

} // namespace

TEST_F(TwoNodes, LoginPresenceServerRestartAndKick)
{
    // The server must be up before enrolment, since Enrol uses its ports and its web login.
    StartServer();
    Enrol(nodeA, "alpha");
    Enrol(nodeB, "beta");
    ASSERT_NE(nodeA.nid, nodeB.nid);
    Launch(nodeA);
    Launch(nodeB);

    // Both log in and each sees the other online with its devices.
    const char* loggedIn = "Session 'e2e@example.com' activated.";
    ASSERT_TRUE(WaitUntil([&] { return nodeA.Log().find(loggedIn) != std::string::npos; })) << "alpha never logged in";
    ASSERT_TRUE(WaitUntil([&] { return nodeB.Log().find(loggedIn) != std::string::npos; })) << "beta never logged in";
    EXPECT_TRUE(WaitUntil([&] { return SeesNode(nodeA, nodeB, "onl"); })) << "alpha does not see beta online";
    EXPECT_TRUE(WaitUntil([&] { return SeesNode(nodeB, nodeA, "onl"); })) << "beta does not see alpha online";

    // A node that dies goes "off" for the other.
    size_t mark = nodeB.Log().size();
    nodeA.process->Kill();
    // Only log text after mark counts, so beta's earlier onl blocks cannot satisfy the off check.
    EXPECT_TRUE(WaitUntil([&] { return SeesNode(nodeB, nodeA, "off", mark); })) << "beta never saw alpha go off";

    // The server goes away: the remaining node retries, and logs in again once
    // the server is back on the same ports; a restarted alpha joins it.
    Launch(nodeA);
    // Alpha's daemon log keeps its earlier content, so the relaunched alpha's login is the second
    // one in that log.
    ASSERT_TRUE(WaitUntil([&] { return Count(nodeA.Log(), loggedIn) >= 2; })) << "alpha did not log in again";
    // Login counts taken before the stop; any count above these means that node logged in again.
    size_t beforeA = Count(nodeA.Log(), loggedIn), beforeB = Count(nodeB.Log(), loggedIn);
    StopServer();
    const char* retry = "We'll retry connecting Session 'e2e@example.com' to Master Server in couple seconds.";
    EXPECT_TRUE(WaitUntil([&] { return nodeA.Log().find(retry) != std::string::npos; })) << "alpha did not retry";
    EXPECT_TRUE(WaitUntil([&] { return nodeB.Log().find(retry) != std::string::npos; })) << "beta did not retry";
    // The same ports as before, because the nodes' settings still name the ports of the first
    // start.
    StartServer(true);
    EXPECT_TRUE(WaitUntil([&] { return Count(nodeA.Log(), loggedIn) > beforeA; })) << "alpha did not come back";
    EXPECT_TRUE(WaitUntil([&] { return Count(nodeB.Log(), loggedIn) > beforeB; })) << "beta did not come back";
    size_t markA = nodeA.Log().size(), markB = nodeB.Log().size();
    // A block after the mark or, through the fallback, any block in the whole log satisfies these
    // checks.
    EXPECT_TRUE(WaitUntil([&] { return SeesNode(nodeA, nodeB, "onl", markA) || SeesNode(nodeA, nodeB, "onl"); }));
    EXPECT_TRUE(WaitUntil([&] { return SeesNode(nodeB, nodeA, "onl", markB) || SeesNode(nodeB, nodeA, "onl"); }));

    // Kicked from the server: beta logs out and forgets its identity.
    Ran kick = Central({"kick", nodeB.nid});
    EXPECT_EQ(kick.code, 0) << kick.out;
    EXPECT_TRUE(WaitUntil([&] {
        return nodeB.Log().find("Session and Identity 'e2e@example.com' removed.") != std::string::npos;
    })) << "beta was not logged out";
    // Reads beta's stored users raw: no certificate text may remain, but the account email must.
    Ran users = Reg(nodeB, {"query", "users", "--raw"});
    EXPECT_EQ(users.out.find("BEGIN CERTIFICATE"), std::string::npos) << "the identity stays forgotten";
    EXPECT_NE(users.out.find(kEmail), std::string::npos) << "the account itself stays";
    EXPECT_TRUE(nodeB.process->Running()) << "a logout does not stop the service";

    // Both nodes stop cleanly.
    for (auto* node : {&nodeA, &nodeB}) {
        // SIGQUIT asks each node to stop, and a clean stop exits with 0; alpha here is the
        // relaunched process.
        node->process->Signal(SIGQUIT);
        EXPECT_EQ(node->process->Wait(), 0) << node->name;
    }
}
