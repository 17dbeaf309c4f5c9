/*
 * Tests for the central web API: first the form signing and decoding helpers, then WebApi::Handle
 * driven through a fixture. The fixture owns a store, a certificate authority loaded from the
 * development CA in the source tree, and the API built over both. Requests are built as ordered
 * field lists, signed with SignFields, given a trailing token field and form-encoded before Handle
 * sees them. Each answer carries a status and a JSON body whose error field holds a word such as
 * OK or NODE_EXISTS. Issued certificates are checked with the openssl command-line tool, so those
 * tests need it on the path.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "central/Authority.h"
#include "central/Store.h"
#include "central/WebApi.h"
#include "common/SSL/Certificate.h"
#include "common/SSL/SSL.h"
#include "support/Process.h"
#include "support/TempDir.h"

using namespace tarnwick::Central;

namespace {

// Runs a shell command with stderr merged into stdout and returns the combined output, which is
// what the openssl checks search.
std::string Shell(const std::string& command) { return velmora_test::RunShell(command + " 2>&1").out; }

// Percent-encodes each value, keeping only letters, digits, dot, underscore and hyphen. Keys go in
// as written, and pairs are joined with ampersands, so a space becomes %20 and an ampersand %26.
std::string Encode(const FormFields& fields) {
    std::string body;
    for (const auto& [k, v] : fields) {
        std::string e;
        for (unsigned char c : v) {
            if (isalnum(c) || c == '.' || c == '_' || c == '-') {
                e.push_back(static_cast<char>(c));
            } else {
                char hex[4];
                // Four bytes hold the percent sign, two uppercase hex digits and the terminating
                // NUL.
                snprintf(hex, sizeof hex, "%%%02X", c);
                e += hex;
            }
        }
        body += (body.empty() ? "" : "&") + k + "=" + e;
    }
    return body;
}

class WebApiTest : public ::testing::Test {
protected:
    // SSL is initialised before the authority loads and before the CSR is generated. The second
    // account has level 0, which the refusal test expects to be answered with PERMISSION_DENIED.
    void SetUp() override {
        tarnwick::SSL::Initialize();
        std::string error;
        ASSERT_TRUE(store.Open(dir / "c.db", error)) << error;
        ASSERT_TRUE(authority.Load(velmora_test::SourceDir() + "/docs/dev-ca", error)) << error;
        ASSERT_TRUE(store.AddAccount("a@example.com", "pw1", 1, error));
        ASSERT_TRUE(store.AddAccount("blocked@example.com", "pw1", 0, error));
        std::string key;
        // One CSR, for hardware id HID-1, serves every enrolment in the fixture, and its private
        // key is not kept.
        tarnwick::SSL::GenerateCSR("_", "HID-1", csr, key);
        ASSERT_FALSE(csr.empty());
    }

    // Field order enters the signature, and the tests index into it: position 0 is ver and
    // position 2 is the password.
    FormFields AddFields(const std::string& email, const std::string& password, const std::string& hid) {
        return {{"ver", "1"}, {"email", email}, {"password", password}, {"platform", "Linux"},
                {"name", "box"}, {"hid", hid},   {"csr", csr},           {"timestamp", "1700000000"}};
    }

    // Signs the fields as given, before encoding, and appends the token afterwards, so the token
    // is not among the signed values.
    WebAnswer Post(const std::string& path, FormFields f) {
        f.emplace_back("token", SignFields(f));
        return api.Handle(path, Encode(f));
    }

    velmora_test::TempDir dir;
    Store store;
    Authority authority;
    // Declared after store and authority because its constructor takes them, and members are built
    // in declaration order.
    WebApi api{store, authority, 30};
    std::string csr;
};

} // namespace

TEST(CentralWebForm, SignatureIsTheSaltedMd5OfTheValuesInOrder) {
    // Reference digests computed independently (md5 of the concatenated values and "kv47r2wq").
    EXPECT_EQ(SignFields({{"ver", "1"}, {"timestamp", "1700000000"}}), "7c683977a6d72a6953b7f2336e4c3ef7");
    // The name value holds a space and an ampersand, and the list ends with a token field. The
    // expected digest therefore also fixes how SignFields treats raw punctuation and a token among
    // its inputs.
    EXPECT_EQ(SignFields({{"ver", "1"},
                          {"email", "a@b.c"},
                          {"password", "pw"},
                          {"name", "x y&z"},
                          {"timestamp", "1700000000"},
                          {"token", "ignored"}}),
              "fe27fe07e60cdb71c9295b800c6c8f88");
}

// A plus sign decodes to a space in keys as well as values, and escapes may use either hex case.
// Escaped bytes pass through unchanged, and empty segments between ampersands are skipped. A
// percent sign followed by fewer than two hex digits fails the whole parse.
TEST(CentralWebForm, DecodesTheClientsEncoding) {
    struct Case {
        std::string body;
        bool ok;
        FormFields fields;
    } cases[] = {
        {"a+b=x%26y", true, {{"a b", "x&y"}}},
        {"n=%C3%A9&e=", true, {{"n", "\xC3\xA9"}, {"e", ""}}},
        {"k=%7e%7E", true, {{"k", "~~"}}},
        {"a=1&&b=2&", true, {{"a", "1"}, {"b", "2"}}},
        {"", true, {}},
        {"a=%4", false, {}},
        {"a=%zz", false, {}},
        {"a=%", false, {}},
    };
    for (const auto& c : cases) {
        FormFields got;
        EXPECT_EQ(ParseForm(c.body, got), c.ok) << c.body;
        if (c.ok) {
            EXPECT_EQ(got, c.fields) << c.body;
        }
    }
    // Forty fields exceed the bound, so ParseForm must refuse the body.
    std::string many;
    for (int i = 0; i < 40; ++i)
        many += "f" + std::to_string(i) + "=1&";
    FormFields got;
    EXPECT_FALSE(ParseForm(many, got)) << "the field count is bounded";
}

TEST_F(WebApiTest, AddNodeIssuesACertificateTheAuthorityVerifies) {
    WebAnswer a = Post("/nodes/add", AddFields("a@example.com", "pw1", "HID-1"));
    ASSERT_EQ(a.status, 200);
    ASSERT_EQ(a.body["error"].asString(), "OK") << a.body.toStyledString();
    EXPECT_EQ(a.body["user_email"].asString(), "a@example.com");
    EXPECT_EQ(a.body["comp_name"].asString(), "box");
    EXPECT_TRUE(a.body["timestamp"].isIntegral());
    const std::string nid = a.body["nid"].asString();
    const std::string cert = a.body["certificate"].asString();
    // The answer carries the chain as PEM, and the authority's own certificate must be part of it.
    EXPECT_NE(cert.find(authority.CertificatePem()), std::string::npos) << "the chain ends with the root";

    std::ofstream(dir / "node.pem") << cert;
    // openssl verify prints the file name followed by ": OK" only when the chain checks out
    // against the development CA.
    EXPECT_NE(Shell("openssl verify -CAfile " + velmora_test::SourceDir() + "/docs/dev-ca/ca.pem " + (dir / "node.pem"))
                  .find(": OK"),
              std::string::npos);
    std::string subject = Shell("openssl x509 -noout -subject -nameopt RFC2253 -in " + (dir / "node.pem"));
    EXPECT_NE(subject.find("CN=node " + nid), std::string::npos) << subject;
    std::string description;
    ASSERT_TRUE(tarnwick::SSL::GetCertificateSubjectField(cert, "description", description));
    EXPECT_EQ(description, "HID-1") << "the node reads its hardware id back from here at login";

    // The serial the nodes will pin is the one kept for the node, and fits 63 bits.
    auto node = store.GetNode(std::stoll(nid));
    ASSERT_TRUE(node);
    // openssl prints serial=HEX. The part after the equals sign is read as base 16 into a signed
    // 64-bit value, which throws if it does not fit, and its decimal form must equal the stored
    // serial.
    std::string serialHex = Shell("openssl x509 -noout -serial -in " + (dir / "node.pem"));
    serialHex = serialHex.substr(serialHex.find('=') + 1);
    EXPECT_EQ(std::to_string(std::stoll(serialHex, nullptr, 16)), node->serial);
    EXPECT_GT(std::stoll(node->serial), 0);
}

TEST_F(WebApiTest, RefusalsCarryTheirWords) {
    ASSERT_EQ(Post("/nodes/add", AddFields("a@example.com", "pw1", "HID-1")).body["error"].asString(), "OK");
    struct Case {
        const char* what;
        FormFields fields;
        bool sign;
        int status;
        const char* word;
    } cases[] = {
        {"second enrolment of a hardware id", AddFields("a@example.com", "pw1", "HID-1"), true, 200, "NODE_EXISTS"},
        {"wrong password", AddFields("a@example.com", "pw2", "HID-2"), true, 200, "WRONG_PASSWORD"},
        {"unknown account", AddFields("x@example.com", "pw1", "HID-2"), true, 200, "NOT_REGISTERED"},
        {"blocked account", AddFields("blocked@example.com", "pw1", "HID-2"), true, 200, "PERMISSION_DENIED"},
        {"missing token", AddFields("a@example.com", "pw1", "HID-2"), false, 403, "BAD_TOKEN"},
        {"no hardware id", AddFields("a@example.com", "pw1", ""), true, 400, "BAD_REQUEST"},
    };
    for (const auto& c : cases) {
        // Each case expects a status, an error word and no certificate. The unsigned case goes
        // straight to Handle with no token field.
        WebAnswer a = c.sign ? Post("/nodes/add", c.fields) : api.Handle("/nodes/add", Encode(c.fields));
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_EQ(a.body["error"].asString(), c.word) << c.what;
        EXPECT_FALSE(a.body.isMember("certificate")) << c.what;
    }
    // A token over other values (a changed password after signing) is refused.
    FormFields f = AddFields("a@example.com", "pw1", "HID-3");
    f.emplace_back("token", SignFields(f));
    // Index 2 is the password in AddFields order, so changing it after signing leaves the token
    // over the old value.
    f[2].second = "guess";
    WebAnswer a = api.Handle("/nodes/add", Encode(f));
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body["error"].asString(), "BAD_TOKEN");
    // Another protocol version asks the client to upgrade.
    FormFields v2 = AddFields("a@example.com", "pw1", "HID-3");
    v2[0].second = "2";
    // Post signs the changed fields, so the refusal comes from the version alone.
    EXPECT_EQ(Post("/nodes/add", v2).body["error"].asString(), "unsupported_protocol");
    // Only one node came of all this.
    EXPECT_EQ(store.NodesOfAccount(store.FindAccount("a@example.com")->uid).size(), 1u);
}

TEST_F(WebApiTest, DeleteThenAddAgainAsTheLoginDoes) {
    WebAnswer first = Post("/nodes/add", AddFields("a@example.com", "pw1", "HID-1"));
    ASSERT_EQ(first.body["error"].asString(), "OK");
    // A delete needs no csr or name; the hardware id picks the node.
    FormFields del = {{"ver", "1"}, {"email", "a@example.com"}, {"password", "pw1"}, {"hid", "HID-1"},
                      {"timestamp", "1"}};
    WebAnswer d = Post("/nodes/delete", del);
    EXPECT_EQ(d.body["error"].asString(), "OK");
    EXPECT_EQ(d.body["deleted"].asInt(), 1);
    // Deleting again leaves the account as asked.
    EXPECT_EQ(Post("/nodes/delete", del).body["deleted"].asInt(), 0);
    WebAnswer again = Post("/nodes/add", AddFields("a@example.com", "pw1", "HID-1"));
    ASSERT_EQ(again.body["error"].asString(), "OK");
    // The new enrolment must get a new node id, because a deleted node's id is never reused.
    EXPECT_NE(again.body["nid"].asString(), first.body["nid"].asString());

    // Position 2 is the password. With it wrong the delete is refused, and HID-1's node must stay.
    del[2].second = "bad";
    EXPECT_EQ(Post("/nodes/delete", del).body["error"].asString(), "WRONG_PASSWORD");
    EXPECT_TRUE(store.FindNodeByHid(store.FindAccount("a@example.com")->uid, "HID-1"));
}

TEST_F(WebApiTest, DeleteAllAndVersion) {
    Post("/nodes/add", AddFields("a@example.com", "pw1", "HID-1"));
    Post("/nodes/add", AddFields("a@example.com", "pw1", "HID-2"));
    WebAnswer all = Post("/nodes/deleteall", {{"ver", "1"}, {"email", "a@example.com"}, {"password", "pw1"},
                                              {"timestamp", "1"}});
    EXPECT_EQ(all.body["error"].asString(), "OK");
    // deleteall removes every node of the account and reports how many it removed.
    EXPECT_EQ(all.body["deleted"].asInt(), 2);
    EXPECT_TRUE(store.NodesOfAccount(store.FindAccount("a@example.com")->uid).empty());

    WebAnswer v = Post("/version/info", {{"ver", "1"}, {"timestamp", "1700000000"}});
    EXPECT_EQ(v.body["error"].asString(), "OK");
    EXPECT_FALSE(v.body["version"].asString().empty()) << "the GUI ignores an answer without a version";
    // The request is signed, so the 404 comes from the unknown path.
    EXPECT_EQ(Post("/nodes/other", {{"ver", "1"}}).status, 404);
}

TEST_F(WebApiTest, ABadRequestIsNotSigned) {
    // The csr holds only a PEM header and junk, so issuing fails with BAD_CSR, and the store must
    // not keep a node for hardware id H.
    WebAnswer a = Post("/nodes/add", {{"ver", "1"}, {"email", "a@example.com"}, {"password", "pw1"}, {"hid", "H"},
                                      {"csr", "-----BEGIN CERTIFICATE REQUEST-----\nxx\n"}, {"name", "n"},
                                      {"platform", "Linux"}, {"timestamp", "1"}});
    EXPECT_EQ(a.body["error"].asString(), "BAD_CSR");
    EXPECT_FALSE(store.FindNodeByHid(store.FindAccount("a@example.com")->uid, "H")) << "no node without a certificate";
}
