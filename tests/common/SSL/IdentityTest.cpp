/*
 * Tests SSL::ValidateIdentity, which takes a PEM chain and a key, on identities issued under the
 * development root. The fixture issues one good identity, valid for a day, and clears the log.
 * Tests then move validity dates, swap keys, trim or replace members of the chain and insert an
 * intermediate authority. Each failure reason is read back from LogCapture. Chains are cut apart
 * by string length, which relies on MakeNodeIdentity putting the issuer's PEM after the leaf.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "TlsTestSupport.h"
#include "common/SSL/Authority.h"
#include "common/SSL/Certificate.h"
#include "common/SSL/Identity.h"
#include "common/SSL/SSL.h"

using namespace tarnwick;
using tls_test::DevCA;
using tls_test::LogCapture;
using tls_test::MakeNodeIdentity;

namespace {

class Identities : public ::testing::Test {
protected:
    void SetUp() override {
        SSL::Initialize();
        if (!DevCA().ok)
            GTEST_SKIP() << "the built-in root is not the development authority";
        now = time(nullptr);
        // Node id "12345" and serial 77, valid from a minute ago to a day ahead.
        good = MakeNodeIdentity(DevCA().cert, DevCA().key, "12345", 77, now - 60, now + 86400);
        LogCapture::Get().Clear();
    }
    int64_t now = 0;
    SSL::Identity good;
};

TEST_F(Identities, IssuedIdentityIsValid) {
    EXPECT_TRUE(SSL::ValidateIdentity(good));
    // One pair of dates per certificate of the chain: the node's and the root's.
    EXPECT_EQ(LogCapture::Get().Count("Issue  date: ", 3), 2) << LogCapture::Get().All();
    EXPECT_EQ(LogCapture::Get().Count("Expire date: ", 3), 2);
    // The good identity logs no failure line at all.
    EXPECT_EQ(LogCapture::Get().Count("Failing"), 0);
}

TEST_F(Identities, ValidityBoundsAreExact) {
    // Bounds are exact to the second. A not-after equal to the present already fails, while a
    // not-before equal to it already passes.
    struct Case {
        const char* what;
        int64_t notBefore, notAfter;
        bool valid;
    } const cases[] = {
        {"not-after is this second", now - 3600, now, false},
        {"not-after passed", now - 3600, now - 1, false},
        {"not-before in the future", now + 60, now + 3600, false},
        {"not-before is this second", now, now + 3600, true}, // time only moves on
    };
    for (const Case& c : cases) {
        const SSL::Identity id = MakeNodeIdentity(DevCA().cert, DevCA().key, "5", 9, c.notBefore, c.notAfter);
        // Cleared after issuing, so only the validation's messages are counted.
        LogCapture::Get().Clear();
        EXPECT_EQ(SSL::ValidateIdentity(id), c.valid) << c.what;
        EXPECT_EQ(LogCapture::Get().Count("Failing due to: Certificate is expired", 1), c.valid ? 0 : 1)
            << c.what << "\n" << LogCapture::Get().All();
    }
}

TEST_F(Identities, BrokenIdentitiesFailWithTheirReason) {
    tls_test::Pki pki;
    pki.MakeRoot("foreign", "/CN=Foreign Root");
    const std::string foreignCert = pki.Cert("foreign"), foreignKey = pki.Key("foreign");
    const SSL::Identity other = MakeNodeIdentity(DevCA().cert, DevCA().key, "6", 10, now - 60, now + 3600);
    const SSL::Identity underForeign = MakeNodeIdentity(foreignCert, foreignKey, "7", 11, now - 60, now + 3600);
    // The issuer's PEM is the tail of certificate, so removing its length leaves the leaf alone.
    const std::string goodLeaf = good.certificate.substr(0, good.certificate.size() - DevCA().cert.size());
    const std::string foreignLeaf =
        underForeign.certificate.substr(0, underForeign.certificate.size() - foreignCert.size());
    // An end-entity certificate of ours cannot act as an issuer.
    const SSL::Identity fakeIssuer = MakeNodeIdentity(DevCA().cert, DevCA().key, "8", 12, now - 60, now + 3600);
    const std::string fakeIssuerLeaf =
        fakeIssuer.certificate.substr(0, fakeIssuer.certificate.size() - DevCA().cert.size());
    // Signed by the end-entity certificate, which gives a three-level chain whose middle member
    // has no CA rights.
    const SSL::Identity underFake = MakeNodeIdentity(fakeIssuerLeaf, fakeIssuer.key, "9", 13, now - 60, now + 3600);
    const std::string underFakeLeaf =
        underFake.certificate.substr(0, underFake.certificate.size() - fakeIssuerLeaf.size());

    // The reasons follow the order of the checks: parsing, key match, whether the chain ends in
    // our root, then verification of the path in the store. A chain without any root counts as
    // ending in an unexpected CA.
    struct Case {
        const char* what;
        SSL::Identity identity;
        const char* reason;
    } const cases[] = {
        {"unreadable certificate", {"not a certificate", good.key}, "failed to load x509"},
        {"unreadable key", {good.certificate, "not a key"}, "failed to read private key"},
        {"key of another certificate", {good.certificate, other.key}, "failed to verify private key"},
        {"chain ends with a foreign root", underForeign, "unexpected ca"},
        {"our leaf, foreign root appended", {goodLeaf + foreignCert, good.key}, "unexpected ca"},
        {"chain without its root", {goodLeaf, good.key}, "unexpected ca"},
        {"foreign leaf presented with our root", {foreignLeaf + DevCA().cert, underForeign.key},
         "failed to verify x509_store ("},
        {"issued by an end entity", {underFakeLeaf + fakeIssuerLeaf + DevCA().cert, underFake.key},
         "failed to verify x509_store ("},
    };
    for (const Case& c : cases) {
        LogCapture::Get().Clear();
        EXPECT_FALSE(SSL::ValidateIdentity(c.identity)) << c.what;
        EXPECT_EQ(LogCapture::Get().Count(c.reason, 1), 1) << c.what << "\n" << LogCapture::Get().All();
        EXPECT_EQ(LogCapture::Get().Count("Failing due to error: ", 1), 1) << c.what;
        // Each failure leaves LastErrorText empty, so nothing stays behind for a later caller to
        // read.
        EXPECT_EQ(SSL::LastErrorText(), "") << c.what;
    }
}

TEST_F(Identities, EmptyIdentityStopsAtOnce) {
    // An empty certificate is refused before any parsing, so no "error" reason line follows.
    EXPECT_FALSE(SSL::ValidateIdentity({"", good.key}));
    EXPECT_EQ(LogCapture::Get().Count("Failing due to: Empty identity", 1), 1);
    EXPECT_EQ(LogCapture::Get().Count("Failing due to error"), 0);
}

TEST_F(Identities, IntermediateAuthorityChainIsAccepted) {
    tls_test::Pki pki;
    tls_test::WriteFile(pki.Path("dev.pem"), DevCA().cert);
    tls_test::WriteFile(pki.Path("dev.key"), DevCA().key);
    // An issuing CA with critical CA:TRUE and keyCertSign, signed by the development root with
    // serial 4242.
    pki.MakeLeaf("issuing", "dev", "/CN=Velmora Issuing CA", "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign",
                 "4242");
    const SSL::Identity id = MakeNodeIdentity(pki.Cert("issuing"), pki.Key("issuing"), "31", 14, now - 60, now + 3600);
    const std::string leaf = id.certificate.substr(0, id.certificate.size() - pki.Cert("issuing").size());
    // The full chain of leaf, intermediate and root passes, and logs one issue date per
    // certificate, three in all.
    EXPECT_TRUE(SSL::ValidateIdentity({leaf + pki.Cert("issuing") + DevCA().cert, id.key})) << LogCapture::Get().All();
    EXPECT_EQ(LogCapture::Get().Count("Issue  date: "), 3);
    // Without the intermediate the leaf has no path to the root.
    EXPECT_FALSE(SSL::ValidateIdentity({leaf + DevCA().cert, id.key}));
}

} // namespace
