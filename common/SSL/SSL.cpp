#include "common/SSL/SSL.h"

#include <climits>
#include <csignal>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "common/SSL/Pem.h"
#include "velmora/RootCA.h"

namespace tarnwick::SSL {

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr MemoryReader(const std::string& text) {
    if (text.size() > static_cast<size_t>(INT_MAX))
        return nullptr;
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Keys are stored without a pass phrase; never let OpenSSL prompt on a terminal.
int NoPassPhrase(char*, int, int, void*) { return 0; }

} // namespace

void Initialize() {
    // OpenSSL 3 locks for itself: no lock table or locking callback.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // A TLS write to a peer that has gone must fail with an error, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
}

void Finalize() {
    // OpenSSL frees its global tables at exit by itself; cleaning them up here
    // would make any later use in this process fail.
    OPENSSL_thread_stop();
}

const std::string& GetRootCertificate() {
    static const std::string root(velmora_build::kRootCaPem);
    return root;
}

std::string LastErrorText() {
    unsigned long e = ERR_peek_last_error();
    if (e == 0)
        return {};
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

void ClearErrors() { ERR_clear_error(); }

CertificateChain::CertificateChain(const std::string& pem) {
    BioPtr bio = MemoryReader(pem);
    if (!bio)
        return;
    first.reset(PEM_read_bio_X509(bio.get(), nullptr, NoPassPhrase, nullptr));
    if (!first)
        return;
    // The end of the text shows as a "no start line" error; it is not one.
    ERR_set_mark();
    while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, NoPassPhrase, nullptr))
        rest.emplace_back(next);
    ERR_pop_to_mark();
    ok = true;
}

PrivateKey::PrivateKey(const std::string& pem) {
    BioPtr bio = MemoryReader(pem);
    if (!bio)
        return;
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassPhrase, nullptr));
    ok = key != nullptr;
}

X509Ptr ReadCertificate(const std::string& pem) {
    BioPtr bio = MemoryReader(pem);
    if (!bio)
        return nullptr;
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, NoPassPhrase, nullptr));
}

std::string WriteCertificate(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        return {};
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

} // namespace tarnwick::SSL
