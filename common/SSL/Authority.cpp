/*
 * Issues node certificates from PKCS #10 requests. The anonymous-namespace Sign does all the
 * checking and building, and SignCertificateRequest only wraps it so that OpenSSL's error queue is
 * emptied whatever the outcome. Sign rejects bad arguments, an authority certificate whose key
 * does not match, and a request whose own signature fails. It then builds a version 3 certificate
 * whose subject keeps only the request's description and emailAddress entries plus a generated
 * common name, adds end-entity extensions and signs it with SHA-256.
 */
#include "common/SSL/Authority.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/Core/Logging.h"
#include "common/SSL/Pem.h"
#include "common/SSL/SSL.h"

namespace tarnwick::SSL {

namespace {

struct ReqFree {
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// X509_add_ext stores a copy of the extension, so the local one is freed either way; the context
// must already name the issuer and subject certificates, which the key identifier extensions read.
bool AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!ext)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Copies the request's entries of one kind into the new subject.
bool CopyEntries(X509_NAME* from, X509_NAME* to, int nid) {
    // Each search resumes after the last index found, so every entry of this kind is copied in
    // request order; set 0 with position -1 appends each as its own RDN.
    for (int i = X509_NAME_get_index_by_NID(from, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(from, nid, i))
        if (X509_NAME_add_entry(to, X509_NAME_get_entry(from, i), -1, 0) != 1)
            return false;
    return true;
}

bool ValidNodeId(const std::string& nid) {
    // "node " and the id must fit the 64 characters of a common name.
    if (nid.empty() || nid.size() > 59)
        return false;
    // Rejects space, control characters and any byte at or above 0x7f, so the id is printable
    // ASCII without blanks; for example "a b" fails on the space.
    for (unsigned char c : nid)
        if (c <= ' ' || c >= 0x7f)
            return false;
    return true;
}

std::string Sign(const std::string& requestPem, const std::string& authorityCertPem,
                 const std::string& authorityKeyPem, const std::string& nid, int64_t serial, int64_t notBefore,
                 int64_t notAfter) {
    if (!ValidNodeId(nid) || serial <= 0 || notAfter <= notBefore) {
        LOG_ERROR("bad arguments");
        return {};
    }
    X509Ptr authority = ReadCertificate(authorityCertPem);
    PrivateKey authorityKey(authorityKeyPem);
    if (!authority || !authorityKey.ok || X509_check_private_key(authority.get(), authorityKey.key.get()) != 1) {
        LOG_ERROR("authority certificate and key do not match");
        return {};
    }
    // Besides bounding the work, the 64 KiB cap keeps the int cast of the size for BIO_new_mem_buf
    // in range.
    if (requestPem.size() > 64 * 1024)
        return {};
    std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(requestPem.data(), static_cast<int>(requestPem.size())));
    std::unique_ptr<X509_REQ, ReqFree> req(in ? PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr) : nullptr);
    // get0 borrows the key from the request, so it is not freed here and stays valid only while
    // req lives; verifying with it proves the requester holds the matching private key.
    EVP_PKEY* requestKey = req ? X509_REQ_get0_pubkey(req.get()) : nullptr;
    if (!requestKey || X509_REQ_verify(req.get(), requestKey) != 1) {
        LOG_ERROR("bad certificate request: %.255s", LastErrorText().c_str());
        return {};
    }

    X509Ptr cert(X509_new());
    // Any common name or other entry in the request is dropped; only the two copied kinds and the
    // generated common name reach the certificate.
    X509_NAME* subject = X509_NAME_new();
    const std::string cn = "node " + nid;
    bool ok = cert && subject && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
              ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), serial) == 1 &&
              X509_set_issuer_name(cert.get(), X509_get_subject_name(authority.get())) == 1 &&
              ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(notBefore)) &&
              ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(notAfter)) &&
              CopyEntries(X509_REQ_get_subject_name(req.get()), subject, NID_description) &&
              CopyEntries(X509_REQ_get_subject_name(req.get()), subject, NID_pkcs9_emailAddress) &&
              X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(cn.data()),
                                         static_cast<int>(cn.size()), -1, 0) == 1 &&
              X509_set_subject_name(cert.get(), subject) == 1 && X509_set_pubkey(cert.get(), requestKey) == 1;
    X509_NAME_free(subject);
    if (ok) {
        X509V3_CTX ctx;
        // Extensions come only after the public key is set, because the subject key identifier
        // "hash" is computed from it; the authority certificate supplies the key id that
        // keyid:always copies.
        X509V3_set_ctx(&ctx, authority.get(), cert.get(), nullptr, nullptr, 0);
        ok = AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
             AddExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
             AddExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth,clientAuth") &&
             AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash") &&
             AddExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always") &&
             X509_sign(cert.get(), authorityKey.key.get(), EVP_sha256()) > 0;
    }
    if (!ok) {
        LOG_ERROR("error: %.255s", LastErrorText().c_str());
        return {};
    }
    return WriteCertificate(cert.get());
}

} // namespace

std::string SignCertificateRequest(const std::string& requestPem, const std::string& authorityCertPem,
                                   const std::string& authorityKeyPem, const std::string& nid, int64_t serial,
                                   int64_t notBefore, int64_t notAfter) {
    std::string pem = Sign(requestPem, authorityCertPem, authorityKeyPem, nid, serial, notBefore, notAfter);
    // Sign leaves entries on OpenSSL's per-thread error queue on several paths; clearing them
    // keeps them from being read as the cause of a later, unrelated failure.
    ERR_clear_error();
    return pem;
}

} // namespace tarnwick::SSL
