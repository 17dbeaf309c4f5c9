#pragma once
#include <string>

#include <openssl/x509.h>

#include "common/SSL/Identity.h"
#include "common/SSL/SSL.h"

namespace tarnwick::SSL {

// Exactly one of the two: a node context that presents the identity and
// demands a certificate under the built-in root from the peer (TLS 1.2, no
// renegotiation), or a host-name context that checks a public server against
// the given name. Empty on failure.
Context CreateContext(const Identity& identity, const std::string& hostName);

// The anonymous Diffie-Hellman context of local links: cipher "ADH-AES256-SHA",
// TLS 1.2 at most, no certificates.
Context CreateContextDH();

// Peer certificate check: the chain as OpenSSL judged it, then, for a
// host-name context, the peer's names against the host name.
int VerifyCB(int ok, X509_STORE_CTX* ctx);

// Adds the roots of "cacert.pem" beside the program; true when one was added.
bool AddMozillaRootCAToContext(const Context& context);
// Adds the system's roots (a hashed certificate directory, /etc/ssl/certs).
bool AddSystemRootCAToContext(const Context& context);

// Where the two calls above look; "" restores the default. For installations
// that keep their roots elsewhere, and for tests.
void SetRootCALocations(const std::string& mozillaFile, const std::string& systemDirectory);

} // namespace tarnwick::SSL
