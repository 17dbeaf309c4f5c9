#include "service/session/SessionTestSupport.h"

using session_test::Parse;
using Calls = std::vector<std::string>;

namespace {

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new session_test::RootEnvironment);

struct Step {
    const char* what;
    const char* xAccs;
    Calls expected;
};

class AccountMerge : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string key = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        user = tarnwick::Settings::User::Get(key);
        session = std::make_shared<session_test::TestSession>(user, calls, 5000);
        calls.Take();
    }
    void Replay(const std::vector<Step>& steps)
    {
        for (const auto& step : steps) {
            session->UpdateAccounts(Parse(step.xAccs));
            EXPECT_EQ(calls.Take(), step.expected) << step.what;
        }
    }
    Json::Value NodeInfo(const std::string& nid)
    {
        Json::Value out(Json::objectValue);
        EXPECT_TRUE(session->ControlWantsNodeInfo(nid, out)) << nid;
        return out;
    }

    session_test::Calls calls;
    tarnwick::Settings::User::Ptr user;
    std::shared_ptr<session_test::TestSession> session;
};

const char* const kFullSet = R"({"uid":"u1","accs":{
  "u1":{"email":"alice@x","lvl":3,"nodes":{
     "10":{"st":"onl","name":"lab-pc","devs":{"COM/ttyS0":{"st":"onl","info":{"kind":"ser","name":"ttyS0","nick":""}},
                                              "USB/gone":{"st":"off","info":{"kind":"usb","name":"Old","nick":""}}}},
     "11":{"st":"onl","name":"desk","ssl_crt_no":"77",
           "devs":{"USB/a":{"st":"onl","info":{"kind":"usb","name":"Mouse","nick":"m"}},
                   "USB/b":{"st":"off","info":{"kind":"usb","name":"Pad","nick":""}}}}}},
  "u2":{"email":"bob@x",
        "nodes":{"20":{"st":"onl","name":"bobs","devs":{"USB/c":{"st":"onl","info":{"kind":"usb","name":"Cam","nick":""}},
                                                        "USB/d":{"st":"onl","info":{"kind":"usb","name":"Key","nick":""}}}}},
        "invites":{"i1":{"nid":"20","devid":"USB/c","touid":"u1","st":"pending"}}}}})";

} // namespace

TEST_F(AccountMerge, DifferenceBeforeLoginChangesNothing)
{
    session->UpdateAccounts(Parse(R"({"diff":true,"uid":"u9","accs":{"u9":{"email":"e@x","lvl":5}}})"));
    EXPECT_TRUE(calls.Take().empty());
    EXPECT_EQ(user->GetIdUser(), "");
    EXPECT_EQ(session->Level(), 0);
}

TEST_F(AccountMerge, ReplayedSequenceGivesTheExpectedReports)
{
    session->LogIn("10", "srv-1");
    Replay({
        {"full set", kFullSet,
         {"device 10 COM/ttyS0 visible", "device 10 USB/gone visible", "status 10 onl", "gui node_info",
          "gui notify_list_devs 10", "device 11 USB/a visible", "device 11 USB/b visible", "status 11 onl",
          "gui notify_list_devs 11", "device 20 USB/c visible", "device 20 USB/d visible", "status 20 onl",
          "gui notify_list_devs 20", "gui notify_list_devs 20"}},
    });
    EXPECT_EQ(session->Level(), 3);
    EXPECT_EQ(user->GetEmail(), "alice@x");
    EXPECT_EQ(user->GetIdUser(), "u1");
    EXPECT_EQ(user->GetNodeName(), "lab-pc");
    EXPECT_EQ(session->Nodes().GetNodeIds(), (std::unordered_set<std::string>{"10", "11", "20"}));
    // An own-account node hides its "off" devices; another account's node shows only invited ones.
    EXPECT_EQ(NodeInfo("11")["devs"].getMemberNames(), std::vector<std::string>{"USB/a"});
    EXPECT_EQ(NodeInfo("20")["devs"].getMemberNames(), std::vector<std::string>{"USB/c"});
    EXPECT_EQ(NodeInfo("20")["email"].asString(), "bob@x");
    EXPECT_EQ(session->OfflineDevices().count("USB/gone"), 1u);

    Replay({
        {"invite accepted, connection created",
         R"({"diff":true,"accs":{"u2":{"invites":{"i1":{"st":"accepted"}},
             "conns":{"c1":{"st":"connecting","nid_server":"20","devid":"USB/c","nid_client":"10",
                            "uid_client":"u1","restore":true,"link":"tcp"}}}}})",
         {"device 20 USB/c visible", "gui notify_list_devs 20", "conn c1 20 USB/c connecting restore"}},
        {"connection repeated: only st, link, redid and zip change",
         R"({"diff":true,"accs":{"u2":{"conns":{"c1":{"st":"connected","restore":false,"zip":"lz4","extra":1}}}}})",
         {"conn c1 20 USB/c connected restore"}},
        {"another node uses a device of this node",
         R"({"diff":true,"accs":{"u1":{"conns":{"c2":{"st":"connected","nid_server":"10","devid":"COM/ttyS0",
                                                     "nid_client":"20"}}}}})",
         {"conn c2 10 COM/ttyS0 connected"}},
    });
    Json::Value conn;
    ASSERT_TRUE(session->Nodes().GetConnectionInfo("20", "USB/c", conn));
    EXPECT_EQ(tarnwick::JsonRead::Compact(conn),
              R"({"cid":"c1","devid":"USB/c","email_client":"alice@x","link":"tcp","nid_client":"10",)"
              R"("nid_server":"20","restore":true,"st":"connected","zip":"lz4"})");
    ASSERT_TRUE(session->Nodes().GetConnectionInfo("10", "COM/ttyS0", conn));
    EXPECT_EQ(conn["email_client"].asString(), "bob@x"); // from the client node's owner

    Replay({
        {"connection to our device deleted frees the device",
         R"({"diff":true,"accs":{"u1":{"conns":{"c2":{"st":"deleted"}}}}})",
         {"conn c2 10 COM/ttyS0 deleted", "device 10 COM/ttyS0 visible"}},
        {"node of another account goes off",
         R"({"diff":true,"accs":{"u2":{"nodes":{"20":{"st":"off"}}}}})",
         {"conn c1 20 USB/c deleted restore", "device 20 USB/c hidden", "device 20 USB/d hidden", "status 20 off",
          "gui notify_list_devs 20"}},
    });
    // It keeps its (invited) device, now "off", with the invitation the GUI shows.
    EXPECT_EQ(tarnwick::JsonRead::Compact(NodeInfo("20")["devs"]),
              R"({"USB/c":{"info":{"kind":"usb","name":"Cam","nick":""},)"
              R"("invites":[{"invid":"i1","st":"accepted","to":"alice@x"}],"st":"off"}})");

    Replay({
        {"own-account node goes off and loses its devices",
         R"({"diff":true,"accs":{"u1":{"nodes":{"11":{"st":"off"}}}}})",
         {"device 11 USB/a hidden", "device 11 USB/b hidden", "status 11 off", "gui notify_list_devs 11"}},
        {"a new node without status takes no devices",
         R"({"diff":true,"accs":{"u1":{"nodes":{"12":{"name":"new","devs":{"USB/z":{"st":"onl","info":{}}}}}}}})",
         {"gui notify_list_devs 12"}},
        {"node reachable directly",
         R"({"diff":true,"accs":{"u2":{"nodes":{"20":{"st":"onl","direct":{"10":true,"11":false}}}}}})",
         {"status 20 onl", "node 20 visible", "gui notify_list_devs 20"}},
        {"last invitation of another account's node deleted",
         R"({"diff":true,"accs":{"u2":{"invites":{"i1":{"st":"deleted"}}}}})",
         {"noreconnect USB/c 20", "node 20 hidden report", "gui notify_list_devs 20"}},
    });
    EXPECT_EQ(NodeInfo("11")["devs"], Json::Value(Json::objectValue));
    // A node without status has no devices; the GUI record always carries "devs".
    EXPECT_EQ(tarnwick::JsonRead::Compact(NodeInfo("12")["devs"]), "{}");
    EXPECT_EQ(session->Nodes().GetNodeIds(), (std::unordered_set<std::string>{"10", "11", "12"}));
    EXPECT_TRUE(session->Nodes().GetConnectionIds().count("c2") == 0);
}

TEST_F(AccountMerge, InvitationsOfThisNodeAreSavedAndStayDeleted)
{
    session->LogIn("10", "srv-1");
    session->UpdateAccounts(Parse(kFullSet));
    calls.Take();
    Replay({
        {"this node invites bob",
         R"({"diff":true,"accs":{"u1":{"invites":{"i2":{"nid":"10","devid":"COM/ttyS0","touid":"u2","st":"pending"}}}}})",
         {"gui notify_list_devs 10"}},
    });
    EXPECT_EQ(std::make_shared<tarnwick::Settings::User>(user->GetKey())->GetInvites(),
              (tarnwick::Settings::User::InviteMap{{"COM/ttyS0", {"bob@x"}}}));
    ASSERT_EQ(session->ServerInvites().at("COM/ttyS0").at("bob@x"), std::make_pair(std::string("i2"), std::string("pending")));

    Replay({
        {"the invitation is withdrawn",
         R"({"diff":true,"accs":{"u1":{"invites":{"i2":{"st":"deleted"}}}}})",
         // Node 20 keeps its own invitation to us, so it is not hidden.
         {"noreconnect COM/ttyS0 10", "gui notify_list_devs 10"}},
    });
    // A restart reads the saved value: the deleted invitation does not come back.
    EXPECT_TRUE(std::make_shared<tarnwick::Settings::User>(user->GetKey())->GetInvites().empty());
    EXPECT_TRUE(session->ServerInvites().at("COM/ttyS0").empty());
}

TEST_F(AccountMerge, HostileShapesAreIgnored)
{
    session->LogIn("10", "srv-1");
    const char* const messages[] = {
        R"({"accs":[1]})",
        R"({"accs":{"u1":[],"u2":{"nodes":[1],"invites":"x","conns":7}}})",
        R"({"accs":{"u2":{"nodes":{"20":[1],"21":{"st":["onl"],"devs":{"USB/x":"y"},"addr":[1],"direct":"z"}}}}})",
        R"({"accs":{"u2":{"invites":{"i9":[1],"i8":{"nid":{"a":1},"devid":[1]}},"conns":{"c9":[1],"c8":{"st":{}}}}}})",
    };
    session->UpdateAccounts(Json::Value(5));
    session->UpdateAccounts(Json::Value(Json::arrayValue));
    for (const char* m : messages) {
        session->UpdateAccounts(Parse(m));
    }
    SUCCEED();
}
