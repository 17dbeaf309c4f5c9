/*
 * Shared helpers for the network tests: a process-wide log capture, and socket helpers that
 * create, connect, time-limit, and fully send or receive on descriptors. It also provides a
 * scripted server, an echo server, a push-and-read-back check, thread counting and a deterministic
 * byte pattern. Both servers run an accept loop on their own thread that polls the listener
 * together with an eventfd. Their destructors write to the eventfd before joining, so the threads
 * end even when no client comes. Servers get their port from Listen, and tests read it from port
 * or Port().
 */
#pragma once
// Helpers of the network tests: a log capture, a loopback echo server and a
// one-connection scripted peer. Every wait here is bounded.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Core/Logging.h"

namespace nettest {

// Collects every log line of the process (all levels).
class LogCapture : public tarnwick::Core::Logging::Writer {
public:
    // Created once on first use, since a function-local static is initialized once even with
    // concurrent callers. It is registered as a log writer and never deleted, so it keeps
    // collecting until the process ends.
    static LogCapture& Get()
    {
        static LogCapture* capture = [] {
            auto* c = new LogCapture;
            tarnwick::Core::Logging::AddWriter(c, 0);
            tarnwick::Core::Logging::SetLevel(0, 5);
            return c;
        }();
        return *capture;
    }
    void Write(int, const char* label, const char* format, va_list args) override
    {
        char text[2048];
        // Lines longer than 2047 characters are cut, because vsnprintf truncates at the end of the
        // buffer.
        std::vsnprintf(text, sizeof text, format, args);
        // The lock is taken only after formatting; log lines may come from the connector's threads
        // while a test reads them.
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(std::string(label ? label : "") + ": " + text);
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(lock);
        lines.clear();
    }
    bool Contains(const std::string& part)
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& l : lines)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
    std::string All()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::string all;
        for (auto& l : lines)
            all += l + "\n";
        return all;
    }

private:
    std::mutex lock;
    std::vector<std::string> lines;
};

inline void SetTimeouts(int fd, int ms)
{
    // Splits milliseconds into seconds and microseconds: 5000 gives {5, 0} and 300 gives {0,
    // 300000}. After the time-out a blocked recv or send fails instead of waiting on.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A listening socket on the loopback address with a kernel-chosen port.
inline int Listen(const char* address, int& port, int backlog = 16)
{
    // Any address containing a colon is taken as IPv6.
    bool v6 = std::string(address).find(':') != std::string::npos;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed storage leaves the port at 0, so bind lets the kernel choose it and getsockname
    // reads it back. port is written only on success, and the result is -1 on failure.
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, address, &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, address, &a->sin_addr);
        len = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

// A port on 127.0.0.1 that nobody listens on (bound, never listened).
class ClosedPort {
public:
    // Bound but never listening, so a connection attempt is refused. While this object lives it
    // holds the port, and no other socket can take it.
    ClosedPort()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd, reinterpret_cast<sockaddr*>(&a), len);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~ClosedPort() { close(fd); }
    int port = 0;

private:
    int fd = -1;
};

// A blocking connect that returns -1, with the descriptor closed, when the connection is refused
// or unreachable.
inline int ConnectTo(const char* address, int port)
{
    bool v6 = std::string(address).find(':') != std::string::npos;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address, &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &a->sin_addr);
        len = sizeof *a;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool SendAll(int fd, const void* data, size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. Partial
        // sends advance the pointer until every byte is out.
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

inline bool SendText(int fd, const std::string& s) { return SendAll(fd, s.data(), s.size()); }

inline bool RecvAll(int fd, void* data, size_t len)
{
    char* p = static_cast<char*>(data);
    while (len > 0) {
        ssize_t n = recv(fd, p, len, 0);
        // End of stream, an error or a time-out all return false, possibly after part of the
        // buffer was filled.
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

inline std::vector<uint8_t> RecvBytes(int fd, size_t len)
{
    std::vector<uint8_t> v(len);
    // Empty on any failure, so callers compare the bytes without checking a separate flag.
    if (!RecvAll(fd, v.data(), len))
        v.clear();
    return v;
}

// Serves one connection at a time with a script on its own thread; stops
// through an eventfd, so the destructor never waits on a peer.
class ScriptedServer {
public:
    using Script = std::function<void(int fd)>;
    // listener and stop are set before the thread starts, so the thread sees both. Each accepted
    // connection gets 5 s timeouts, runs the script, is closed, and only then counts in accepted.
    explicit ScriptedServer(Script s, const char* address = "127.0.0.1", int connections = 1)
        : script(std::move(s))
    {
        listener = Listen(address, port);
        stop = eventfd(0, EFD_CLOEXEC);
        thread = std::thread([this, connections] {
            for (int i = 0; i < connections; ++i) {
                pollfd fds[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
                // Stops after 20 s with no client, or once stop is written, without accepting
                // further connections.
                if (poll(fds, 2, 20000) <= 0 || (fds[1].revents & POLLIN))
                    return;
                int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                SetTimeouts(fd, 5000);
                script(fd);
                close(fd);
                accepted.fetch_add(1);
            }
        });
    }
    ~ScriptedServer()
    {
        uint64_t one = 1;
        // The eventfd counter stays non-zero, so stop remains readable for every later poll.
        [[maybe_unused]] ssize_t n = write(stop, &one, sizeof one);
        thread.join();
        close(listener);
        close(stop);
    }
    std::string Port() const { return std::to_string(port); }
    int port = 0;
    std::atomic<int> accepted{0};

private:
    Script script;
    int listener = -1;
    int stop = -1;
    std::thread thread;
};

// Echoes every connection until the peer closes its sending side.
class EchoServer {
public:
    explicit EchoServer(const char* address = "127.0.0.1")
    {
        listener = Listen(address, port);
        stop = eventfd(0, EFD_CLOEXEC);
        thread = std::thread([this] { Run(); });
    }
    ~EchoServer()
    {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(stop, &one, sizeof one);
        thread.join();
        // Sessions are joined only after the accept thread has ended, because that thread is the
        // only one that appends to sessions.
        for (auto& t : sessions)
            t.join();
        close(listener);
        close(stop);
    }
    std::string Port() const { return std::to_string(port); }
    int port = 0;

private:
    void Run()
    {
        for (;;) {
            pollfd fds[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
            // Ends after 60 s without a new client, or when stop becomes readable.
            if (poll(fds, 2, 60000) <= 0 || (fds[1].revents & POLLIN))
                return;
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            // One thread per connection, so concurrent tunnels are echoed independently.
            sessions.emplace_back([this, fd] { Echo(fd); });
        }
    }
    void Echo(int fd)
    {
        std::vector<char> buf(65536);
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
            // stop is never read, so a single write ends every session as well as the accept loop.
            if (poll(fds, 2, 30000) <= 0 || (fds[1].revents & POLLIN))
                break;
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0 || !SendAll(fd, buf.data(), static_cast<size_t>(n)))
                break;
        }
        // Half-closes after the peer's end of stream or a failure, so the peer reads end of stream
        // after all echoed bytes.
        shutdown(fd, SHUT_WR);
        close(fd);
    }
    int listener = -1;
    int stop = -1;
    std::thread thread;
    std::vector<std::thread> sessions;
};

// Pushes the bytes through fd with a writer thread while reading as many back.
// No half-close: proxies may end both directions at the first end of stream.
inline std::vector<uint8_t> EchoThrough(int fd, const std::vector<uint8_t>& data)
{
    SetTimeouts(fd, 20000);
    // Writing on its own thread keeps both directions moving. Sending 8 MiB before reading could
    // fill every buffer and block both ends.
    std::thread writer([&] { SendAll(fd, data.data(), data.size()); });
    std::vector<uint8_t> back;
    back.reserve(data.size());
    std::vector<uint8_t> buf(65536);
    while (back.size() < data.size()) {
        // Reads no more than is still expected, so bytes beyond the data stay in the socket.
        ssize_t n = recv(fd, buf.data(), std::min(buf.size(), data.size() - back.size()), 0);
        if (n <= 0)
            break;
        back.insert(back.end(), buf.begin(), buf.begin() + n);
    }
    // On a short read, shutdown makes the writer's blocked send fail, so the join returns.
    if (back.size() < data.size())
        shutdown(fd, SHUT_RDWR); // unblocks the writer
    writer.join();
    return back;
}

// Threads of this process; a test that lets a component's thread end on its
// own waits (bounded) for the count to come back before the process exits.
inline size_t ThreadCount()
{
    size_t n = 0;
    // Each entry of /proc/self/task is one thread; "." and ".." are skipped.
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

inline bool WaitThreadCount(size_t n)
{
    // 4000 polls 5 ms apart, about 20 s in all.
    for (int i = 0; i < 4000; ++i) {
        if (ThreadCount() <= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed = 12345)
{
    std::vector<uint8_t> v(size);
    uint32_t x = seed;
    for (auto& b : v) {
        // A linear congruential step. The top byte is kept because the low bits of such a
        // generator repeat with short periods. The same seed always gives the same bytes, so
        // echoed data can be compared with a fresh copy.
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

} // namespace nettest
