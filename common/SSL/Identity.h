#pragma once
#include <string>

#include <openssl/x509.h>

namespace tarnwick::SSL {

// A node identity: its certificate first, then the issuing chain ending with
// the built-in root (PEM), and the certificate's private key (PEM).
struct Identity {
    std::string certificate;
    std::string key;
};

// Whether the identity is usable: chain and key readable and matching, issued
// under the built-in root, every certificate within its validity.
bool ValidateIdentity(const Identity& identity);

// Verification callback of the identity check: passes a self-signed root.
int IdentityVerifyCB(int ok, X509_STORE_CTX* ctx);

} // namespace tarnwick::SSL
