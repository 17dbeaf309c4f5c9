// Reachability probes over loopback against the peer-link listener of a node
// that presents a real node certificate.
#include <unistd.h>

#include "common/Core/Semaphore.h"
#include "common/Core/WorkLoop.h"
#include "common/SSL/Authority.h"
#include "common/SSL/Certificate.h"
#include "common/SSL/Context.h"
#include "common/SSL/SSL.h"
#include "service/session/SessionTestSupport.h"

using namespace tarnwick;
using session_test::Parse;

namespace {

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new session_test::RootEnvironment);

// A node context presenting an identity of the development authority.
SSL::Context NodeContext(const std::string& nid, int64_t serial)
{
    return SSL::CreateContext(session_test::MakeNodeIdentity(nid, serial), "");
}

class ListenerDelegate : public session_test::QuietConnectorOwner {
public:
    ListenerDelegate() : QuietConnectorOwner("1001", "listener") {}
};

class ProberDelegate : public Session::NodesManager::Delegate {
public:
    void GetSessionInfo(SessionInfoRecord&) override {}
    std::shared_ptr<Core::WorkLoop> GetWorkLoop() override { return loop; }
    SSL::Context GetSSLContext() override { return context; }
    std::string GetNodeId() override { return "1000"; }
    std::string GetIdent() override { return "prober"; }
    void NodesManagerUpdatedNodeStatus(const std::string&, const std::string&) override {}
    void NodesManagerUpdatedDeviceVisibility(const std::string&, const std::string&, bool) override {}
    void NodesManagerUpdatedNodeVisibility(const std::string& nid, bool visible, bool report) override
    {
        calls.Add("node " + nid + (visible ? " visible" : " hidden") + (report ? " report" : ""));
        reported.Post();
    }
    void NodesManagerUpdatedConnectionStatus(const std::string&, const std::string&, const std::string&,
                                             const std::string&, bool) override
    {
    }
    void NodesManagerDisablesDeviceReconnect(const std::string&, const std::string&) override {}

    std::shared_ptr<Core::WorkLoop> loop;
    SSL::Context context;
    session_test::Calls calls;
    Core::Semaphore reported;
};

class Probe : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SSL::Initialize(); }

    void SetUp() override
    {
        serverContext = NodeContext("1001", 4242);
        ASSERT_TRUE(serverContext);
        prober.context = NodeContext("1000", 777);
        ASSERT_TRUE(prober.context);
        prober.loop = Core::WorkLoop::Create("session:prober-test");
        prober.loop->Launch(1);

        port = static_cast<uint16_t>(20000 + ::getpid() % 20000);
        ASSERT_TRUE(connector.Launch(&listenerDelegate, port));
        ASSERT_NE(port, 0);
        connector.SetSSLContext(serverContext);
        ASSERT_TRUE(manager.Launch(&prober));
    }
    void TearDown() override
    {
        manager.Terminate();
        connector.Terminate();
        prober.loop->Terminate(true);
    }
    std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port); }
    // Runs whatever the probe posted to the session loop.
    void Flush() { prober.loop->Perform([] {}); }

    SSL::Context serverContext;
    ListenerDelegate listenerDelegate;
    ProberDelegate prober;
    Session::DeviceConnector connector;
    Session::NodesManager manager;
    uint16_t port = 0;
};

} // namespace

TEST_F(Probe, ExpectedPeerBecomesVisibleOnce)
{
    Json::Value description = Parse(R"({"ssl_crt_no":"4242","udp":true})");
    description["addr"][Endpoint()] = true;
    ASSERT_TRUE(manager.ProcessNetworkInterfaces("1001", description));
    ASSERT_TRUE(prober.reported.WaitFor(60000)) << "no report from the probe";
    Flush();
    EXPECT_EQ(prober.calls.Take(), std::vector<std::string>{"node 1001 visible report"});
    EXPECT_EQ(JsonRead::Compact(manager.GetNodeAddresses("1001")), "[\"" + Endpoint() + "\"]");

    // A node that already has a verified endpoint is not reported again.
    Session::NodesManager::Endpoint endpoint;
    ASSERT_TRUE(Session::NodesManager::Endpoint::Parse(Endpoint(), endpoint));
    manager.ProbeEndpoint("1001", endpoint);
    Flush();
    EXPECT_TRUE(prober.calls.Take().empty());

    // Withdrawn by the server: the node loses its only endpoint and becomes invisible.
    Json::Value gone(Json::objectValue);
    gone["addr"][Endpoint()] = false;
    manager.ProcessNetworkInterfaces("1001", gone);
    EXPECT_EQ(prober.calls.Take(), std::vector<std::string>{"node 1001 hidden"});
}

TEST_F(Probe, UnexpectedPeersAreNotReported)
{
    struct Case {
        const char* nid;
        const char* serial;
    };
    const Case cases[] = {
        {"1001", "9999"}, // right node, another certificate
        {"1003", "4242"}, // right serial, another node
    };
    Session::NodesManager::Endpoint endpoint;
    ASSERT_TRUE(Session::NodesManager::Endpoint::Parse(Endpoint(), endpoint));
    for (const auto& c : cases) {
        Json::Value description(Json::objectValue);
        description["ssl_crt_no"] = c.serial;
        manager.ProcessNetworkInterfaces(c.nid, description);
        manager.ProbeEndpoint(c.nid, endpoint); // synchronously, on this thread
        Flush();
        EXPECT_TRUE(prober.calls.Take().empty()) << c.nid;
        EXPECT_EQ(manager.GetNodeAddresses(c.nid).size(), 0u) << c.nid;
    }
}

TEST_F(Probe, ClosedPortAndUnparsableEndpoints)
{
    Session::NodesManager::Endpoint closed;
    // The listener's port + 1 on loopback is very likely closed; either way it is not this node.
    ASSERT_TRUE(Session::NodesManager::Endpoint::Parse("127.0.0.1:1", closed));
    Json::Value description = Parse(R"({"ssl_crt_no":"4242","addr":{"not-an-ip:80":true,"127.0.0.1:99999":true}})");
    manager.ProcessNetworkInterfaces("1001", description);
    manager.ProbeEndpoint("1001", closed);
    Flush();
    EXPECT_TRUE(prober.calls.Take().empty());
    EXPECT_EQ(manager.GetNodeAddresses("1001").size(), 0u);
}
