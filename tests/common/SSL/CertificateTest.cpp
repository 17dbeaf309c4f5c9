#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>

#include <ctime>

#include "TlsTestSupport.h"
#include "common/SSL/Authority.h"
#include "common/SSL/Certificate.h"
#include "common/SSL/SSL.h"

using namespace tarnwick;
using tls_test::RunCommand;

namespace {

class Certificates : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SSL::Initialize(); }
    velmora_test::TempDir dir;
};

ASN1_TIME* RawTime(int type, const std::string& text) {
    ASN1_STRING* s = ASN1_STRING_type_new(type);
    ASN1_STRING_set(s, text.data(), static_cast<int>(text.size()));
    return s;
}

struct TimeCase {
    int type;
    const char* text;
    int64_t seconds;
};

TEST_F(Certificates, AsnTimesConvertWithTheSeventyYearSplit) {
    const TimeCase cases[] = {
        {V_ASN1_UTCTIME, "690101000000Z", 3124224000},       // 2069
        {V_ASN1_UTCTIME, "700101000000Z", 0},                // 1970
        {V_ASN1_UTCTIME, "491231235959Z", 2524607999},       // 2049, not 1949
        {V_ASN1_UTCTIME, "000229120000Z", 951825600},        // leap day 2000
        {V_ASN1_GENERALIZEDTIME, "20500101000000Z", 2524608000},
        {V_ASN1_GENERALIZEDTIME, "19991231235959Z", 946684799},
        {V_ASN1_GENERALIZEDTIME, "21060207062816.75Z", 4294967296}, // past 32 bits; fraction ignored
        {V_ASN1_UTCTIME, "6901010000Z", 0},                  // no seconds
        {V_ASN1_UTCTIME, "69a101000000Z", 0},
        {V_ASN1_GENERALIZEDTIME, "20501301000000Z", 0},      // month 13
        {V_ASN1_OCTET_STRING, "20500101000000Z", 0},
    };
    for (const TimeCase& c : cases) {
        ASN1_TIME* t = RawTime(c.type, c.text);
        EXPECT_EQ(SSL::AsnTimeToTime(t), c.seconds) << c.text;
        ASN1_STRING_free(t);
    }
    EXPECT_EQ(SSL::AsnTimeToTime(nullptr), 0);
}

TEST_F(Certificates, LargeSerialsStayDistinct) {
    auto serialOf = [](const char* hex) {
        BIGNUM* bn = nullptr;
        BN_hex2bn(&bn, hex);
        ASN1_INTEGER* i = BN_to_ASN1_INTEGER(bn, nullptr);
        const int64_t v = SSL::SerialToInt64(i);
        ASN1_INTEGER_free(i);
        BN_free(bn);
        return v;
    };
    EXPECT_EQ(serialOf("1"), 1);
    EXPECT_EQ(serialOf("7FFFFFFFFFFFFFFF"), INT64_MAX);
    EXPECT_EQ(serialOf("3039"), 12345);
    // 20-byte serials as public authorities issue them: none may be 0 or -1,
    // and ones differing in a single byte, high or low, must differ.
    const int64_t a = serialOf("5A1F00000000000000000000000000000000000A");
    const int64_t b = serialOf("5A1F00000000000000000000000000000000000B");
    const int64_t c = serialOf("6A1F00000000000000000000000000000000000A");
    const int64_t d = serialOf("8000000000000000");
    for (int64_t v : {a, b, c, d})
        EXPECT_GT(v, 0);
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(b, c);
}

TEST_F(Certificates, RequestPassesOpensslVerification) {
    std::string request, key;
    SSL::GenerateCSR("_", "Größe-0123456789abcdef", request, key);
    ASSERT_NE(request.find("-----BEGIN CERTIFICATE REQUEST-----"), std::string::npos);
    ASSERT_NE(key.find("-----BEGIN PRIVATE KEY-----"), std::string::npos); // unencrypted PKCS #8
    tls_test::WriteFile(dir / "req.pem", request);
    tls_test::WriteFile(dir / "key.pem", key);

    auto verify = RunCommand({"openssl", "req", "-verify", "-noout", "-in", dir / "req.pem"});
    EXPECT_EQ(verify.exitCode, 0) << verify.output;
    EXPECT_NE(verify.output.find("verify OK"), std::string::npos) << verify.output;

    auto text = RunCommand({"openssl", "req", "-noout", "-text", "-nameopt", "oneline,-esc_msb", "-in", dir / "req.pem"});
    EXPECT_NE(text.output.find("Public-Key: (2048 bit)"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("Exponent: 65537"), std::string::npos);
    EXPECT_NE(text.output.find("sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.output.find("description = Größe-0123456789abcdef, emailAddress = _"), std::string::npos)
        << text.output;

    // The key is the request's.
    auto reqKey = RunCommand({"openssl", "req", "-noout", "-pubkey", "-in", dir / "req.pem"});
    auto ownKey = RunCommand({"openssl", "pkey", "-pubout", "-in", dir / "key.pem"});
    EXPECT_EQ(reqKey.output, ownKey.output);
}

class Signing : public Certificates {
protected:
    void SetUp() override {
        pki.MakeRoot("ca", "/CN=Signing Test CA");
        caCert = pki.Cert("ca");
        caKey = pki.Key("ca");
        SSL::GenerateCSR("_", "hid-42", request, requestKey);
        ASSERT_FALSE(request.empty());
    }
    tls_test::Pki pki;
    std::string caCert, caKey, request, requestKey;
};

TEST_F(Signing, IssuedCertificateVerifiesAndCarriesItsFields) {
    const int64_t now = time(nullptr);
    const int64_t serial = 0x1122334455667788LL & INT64_MAX;
    const std::string cert = SSL::SignCertificateRequest(request, caCert, caKey, "4711", serial, now - 60, now + 86400);
    ASSERT_FALSE(cert.empty());
    tls_test::WriteFile(dir / "cert.pem", cert);

    auto verify = RunCommand({"openssl", "verify", "-purpose", "sslclient", "-CAfile", pki.Path("ca.pem"), dir / "cert.pem"});
    EXPECT_EQ(verify.exitCode, 0) << verify.output;
    verify = RunCommand({"openssl", "verify", "-purpose", "sslserver", "-CAfile", pki.Path("ca.pem"), dir / "cert.pem"});
    EXPECT_EQ(verify.exitCode, 0) << verify.output;
    auto fields = RunCommand({"openssl", "x509", "-noout", "-serial", "-subject", "-nameopt", "oneline", "-in", dir / "cert.pem"});
    EXPECT_NE(fields.output.find("serial=1122334455667788"), std::string::npos) << fields.output;
    EXPECT_NE(fields.output.find("CN = node 4711"), std::string::npos) << fields.output;

    std::string value;
    struct Field {
        const char* name;
        bool found;
        const char* value;
    } const table[] = {
        {"CN", true, "node 4711"},        {"commonName", true, "node 4711"}, {"2.5.4.3", true, "node 4711"},
        {"description", true, "hid-42"}, {"emailAddress", true, "_"},       {"O", false, ""},
        {"noSuchField", false, ""},
    };
    for (const Field& f : table) {
        value = "unchanged";
        EXPECT_EQ(SSL::GetCertificateSubjectField(cert, f.name, value), f.found) << f.name;
        if (f.found) {
            EXPECT_EQ(value, f.value) << f.name;
        }
    }

    int64_t notBefore = 0, notAfter = 0;
    ASSERT_TRUE(SSL::GetCertificateValidity(cert + caCert, notBefore, notAfter)); // first certificate only
    EXPECT_EQ(notBefore, now - 60);
    EXPECT_EQ(notAfter, now + 86400);
    EXPECT_EQ(SSL::GetCertificateExpiry(cert), now + 86400);
}

TEST_F(Signing, UnreadableCertificatesGiveNothing) {
    int64_t a = 7, b = 7;
    std::string value;
    for (const std::string& text : {std::string(), std::string("garbage"),
                                    std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}) {
        EXPECT_FALSE(SSL::GetCertificateValidity(text, a, b));
        EXPECT_EQ(SSL::GetCertificateExpiry(text), 0);
        EXPECT_FALSE(SSL::GetCertificateSubjectField(text, "CN", value));
    }
    EXPECT_EQ(SSL::LastErrorText(), ""); // nothing stale left on the thread
}

TEST_F(Signing, RefusesBadRequestsAndArguments) {
    const int64_t now = time(nullptr);
    // A request whose signature no longer matches its subject.
    std::string tampered = request;
    const size_t body = tampered.find('\n') + 1;
    tampered[body + 60] = tampered[body + 60] == 'A' ? 'B' : 'A';
    pki.MakeRoot("other", "/CN=Other CA");

    struct Case {
        const char* what;
        std::string request, caCert, caKey, nid;
        int64_t serial, notBefore, notAfter;
    } const cases[] = {
        {"tampered request", tampered, caCert, caKey, "1", 1, now, now + 60},
        {"not a request", "garbage", caCert, caKey, "1", 1, now, now + 60},
        {"key of another authority", request, caCert, pki.Key("other"), "1", 1, now, now + 60},
        {"empty node id", request, caCert, caKey, "", 1, now, now + 60},
        {"node id with a blank", request, caCert, caKey, "1 2", 1, now, now + 60},
        {"node id too long for a common name", request, caCert, caKey, std::string(60, '7'), 1, now, now + 60},
        {"zero serial", request, caCert, caKey, "1", 0, now, now + 60},
        {"ends before it starts", request, caCert, caKey, "1", 1, now, now - 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SSL::SignCertificateRequest(c.request, c.caCert, c.caKey, c.nid, c.serial, c.notBefore, c.notAfter),
                  "")
            << c.what;
    EXPECT_FALSE(SSL::SignCertificateRequest(request, caCert, caKey, std::string(59, '7'), 1, now, now + 60).empty());
}

} // namespace
