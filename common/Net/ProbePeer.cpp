/*
 * Opens a TLS session on an already connected socket only to read the peer certificate's serial
 * number and the node id in its common name, then closes the session. ProbePeer sets up the
 * session with CreateSSL, reads with ReadPeer, and sends close_notify through EndSession, which is
 * bounded by the same deadline. The probe succeeds only when both numbers come out non-zero.
 */
#include "common/Net/ProbePeer.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/Core/Logging.h"
#include "common/Core/WorkLoop.h"
#include "common/SSL/Certificate.h"

namespace tarnwick::SSL {

namespace {

int64_t ParseDecimal(const std::string& text) {
    int64_t value = 0;
    // from_chars stops at the first non-digit, so "42x" gives 42. Text with no leading digits, or
    // a value that overflows, gives 0.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)end;
    return ec == std::errc() ? value : 0;
}

// The node id in a common name: "<id>", or "node <id>".
int64_t NodeIdFromCommonName(const std::string& cn) {
    // Without a blank, the whole name is parsed, so "1234" gives 1234. With a blank, it must start
    // with "node ": "node  77 x" skips the extra blanks and gives 77, while "host 5" gives 0.
    const size_t blank = cn.find(' ');
    if (blank == std::string::npos)
        return ParseDecimal(cn);
    if (cn.rfind("node ", 0) != 0)
        return 0;
    const size_t start = cn.find_first_not_of(' ', blank);
    if (start == std::string::npos)
        return 0;
    // With no further blank, find returns npos and npos - start stays huge, so substr takes the
    // rest of the name.
    return ParseDecimal(cn.substr(start, cn.find(' ', start) - start));
}

bool ReadPeer(::SSL* ssl, int64_t& serial, int64_t& nodeId) {
    // The get0 call borrows the certificate from the session; it is not freed here.
    X509* cert = SSL_get0_peer_certificate(ssl);
    if (!cert) {
        LOG_AS("SSL::ProbePeer", 1, "Failed to get peer ceriticate.");
        return false;
    }
    const ASN1_INTEGER* number = X509_get0_serialNumber(cert);
    if (!number) {
        LOG_AS("SSL::ProbePeer", 1, "Failed to get serial number of peer ceriticate.");
        return false;
    }
    // serial is set before the common-name checks, so it can be non-zero even when ReadPeer fails
    // later.
    serial = SerialToInt64(number);
    X509_NAME* subject = X509_get_subject_name(cert);
    if (!subject) {
        LOG_AS("SSL::ProbePeer", 1, "Failed to get subject name of peer ceriticate.");
        return false;
    }
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    X509_NAME_ENTRY* entry = index >= 0 ? X509_NAME_get_entry(subject, index) : nullptr;
    if (!entry) {
        LOG_AS("SSL::ProbePeer", 1, "Failed to get common name of peer ceriticate.");
        return false;
    }
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    if (!data) {
        LOG_AS("SSL::ProbePeer", 1, "Failed to get data of common name of peer ceriticate.");
        return false;
    }
    unsigned char* utf8 = nullptr;
    // The UTF-8 buffer is allocated by this call and freed with OPENSSL_free once it has been
    // copied into cn.
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) {
        LOG_AS("SSL::ProbePeer", 1, "Failed to get string from data of common name of peer ceriticate.");
        return false;
    }
    const std::string cn(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    nodeId = NodeIdFromCommonName(cn);
    if (nodeId == 0)
        LOG_AS("SSL::ProbePeer", 1, "Unable to parse CN: '%s'", cn.substr(0, 255).c_str()); // peer's text: bounded
    return true;
}

// Sends our close_notify and waits, until the deadline, for the peer's.
void EndSession(::SSL* ssl, Net::SocketHandle socket, uint64_t deadline) {
    // The socket is made non-blocking for the shutdown rounds, and its original flags are restored
    // at the end, so the caller gets it back in its own mode.
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0)
        return;
    if (!(flags & O_NONBLOCK))
        fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    // Capped at 64 rounds so that a peer that keeps asking for I/O cannot hold this loop; each
    // wait is also bounded by the deadline.
    for (int round = 0; round < 64; ++round) {
        const int rc = SSL_shutdown(ssl);
        if (rc == 1)
            break;
        int kind = rc == 0 ? SSL_ERROR_WANT_READ : SSL_get_error(ssl, rc);
        if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE)
            break;
        // rc 0: ours is out; the next call reads the peer's.
        if (rc < 0 && Net::Tools::WaitSocket(socket, kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, -1) !=
                          Net::Tools::WaitResult::Ready)
            break;
    }
    if (!(flags & O_NONBLOCK))
        fcntl(socket, F_SETFL, flags);
}

} // namespace

bool ProbePeer(Net::SocketHandle socket, const Context& context, int64_t& serial, int64_t& nodeId, int timeoutMs) {
    serial = 0;
    nodeId = 0;
    // A negative timeout counts as 0 for the deadline; the unchanged timeoutMs also goes to
    // CreateSSL.
    const uint64_t deadline = Core::WorkLoop::NowMs() + static_cast<uint64_t>(std::max(timeoutMs, 0));
    Net::SSLPtr ssl = Net::CreateSSL(socket, context, false, timeoutMs);
    if (!ssl) {
        LOG_ERROR("Failed to create SSL.");
        ERR_clear_error();
        return false;
    }
    // ReadPeer's return value is not used; the non-zero check on serial and nodeId at the end
    // decides the result.
    ReadPeer(ssl.get(), serial, nodeId);
    EndSession(ssl.get(), socket, deadline);
    ssl.reset();
    // The OpenSSL error queue is per thread; clearing it keeps this probe's errors out of later
    // calls on the same thread.
    ERR_clear_error();
    return serial != 0 && nodeId != 0;
}

} // namespace tarnwick::SSL
