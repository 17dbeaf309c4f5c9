/*
 * Serves JSON over HTTPS, one POST request per connection. Start opens the listener, starts at
 * least one worker and an acceptor thread. The acceptor puts accepted sockets into a shared queue
 * capped at kMaxQueued, closing any extras. Each worker takes a socket, records it in busy, and
 * runs Serve: TLS handshake, bounded reads of the head and body, one call to the handler, then the
 * written answer and a close. Stop sets stopping under the lock, shuts down sockets being served,
 * joins every thread and closes sockets still queued.
 */
#include "central/HttpServer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>

#include "common/Core/Logging.h"

namespace tarnwick::Central {

namespace {

// Any other status is sent with the reason "Error" but keeps its number.
const char* Reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    default: return "Error";
    }
}

// The cast to unsigned char keeps tolower defined for bytes above 127.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// A trailing CR is also cut, since getline leaves it on CRLF lines: " 42\r" becomes "42", and an
// all-blank text becomes empty.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// word is inserted without escaping, and callers pass fixed words: 408 with "TIMEOUT" gives
// {"error":"TIMEOUT"}.
HttpResponse ErrorResponse(int status, const char* word) {
    return {status, std::string("{\"error\":\"") + word + "\"}"};
}

void SetTimeouts(int fd, int ms) {
    // 10000 ms becomes {10 s, 0 µs}, and 1500 becomes {1 s, 500000 µs}. This bounds each single
    // send or receive; Serve keeps a separate overall deadline.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

} // namespace

HttpServer::HttpServer(SSL::Context context, Handler handler) : context(std::move(context)), handler(std::move(handler)) {}

HttpServer::~HttpServer() { Stop(); }

// Fails before opening anything when there is no TLS context. A count of 0 still starts one
// worker. The threads capture this, so Stop must run before destruction, as the destructor does.
bool HttpServer::Start(const std::string& host, const std::string& port, unsigned count, std::string& error) {
    if (!context) {
        error = "no TLS context";
        return false;
    }
    if (!listener.Open(host, port, error))
        return false;
    for (unsigned i = 0; i < std::max(1u, count); ++i)
        workers.emplace_back([this] { WorkerLoop(); });
    acceptor = std::thread([this] { AcceptLoop(); });
    LOG_INFO("Web interface listening on %s", listener.Address().c_str());
    return true;
}

// A second call returns at once because stopping is already set. Shutting down the busy sockets
// makes blocked SSL reads and writes return, so the joins below can finish.
void HttpServer::Stop() {
    {
        std::lock_guard g(lock);
        if (stopping)
            return;
        stopping = true;
        // Wake workers blocked on a slow client.
        for (int fd : busy)
            ::shutdown(fd, SHUT_RDWR);
    }
    listener.Stop();
    wake.notify_all();
    if (acceptor.joinable())
        acceptor.join();
    for (auto& t : workers)
        if (t.joinable())
            t.join();
    workers.clear();
    std::lock_guard g(lock);
    // These sockets were accepted but never taken by a worker, which exit on stopping even with
    // work queued.
    for (auto& [fd, peer] : queue)
        ::close(fd);
    queue.clear();
}

// stopping is checked under the lock after every Accept return, so a socket accepted during Stop
// is closed instead of queued. A negative fd means nothing was accepted, and the loop tries again.
void HttpServer::AcceptLoop() {
    Core::Tools::SetThreadName("web:accept");
    for (;;) {
        std::string peer;
        int fd = listener.Accept(500, &peer);
        std::unique_lock g(lock);
        if (stopping) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        if (fd < 0)
            continue;
        if (queue.size() >= kMaxQueued) {
            LOG_WARNING("Too many pending web requests; dropping %s", peer.c_str());
            ::close(fd);
            continue;
        }
        queue.emplace_back(fd, peer);
        g.unlock();
        wake.notify_one();
    }
}

// The socket is added to busy under the lock so Stop can shut it down. It leaves busy before being
// closed, so Stop never shuts down a descriptor number that a later accept has reused.
void HttpServer::WorkerLoop() {
    Core::Tools::SetThreadName("web:worker");
    for (;;) {
        std::unique_lock g(lock);
        wake.wait(g, [this] { return stopping || !queue.empty(); });
        if (stopping)
            return;
        auto [fd, peer] = queue.front();
        queue.pop_front();
        busy.push_back(fd);
        g.unlock();
        Serve(fd, peer);
        g.lock();
        busy.erase(std::find(busy.begin(), busy.end(), fd));
        g.unlock();
        ::close(fd);
    }
}

// The first line must hold method, path and version, with the version starting "HTTP/" and the
// path starting "/". Headers run until a blank line, and a header without a colon gives 400.
// Content-Length must be 1 to 9 digits, so stoul cannot overflow, and repeats must agree.
// Transfer-Encoding gives 501. Only after all headers: a non-POST method gives 405, a missing
// length 411, and more than 65536 bytes 413; for example, "Content-Length: 70000" gives 413.
// status is left untouched on success.
bool HttpServer::ParseHead(const std::string& head, std::string& method, std::string& path, size_t& contentLength,
                           int& status) {
    std::istringstream in(head);
    std::string line;
    if (!std::getline(in, line)) {
        status = 400;
        return false;
    }
    std::istringstream first(line);
    std::string version;
    if (!(first >> method >> path >> version) || version.compare(0, 5, "HTTP/") != 0 || path.empty() ||
        path[0] != '/') {
        status = 400;
        return false;
    }
    bool haveLength = false;
    contentLength = 0;
    while (std::getline(in, line)) {
        if (line == "\r" || line.empty())
            break;
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            status = 400;
            return false;
        }
        std::string name = Lower(Trim(line.substr(0, colon)));
        std::string value = Trim(line.substr(colon + 1));
        if (name == "content-length") {
            if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos ||
                (haveLength && std::stoul(value) != contentLength)) {
                status = 400;
                return false;
            }
            contentLength = std::stoul(value);
            haveLength = true;
        } else if (name == "transfer-encoding") {
            status = 501;
            return false;
        }
    }
    if (method != "POST") {
        status = 405;
        return false;
    }
    if (!haveLength) {
        status = 411;
        return false;
    }
    if (contentLength > kMaxBody) {
        status = 413;
        return false;
    }
    return true;
}

// Every response is JSON, not cached, and closes the connection, which matches the
// one-request-per-connection loop.
std::string HttpServer::FormatResponse(const HttpResponse& r) {
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) + "\r\n";
    out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\n";
    out += "Connection: close\r\n\r\n";
    out += r.body;
    return out;
}

void HttpServer::Serve(int fd, const std::string& peer) {
    using Clock = std::chrono::steady_clock;
    // Reading the head and body gets 3 × 10 s = 30 s in total, on top of the 10 s bound on each
    // single read.
    const auto deadline = Clock::now() + std::chrono::milliseconds(3 * kIoTimeoutMs);
    SetTimeouts(fd, kIoTimeoutMs);
    std::unique_ptr<::SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
        LOG_DEBUG("TLS handshake with %s failed: %s", peer.c_str(), ERR_reason_error_string(ERR_peek_last_error()));
        ERR_clear_error();
        return;
    }

    // The whole text is written unless a write fails. Then come a TLS close notice and a TCP
    // half-close, and then up to 8 reads of 512 bytes, each waiting up to 200 ms, so at most about
    // 1.6 s of draining.
    auto send = [&](const HttpResponse& r) {
        std::string text = FormatResponse(r);
        size_t done = 0;
        while (done < text.size()) {
            int n = SSL_write(ssl.get(), text.data() + done, static_cast<int>(text.size() - done));
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        SSL_shutdown(ssl.get());
        ::shutdown(fd, SHUT_WR);
        // Let the client read the answer before the socket goes: drain briefly.
        char sink[512];
        pollfd p{fd, POLLIN, 0};
        for (int i = 0; i < 8 && ::poll(&p, 1, 200) > 0; ++i)
            if (::recv(fd, sink, sizeof sink, 0) <= 0)
                break;
        ERR_clear_error();
    };

    std::string data;
    char buf[4096];
    size_t headEnd = std::string::npos;
    // The size and deadline are checked before each read, so a read that blocks can still take up
    // to 10 s more. A failed or closed read ends the connection with no answer.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kMaxHeader)
            return send(ErrorResponse(431, "BAD_REQUEST"));
        if (Clock::now() > deadline)
            return send(ErrorResponse(408, "TIMEOUT"));
        int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) {
            ERR_clear_error();
            return;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    std::string method, path;
    size_t length = 0;
    int status = 400;
    // Passes the head through the CRLF of its last header line, leaving out the blank line.
    if (!ParseHead(data.substr(0, headEnd + 2), method, path, length, status))
        return send(ErrorResponse(status, "BAD_REQUEST"));
    // Body bytes already read together with the head are kept.
    std::string body = data.substr(headEnd + 4);
    while (body.size() < length) {
        if (Clock::now() > deadline)
            return send(ErrorResponse(408, "TIMEOUT"));
        int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) {
            ERR_clear_error();
            return;
        }
        body.append(buf, static_cast<size_t>(n));
    }
    // The client may follow the body with a line break it does not count.
    body.resize(length);
    LOG_DEBUG("%s %s from %s (%zu bytes)", method.c_str(), path.c_str(), peer.c_str(), body.size());
    // The handler runs on this worker thread, so several calls can run at once.
    send(handler(method, path, body));
}

} // namespace tarnwick::Central
