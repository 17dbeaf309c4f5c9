// A session of this process against the stand-in central server run as a
// child process on loopback: enrolled with velmora-enrol, it logs in, shows
// up online with its device, and comes back online after a server restart.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "SessionTestSupport.h"
#include "common/Core/RegistryConfig.h"
#include "common/Core/WorkLoop.h"
#include "common/SSL/SSL.h"
#include "service/devices/USBDevice.h"
#include "service/session/SessionImpl.h"
#include "service/session/SettingsUser.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace {

auto* const rootEnv = ::testing::AddGlobalTestEnvironment(new session_test::RootEnvironment);

class TlsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { tarnwick::SSL::Initialize(); }
};
auto* const tlsEnv = ::testing::AddGlobalTestEnvironment(new TlsEnvironment);

using Result = velmora_test::ShellResult;

Result Exec(const std::string& command) { return velmora_test::RunShell(command + " 2>&1"); }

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
        if (!server) {
            server.emplace(program, root, velmora_test::SourceDir() + "/docs/dev-ca");
            server->extraArgs = {"--quiet", "--ping", "5"};
        }
        if (!server->Start(fixedPorts)) return false;
        webPort = server->webPort;
        masterPorts = server->masterPorts;
        return true;
    }
    void Stop()
    {
        if (server) server->Stop();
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
    std::optional<velmora_test::CentralProcess> server;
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
