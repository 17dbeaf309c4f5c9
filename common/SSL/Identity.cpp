/*
 * Decides whether a node identity may be used. Check reads the built-in root, the PEM chain and
 * the private key. It makes sure the root signs itself, the key belongs to the first certificate
 * and the chain ends with that root. It then has OpenSSL verify the chain, with the root as the
 * only trust anchor and IdentityVerifyCB as callback, and last compares each certificate's
 * validity window with the clock. ValidateIdentity rejects an empty certificate text, runs Check,
 * logs OpenSSL's last queued error on failure and empties the thread's error queue either way.
 */
#include "common/SSL/Identity.h"

#include <ctime>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "common/Core/Logging.h"
#include "common/SSL/Certificate.h"
#include "common/SSL/Pem.h"
#include "common/SSL/SSL.h"

namespace tarnwick::SSL {

namespace {

// Deleters that let unique_ptr free the verification objects on every early return of Check.
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
    // The stack only borrows the chain's certificates.
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

// The C library's asctime layout without its line break.
std::string AscTime(int64_t seconds) {
    // Times are shown in UTC; 0 seconds gives "Thu Jan  1 00:00:00 1970", with %e padding the day
    // with a space. "?" marks a time that gmtime_r or strftime cannot render.
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    if (!gmtime_r(&t, &tm))
        return "?";
    char text[64];
    return strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &tm) ? text : "?";
}

bool Check(const Identity& identity) {
    X509Ptr root = ReadCertificate(GetRootCertificate());
    CertificateChain chain(identity.certificate);
    if (!root || !chain.ok) {
        LOG_AS("SSL::ValidateIdentity", 1, "failed to load x509");
        return false;
    }
    EVP_PKEY* rootKey = X509_get0_pubkey(root.get());
    if (!rootKey) {
        LOG_AS("SSL::ValidateIdentity", 1, "failed to get public key");
        return false;
    }
    // The root must verify with its own public key, as a self-signed certificate does.
    if (X509_verify(root.get(), rootKey) != 1) {
        LOG_AS("SSL::ValidateIdentity", 1, "failed to verify public key");
        return false;
    }
    PrivateKey key(identity.key);
    if (!key.ok) {
        LOG_AS("SSL::ValidateIdentity", 1, "failed to read private key");
        return false;
    }
    if (X509_check_private_key(chain.first.get(), key.key.get()) != 1) {
        LOG_AS("SSL::ValidateIdentity", 1, "failed to verify private key");
        return false;
    }
    // Compared as certificates, so a differently wrapped PEM of the same root still matches.
    if (X509_cmp(chain.Last(), root.get()) != 0) {
        LOG_AS("SSL::ValidateIdentity", 1, "unexpected ca");
        return false;
    }

    // The built-in root is the only trust anchor; validity is checked below
    // for every certificate, so the store does not judge time.
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    // Each step runs only while every earlier one succeeded; the certificates after the first, the
    // root among them when the chain is longer than one, go in as untrusted.
    bool verified = store && ctx && untrusted && X509_STORE_add_cert(store.get(), root.get()) == 1;
    for (const X509Ptr& c : chain.rest)
        verified = verified && sk_X509_push(untrusted.get(), c.get()) > 0;
    if (verified) {
        X509_STORE_set_verify_cb(store.get(), IdentityVerifyCB);
        verified = X509_STORE_CTX_init(ctx.get(), store.get(), chain.first.get(), untrusted.get()) == 1;
    }
    if (verified) {
        // CHECK_SS_SIGNATURE makes OpenSSL check the signature of the self-signed root too.
        X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_CHECK_SS_SIGNATURE | X509_V_FLAG_NO_CHECK_TIME);
        verified = X509_verify_cert(ctx.get()) == 1;
    }
    if (!verified) {
        // Without a context there is no error code to read, so a generic one is logged.
        const int err = ctx ? X509_STORE_CTX_get_error(ctx.get()) : X509_V_ERR_UNSPECIFIED;
        LOG_AS("SSL::ValidateIdentity", 1, "failed to verify x509_store (%s)", X509_verify_cert_error_string(err));
        return false;
    }

    const int64_t now = static_cast<int64_t>(time(nullptr));
    bool valid = true;
    auto checkTimes = [&](X509* cert) {
        const int64_t notBefore = AsnTimeToTime(X509_get0_notBefore(cert));
        const int64_t notAfter = AsnTimeToTime(X509_get0_notAfter(cert));
        LOG_AS("SSL::ValidateIdentity", 3, "Issue  date: %s", AscTime(notBefore).c_str());
        LOG_AS("SSL::ValidateIdentity", 3, "Expire date: %s", AscTime(notAfter).c_str());
        // A certificate is in force when notBefore <= now < notAfter, so with now = 1000 a
        // notAfter of 1000 already fails. The dates of every certificate are still logged, but the
        // failure only once.
        if (valid && (notAfter <= now || notBefore > now)) {
            LOG_AS("SSL::ValidateIdentity", 1, "Failing due to: Certificate is expired");
            valid = false;
        }
    };
    checkTimes(chain.first.get());
    for (const X509Ptr& c : chain.rest)
        checkTimes(c.get());
    return valid;
}

} // namespace

bool ValidateIdentity(const Identity& identity) {
    if (identity.certificate.empty()) {
        LOG_ERROR("Failing due to: Empty identity");
        return false;
    }
    const bool ok = Check(identity);
    if (!ok)
        LOG_ERROR("Failing due to error: %.255s", LastErrorText().c_str());
    ERR_clear_error();
    return ok;
}

int IdentityVerifyCB(int ok, X509_STORE_CTX* ctx) {
    if (ok)
        return 1;
    // A self-signed root is expected at the end of the chain; any other
    // finding (unknown issuer, bad signature, ...) refuses the identity.
    const int err = X509_STORE_CTX_get_error(ctx);
    // Only these two findings are overridden; returning 1 lets OpenSSL go on with the chain.
    if (err == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || err == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN)
        return 1;
    return 0;
}

} // namespace tarnwick::SSL
