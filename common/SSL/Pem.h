#pragma once
// PEM reading shared by the SSL module; not part of its public interface.
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tarnwick::SSL {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The certificates of a PEM text in order; reading stops where no further
// certificate starts.
struct CertificateChain {
    explicit CertificateChain(const std::string& pem);
    bool ok = false;
    X509Ptr first;
    std::vector<X509Ptr> rest;
    // The last certificate of the chain (the first when there is one only).
    X509* Last() const { return rest.empty() ? first.get() : rest.back().get(); }
};

// A PEM private key without a pass phrase.
struct PrivateKey {
    explicit PrivateKey(const std::string& pem);
    bool ok = false;
    PKeyPtr key;
};

// One certificate from the start of a PEM text, or null.
X509Ptr ReadCertificate(const std::string& pem);
// PEM text of a certificate, "" on failure.
std::string WriteCertificate(X509* cert);

} // namespace tarnwick::SSL
