// The connector's tunnels through real proxies (dante, microsocks, tinyproxy),
// each started here on 127.0.0.1 with a generated configuration and stopped
// again, carrying 8 MiB to a loopback echo server and back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "common/Net/TCPConnector.h"
#include "common/Net/netTestSupport.h"
#include "support/TempDir.h"

using namespace tarnwick::Net;

namespace {

int FreePort()
{
    int port = 0;
    int fd = nettest::Listen("127.0.0.1", port);
    close(fd);
    return port;
}

// X_OK also fails on a missing file, so the tests skip when a program is not installed.
bool Executable(const char* path) { return access(path, X_OK) == 0; }

// A program started in a process group of its own; the group is stopped with it.
class Process {
public:
    // args is taken by value so data() yields the mutable char* that execv needs. argv is built
    // before fork, so the child only calls setpgid, dup2, execv and _exit.
    Process(std::vector<std::string> args, const std::string& output)
    {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // The output file is opened in the parent, and the child sends both stdout and stderr into
        // it. A failed open leaves the child's output where it was.
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid = fork();
        if (pid == 0) {
            // Parent and child both set the group, so it exists before either goes on, whichever
            // runs first after fork.
            setpgid(0, 0);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            execv(argv[0], argv.data());
            // Reached only if execv fails. _exit skips the test process's atexit handlers and
            // stdio buffers in the child.
            _exit(127);
        }
        if (pid > 0)
            setpgid(pid, pid);
        if (out >= 0)
            close(out);
    }
    // Sends SIGTERM to the whole group and polls for up to 100 × 50 ms = 5 s, then SIGKILLs the
    // group and waits blocking. A pid of 0 after a reap, or negative after a failed fork, skips
    // all of it.
    ~Process()
    {
        if (pid <= 0)
            return;
        kill(-pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = 0;
                break;
            }
            usleep(50000);
        }
        if (pid > 0) { // never kill(0, ...): that is our own group
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Waits (bounded) until the program accepts connections on the port.
    bool WaitListening(int port)
    {
        // Up to 200 tries 50 ms apart, 10 s in all. A program that exits first is reaped here and
        // pid is set to 0, so the function returns false at once and the destructor signals
        // nothing.
        for (int i = 0; i < 200; ++i) {
            int fd = nettest::ConnectTo("127.0.0.1", port);
            if (fd >= 0) {
                close(fd);
                return true;
            }
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = 0;
                return false;
            }
            usleep(50000);
        }
        return false;
    }

private:
    pid_t pid = -1;
};

// A system user that exists for the test only (dante checks passwords against
// the system's accounts).
class ThrowawayUser {
public:
    // Creates the account only as root with useradd and chpasswd present. The name carries the
    // process id, so concurrent runs do not collide, and the account gets no home and no login
    // shell.
    ThrowawayUser()
    {
        if (geteuid() != 0 || !Executable("/usr/sbin/useradd") || !Executable("/usr/sbin/chpasswd"))
            return;
        name = "vmnet" + std::to_string(getpid());
        std::string add = "/usr/sbin/useradd -M -N -d /nonexistent -s /usr/sbin/nologin " + name + " >/dev/null 2>&1";
        if (std::system(add.c_str()) != 0) {
            name.clear();
            return;
        }
        // Set once the account exists, so the destructor removes it even when chpasswd fails. In
        // that case name is empty so that Ok() fails, and the destructor rebuilds the name from
        // the process id.
        created = true;
        std::string pw = "echo '" + name + ":" + password + "' | /usr/sbin/chpasswd";
        if (std::system(pw.c_str()) != 0)
            name.clear();
    }
    ~ThrowawayUser()
    {
        if (created)
            std::system(("/usr/sbin/userdel " + (name.empty() ? "vmnet" + std::to_string(getpid()) : name) +
                         " >/dev/null 2>&1").c_str());
    }
    bool Ok() const { return !name.empty(); }
    std::string name;
    std::string password = "Pw-0f-the-test";

private:
    bool created = false;
};

// socket stays kInvalidSocket when the connector's callback does not arrive within the wait. log
// holds the lines captured during that one attempt.
struct Tunnel {
    SocketHandle socket = kInvalidSocket;
    std::string log;
};

Tunnel Through(const std::string& settings, const std::string& auth, const std::string& port)
{
    TCPConnectorOptions o;
    o.connectTimeoutMs = 10000;
    o.handshakeTimeoutMs = 10000;
    o.proxySettings = settings;
    o.proxyAuth = auth;
    auto c = CreateTCPConnector(0, o);
    auto p = std::make_shared<std::promise<SocketHandle>>();
    auto f = p->get_future();
    nettest::LogCapture::Get().Clear();
    EXPECT_TRUE(c->ConnectTo("127.0.0.1", port, [p](SocketHandle s, const std::string&) { p->set_value(s); }));
    Tunnel t;
    if (f.wait_for(std::chrono::seconds(60)) == std::future_status::ready)
        t.socket = f.get();
    else
        ADD_FAILURE() << "no callback";
    c->Terminate();
    t.log = nettest::LogCapture::Get().All();
    return t;
}

std::string Settings(const char* type, int port, bool dns)
{
    return std::string(R"({"enabled":true,"type":")") + type + R"(","host":"127.0.0.1","port":")" +
           std::to_string(port) + R"(","dns":)" + (dns ? "true" : "false") + "}";
}

// The values are inserted without escaping, so a user or password containing a quote or backslash
// would make invalid JSON.
std::string Auth(const std::string& user, const std::string& passwd)
{
    return R"({"enabled":true,"user":")" + user + R"(","passwd":")" + passwd + R"("})";
}

void ExpectEcho8MiB(const Tunnel& t)
{
    ASSERT_TRUE(IsValidSocket(t.socket)) << t.log;
    // 8 << 20 is 8388608 bytes, enough to fill socket buffers many times over in each direction.
    auto data = nettest::Pattern(8 << 20);
    auto back = nettest::EchoThrough(t.socket, data);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    // Reached only with a valid socket. An invalid one ends the test at the assertion, with the
    // log attached.
    close(t.socket);
}

std::string DanteConfig(const std::string& dir, int port, const char* method)
{
    std::string path = dir + "/danted-" + method + ".conf";
    std::ofstream(path) << "logoutput: " << dir << "/danted-" << method << ".log\n"
                        << "internal: 127.0.0.1 port = " << port << "\n"
                        << "external: 127.0.0.1\n"
                        << "clientmethod: none\n"
                        << "socksmethod: " << method << "\n"
                        << "user.privileged: root\n"
                        << "user.unprivileged: nobody\n"
                        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
    return path;
}

TEST(RealProxy, DanteSocks4)
{
    if (!Executable("/usr/sbin/danted"))
        GTEST_SKIP() << "dante-server is not installed";
    velmora_test::TempDir dir;
    nettest::EchoServer echo;
    int port = FreePort();
    Process dante({"/usr/sbin/danted", "-f", DanteConfig(dir.path(), port, "none"), "-N", "1"}, dir / "danted.out");
    ASSERT_TRUE(dante.WaitListening(port)) << "danted did not start";
    // With dns false the connector resolves the target itself, and the SOCKS4 request carries an
    // IPv4 address.
    ExpectEcho8MiB(Through(Settings("socks4", port, false), "", echo.Port()));
    // SOCKS5 without authentication through the same server.
    ExpectEcho8MiB(Through(Settings("socks5", port, true), "", echo.Port()));
}

TEST(RealProxy, DanteSocks5WithPassword)
{
    if (!Executable("/usr/sbin/danted"))
        GTEST_SKIP() << "dante-server is not installed";
    ThrowawayUser user;
    if (!user.Ok())
        GTEST_SKIP() << "cannot create a throwaway system user (needs root and useradd) for dante's password check";
    velmora_test::TempDir dir;
    nettest::EchoServer echo;
    int port = FreePort();
    Process dante({"/usr/sbin/danted", "-f", DanteConfig(dir.path(), port, "username"), "-N", "1"},
                  dir / "danted.out");
    ASSERT_TRUE(dante.WaitListening(port)) << "danted did not start";
    ExpectEcho8MiB(Through(Settings("socks5", port, true), Auth(user.name, user.password), echo.Port()));

    // The same account with a wrong password must fail, and the log must show the authentication
    // failure, not a connection error.
    Tunnel wrong = Through(Settings("socks5", port, true), Auth(user.name, "not-the-password"), echo.Port());
    EXPECT_EQ(wrong.socket, kInvalidSocket);
    EXPECT_NE(wrong.log.find("Unable to authenticate on SOCKS5 proxy server."), std::string::npos) << wrong.log;
}

TEST(RealProxy, Microsocks)
{
    if (!Executable("/usr/bin/microsocks"))
        GTEST_SKIP() << "microsocks is not installed";
    velmora_test::TempDir dir;
    nettest::EchoServer echo;
    int port = FreePort();
    // The same server is used with and without dns, so both the name form and the address form of
    // the SOCKS5 request reach it.
    Process plain({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, dir / "plain.out");
    ASSERT_TRUE(plain.WaitListening(port));
    ExpectEcho8MiB(Through(Settings("socks5", port, true), "", echo.Port()));
    ExpectEcho8MiB(Through(Settings("socks5", port, false), "", echo.Port()));

    // A second instance on its own port requires a user name and password.
    int authPort = FreePort();
    Process withAuth({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(authPort), "-u", "alice", "-P",
                      "s3cret"},
                     dir / "auth.out");
    ASSERT_TRUE(withAuth.WaitListening(authPort));
    ExpectEcho8MiB(Through(Settings("socks5", authPort, true), Auth("alice", "s3cret"), echo.Port()));
    Tunnel wrong = Through(Settings("socks5", authPort, true), Auth("alice", "wrong"), echo.Port());
    EXPECT_EQ(wrong.socket, kInvalidSocket);
    EXPECT_NE(wrong.log.find("Unable to authenticate on SOCKS5 proxy server."), std::string::npos) << wrong.log;
}

TEST(RealProxy, TinyproxyConnectWithBasicAuth)
{
    if (!Executable("/usr/bin/tinyproxy"))
        GTEST_SKIP() << "tinyproxy is not installed";
    velmora_test::TempDir dir;
    nettest::EchoServer echo;
    int port = FreePort();
    std::string conf = dir / "tinyproxy.conf";
    // ConnectPort admits CONNECT only to the echo server's port. The User and Group lines are
    // written only when the test runs as root.
    std::ofstream(conf) << "Port " << port << "\n"
                        << "Listen 127.0.0.1\n"
                        << "Timeout 60\n"
                        << "MaxClients 20\n"
                        << "Allow 127.0.0.1\n"
                        << "ConnectPort " << echo.port << "\n"
                        << "BasicAuth bob Hunter2\n"
                        << (geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "");
    Process tinyproxy({"/usr/bin/tinyproxy", "-d", "-c", conf}, dir / "tinyproxy.out");
    ASSERT_TRUE(tinyproxy.WaitListening(port)) << "tinyproxy did not start";
    ExpectEcho8MiB(Through(Settings("http", port, true), Auth("bob", "Hunter2"), echo.Port()));
    // Also run without dns, where the connector sends the address instead of a name.
    ExpectEcho8MiB(Through(Settings("http", port, false), Auth("bob", "Hunter2"), echo.Port()));

    Tunnel wrong = Through(Settings("http", port, true), Auth("bob", "wrong"), echo.Port());
    EXPECT_EQ(wrong.socket, kInvalidSocket);
    EXPECT_NE(wrong.log.find("Unable to connect via http proxy."), std::string::npos) << wrong.log;
}

} // namespace
