#pragma once
#include <cstdint>
#include <string>

#include <openssl/asn1.h>

namespace tarnwick::SSL {

// UTCTime (a year below 70 is 20xx) or GeneralizedTime as UTC seconds since
// 1970; anything after the seconds is ignored. 0 for a malformed time.
int64_t AsnTimeToTime(const ASN1_TIME* time);

// A certificate serial as a signed 64-bit value: exact when it fits in 63 bits,
// otherwise a fold of all its bytes, so distinct large serials stay distinct.
// Never 0 for a serial that is not 0.
int64_t SerialToInt64(const ASN1_INTEGER* serial);

// These read the first certificate of a PEM text.
bool GetCertificateValidity(const std::string& pem, int64_t& notBefore, int64_t& notAfter);
int64_t GetCertificateExpiry(const std::string& pem); // 0 on failure
// field: OpenSSL object name (short or long) or dotted number.
bool GetCertificateSubjectField(const std::string& pem, const std::string& field, std::string& text);

// A new RSA 2048 key and a SHA-256 signed PKCS #10 request with the subject
// "description" and "emailAddress"; both outputs empty on failure.
void GenerateCSR(const std::string& email, const std::string& description, std::string& request,
                 std::string& key);

} // namespace tarnwick::SSL
