#pragma once
#include <cstdint>
#include <string>

namespace tarnwick::SSL {

// Issues a node certificate for a PKCS #10 request with an authority's
// certificate and key (PEM). The subject is the request's "description" and
// "emailAddress" entries and the common name "node <nid>"; the certificate is
// an end entity for TLS clients and servers. Returns the PEM certificate, or ""
// when the request's signature, the authority's key or an argument is bad.
std::string SignCertificateRequest(const std::string& requestPem, const std::string& authorityCertPem,
                                   const std::string& authorityKeyPem, const std::string& nid,
                                   int64_t serial, int64_t notBefore, int64_t notAfter);

} // namespace tarnwick::SSL
