/*
 * Client side of the web interface: signs and posts form requests over TLS, and enrols this
 * computer as a node. PostSigned appends a "token" computed with the same SignFields the server
 * checks, form-encodes the fields, and connects within the timeout. It then sends one HTTP/1.1
 * request with Connection: close, reads until the peer closes, and parses the status and the JSON
 * body. Enrol makes a key and a certificate request once and drives /nodes/add and /nodes/delete
 * through PostSigned until an answer other than NODE_EXISTS comes.
 */
#include "central/WebClient.h"
#include "central/JsonText.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <memory>


#include "common/Core/Tools.h"
#include "common/Core/WorkLoop.h"
#include "common/Net/SSLSocket.h"
#include "common/Net/Tools.h"
#include "common/SSL/Certificate.h"
#include "common/SSL/Context.h"
#include "common/SSL/Identity.h"

namespace tarnwick::Central {

namespace {

// Keeps letters, digits and "_.-", turns a blank into '+' and every other byte into %XX with
// upper-case hex, so "a b/c" becomes "a+b%2Fc"; UrlDecode reverses this.
std::string UrlEncode(const std::string& s) {
    static const char* safe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-";
    std::string out;
    for (unsigned char c : s) {
        if (c == ' ') {
            out.push_back('+');
        } else if (c < 0x80 && std::strchr(safe, c)) {
            out.push_back(static_cast<char>(c));
        } else {
            static const char* hex = "0123456789ABCDEF";
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Tries each resolved address in turn with a non-blocking connect, waits for writability until the
// deadline and reads SO_ERROR to learn the outcome. It returns the first connected socket,
// switched back to blocking, or -1 with error set. The deadline is absolute, so a slow first
// address leaves less time for the next.
int ConnectWithin(const std::string& host, const std::string& port, uint64_t deadline, std::string& error) {
    auto list = Net::Tools::GetAddrInfoPtr(host, port);
    if (!list) {
        error = "cannot resolve " + host;
        return -1;
    }
    for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        Net::Tools::SetSocketBlocking(fd, false);
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        // An immediate success (rc 0) skips the wait. Any errno other than EINPROGRESS, or a
        // timeout, leaves rc non-zero, and the socket is closed.
        if (rc != 0 && errno == EINPROGRESS &&
            Net::Tools::WaitSocket(fd, POLLOUT, deadline, -1) == Net::Tools::WaitResult::Ready) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err == 0 ? 0 : -1;
        }
        if (rc == 0) {
            Net::Tools::SetSocketBlocking(fd, true);
            return fd;
        }
        ::close(fd);
    }
    error = "Failed to connect to: " + host + ":" + port;
    return -1;
}

} // namespace

// ok is set only when a JSON object body arrived; it says nothing about the HTTP status, which
// callers check themselves.
WebResult PostSigned(const std::string& host, const std::string& port, const std::string& path, FormFields fields,
                     int timeoutMs) {
    WebResult r;
    // The token covers the fields as they are before it is added, which matches the server
    // skipping "token" when it signs.
    fields.emplace_back("token", SignFields(fields));
    std::string body;
    for (const auto& [k, v] : fields)
        body += (body.empty() ? "" : "&") + UrlEncode(k) + "=" + UrlEncode(v);
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + host +
                          "\r\nAccept: */*\r\nUser-Agent: Tarnwick/0 (Linux; enrol)\r\n"
                          "Content-Type: application/x-www-form-urlencoded;charset=utf-8\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body + "\r\n";

    // One absolute deadline bounds both connecting and reading; the socket timeouts also bound
    // each single send and receive.
    const uint64_t deadline = Core::WorkLoop::NowMs() + static_cast<uint64_t>(timeoutMs);
    int fd = ConnectWithin(host, port, deadline, r.error);
    if (fd < 0)
        return r;
    Net::Tools::SetSocketTimeouts(fd, timeoutMs);
    SSL::Context context = SSL::CreateContext(SSL::Identity{}, host);
    Net::SSLPtr ssl = context ? Net::CreateSSL(fd, context, false, timeoutMs) : nullptr;
    if (!ssl) {
        ::close(fd);
        r.error = "Failed to create SSL Transport";
        return r;
    }
    Net::SSLSocket socket(host, std::move(ssl));
    int error = 0;
    size_t sent = 0;
    while (sent < request.size()) {
        int n = socket.Send(request.data() + sent, request.size() - sent, error);
        if (n <= 0) {
            r.error = "Empty response";
            return r;
        }
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    char buf[4096];
    // Reads until the peer closes, an error, 1 MiB or the deadline. Because of Connection: close,
    // the close marks the end of the answer.
    while (answer.size() < (1u << 20) && Core::WorkLoop::NowMs() < deadline) {
        int n = socket.Recv(buf, sizeof buf, error);
        if (n <= 0)
            break;
        answer.append(buf, static_cast<size_t>(n));
    }
    socket.Close();
    size_t headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string::npos || answer.compare(0, 5, "HTTP/") != 0) {
        r.error = answer.empty() ? "Empty response" : "Bad HTTP answer";
        return r;
    }
    // The status is the number after the first blank, so "HTTP/1.1 200 OK" gives 200.
    r.status = std::atoi(answer.c_str() + answer.find(' ') + 1);
    std::string text = answer.substr(headEnd + 4);
    // Everything after the blank line that ends the headers is taken as the JSON text.
    if (!ParseText(text, r.body) || !r.body.isObject()) {
        r.error = "http_nojson_response";
        return r;
    }
    r.ok = true;
    return r;
}

// The same csr and key are sent on every try, so the certificate finally returned pairs with the
// key appended to identity.
WebResult Enrol(const Enrolment& e, std::string& identity) {
    identity.clear();
    std::string csr, key;
    SSL::GenerateCSR("_", e.hid, csr, key);
    if (csr.empty()) {
        WebResult r;
        r.error = "cannot make a certificate request";
        return r;
    }
    WebResult r;
    // deletes counts the retries: after NODE_EXISTS the node is deleted and added again, giving at
    // most four adds and three deletes. A delete that fails returns its own result.
    for (int deletes = 0;; ++deletes) {
        FormFields add = {{"ver", "1"},   {"email", e.email}, {"password", e.password},
                          {"platform", "Linux"}, {"name", e.name},   {"hid", e.hid},
                          {"csr", csr},   {"timestamp", std::to_string(static_cast<int32_t>(time(nullptr)))}};
        r = PostSigned(e.host, e.port, "/nodes/add", add);
        if (!r.ok || r.body["error"].asString() != "NODE_EXISTS" || deletes == 3)
            break;
        FormFields del = {{"ver", "1"}, {"email", e.email}, {"password", e.password}, {"hid", e.hid},
                          {"timestamp", std::to_string(static_cast<int32_t>(time(nullptr)))}};
        WebResult d = PostSigned(e.host, e.port, "/nodes/delete", del);
        if (!d.ok || d.body["error"].asString() != "OK")
            return d;
    }
    // A NODE_EXISTS still present after the last delete ends here, as does any word other than OK.
    if (!r.ok || r.status != 200 || r.body["error"].asString() != "OK")
        return r;
    std::string cert = r.body["certificate"].isString() ? r.body["certificate"].asString() : std::string();
    // The certificate must validate together with the generated key before identity is filled;
    // otherwise ok turns false.
    if (cert.empty() || !SSL::ValidateIdentity(SSL::Identity{cert, key})) {
        r.ok = false;
        r.error = "bad_certificate";
        return r;
    }
    identity = cert + key;
    return r;
}

} // namespace tarnwick::Central
