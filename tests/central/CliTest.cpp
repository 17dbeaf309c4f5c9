// The programs as a user runs them: accounts from the command line, a served
// root, a node enrolled with velmora-enrol, the admin commands.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "support/Process.h"
#include "support/TempDir.h"

namespace {

using Result = velmora_test::ShellResult;

Result Exec(const std::string& command) { return velmora_test::RunShell(command + " 2>&1"); }

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        central = velmora_test::BinaryDir() + "/velmora-central";
        enrol = velmora_test::BinaryDir() + "/velmora-enrol";
        root = dir / "central";
        node = dir / "node";
        caDir = velmora_test::SourceDir() + "/docs/dev-ca";
    }
    void TearDown() override { StopServer(); }

    std::string Central(const std::string& args) { return central + " --root " + root + " " + args; }

    void StartServer() {
        server.emplace(central, root, caDir);
        server->extraArgs = {"--quiet"};
        if (!server->Start())
            FAIL() << "the server did not come up";
        webPort = server->webPort;
        masterPort = server->MasterPort();
    }
    int StopServer() { return server ? server->Stop() : -1; }

    velmora_test::TempDir dir;
    std::string central, enrol, root, node, caDir, webPort, masterPort;
    std::optional<velmora_test::CentralProcess> server;
};

} // namespace

TEST_F(CliTest, AccountEnrolmentAndAdministration) {
    Result r = Exec(Central("account add alice@example.com --password s3cret"));
    ASSERT_EQ(r.rc, 0) << r.out;
    r = Exec(Central("account add ALICE@example.com --password other"));
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("exists already"), std::string::npos) << r.out;
    r = Exec("echo typed | " + Central("account add bob@example.com"));
    ASSERT_EQ(r.rc, 0) << r.out;
    r = Exec(Central("account list"));
    EXPECT_NE(r.out.find("alice@example.com"), std::string::npos);
    EXPECT_NE(r.out.find("bob@example.com"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((root + "/central.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "password hashes are the owner's only";

    EXPECT_NE(Exec(Central("status")).rc, 0) << "status needs the running server";
    StartServer();
    EXPECT_NE(Exec(Central("serve --ca-dir " + caDir)).rc, 0) << "one server per root";

    const std::string enrolArgs =
        enrol + " --root " + node + " --host 127.0.0.1 --port " + webPort + " --user alice --email alice@example.com";
    r = Exec(enrolArgs + " --password wrong");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("WRONG_PASSWORD"), std::string::npos) << r.out;
    r = Exec(enrolArgs + " --password s3cret --name kitchen");
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("enrolled as node 1"), std::string::npos) << r.out;
    // Enrolling the same computer again replaces its node, as the GUI's login does.
    r = Exec("echo s3cret | " + enrolArgs + " --name kitchen");
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("enrolled as node 2"), std::string::npos) << r.out;

    const std::string users = node + "/HKLM/Software/Velmora Team/Velmora/=users";
    std::ifstream in(users);
    std::string stored((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(stored.find("\"alice\""), std::string::npos);
    EXPECT_NE(stored.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_NE(stored.find("PRIVATE KEY"), std::string::npos);
    EXPECT_NE(stored.find("alice@example.com"), std::string::npos);
    ASSERT_EQ(::stat(users.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "the identity holds a private key";

    r = Exec(Central("nodes"));
    EXPECT_NE(r.out.find("node 2  kitchen"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("node 1 "), std::string::npos) << r.out;
    r = Exec(Central("status"));
    EXPECT_NE(r.out.find("0 node(s) online"), std::string::npos) << r.out;
    r = Exec(Central("kick 2"));
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("not connected"), std::string::npos) << r.out;
    EXPECT_EQ(Exec(Central("banner set b1 'Maintenance tonight' --severity warning")).rc, 0);
    r = Exec(Central("banner list"));
    EXPECT_NE(r.out.find("Maintenance tonight"), std::string::npos) << r.out;
    EXPECT_EQ(Exec(Central("remove 2")).rc, 0);
    EXPECT_EQ(Exec(Central("nodes")).out.find("kitchen"), std::string::npos);

    EXPECT_EQ(StopServer(), 0) << "SIGTERM is an orderly stop";
    EXPECT_FALSE(Exists(root + "/admin.sock"));
    std::ifstream log(root + "/central.log");
    std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(text.find("velmora-central stopped"), std::string::npos);
}

TEST_F(CliTest, UsageAndBadArguments) {
    struct Case {
        const char* args;
        int rc;
        const char* says;
    } cases[] = {
        {"", 2, "usage"},
        {"--help", 0, "usage"},
        {"frobnicate", 2, "usage"},
        {"account add", 1, "account add"},
        {"account add x@y.z --password 'has blank'", 1, "blanks"},
        {"serve --ping 0", 1, "--ping"},
        {"serve --log-level 9", 1, "--log-level"},
        {"serve --ca-dir /nonexistent", 1, "ca.pem"},
        {"kick", 1, "kick NID"},
    };
    for (const auto& c : cases) {
        Result r = Exec(Central(c.args));
        EXPECT_EQ(r.rc, c.rc) << c.args << ": " << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << ": " << r.out;
    }
}
