#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "central/AccountView.h"
#include "central/Master.h"
#include "central/Store.h"
#include "common/Core/WorkLoop.h"
#include "support/TempDir.h"

using namespace tarnwick::Central;

namespace {

// Records what the master sends; Close makes later sends fail as a real link's would.
class FakeLink : public NodeLink {
public:
    bool Send(const Json::Value& packet) override {
        std::lock_guard g(m);
        if (closed)
            return false;
        sent.push_back(packet);
        return true;
    }
    void Respond(const std::string& cmd, const std::string& tag, const std::string& err,
                 const Json::Value& members) override {
        std::lock_guard g(m);
        Json::Value a = members;
        a["cmd"] = cmd;
        a["tag"] = tag;
        a["err"] = err;
        answers.push_back(a);
    }
    void Close() override {
        std::lock_guard g(m);
        closed = true;
    }
    std::string Peer() const override { return "fake"; }
    void SetPingInterval(int seconds) override { ping = seconds; }

    // Sent packets with this command, taken out of the record.
    std::vector<Json::Value> Take(const std::string& cmd) {
        std::lock_guard g(m);
        std::vector<Json::Value> out, rest;
        for (auto& p : sent)
            (p["cmd"].asString() == cmd ? out : rest).push_back(p);
        sent.swap(rest);
        return out;
    }
    Json::Value LastAnswer() {
        std::lock_guard g(m);
        return answers.empty() ? Json::Value() : answers.back();
    }
    bool IsClosed() {
        std::lock_guard g(m);
        return closed;
    }

    std::mutex m;
    std::vector<Json::Value> sent, answers;
    bool closed = false;
    int ping = 0;
};

Json::Value Dev(const std::string& name) {
    Json::Value d;
    d["st"] = "onl";
    d["info"]["kind"] = "usb";
    d["info"]["name"] = name;
    d["info"]["nick"] = "";
    return d;
}

class MasterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(store.Open(dir / "c.db", error));
        a = *store.AddAccount("a@x.org", "pw", 1, error);
        b = *store.AddAccount("b@x.org", "pw", 1, error);
        a1 = AddNode(a, "a1", "1001");
        a2 = AddNode(a, "a2", "1002");
        b1 = AddNode(b, "b1", "2001");
    }
    void TearDown() override { master.reset(); }

    int64_t AddNode(int64_t uid, const std::string& name, const std::string& serial) {
        return *store.AddNode(uid, name, "hid-" + name, [&](int64_t, std::string& s) {
            s = serial;
            return true;
        });
    }
    void Start(Master::Options o = {}) {
        master = std::make_unique<Master>(store, nullptr, o);
        master->Launch();
    }
    void Flush() { master->Status(); }

    struct Peer {
        uint64_t id;
        std::shared_ptr<FakeLink> link;
    };
    Peer Connect(int64_t nid, const std::string& serial) {
        Peer p{master->NewLinkId(), std::make_shared<FakeLink>()};
        master->Attach(p.id, p.link, nid, serial);
        Flush();
        return p;
    }
    Json::Value Call(const Peer& p, const std::string& cmd, Json::Value packet = Json::Value(Json::objectValue)) {
        packet["cmd"] = cmd;
        packet["tag"] = "t-" + cmd;
        master->OnMessage(p.id, cmd, packet["tag"].asString(), packet);
        Flush();
        return p.link->LastAnswer();
    }
    Peer LoggedIn(int64_t nid, const std::string& serial) {
        Peer p = Connect(nid, serial);
        Json::Value login;
        login["proto"] = 3;
        login["x_node"]["node"]["devs"] = Json::Value(Json::objectValue);
        EXPECT_EQ(Call(p, "login", login)["err"].asString(), "OK");
        p.link->Take("hello");
        return p;
    }
    static Json::Value InfNod(const Json::Value& node, bool diff = true) {
        Json::Value p;
        p["x_node"]["diff"] = diff;
        p["x_node"]["node"] = node;
        return p;
    }
    // The "nodes" member of account `uid` in the only "inf_acc" the link got.
    static Json::Value OnlyDiff(FakeLink& link) {
        auto got = link.Take("inf_acc");
        EXPECT_EQ(got.size(), 1u);
        if (got.size() != 1)
            return Json::Value();
        EXPECT_TRUE(got[0]["x_accs"]["diff"].asBool());
        return got[0]["x_accs"]["accs"];
    }

    velmora_test::TempDir dir;
    Store store;
    std::unique_ptr<Master> master;
    int64_t a = 0, b = 0, a1 = 0, a2 = 0, b1 = 0;
};

} // namespace

TEST_F(MasterTest, HelloThenLoginAnswersWithTheAccount) {
    Master::Options o;
    o.pingSeconds = 25;
    Start(o);
    Json::Value banner;
    banner["valid"] = true;
    banner["text"] = "maintenance";
    store.SetBanner("m1", banner);
    Peer p = Connect(a1, "1001");
    auto hello = p.link->Take("hello");
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(hello[0]["proto"].asInt(), 3);
    EXPECT_EQ(hello[0]["ping"].asInt(), 25);
    EXPECT_EQ(hello[0]["tag"].asString(), "central-" + IdText(a1) + "-0");
    EXPECT_EQ(p.link->ping, 25) << "the server keeps the link alive on its side too";

    Json::Value login;
    login["proto"] = 3;
    login["hid"] = "hid-a1";
    login["x_node"]["node"]["devs"]["USB/1"] = Dev("Disk");
    login["x_node"]["node"]["addr"]["127.0.0.1:4000"] = true;
    login["x_node"]["node"]["udp"] = true;
    Json::Value answer = Call(p, "login", login);
    EXPECT_EQ(answer["err"].asString(), "OK");
    EXPECT_EQ(answer["tag"].asString(), "t-login");
    EXPECT_EQ(answer["nid"].asString(), IdText(a1));
    EXPECT_FALSE(answer["x_banners"]["diff"].asBool());
    EXPECT_EQ(answer["x_banners"]["banners"]["m1"]["text"].asString(), "maintenance");
    const Json::Value& accs = answer["x_accs"]["accs"];
    EXPECT_EQ(answer["x_accs"]["uid"].asString(), IdText(a));
    const Json::Value& self = accs[IdText(a)]["nodes"][IdText(a1)];
    EXPECT_EQ(self["st"].asString(), "onl");
    EXPECT_EQ(self["ssl_crt_no"].asString(), "1001");
    EXPECT_TRUE(self["devs"].isMember("USB/1"));
    EXPECT_TRUE(self["addr"]["127.0.0.1:4000"].asBool());
    EXPECT_EQ(accs[IdText(a)]["nodes"][IdText(a2)]["st"].asString(), "off");
    EXPECT_FALSE(accs.isMember(IdText(b)));
    EXPECT_EQ(store.GetNode(a1)->st, "onl");
}

TEST_F(MasterTest, UnknownNodesAndReplacedCertificatesAreSentAway) {
    Start();
    struct Case {
        int64_t nid;
        std::string serial;
        const char* reason;
    } cases[] = {{9999, "1", "node_deleted"}, {a1, "777", "bad_certificate"}};
    for (const auto& c : cases) {
        Peer p = Connect(c.nid, c.serial);
        EXPECT_TRUE(p.link->Take("hello").empty());
        auto bye = p.link->Take("goodbye");
        ASSERT_EQ(bye.size(), 1u) << c.reason;
        EXPECT_EQ(bye[0]["reason"].asString(), c.reason);
        EXPECT_TRUE(p.link->IsClosed());
    }
    EXPECT_EQ(master->Status().size(), 0u);
}

TEST_F(MasterTest, AnswerWordsBeforeAndAfterLogin) {
    Start();
    Peer p = Connect(a1, "1001");
    EXPECT_EQ(Call(p, "ping")["err"].asString(), "OK");
    EXPECT_EQ(Call(p, "inf_nod", InfNod(Json::Value(Json::objectValue)))["err"].asString(), "not_logged_in");
    Json::Value old;
    old["proto"] = 2;
    EXPECT_EQ(Call(p, "login", old)["err"].asString(), "unsupported_protocol");
    p = LoggedIn(a1, "1001");
    EXPECT_EQ(Call(p, "no_such_command")["err"].asString(), "not_supported");
    Json::Value withErr;
    withErr["err"] = "OK";
    size_t before = p.link->answers.size();
    Call(p, "conn_info", withErr);
    EXPECT_EQ(p.link->answers.size(), before) << "an answer to our own command is not answered";
    Json::Value bad = InfNod(Json::Value(Json::objectValue));
    bad["x_node"]["node"]["devs"] = "not an object";
    EXPECT_EQ(Call(p, "inf_nod", bad)["err"].asString(), "bad_request");
}

TEST_F(MasterTest, DifferencesReachOnlyThoseWhoMaySeeThem) {
    Start();
    Peer pa1 = LoggedIn(a1, "1001");
    Peer pa2 = LoggedIn(a2, "1002");
    Peer pb1 = LoggedIn(b1, "2001");
    pa1.link->Take("inf_acc");
    pa2.link->Take("inf_acc");
    pb1.link->Take("inf_acc");

    Json::Value node;
    node["devs"]["USB/1"] = Dev("Disk");
    node["devs"]["USB/2"] = Dev("Camera");
    EXPECT_EQ(Call(pa1, "inf_nod", InfNod(node))["err"].asString(), "OK");
    Json::Value seen = OnlyDiff(*pa2.link)[IdText(a)]["nodes"][IdText(a1)];
    EXPECT_EQ(seen["devs"].size(), 2u);
    EXPECT_TRUE(pb1.link->Take("inf_acc").empty()) << "another account sees nothing uninvited";
    EXPECT_TRUE(pa1.link->Take("inf_acc").empty()) << "the sender knows its own report";

    // Offering USB/2 to account b.
    Json::Value inv;
    inv["invite3"]["nid"] = IdText(a1);
    inv["invite3"]["devid"] = "USB/2";
    inv["invite3"]["to"] = "b@x.org";
    Json::Value answer = Call(pa1, "invite_add", inv);
    ASSERT_EQ(answer["err"].asString(), "OK");
    const std::string invid = answer["invid"].asString();
    EXPECT_EQ(Call(pa1, "invite_add", inv)["err"].asString(), "already_exists");
    Json::Value accsB = OnlyDiff(*pb1.link);
    EXPECT_EQ(accsB[IdText(a)]["email"].asString(), "a@x.org");
    EXPECT_EQ(accsB[IdText(a)]["nodes"][IdText(a1)]["devs"].getMemberNames(), std::vector<std::string>{"USB/2"});
    EXPECT_EQ(accsB[IdText(a)]["invites"][invid]["st"].asString(), "created");
    Json::Value accsA2 = OnlyDiff(*pa2.link);
    EXPECT_EQ(accsA2[IdText(a)]["invites"][invid]["touid"].asString(), IdText(b));
    EXPECT_EQ(accsA2[IdText(b)]["email"].asString(), "b@x.org");
    pa1.link->Take("inf_acc");

    // A difference touching both devices: b hears of the invited one only.
    Json::Value change;
    change["devs"]["USB/1"]["st"] = "del";
    change["devs"]["USB/2"] = Dev("Camera 2");
    Call(pa1, "inf_nod", InfNod(change));
    EXPECT_EQ(OnlyDiff(*pb1.link)[IdText(a)]["nodes"][IdText(a1)]["devs"].getMemberNames(),
              std::vector<std::string>{"USB/2"});
    EXPECT_EQ(OnlyDiff(*pa2.link)[IdText(a)]["nodes"][IdText(a1)]["devs"]["USB/1"]["st"].asString(), "del");
    Json::Value reach;
    reach["addr"]["127.0.0.1:5000"] = true;
    Call(pa1, "inf_nod", InfNod(reach));
    EXPECT_TRUE(OnlyDiff(*pb1.link)[IdText(a)]["nodes"][IdText(a1)]["addr"]["127.0.0.1:5000"].asBool())
        << "an invited account may reach the node";
    pa2.link->Take("inf_acc");

    // Accepting, then declining.
    Json::Value id;
    id["invid"] = invid;
    EXPECT_EQ(Call(pa2, "invite_accept", id)["err"].asString(), "access_denied") << "only the addressee accepts";
    EXPECT_EQ(Call(pb1, "invite_accept", id)["err"].asString(), "OK");
    EXPECT_EQ(OnlyDiff(*pa1.link)[IdText(a)]["invites"][invid]["st"].asString(), "accepted");
    OnlyDiff(*pa2.link);
    OnlyDiff(*pb1.link);
    EXPECT_EQ(Call(pb1, "invite_del", id)["err"].asString(), "OK");
    EXPECT_EQ(OnlyDiff(*pa2.link)[IdText(a)]["invites"][invid]["st"].asString(), "deleted");
    EXPECT_EQ(OnlyDiff(*pb1.link)[IdText(a)]["invites"][invid]["st"].asString(), "deleted");
    EXPECT_EQ(Call(pb1, "invite_del", id)["err"].asString(), "invite_not_found");

    // From now on b sees nothing of a1 again.
    pa1.link->Take("inf_acc");
    Call(pa1, "inf_nod", InfNod(change));
    EXPECT_TRUE(pb1.link->Take("inf_acc").empty());
}

TEST_F(MasterTest, InviteRefusals) {
    Start();
    Peer pa1 = LoggedIn(a1, "1001");
    Peer pb1 = LoggedIn(b1, "2001");
    struct Case {
        std::string nid, devid, to;
        const char* word;
    } cases[] = {
        {IdText(a1), "USB/1", "nobody@x.org", "user_not_found"},
        {IdText(a1), "USB/1", "a@x.org", "self_invite"},
        {IdText(b1), "USB/1", "b@x.org", "access_denied"}, // not this account's node
        {IdText(a1), "", "b@x.org", "bad_request"},
        {"x", "USB/1", "b@x.org", "bad_request"},
    };
    for (const auto& c : cases) {
        Json::Value inv;
        inv["invite3"]["nid"] = c.nid;
        inv["invite3"]["devid"] = c.devid;
        inv["invite3"]["to"] = c.to;
        EXPECT_EQ(Call(pa1, "invite_add", inv)["err"].asString(), c.word) << c.to << " " << c.nid;
    }
    EXPECT_TRUE(store.InvitesOfAccount(a).empty());
}

TEST_F(MasterTest, ADroppedNodeGoesOffForTheOthers) {
    Start();
    Peer pa1 = LoggedIn(a1, "1001");
    Peer pa2 = LoggedIn(a2, "1002");
    pa1.link->Take("inf_acc");
    master->OnFailure(pa2.id, 108);
    Flush();
    Json::Value seen = OnlyDiff(*pa1.link)[IdText(a)]["nodes"][IdText(a2)];
    EXPECT_EQ(seen.getMemberNames(), std::vector<std::string>{"st"});
    EXPECT_EQ(seen["st"].asString(), "off");
    EXPECT_EQ(store.GetNode(a2)->st, "off");
    EXPECT_EQ(master->Status().size(), 1u);

    // A node that reconnects replaces its stale link without going off.
    Peer again = LoggedIn(a1, "1001");
    EXPECT_TRUE(pa1.link->IsClosed());
    EXPECT_EQ(store.GetNode(a1)->st, "onl");
    EXPECT_EQ(master->Status().size(), 1u);
}

TEST_F(MasterTest, RenameAndLogoutOfAComputer) {
    Start();
    Peer pa1 = LoggedIn(a1, "1001");
    Peer pa2 = LoggedIn(a2, "1002");
    Peer pb1 = LoggedIn(b1, "2001");
    pa1.link->Take("inf_acc");
    Json::Value rename;
    rename["nid"] = IdText(a1);
    rename["name"] = "a2";
    EXPECT_EQ(Call(pa2, "node_set_name", rename)["err"].asString(), "name_exist");
    rename["name"] = "";
    EXPECT_EQ(Call(pa2, "node_set_name", rename)["err"].asString(), "bad_name");
    rename["name"] = "kitchen";
    Json::Value answer = Call(pa2, "node_set_name", rename);
    EXPECT_EQ(answer["err"].asString(), "OK");
    EXPECT_EQ(answer["name"].asString(), "kitchen");
    EXPECT_EQ(OnlyDiff(*pa1.link)[IdText(a)]["nodes"][IdText(a1)]["name"].asString(), "kitchen")
        << "the renamed node learns its new name too";
    EXPECT_EQ(store.GetNode(a1)->name, "kitchen");
    EXPECT_EQ(Call(pb1, "node_set_name", rename)["err"].asString(), "access_denied");

    Json::Value logout;
    logout["nid"] = IdText(a1);
    EXPECT_EQ(Call(pb1, "node_logout", logout)["err"].asString(), "access_denied");
    pa2.link->Take("inf_acc");
    EXPECT_EQ(Call(pa2, "node_logout", logout)["err"].asString(), "OK");
    auto bye = pa1.link->Take("goodbye");
    ASSERT_EQ(bye.size(), 1u);
    EXPECT_EQ(bye[0]["reason"].asString(), "node_logout");
    EXPECT_TRUE(pa1.link->IsClosed());
    EXPECT_EQ(OnlyDiff(*pa2.link)[IdText(a)]["nodes"][IdText(a1)]["st"].asString(), "del");
    EXPECT_FALSE(store.GetNode(a1));
    EXPECT_TRUE(pb1.link->Take("inf_acc").empty());
}

TEST_F(MasterTest, KickSaysGoodbye) {
    Start();
    Peer pa1 = LoggedIn(a1, "1001");
    Peer pa2 = LoggedIn(a2, "1002");
    pa1.link->Take("inf_acc");
    EXPECT_TRUE(master->Kick(a2, "maintenance"));
    auto bye = pa2.link->Take("goodbye");
    ASSERT_EQ(bye.size(), 1u);
    EXPECT_EQ(bye[0]["reason"].asString(), "maintenance");
    EXPECT_EQ(OnlyDiff(*pa1.link)[IdText(a)]["nodes"][IdText(a2)]["st"].asString(), "off");
    EXPECT_FALSE(master->Kick(a2, "again"));
}

TEST_F(MasterTest, ANodeThatNeverLogsInIsDropped) {
    Master::Options o;
    o.loginTimeoutMs = 50;
    Start(o);
    Peer p = Connect(a1, "1001");
    for (int i = 0; i < 500 && !p.link->IsClosed(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(p.link->IsClosed());
    EXPECT_EQ(master->Status().size(), 0u);
}

TEST(CentralNodeReport, MergesCompleteReportsAndDifferences) {
    Node n;
    n.devs["USB/old"] = Dev("Old");
    n.addr["10.0.0.1:1"] = true;
    Json::Value full;
    full["node"]["devs"]["USB/1"] = Dev("Disk");
    full["node"]["addr"]["10.0.0.2:2"] = true;
    full["node"]["udp"] = true;
    full["node"]["direct"] = Json::Value(Json::objectValue);
    Json::Value change;
    ASSERT_TRUE(MergeNodeReport(n, full, change));
    EXPECT_EQ(n.devs.getMemberNames(), std::vector<std::string>{"USB/1"});
    EXPECT_EQ(change["devs"]["USB/old"]["st"].asString(), "del") << "a complete report drops what it lacks";
    EXPECT_FALSE(change["addr"]["10.0.0.1:1"].asBool());
    EXPECT_EQ(n.addr.getMemberNames(), std::vector<std::string>{"10.0.0.2:2"});
    EXPECT_TRUE(n.udp);

    Json::Value diff;
    diff["diff"] = true;
    diff["node"]["devs"]["USB/2"] = Dev("Cam");
    diff["node"]["addr"]["10.0.0.2:2"] = false;
    diff["node"]["direct"]["7"] = true;
    ASSERT_TRUE(MergeNodeReport(n, diff, change));
    EXPECT_EQ(n.devs.size(), 2u);
    EXPECT_TRUE(n.addr.empty());
    EXPECT_TRUE(n.direct["7"].asBool());
    EXPECT_EQ(change.getMemberNames(), (std::vector<std::string>{"addr", "devs", "direct"}));
}

TEST(CentralNodeReport, HostileReportsChangeNothing) {
    Json::Value many(Json::objectValue);
    for (int i = 0; i < 600; ++i)
        many["USB/" + std::to_string(i)] = Dev("x");
    Json::Value manyAddr(Json::objectValue);
    for (int i = 0; i < 100; ++i)
        manyAddr["10.0.0.1:" + std::to_string(i)] = true;
    std::vector<std::pair<const char*, Json::Value>> cases;
    auto add = [&](const char* what, const char* member, Json::Value v) {
        Json::Value r;
        r["diff"] = true;
        r["node"][member] = v;
        cases.emplace_back(what, r);
    };
    add("devs not an object", "devs", Json::Value("x"));
    add("device not an object", "devs", [] { Json::Value d; d["USB/1"] = 5; return d; }());
    add("too many devices", "devs", many);
    add("address flag is text", "addr", [] { Json::Value d; d["1.2.3.4:5"] = "yes"; return d; }());
    add("too many addresses", "addr", manyAddr);
    add("udp is an object", "udp", Json::Value(Json::objectValue));
    add("device records too large", "devs", [] {
        Json::Value d;
        for (int i = 0; i < 20; ++i)
            d["USB/" + std::to_string(i)]["info"]["name"] = std::string(60000, 'x');
        return d;
    }());
    Json::Value notObject;
    notObject["node"] = 3;
    cases.emplace_back("node not an object", notObject);
    for (auto& [what, report] : cases) {
        Node n;
        n.devs["USB/keep"] = Dev("Keep");
        Json::Value change;
        EXPECT_FALSE(MergeNodeReport(n, report, change)) << what;
        EXPECT_EQ(n.devs.getMemberNames(), std::vector<std::string>{"USB/keep"}) << what;
    }
}
