/*
 * Builds OpenSSL contexts for TLS links and checks peer certificates. CreateContext makes one of
 * two kinds of context. A client context trusts the built-in root CA plus the cacert.pem bundle or
 * the system store, and remembers the expected host name in the context's ex-data slot. A server
 * context is limited to TLS 1.2 and presents an identity chain. Both kinds require and verify a
 * peer certificate through VerifyCB, which matches the leaf against the stored host name.
 * CreateContextDH instead makes an anonymous Diffie-Hellman context on process-wide parameters.
 * Root store locations are defaults unless SetRootCALocations changes them under a mutex.
 */
#include "common/SSL/Context.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "common/SSL/Pem.h"

namespace tarnwick::SSL {

namespace {

constexpr const char kSystemRootDirectory[] = "/etc/ssl/certs";
// A root bundle is a few hundred kilobytes; refuse anything absurd.
constexpr long kMaxBundleSize = 64L * 1024 * 1024;

// Guards both overrides, which SetRootCALocations may change while other threads build contexts;
// an empty override means the default is used.
std::mutex locationLock;
std::string mozillaFileOverride;
std::string systemDirectoryOverride;

// Runs when a context holding a stored name is freed; OPENSSL_free ignores null, so a context with
// no name stored costs nothing.
void FreeHostName(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { OPENSSL_free(ptr); }

// The context's own copy of the host name lives in this slot and is freed
// with the context, also when a connection outlives our last reference.
int HostNameIndex() {
    // A function-local static, so the index is allocated once, thread-safely, on first use; a
    // negative index means allocation failed, and callers check for it.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeHostName);
    return index;
}

// Gives ownership of the raw context to a Context with SSL_CTX_free as its deleter, so every early
// return below releases it.
Context Wrap(SSL_CTX* ctx) { return Context(ctx, SSL_CTX_free); }

std::string MozillaFile() {
    std::lock_guard<std::mutex> guard(locationLock);
    // Defaults to cacert.pem beside the executable.
    return mozillaFileOverride.empty() ? Core::Tools::GetExePath("cacert.pem") : mozillaFileOverride;
}

std::string SystemDirectory() {
    std::lock_guard<std::mutex> guard(locationLock);
    return systemDirectoryOverride.empty() ? kSystemRootDirectory : systemDirectoryOverride;
}

// Built-in group parameters, made once for the process: generating a prime per
// context (or per connection) costs seconds and buys nothing.
EVP_PKEY* DHParameters() {
    static std::once_flag once;
    static PKeyPtr parameters;
    // Asks for the named ffdhe2048 group instead of generating a prime. If this fails the pointer
    // stays null: call_once does not rerun a lambda that returned normally, so every later caller
    // also gets null.
    std::call_once(once, [] {
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
        char group[] = "ffdhe2048";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                               OSSL_PARAM_construct_end()};
        EVP_PKEY* pkey = nullptr;
        if (pctx && EVP_PKEY_paramgen_init(pctx) == 1 && EVP_PKEY_CTX_set_params(pctx, params) == 1 &&
            EVP_PKEY_paramgen(pctx, &pkey) == 1)
            parameters.reset(pkey);
        EVP_PKEY_CTX_free(pctx);
    });
    return parameters.get();
}

void SetCommonOptions(SSL_CTX* ctx) {
    // A peer that drops the TCP link without close_notify has closed it; it
    // is not a protocol error.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
}

bool AddCertificates(X509_STORE* store, const std::string& pem) {
    bool added = false;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio)
        return false;
    // Reading stops when the BIO runs out, which leaves an end-of-input error on the queue; the
    // mark lets those errors be discarded. The result is true if at least one certificate went in.
    ERR_set_mark();
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1)
            added = true;
        else
            LOG_AS("SSL::AddMozillaRootCAToContext", 2, "unable to add a root CA to ssl context");
        X509_free(cert);
    }
    ERR_pop_to_mark();
    return added;
}

bool AddRootCA(SSL_CTX* ctx) {
    // GetRootCertificate supplies the built-in authority, which both client and server contexts
    // trust.
    X509Ptr root = ReadCertificate(GetRootCertificate());
    if (!root) {
        LOG_AS("SSL::CreateContext", 1, "Failed to load CA certificate");
        return false;
    }
    if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root.get()) != 1) {
        LOG_AS("SSL::CreateContext", 1, "X509_STORE_add_cert(CA) failed");
        return false;
    }
    return true;
}

bool UseIdentity(SSL_CTX* ctx, const Identity& identity) {
    CertificateChain chain(identity.certificate);
    PrivateKey key(identity.key);
    if (!chain.ok || !key.ok) {
        LOG_AS("SSL::CreateContext", 1, "Failed to load Identity");
        return false;
    }
    if (SSL_CTX_use_certificate(ctx, chain.first.get()) != 1) {
        LOG_AS("SSL::CreateContext", 1, "SSL_CTX_use_certificate failed: %d", static_cast<int>(ERR_peek_last_error()));
        return false;
    }
    // Starts the extra chain empty before the identity's further certificates are added.
    SSL_CTX_clear_extra_chain_certs(ctx);
    size_t added = 0;
    for (X509Ptr& cert : chain.rest) {
        // On success the context takes ownership, so the pointer is released right after. On
        // failure it stays with the chain and the loop stops, and the count check below reports
        // this.
        if (SSL_CTX_add_extra_chain_cert(ctx, cert.get()) != 1) {
            LOG_AS("SSL::CreateContext", 1, "SSL_CTX_add_extra_chain_cert failed");
            break;
        }
        cert.release(); // owned by the context now
        ++added;
    }
    // A PEM "no start line" error left from reading the chain text is expected and ignored; any
    // other queued error fails the identity.
    const unsigned long err = ERR_peek_last_error();
    if (err != 0 && !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
        LOG_AS("SSL::CreateContext", 1, "Failed adding certificates to chain: %d", static_cast<int>(err));
        return false;
    }
    if (added != chain.rest.size()) {
        LOG_AS("SSL::CreateContext", 1, "Not each certificate was added to chain");
        return false;
    }
    // A key that does not fit the certificate could never complete a handshake.
    if (SSL_CTX_use_PrivateKey(ctx, key.key.get()) != 1) {
        LOG_AS("SSL::CreateContext", 1, "SSL_CTX_use_PrivateKey failed: %d", static_cast<int>(ERR_peek_last_error()));
        return false;
    }
    return true;
}

} // namespace

Context CreateContext(const Identity& identity, const std::string& hostName) {
    // Exactly one of the two must be given: a host name makes a client context and an identity
    // certificate makes a server context. Both empty or both set is rejected.
    if (identity.certificate.empty() == hostName.empty()) {
        LOG_ERROR("bad arguments");
        return {};
    }
    SSL_CTX* raw = SSL_CTX_new(TLS_method());
    if (!raw) {
        LOG_ERROR("SSL_CTX_new failed (m/b you forgot to invoke SSL_library_init() in main)");
        ERR_clear_error();
        return {};
    }
    Context ctx = Wrap(raw);
    SetCommonOptions(raw);

    // Only client contexts also load wider roots; the cacert.pem bundle is tried first, and the
    // system directory only if that fails.
    bool ca = AddRootCA(raw);
    if (ca && !hostName.empty() && !AddMozillaRootCAToContext(ctx)) {
        LOG_WARNING("Unable to add Mozilla's root CAs to SSL_CTX");
        if (!AddSystemRootCAToContext(ctx)) {
            LOG_ERROR("Unable to add root CAs from system store to SSL_CTX");
            ca = false;
        }
    }
    if (!ca) {
        LOG_ERROR("Unable to add CA to SSL_CTX");
        ERR_clear_error();
        return {};
    }
    // Both sides verify the peer's chain; SSL_VERIFY_FAIL_IF_NO_PEER_CERT takes effect only on the
    // server, which thereby demands client certificates.
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyCB);

    if (!hostName.empty()) {
        // The context keeps its own copy, so the caller's string need not outlive it; on failure
        // the copy is freed here because the slot did not take it.
        char* copy = OPENSSL_strdup(hostName.c_str());
        if (!copy || HostNameIndex() < 0 || SSL_CTX_set_ex_data(raw, HostNameIndex(), copy) != 1) {
            OPENSSL_free(copy);
            LOG_ERROR("failed to allocate memory to store hostname");
            ERR_clear_error();
            return {};
        }
    } else {
        // Reads and writes of one link run on two threads; with TLS 1.2 and no
        // renegotiation neither direction ever needs the other's records.
        SSL_CTX_set_max_proto_version(raw, TLS1_2_VERSION);
        // A server that verifies clients needs a session id context, or OpenSSL will not resume
        // sessions; sizeof minus 1 drops the terminating NUL.
        static const unsigned char sid[] = "velmora-node";
        SSL_CTX_set_session_id_context(raw, sid, sizeof sid - 1);
        if (!UseIdentity(raw, identity)) {
            ERR_clear_error();
            return {};
        }
    }
    ERR_clear_error();
    return ctx;
}

Context CreateContextDH() {
    EVP_PKEY* parameters = DHParameters();
    if (!parameters) {
        LOG_ERROR("DH_new failed");
        ERR_clear_error();
        return {};
    }
    SSL_CTX* raw = SSL_CTX_new(TLS_method());
    if (!raw) {
        LOG_ERROR("SSL_CTX_new failed (m/b you forgot to invoke SSL_library_init() in main)");
        ERR_clear_error();
        return {};
    }
    Context ctx = Wrap(raw);
    SetCommonOptions(raw);
    // Anonymous ciphers exist only up to TLS 1.2 and only at security level 0,
    // which must be in force before the parameters are checked against it.
    SSL_CTX_set_security_level(raw, 0);
    SSL_CTX_set_max_proto_version(raw, TLS1_2_VERSION);
    // SSL_CTX_set0_tmp_dh_pkey takes over one reference only on success, so an extra reference is
    // taken on the shared parameters and given back on failure.
    EVP_PKEY_up_ref(parameters);
    if (SSL_CTX_set0_tmp_dh_pkey(raw, parameters) != 1) {
        EVP_PKEY_free(parameters);
        LOG_ERROR("DH_generate_key failed");
        ERR_clear_error();
        return {};
    }
    // Limits the context to one anonymous cipher; no certificate or verification is configured, so
    // neither side authenticates the other.
    if (SSL_CTX_set_cipher_list(raw, "ADH-AES256-SHA") != 1) {
        LOG_ERROR("SSL_CTX_set_cipher_list failed");
        ERR_clear_error();
        return {};
    }
    ERR_clear_error();
    return ctx;
}

int VerifyCB(int ok, X509_STORE_CTX* store) {
    const int depth = X509_STORE_CTX_get_error_depth(store);
    // A chain that OpenSSL has already rejected stays rejected; the error is only logged.
    if (!ok) {
        LOG_DEBUG("[%d]: %s", depth, X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
        return 0;
    }
    // Intermediates and roots have passed OpenSSL's own checks; only the leaf at depth 0 is
    // matched against the host.
    if (depth > 0)
        return 1;
    auto* ssl = static_cast<::SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    SSL_CTX* ctx = ssl ? SSL_get_SSL_CTX(ssl) : nullptr;
    const char* host = ctx && HostNameIndex() >= 0 ? static_cast<const char*>(SSL_CTX_get_ex_data(ctx, HostNameIndex()))
                                                 : nullptr;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    // Server contexts store no host name, so a client's leaf certificate is accepted on chain
    // validity alone.
    if (!host || !cert)
        return 1;

    LOG_INFO("[%d]: hostname: '%.255s'", depth, host);
    const size_t hostLength = strlen(host);
    // Non-null when the host is a numeric IPv4 or IPv6 address. In that case only iPAddress
    // entries are compared, as raw address bytes; otherwise only dNSName entries are. Parsing a
    // name as an address leaves an error, hence the clear.
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(host);
    ERR_clear_error();

    bool match = false;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && !match && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        // DNS matching is exact and byte-wise, with no wildcards and no case folding, so
        // "Host.example" does not match "host.example".
        if (!address && name->type == GEN_DNS) {
            const ASN1_IA5STRING* dns = name->d.dNSName;
            if (ASN1_STRING_type(dns) != V_ASN1_IA5STRING || ASN1_STRING_length(dns) <= 0)
                continue;
            const auto length = static_cast<size_t>(ASN1_STRING_length(dns));
            const char* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns));
            LOG_INFO("[%d]: dnsname '%.*s'", depth, static_cast<int>(std::min<size_t>(length, 255)), data);
            // Exact bytes and length: a name with an embedded NUL never matches.
            match = length == hostLength && memcmp(data, host, length) == 0;
        } else if (address && name->type == GEN_IPADD) {
            match = ASN1_STRING_cmp(name->d.iPAddress, address) == 0;
        }
    }
    GENERAL_NAMES_free(names);
    ASN1_OCTET_STRING_free(address);
    if (match)
        return 1;

    // Without a matching alternative name, the last common name in the subject decides, compared
    // in the same exact way; an IP host can also match here by its text.
    X509_NAME* subject = X509_get_subject_name(cert);
    std::string last;
    bool haveLast = false;
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
        unsigned char* utf8 = nullptr;
        const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
        if (n >= 0) {
            last.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
            haveLast = true;
            LOG_INFO("[%d]: cn: '%.255s'", depth, last.c_str());
        }
        OPENSSL_free(utf8);
    }
    ERR_clear_error();
    if (haveLast && last.size() == hostLength && memcmp(last.data(), host, hostLength) == 0)
        return 1;
    LOG_ERROR("[%d]: host check failed", depth);
    return 0;
}

// Reads the whole bundle into memory first. An empty file reads zero bytes, passes the length
// check and then adds no certificate, so the call returns false.
bool AddMozillaRootCAToContext(const Context& context) {
    const std::string path = MozillaFile();
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) {
        LOG_WARNING("Unable to open cacert.pem for reading (%d)", errno);
        return false;
    }
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0)
        size = ftell(file);
    if (size < 0 || size > kMaxBundleSize || fseek(file, 0, SEEK_SET) != 0) {
        LOG_WARNING("Unable to get size of cacert.pem file (%d)", size > kMaxBundleSize ? EFBIG : errno);
        fclose(file);
        return false;
    }
    std::string text(static_cast<size_t>(size), '\0');
    const size_t read = size > 0 ? fread(text.data(), 1, text.size(), file) : 0;
    // errno is captured before fclose can change it.
    const int readError = errno;
    fclose(file);
    if (read != text.size()) {
        LOG_WARNING("Error reading cacert.pem file (%d)", readError);
        return false;
    }
    // Checked after the read, so with a null context a missing bundle is still reported first.
    X509_STORE* store = context ? SSL_CTX_get_cert_store(context.get()) : nullptr;
    if (!store) {
        LOG_DEBUG("ssl context has no store to add CAs");
        return false;
    }
    return AddCertificates(store, text);
}

bool AddSystemRootCAToContext(const Context& context) {
    X509_STORE* store = context ? SSL_CTX_get_cert_store(context.get()) : nullptr;
    if (!store) {
        LOG_DEBUG("ssl context has no store to add CAs");
        return false;
    }
    // A hashed directory is looked up as certificates are needed; an absent
    // one simply adds nothing.
    if (X509_STORE_load_path(store, SystemDirectory().c_str()) != 1)
        LOG_WARNING("unable to add a root CA to ssl context");
    ERR_clear_error();
    // True whenever a store exists, even if the directory could not be added.
    return true;
}

// An empty string restores that location's default; contexts made earlier keep the roots they
// already loaded.
void SetRootCALocations(const std::string& mozillaFile, const std::string& systemDirectory) {
    std::lock_guard<std::mutex> guard(locationLock);
    mozillaFileOverride = mozillaFile;
    systemDirectoryOverride = systemDirectory;
}

} // namespace tarnwick::SSL
