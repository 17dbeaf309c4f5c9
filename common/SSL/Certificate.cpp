/*
 * Turns ASN.1 certificate fields into plain values and creates new key pairs with signing
 * requests. AsnTimeToTime parses both ASN.1 time forms by hand and converts the date to seconds
 * through DaysFromCivil, and SerialToInt64 maps a serial of any length onto a 64-bit value. The
 * Get functions parse the first PEM certificate with ReadCertificate and read either its validity
 * or one subject entry. GenerateCSR writes a new request and an unencrypted PKCS #8 key through
 * memory BIOs. The public functions other than AsnTimeToTime clear OpenSSL's error queue before
 * returning.
 */
#include "common/SSL/Certificate.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/Core/Logging.h"
#include "common/SSL/Pem.h"
#include "common/SSL/SSL.h"

namespace tarnwick::SSL {

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counts years from March so that the leap day falls last. For example, 1970-01-01 becomes
    // year 1969 with doy 306 and doe 135080, and 4*146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The month index counts from March: March gives (0 + 2) / 5 = 0, so 2000-03-01 yields doy 0,
    // era 5, yoe 0 and 5*146097 - 719468 = 11017.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n ASCII digits; any other byte fails, so a sign or a space never parses.
bool Digits(const unsigned char* p, int n, int& value) {
    value = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        value = value * 10 + (p[i] - '0');
    }
    return true;
}

struct ReqFree {
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

std::string BioText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data returns the byte count and points into the BIO's own buffer, which is
    // copied out before the BIO is freed.
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

} // namespace

int64_t AsnTimeToTime(const ASN1_TIME* time) {
    if (!time)
        return 0;
    const unsigned char* p = ASN1_STRING_get0_data(time);
    const int length = ASN1_STRING_length(time);
    int year = 0;
    if (ASN1_STRING_type(time) == V_ASN1_UTCTIME) {
        // UTCTime is YYMMDDHHMMSS and GeneralizedTime is YYYYMMDDHHMMSS, hence at least 12 and 14
        // bytes; after the year both share the ten-digit layout read below.
        if (length < 12 || !Digits(p, 2, year))
            return 0;
        // Two-digit years pivot at 70: "69" becomes 2069 and "70" becomes 1970.
        year += year < 70 ? 2000 : 1900;
        p += 2;
    } else if (ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME) {
        if (length < 14 || !Digits(p, 4, year))
            return 0;
        p += 4;
    } else {
        return 0;
    }
    int month, day, hour, minute, second;
    if (!Digits(p, 2, month) || !Digits(p + 2, 2, day) || !Digits(p + 4, 2, hour) ||
        !Digits(p + 6, 2, minute) || !Digits(p + 8, 2, second))
        return 0;
    // Second 60 is allowed so that a leap second parses.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return 0;
    return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600 + minute * 60 + second;
}

int64_t SerialToInt64(const ASN1_INTEGER* serial) {
    if (!serial)
        return 0;
    int64_t value = 0;
    // Exact whenever it fits; ASN1_INTEGER_get would give -1 for every large one.
    if (ASN1_INTEGER_get_int64(&value, serial) == 1) {
        ERR_clear_error();
        return value;
    }
    // A failed conversion also leaves an error on the queue, which is cleared before folding.
    ERR_clear_error();
    const unsigned char* bytes = ASN1_STRING_get0_data(serial);
    const int length = ASN1_STRING_length(serial);
    uint64_t fold = 0;
    for (int i = 0; i < length; ++i) {
        // Each byte lands at its position from the end modulo 8. A 9-byte serial 01 00 .. 00 02
        // therefore folds its first and last bytes into the low byte, giving 0x03.
        const int shift = ((length - 1 - i) % 8) * 8;
        fold ^= static_cast<uint64_t>(bytes[i]) << shift;
    }
    // Clearing the top bit keeps the result non-negative, and an all-zero fold becomes 1 so the
    // result stays nonzero.
    fold &= 0x7fffffffffffffffULL;
    return fold ? static_cast<int64_t>(fold) : 1;
}

bool GetCertificateValidity(const std::string& pem, int64_t& notBefore, int64_t& notAfter) {
    X509Ptr cert = ReadCertificate(pem);
    bool ok = false;
    if (cert) {
        notBefore = AsnTimeToTime(X509_get0_notBefore(cert.get()));
        notAfter = AsnTimeToTime(X509_get0_notAfter(cert.get()));
        // A bound whose time fails to parse is set to 0 while the call still returns true.
        ok = true;
    }
    ERR_clear_error();
    return ok;
}

int64_t GetCertificateExpiry(const std::string& pem) {
    int64_t notBefore = 0, notAfter = 0;
    return GetCertificateValidity(pem, notBefore, notAfter) ? notAfter : 0;
}

bool GetCertificateSubjectField(const std::string& pem, const std::string& field, std::string& text) {
    bool ok = false;
    X509Ptr cert = ReadCertificate(pem);
    // With no_name 0, short names, long names and dotted numbers are all accepted.
    ASN1_OBJECT* object = cert ? OBJ_txt2obj(field.c_str(), 0) : nullptr;
    if (object) {
        X509_NAME* subject = X509_get_subject_name(cert.get());
        // Only the first matching entry is read.
        const int index = subject ? X509_NAME_get_index_by_OBJ(subject, object, -1) : -1;
        X509_NAME_ENTRY* entry = index >= 0 ? X509_NAME_get_entry(subject, index) : nullptr;
        unsigned char* utf8 = nullptr;
        // ASN1_STRING_to_UTF8 returns the length of a newly allocated UTF-8 copy, which is freed
        // below even when it is empty.
        const int n = entry ? ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry)) : -1;
        if (n >= 0) {
            text.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
            ok = true;
        }
        OPENSSL_free(utf8);
        ASN1_OBJECT_free(object);
    }
    ERR_clear_error();
    return ok;
}

void GenerateCSR(const std::string& email, const std::string& description, std::string& request,
                 std::string& key) {
    request.clear();
    key.clear();
    PKeyPtr pkey(EVP_RSA_gen(2048)); // public exponent 65537
    std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
    std::unique_ptr<BIO, BioFree> reqBio(BIO_new(BIO_s_mem())), keyBio(BIO_new(BIO_s_mem()));
    X509_NAME* subject = req ? X509_REQ_get_subject_name(req.get()) : nullptr;
    const auto text = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    // Far above what a subject entry may hold; keeps the int casts below safe.
    constexpr size_t kMaxField = 4096;
    // Each step runs only if the previous one succeeded. Version 0 is the only defined PKCS #10
    // version, and the request is checked against its own key before it is written.
    const bool made =
        email.size() <= kMaxField && description.size() <= kMaxField && pkey && subject && reqBio && keyBio && X509_REQ_set_version(req.get(), 0) == 1 &&
        X509_NAME_add_entry_by_txt(subject, "description", MBSTRING_UTF8, text(description),
                                   static_cast<int>(description.size()), -1, 0) == 1 &&
        X509_NAME_add_entry_by_txt(subject, "emailAddress", MBSTRING_UTF8, text(email),
                                   static_cast<int>(email.size()), -1, 0) == 1 &&
        X509_REQ_set_pubkey(req.get(), pkey.get()) == 1 &&
        X509_REQ_sign(req.get(), pkey.get(), EVP_sha256()) > 0 &&
        X509_REQ_verify(req.get(), pkey.get()) == 1 && PEM_write_bio_X509_REQ(reqBio.get(), req.get()) == 1 &&
        PEM_write_bio_PKCS8PrivateKey(keyBio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (made) {
        request = BioText(reqBio.get());
        key = BioText(keyBio.get());
    }
    // This also catches an empty BIO after a write that reported success, so callers see either
    // both outputs filled or both empty.
    if (request.empty() || key.empty()) {
        request.clear();
        key.clear();
        LOG_ERROR("error: %.255s", LastErrorText().c_str());
    }
    ERR_clear_error();
}

} // namespace tarnwick::SSL
