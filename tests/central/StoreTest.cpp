/*
 * Tests for the central Store, each run against a fresh database file in a temporary directory,
 * and for the per-account JSON that AccountView builds. Accounts come first, because nodes hang
 * off an account id and invites hang off a node id and an addressee account. Nodes are added
 * through AddNode. Its callback gets the id reserved for the node, must write the certificate
 * serial, and returns whether issuing succeeded. A false return, or a process dying inside the
 * callback, must leave no node, and the restart test reopens the same file to show that committed
 * state is kept.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "central/AccountView.h"
#include "central/Store.h"
#include "support/TempDir.h"

using namespace tarnwick::Central;

namespace {

// Adds a node whose callback always succeeds with the given serial. Returns the new node id, or 0
// when AddNode gives no value, for example on a duplicate hardware id or serial.
int64_t AddNodeWithSerial(Store& store, int64_t uid, const std::string& hid, const std::string& serial) {
    auto nid = store.AddNode(uid, "n-" + hid, hid, [&](int64_t, std::string& s) {
        s = serial;
        return true;
    });
    return nid.value_or(0);
}

} // namespace

TEST(CentralStore, PasswordsAreCheckedAndNeverStoredInClear) {
    velmora_test::TempDir dir;
    Store store;
    std::string error;
    ASSERT_TRUE(store.Open(dir / "c.db", error)) << error;
    ASSERT_TRUE(store.AddAccount("a@example.com", "s3cret", 1, error)) << error;
    EXPECT_FALSE(store.AddAccount("A@EXAMPLE.COM", "other", 1, error)) << "e-mails are unique without regard to case";

    Account a;
    // Only the exact password passes: a trailing space or an empty password counts as wrong. An
    // unknown e-mail is reported as NotRegistered rather than WrongPassword.
    EXPECT_EQ(store.CheckPassword("a@example.com", "s3cret", a), PasswordCheck::Ok);
    EXPECT_EQ(store.CheckPassword("a@example.com", "s3cret ", a), PasswordCheck::WrongPassword);
    EXPECT_EQ(store.CheckPassword("a@example.com", "", a), PasswordCheck::WrongPassword);
    EXPECT_EQ(store.CheckPassword("b@example.com", "s3cret", a), PasswordCheck::NotRegistered);

    // The same password hashes differently each time (salted).
    std::string h1 = HashPassword("s3cret"), h2 = HashPassword("s3cret");
    EXPECT_NE(h1, h2);
    // The stored hash must not contain the password text, yet VerifyPassword must accept it
    // despite the random salt.
    EXPECT_EQ(h1.find("s3cret"), std::string::npos);
    EXPECT_TRUE(VerifyPassword("s3cret", h1));
    // Each malformed stored hash must fail to verify rather than match: an empty one, one cut
    // short, ones with odd fields, and one with no scheme prefix.
    for (const char* bad : {"", "pbkdf2-sha256$", "pbkdf2-sha256$0$00$00", "pbkdf2-sha256$1000$zz$00", "plain"})
        EXPECT_FALSE(VerifyPassword("s3cret", bad)) << bad;
}

TEST(CentralStore, RejectsUnusableAccounts) {
    velmora_test::TempDir dir;
    Store store;
    std::string error;
    ASSERT_TRUE(store.Open(dir / "c.db", error));
    // Each pair breaks one rule: an empty e-mail, no at sign, whitespace in the e-mail, an empty
    // password, or whitespace in the password.
    for (auto [email, password] : std::vector<std::pair<std::string, std::string>>{
             {"", "pw"}, {"no-at-sign", "pw"}, {"a b@c.d", "pw"}, {"a@b.c", ""}, {"a@b.c", "p w"}})
        EXPECT_FALSE(store.AddAccount(email, password, 1, error)) << email << " / " << password;
}

TEST(CentralStore, FailedIssueLeavesNoNodeAndIdsAreNeverReused) {
    velmora_test::TempDir dir;
    Store store;
    std::string error;
    ASSERT_TRUE(store.Open(dir / "c.db", error));
    int64_t uid = *store.AddAccount("a@b.c", "pw", 1, error);
    int64_t n1 = AddNodeWithSerial(store, uid, "H1", "101");
    ASSERT_GT(n1, 0);
    int64_t reserved = 0;
    // The callback is handed the id reserved for this node. Returning false makes AddNode give no
    // value and keeps the node out of the store.
    EXPECT_FALSE(store.AddNode(uid, "x", "H2", [&](int64_t nid, std::string&) {
        reserved = nid;
        return false; // the authority refused the request
    }));
    EXPECT_FALSE(store.FindNodeByHid(uid, "H2"));
    // A node id once given names a certificate: a deleted node's id stays unused.
    ASSERT_TRUE(store.DeleteNode(n1));
    int64_t n3 = AddNodeWithSerial(store, uid, "H3", "103");
    // n3 is taken after n1 was deleted and after the refused attempt reserved an id, so it must be
    // greater than n1 instead of reusing it.
    EXPECT_GT(n3, n1);
    // Both calls hit AddNode's uniqueness checks, so AddNodeWithSerial reports 0.
    EXPECT_EQ(AddNodeWithSerial(store, uid, "H3", "104"), 0) << "one node per hardware id and account";
    EXPECT_EQ(AddNodeWithSerial(store, uid, "H4", "103"), 0) << "serials are unique";
}

TEST(CentralStore, StateSurvivesRestartAndAnInterruptedWriter) {
    velmora_test::TempDir dir;
    std::string error;
    int64_t uid = 0, nid = 0;
    {
        // First session: write an account of level 2, a node with device, address and udp info, a
        // banner and an invite, then close the store as the block ends.
        Store store;
        ASSERT_TRUE(store.Open(dir / "c.db", error));
        uid = *store.AddAccount("a@b.c", "pw", 2, error);
        nid = AddNodeWithSerial(store, uid, "H1", "555");
        Node n = *store.GetNode(nid);
        n.devs["USB/1"]["st"] = "onl";
        n.addr["10.0.0.1:5000"] = true;
        n.udp = true;
        ASSERT_TRUE(store.SaveNodeInfo(n));
        Json::Value banner;
        banner["valid"] = true;
        banner["text"] = "hello";
        ASSERT_TRUE(store.SetBanner("b1", banner));
        bool existed = false;
        // The addressee account is created inline, and existed reports whether the same invite was
        // already there.
        ASSERT_TRUE(store.AddInvite(nid, "USB/1", *store.AddAccount("z@b.c", "pw", 1, error), existed));
    }
    // A writer killed in the middle of its transaction: nothing of it stays.
    pid_t child = fork();
    // The child reopens the file and calls _exit from inside the AddNode callback, after writing
    // the serial but before AddNode can commit, so the parent faces a writer that vanished
    // mid-transaction.
    if (child == 0) {
        Store store;
        std::string e;
        store.Open(dir / "c.db", e);
        store.AddNode(uid, "half", "H9", [](int64_t, std::string& s) {
            s = "999";
            _exit(0); // dies before the commit
            return true;
        });
        // Reached only if the callback was never called.
        _exit(1);
    }
    int status = 0;
    // Wait for the child, so that the reopen below cannot overlap its writes.
    waitpid(child, &status, 0);

    // Second session on the same file: every value from the first session must read back, and the
    // half-added H9 node must be absent.
    Store store;
    ASSERT_TRUE(store.Open(dir / "c.db", error)) << error;
    auto acc = store.FindAccount("a@b.c");
    ASSERT_TRUE(acc);
    EXPECT_EQ(acc->level, 2);
    Account checked;
    EXPECT_EQ(store.CheckPassword("a@b.c", "pw", checked), PasswordCheck::Ok);
    auto node = store.GetNode(nid);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->serial, "555");
    EXPECT_EQ(node->devs["USB/1"]["st"].asString(), "onl");
    EXPECT_TRUE(node->addr["10.0.0.1:5000"].asBool());
    EXPECT_TRUE(node->udp);
    EXPECT_FALSE(store.FindNodeByHid(uid, "H9"));
    EXPECT_EQ(store.Banners()["b1"]["text"].asString(), "hello");
    EXPECT_EQ(store.InvitesOfNode(nid).size(), 1u);
}

TEST(CentralStore, DeletingANodeTakesItsInvites) {
    velmora_test::TempDir dir;
    Store store;
    std::string error;
    ASSERT_TRUE(store.Open(dir / "c.db", error));
    int64_t a = *store.AddAccount("a@b.c", "pw", 1, error);
    int64_t b = *store.AddAccount("b@b.c", "pw", 1, error);
    int64_t nid = AddNodeWithSerial(store, a, "H1", "1");
    bool existed = false;
    // The first AddInvite for this node, device and addressee creates the invite. A repeat returns
    // the same id with existed set.
    auto inv = store.AddInvite(nid, "COM/COM3", b, existed);
    ASSERT_TRUE(inv);
    EXPECT_FALSE(existed);
    EXPECT_EQ(store.AddInvite(nid, "COM/COM3", b, existed), inv);
    EXPECT_TRUE(existed);
    EXPECT_EQ(store.InvitesOfAccount(b).size(), 1u);
    // Deleting the node must also drop its invites, both from the addressee's list and by id.
    ASSERT_TRUE(store.DeleteNode(nid));
    EXPECT_TRUE(store.InvitesOfAccount(b).empty());
    EXPECT_FALSE(store.GetInvite(*inv));
}

TEST(CentralAccountView, OtherAccountsSeeOnlyInvitedDevices) {
    velmora_test::TempDir dir;
    Store store;
    std::string error;
    ASSERT_TRUE(store.Open(dir / "c.db", error));
    int64_t a = *store.AddAccount("a@b.c", "pw", 3, error);
    int64_t b = *store.AddAccount("b@b.c", "pw", 1, error);
    int64_t na = AddNodeWithSerial(store, a, "HA", "11");
    int64_t nb = AddNodeWithSerial(store, b, "HB", "12");
    Node n = *store.GetNode(na);
    n.devs["USB/1"]["st"] = "onl";
    n.devs["USB/2"]["st"] = "onl";
    store.SaveNodeInfo(n);
    bool existed = false;
    int64_t inv = *store.AddInvite(na, "USB/2", b, existed);

    // B's view is a full one (diff false), keyed by IdText of account ids. A's entry shows A's
    // e-mail but not A's level, only the invited device of A's node, and the invite with its
    // addressee and node ids.
    Json::Value forB = AccountView::Full(store, b);
    EXPECT_FALSE(forB["diff"].asBool());
    EXPECT_EQ(forB["uid"].asString(), IdText(b));
    const Json::Value& accA = forB["accs"][IdText(a)];
    EXPECT_EQ(accA["email"].asString(), "a@b.c");
    EXPECT_FALSE(accA.isMember("lvl")) << "another account's level is its own business";
    const Json::Value& devs = accA["nodes"][IdText(na)]["devs"];
    EXPECT_EQ(devs.getMemberNames(), std::vector<std::string>{"USB/2"});
    EXPECT_EQ(accA["invites"][IdText(inv)]["touid"].asString(), IdText(b));
    EXPECT_EQ(accA["invites"][IdText(inv)]["nid"].asString(), IdText(na));
    EXPECT_TRUE(forB["accs"][IdText(b)]["nodes"].isMember(IdText(nb)));

    // From A's side, A's own level and both devices show. B appears only so the invite's addressee
    // has an e-mail, and B's nodes stay hidden.
    Json::Value forA = AccountView::Full(store, a);
    EXPECT_EQ(forA["accs"][IdText(a)]["lvl"].asInt(), 3);
    EXPECT_EQ(forA["accs"][IdText(a)]["nodes"][IdText(na)]["devs"].size(), 2u);
    EXPECT_EQ(forA["accs"][IdText(b)]["email"].asString(), "b@b.c") << "the addressee's e-mail names the invite";
    EXPECT_TRUE(forA["accs"][IdText(b)]["nodes"].empty()) << "invitees' nodes are not shown to the inviter";
}
