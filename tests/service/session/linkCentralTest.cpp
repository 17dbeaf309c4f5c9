// A session of this process against the stand-in central server run as a
// child process on loopback: enrolled with velmora-enrol, it logs in, shows
// up online with its device, and comes back online after a server restart.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "SessionTestSupport.h"
#include "common/Core/RegistryConfig.h"
#include "common/Core/WorkLoop.h"
#include "common/SSL/SSL.h"
#include "service/devices/USBDevice.h"
#include "service/session/SessionImpl.h"
#include "service/session/SettingsUser.h"
#include "support/TempDir.h"

namespace {

auto* const rootEnv = ::testing::AddGlobalTestEnvironment(new session_test::RootEnvironment);

class TlsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { tarnwick::SSL::Initialize(); }
};
auto* const tlsEnv = ::testing::AddGlobalTestEnvironment(new TlsEnvironment);

struct Result {
    int rc = -1;
    std::string out;
};

Result Exec(const std::string& command)
{
    Result r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = ::pclose(p);
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string FreePort()
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return std::to_string(ntohs(a.sin_port));
}

class Central : public ::testing::Test {
protected:
    void SetUp() override
    {
        program = velmora_test::BinaryDir() + "/velmora-central";
        enrol = velmora_test::BinaryDir() + "/velmora-enrol";
        root = dir / "central";
    }
    void TearDown() override
    {
        if (session) {
            session->Terminate();
            // What runs on the session's loop ends before the session goes.
            if (auto impl = std::dynamic_pointer_cast<tarnwick::SessionImpl>(session)) {
                impl->GetWorkLoop()->Perform([] {});
            }
            std::weak_ptr<tarnwick::Session> weak = session;
            session.reset();
            for (int i = 0; i < 2000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        Stop();
    }
    std::string Cmd(const std::string& args) { return program + " --root " + root + " " + args; }

    // Serves on the ports chosen at the first start, so that a restart keeps them.
    bool Start()
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (!fixedPorts) {
                webPort = FreePort();
                masterPorts = FreePort() + "," + FreePort();
            }
            const std::string ca = velmora_test::SourceDir() + "/docs/dev-ca";
            server = ::fork();
            if (server == 0) {
                ::execl(program.c_str(), program.c_str(), "--root", root.c_str(), "serve", "--quiet", "--ca-dir",
                        ca.c_str(), "--master-ports", masterPorts.c_str(), "--web-port", webPort.c_str(), "--ping",
                        "5", nullptr);
                ::_exit(127);
            }
            for (int i = 0; i < 300; ++i) {
                int status = 0;
                if (::waitpid(server, &status, WNOHANG) == server) {
                    server = 0;
                    break;
                }
                struct stat st {};
                if (::stat((root + "/admin.sock").c_str(), &st) == 0 && Exec(Cmd("status")).rc == 0) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (server > 0) break;
            if (fixedPorts) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return false;
    }
    void Stop()
    {
        if (server <= 0) return;
        ::kill(server, SIGTERM);
        int status = 0;
        for (int i = 0; i < 400; ++i) {
            if (::waitpid(server, &status, WNOHANG) == server) {
                server = 0;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(server, SIGKILL);
        ::waitpid(server, &status, 0);
        server = 0;
    }
    // The status listing once it shows what is wanted (at most 60 s).
    bool StatusShows(const std::string& part, std::string& last)
    {
        for (int i = 0; i < 600; ++i) {
            last = Exec(Cmd("status")).out;
            if (last.find(part) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    velmora_test::TempDir dir;
    std::string program, enrol, root, webPort, masterPorts;
    bool fixedPorts = false;
    pid_t server = 0;
    tarnwick::Session::Ptr session;
};

TEST_F(Central, SessionLogsInShowsItsDeviceAndReturnsAfterARestart)
{
    const char* node = std::getenv("VELMORA_ROOT");
    ASSERT_TRUE(node);
    Result r = Exec(Cmd("account add link@example.org --password s3cret"));
    ASSERT_EQ(r.rc, 0) << r.out;
    ASSERT_TRUE(Start());
    fixedPorts = true;
    r = Exec(enrol + " --root " + node + " --email link@example.org --password s3cret --host 127.0.0.1 --port " +
             webPort + " --user linkuser --name linkbox");
    ASSERT_EQ(r.rc, 0) << r.out;

    tarnwick::Config::SetString("central_host", "127.0.0.1");
    tarnwick::Config::SetString("central_ports", masterPorts);
    auto user = tarnwick::Settings::User::Get("linkuser");
    ASSERT_FALSE(user->GetCertificate().empty());

    std::string logoutReason = "none";
    session = tarnwick::Session::Create(user, [&](const std::string& reason, auto) { logoutReason = reason; });
    ASSERT_TRUE(session);
    auto camera = std::make_shared<tarnwick::USB::Device>();
    camera->description = "Link Camera";
    camera->vendorId = 0x1d6b;
    camera->productId = 0x0104;
    camera->serialNumber = "LC01";
    camera->location = "USBPORT/1:2";
    const std::string deviceId = camera->GetId();
    session->UpdateDevices({{deviceId, camera}});

    std::string status;
    ASSERT_TRUE(StatusShows("1 node(s) online", status)) << status;
    ASSERT_TRUE(StatusShows(deviceId, status)) << status;
    EXPECT_NE(status.find("link@example.org"), std::string::npos) << status;

    Stop();
    ASSERT_TRUE(Start());
    ASSERT_TRUE(StatusShows("1 node(s) online", status)) << status;
    EXPECT_NE(status.find(deviceId), std::string::npos) << status;
    EXPECT_EQ(logoutReason, "none") << "a restart of the server is no logout";
}

} // namespace
