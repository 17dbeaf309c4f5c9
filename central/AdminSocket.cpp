#include "central/AdminSocket.h"
#include "central/JsonText.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>


#include "common/Core/Logging.h"
#include "common/Core/WorkLoop.h"

namespace tarnwick::Central {

namespace {

bool MakeAddress(const std::string& path, sockaddr_un& addr, std::string& error) {
    addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        error = "admin socket path too long: " + path;
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// One line (without its line feed) within the deadline and the size bound.
bool ReadLine(int fd, std::string& line, size_t max, int timeoutMs) {
    line.clear();
    uint64_t deadline = Core::WorkLoop::NowMs() + static_cast<uint64_t>(timeoutMs);
    char buf[512];
    for (;;) {
        uint64_t now = Core::WorkLoop::NowMs();
        if (now >= deadline)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(deadline - now)) <= 0)
            return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return !line.empty() && n == 0;
        line.append(buf, static_cast<size_t>(n));
        size_t nl = line.find('\n');
        if (nl != std::string::npos) {
            line.resize(nl);
            return true;
        }
        if (line.size() > max)
            return false;
    }
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

AdminSocket::~AdminSocket() { Stop(); }

bool AdminSocket::Start(const std::string& socketPath, Handler h, std::string& error) {
    sockaddr_un addr;
    if (!MakeAddress(socketPath, addr, error))
        return false;
    // A server that is still running answers; then this one must not take over.
    Json::Value probe(Json::objectValue), answer;
    probe["cmd"] = "ping";
    std::string ignored;
    if (Call(socketPath, probe, answer, ignored)) {
        error = "another server is running with this root (" + socketPath + ")";
        return false;
    }
    ::unlink(socketPath.c_str());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    mode_t old = ::umask(077);
    bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0;
    ::umask(old);
    if (!ok || ::pipe2(wake, O_CLOEXEC) != 0) {
        error = "admin socket " + socketPath + ": " + std::strerror(errno);
        return false;
    }
    ::chmod(socketPath.c_str(), 0600);
    path = socketPath;
    handler = std::move(h);
    thread = std::thread([this] { Loop(); });
    return true;
}

void AdminSocket::Stop() {
    if (wake[1] >= 0) {
        char b = 1;
        [[maybe_unused]] auto n = ::write(wake[1], &b, 1);
    }
    if (thread.joinable())
        thread.join();
    for (int* f : {&fd, &wake[0], &wake[1]})
        if (*f >= 0) {
            ::close(*f);
            *f = -1;
        }
    if (!path.empty()) {
        ::unlink(path.c_str());
        path.clear();
    }
}

void AdminSocket::Loop() {
    Core::Tools::SetThreadName("central:admin");
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        if (p[1].revents)
            return;
        if (!(p[0].revents & POLLIN))
            continue;
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        Serve(c);
        ::close(c);
    }
}

void AdminSocket::Serve(int c) {
    std::string line;
    Json::Value request, answer;
    if (!ReadLine(c, line, kMaxRequest, kTimeoutMs) || !ParseText(line, request) || !request.isObject()) {
        answer["error"] = "bad request";
    } else if (request["cmd"].isString() && request["cmd"].asString() == "ping") {
        answer["error"] = "OK";
    } else {
        answer = handler(request);
    }
    WriteAll(c, CompactText(answer) + "\n");
}

bool AdminSocket::Call(const std::string& socketPath, const Json::Value& request, Json::Value& answer,
                       std::string& error) {
    sockaddr_un addr;
    if (!MakeAddress(socketPath, addr, error))
        return false;
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = "the server is not running (no " + socketPath + ")";
        if (c >= 0)
            ::close(c);
        return false;
    }
    std::string line;
    bool ok = WriteAll(c, CompactText(request) + "\n") && ReadLine(c, line, 1 << 24, 30000) && ParseText(line, answer);
    ::close(c);
    if (!ok)
        error = "no answer from the server";
    return ok;
}

} // namespace tarnwick::Central
