#include "central/Authority.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/Core/Logging.h"
#include "common/SSL/Authority.h"
#include "common/SSL/Pem.h"
#include "common/SSL/SSL.h"
#include "platform/Files.h"

namespace tarnwick::Central {

namespace {

bool ReadFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// Written to a temporary file first so a crash never leaves half a key.
bool WriteSecretFile(const std::string& path, const std::string& text) {
    return Platform::WriteFileAtomically(path, {text}, 0600);
}

std::string KeyToPem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

std::string JoinNames(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names)
        out += n + "\n";
    return out;
}

} // namespace

bool Authority::Load(const std::string& directory, std::string& error) {
    if (!ReadFile(directory + "/ca.pem", caPem) || !ReadFile(directory + "/ca.key", caKey)) {
        error = "cannot read ca.pem and ca.key in " + directory;
        return false;
    }
    SSL::CertificateChain chain(caPem);
    SSL::PrivateKey key(caKey);
    if (!chain.ok || !key.ok || X509_check_private_key(chain.first.get(), key.key.get()) != 1) {
        SSL::ClearErrors();
        error = "the authority's certificate and key in " + directory + " do not belong together";
        return false;
    }
    if (caPem != SSL::GetRootCertificate())
        LOG_WARNING("The authority in %s is not the built-in root; nodes of this build will refuse its certificates.",
                    directory.c_str());
    return true;
}

int64_t Authority::NewSerial() {
    uint64_t v = 0;
    while (v < (uint64_t{1} << 32)) {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
            v = static_cast<uint64_t>(time(nullptr)) << 20;
        v &= (uint64_t{1} << 62) - 1;
    }
    return static_cast<int64_t>(v);
}

std::string Authority::IssueNode(const std::string& requestPem, int64_t nid, int64_t serial, int validityDays) const {
    int64_t now = time(nullptr);
    // An hour of slack for nodes whose clock is a little behind.
    std::string cert = SSL::SignCertificateRequest(requestPem, caPem, caKey, std::to_string(nid), serial, now - 3600,
                                                   now + int64_t{validityDays} * 86400);
    if (cert.empty())
        return {};
    if (cert.back() != '\n')
        cert.push_back('\n');
    return cert + caPem;
}

std::string Authority::MakeHostIdentity(const std::vector<std::string>& names, std::string& error) const {
    SSL::CertificateChain ca(caPem);
    SSL::PrivateKey caPriv(caKey);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!ca.ok || !caPriv.ok || !key || !cert) {
        error = "cannot make a host key";
        return {};
    }
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), NewSerial());
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 825L * 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* subject = X509_get_subject_name(cert.get());
    const std::string cn = names.empty() ? std::string("velmora-central") : names.front();
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Velmora"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.first.get()));

    std::string san;
    for (const auto& n : names) {
        unsigned char buf[16];
        bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
        if (!san.empty())
            san += ",";
        san += (ip ? "IP:" : "DNS:") + n;
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, ca.first.get(), cert.get(), nullptr, nullptr, 0);
    const std::pair<int, std::string> exts[] = {
        {NID_basic_constraints, "critical,CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        {NID_ext_key_usage, "serverAuth,clientAuth"},
        {NID_subject_alt_name, san},
    };
    for (const auto& [nid, value] : exts) {
        if (value.empty())
            continue;
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (!ext) {
            error = "bad host name list: " + san;
            SSL::ClearErrors();
            return {};
        }
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert.get(), caPriv.key.get(), EVP_sha256()) <= 0) {
        error = "signing the host certificate failed: " + SSL::LastErrorText();
        SSL::ClearErrors();
        return {};
    }
    std::string certPem = SSL::WriteCertificate(cert.get());
    std::string keyPem = KeyToPem(key.get());
    if (certPem.empty() || keyPem.empty()) {
        error = "writing the host identity failed";
        return {};
    }
    return certPem + caPem + keyPem;
}

std::string Authority::HostIdentity(const std::string& path, const std::vector<std::string>& names,
                                    std::string& error) const {
    std::string identity, stored;
    if (ReadFile(path, identity) && ReadFile(path + ".names", stored) && stored == JoinNames(names)) {
        SSL::CertificateChain chain(identity);
        SSL::CertificateChain ca(caPem);
        SSL::PrivateKey key(identity);
        bool good = chain.ok && ca.ok && key.ok && X509_check_private_key(chain.first.get(), key.key.get()) == 1;
        if (good) {
            std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> caPub(X509_get_pubkey(ca.first.get()), EVP_PKEY_free);
            good = caPub && X509_verify(chain.first.get(), caPub.get()) == 1;
            // Renew a month ahead of the end.
            time_t soon = time(nullptr) + 30L * 86400;
            good = good && X509_cmp_time(X509_get0_notAfter(chain.first.get()), &soon) > 0;
        }
        SSL::ClearErrors();
        if (good)
            return identity;
        LOG_INFO("Host identity %s is stale; issuing a new one.", path.c_str());
    }
    identity = MakeHostIdentity(names, error);
    if (identity.empty())
        return {};
    if (!WriteSecretFile(path, identity) || !WriteSecretFile(path + ".names", JoinNames(names)))
        LOG_WARNING("Unable to keep the host identity in %s", path.c_str());
    return identity;
}

} // namespace tarnwick::Central
