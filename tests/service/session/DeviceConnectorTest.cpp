#include "common/Core/WorkLoop.h"
#include "common/SSL/Context.h"
#include "common/SSL/SSL.h"
#include "service/session/SessionTestSupport.h"

using namespace tarnwick;
using session_test::Parse;

namespace {

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new session_test::RootEnvironment);

class Owner : public session_test::QuietConnectorOwner {
public:
    Owner() : QuietConnectorOwner("10", "tickets") {}
};

} // namespace

TEST(DeviceConnector, LaunchOnceAndTickets)
{
    Owner owner;
    Session::DeviceConnector connector;
    uint16_t port = static_cast<uint16_t>(20000 + (::getpid() + 7) % 20000);
    EXPECT_FALSE(connector.Launch(nullptr, port));
    ASSERT_TRUE(connector.Launch(&owner, port));
    uint16_t again = port;
    EXPECT_FALSE(connector.Launch(&owner, again));

    struct Case {
        const char* what;
        const char* id;
        const char* command;
        bool registered;
    };
    const Case cases[] = {
        {"this node is the client", "c1", R"({"cid":"c1","nid_client":"10","nid_server":"20","phase":"p1"})", true},
        {"this node is the server", "c2", R"({"cid":"c2","nid_client":"30","nid_server":"10","phase":"p2"})", true},
        {"duplicate", "c1", R"({"cid":"c1","nid_client":"10","nid_server":"20"})", false},
        {"not our node", "c3", R"({"cid":"c3","nid_client":"30","nid_server":"20"})", false},
        {"cid differs", "c4", R"({"cid":"c5","nid_client":"10","nid_server":"20"})", false},
        {"empty id", "", R"({"cid":"","nid_client":"10"})", false},
        {"not an object", "c6", R"([1])", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(connector.RegisterConnection(Parse(c.command), c.id), c.registered) << c.what;
    }
    EXPECT_TRUE(connector.RegisterChannel("ch1", Parse(R"({"chid":"ch1","peer_nid":"20","phase":"p3"})")));
    EXPECT_FALSE(connector.RegisterChannel("ch1", Parse(R"({"chid":"ch1"})")));

    std::string phase;
    ASSERT_TRUE(connector.GetPhase("c2", phase));
    EXPECT_EQ(phase, "p2");
    ASSERT_TRUE(connector.GetPhase("ch1", phase));
    EXPECT_EQ(phase, "p3");
    EXPECT_TRUE(connector.Cancel("c2"));
    EXPECT_FALSE(connector.Cancel("c2"));
    EXPECT_FALSE(connector.GetPhase("c2", phase));
    EXPECT_FALSE(connector.ConnectWithTCP("c1", Json::Value("x"), ""));
    EXPECT_FALSE(connector.ConnectWithTCP("c1", Json::Value(Json::arrayValue), ""));
    connector.CancelAll();
    EXPECT_FALSE(connector.GetPhase("c1", phase));
    connector.Terminate();
}

TEST(SessionCreate, RefusesAnIdentityThatFailsValidation)
{
    auto user = Settings::User::Get("create-bad");
    user->SetCertificate("-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n"
                         "-----BEGIN PRIVATE KEY-----\nnope\n-----END PRIVATE KEY-----\n");
    EXPECT_EQ(Session::Create(user, nullptr), nullptr);
}

TEST(SessionCreate, SetsUpTheNodeIdentityAndListens)
{
    SSL::Initialize();
    auto user = Settings::User::Get("create-good");
    const SSL::Identity identity = session_test::MakeNodeIdentity("31", 3131);
    user->SetCertificate(identity.certificate + identity.key);
    user->SetP2pPort(static_cast<uint16_t>(20000 + (::getpid() + 13) % 20000));
    auto session = Session::Create(user, nullptr);
    ASSERT_NE(session, nullptr);
    auto impl = std::dynamic_pointer_cast<SessionImpl>(session);
    ASSERT_NE(impl, nullptr);
    EXPECT_NE(impl->GetSSLContext(), nullptr);
    Json::Value status;
    impl->MakeServiceStatus(status);
    EXPECT_TRUE(status["ssl"]["crt_exists"].asBool());
    EXPECT_TRUE(status["ssl"]["crt_valid"].asBool());
    EXPECT_TRUE(status["usb"]["listen_port"].asBool());
    EXPECT_NE(user->GetP2pPort(), 0);
    EXPECT_EQ(impl->GetWorkLoop()->Name(), "session:create-good");
    session->Terminate();
}
