/*
 * Sets up a connected loopback TCP pair, wraps one end in a transport and a message connection
 * started on a one-thread owner work loop, and gives the other end to a raw peer that writes and
 * reads frames byte by byte. On the wire a frame is a four-byte little-endian length followed by
 * that many bytes, the first of which is a format byte; a zero length is an empty frame with no
 * format byte. Events records every callback the connection makes under one mutex and wakes
 * waiters through a condition variable, so tests wait on predicates and read snapshots instead of
 * sleeping.
 */
#pragma once
// Loopback links for message-connection tests: our connection on one end, a
// raw descriptor on the other that the test drives frame by frame.
#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "common/Core/WorkLoop.h"
#include "common/IO/Transport.h"
#include "common/JSON/Cbor.h"
#include "common/JSON/Connection.h"
#include "common/Net/TCPSocket.h"

namespace velmora_test {

// Two connected loopback TCP descriptors.
inline bool LoopbackPair(int& a, int& b)
{
    // Both descriptors start at -1, so a caller can see which ones were never opened.
    a = b = -1;
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0)
        return false;
    // The zeroed port asks the kernel for a free one; getsockname then writes the chosen port back
    // into addr, and connect reuses it.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener, 1) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (ok) {
        a = ::socket(AF_INET, SOCK_STREAM, 0);
        ok = a >= 0 && ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    if (ok) {
        // A blocking connect to a listening loopback socket completes before accept is called, so
        // this single thread never waits on both at once.
        b = ::accept(listener, nullptr, nullptr);
        ok = b >= 0;
    }
    ::close(listener);
    // TCP_NODELAY turns off Nagle's delay, so small frames are sent at once instead of being held
    // back for coalescing.
    if (ok) {
        int one = 1;
        ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return ok;
}

// Bounded blocking I/O on the test's end of a link.
class RawPeer {
public:
    explicit RawPeer(int fd) : fd(fd) {}
    ~RawPeer() { Close(); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    void Close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    bool Write(const std::vector<uint8_t>& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
            // A partial send only advances the offset, while an error or a zero result ends with
            // false.
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Exactly n bytes within the time limit.
    bool ReadExact(size_t n, std::vector<uint8_t>& out, int timeoutMs = 60000)
    {
        out.resize(n);
        size_t got = 0;
        // One deadline covers the whole read, and each poll waits only for the time still left, so
        // many small arrivals cannot stretch the limit.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0)
                return false;
            pollfd p{fd, POLLIN, 0};
            // A poll timeout or error just loops back to the deadline check.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
            // Zero means the other side closed. On any false return, out keeps its full size with
            // only the first got bytes filled.
            if (r <= 0)
                return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }

    // Whether any byte arrives within the time (used only to check that nothing does).
    bool Readable(int timeoutMs)
    {
        pollfd p{fd, POLLIN, 0};
        // Any reported event counts, so a hang-up or error on the descriptor also makes this true,
        // not only arriving data.
        return ::poll(&p, 1, timeoutMs) > 0;
    }

    struct Frame {
        uint32_t length = 0; // 0 for an empty frame
        uint8_t format = 0;
        std::vector<uint8_t> payload;
    };

    bool ReadFrame(Frame& frame, int timeoutMs = 60000)
    {
        std::vector<uint8_t> head;
        if (!ReadExact(4, head, timeoutMs))
            return false;
        // The top byte is widened before the 24-bit shift so that a value of 0x80 or more does not
        // overflow int.
        frame.length = head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
        frame.payload.clear();
        // An empty frame returns with the payload cleared but with format left over from the
        // previous frame read.
        if (frame.length == 0)
            return true;
        std::vector<uint8_t> body;
        if (!ReadExact(frame.length, body, timeoutMs))
            return false;
        // The length counts the format byte, so a length of 1 yields an empty payload.
        frame.format = body[0];
        frame.payload.assign(body.begin() + 1, body.end());
        return true;
    }

    // The next non-empty frame decoded (CBOR or zlib CBOR).
    bool ReadPacket(Json::Value& packet, int timeoutMs = 60000);

    static std::vector<uint8_t> FrameOf(uint8_t format, const std::vector<uint8_t>& payload)
    {
        // The length counts the format byte plus the payload: a 3-byte payload gives length 4,
        // header 04 00 00 00, and 8 bytes in total.
        const uint32_t l = static_cast<uint32_t>(payload.size() + 1);
        std::vector<uint8_t> f(5 + payload.size());
        for (int i = 0; i < 4; ++i)
            f[i] = uint8_t(l >> (8 * i));
        f[4] = format;
        std::copy(payload.begin(), payload.end(), f.begin() + 5);
        return f;
    }

    static std::vector<uint8_t> CborFrame(const Json::Value& packet)
    {
        std::vector<uint8_t> cbor;
        tarnwick::JSON::CborEncode(packet, cbor);
        // Format 3 marks a CBOR payload, the one that ReadPacket decodes with CborDecode.
        return FrameOf(3, cbor);
    }

    bool WritePacket(const Json::Value& packet) { return Write(CborFrame(packet)); }
    bool WriteEmpty() { return Write({0, 0, 0, 0}); }

    int fd;
};

inline bool RawPeer::ReadPacket(Json::Value& packet, int timeoutMs)
{
    Frame frame;
    do {
        if (!ReadFrame(frame, timeoutMs))
            return false;
    } while (frame.length == 0);
    std::string error;
    // Only formats 3 and 4 are understood. Any other format, and any decode error, gives false,
    // and the error text is dropped.
    if (frame.format == 3)
        return tarnwick::JSON::CborDecode(frame.payload.data(), frame.payload.size(), packet, error);
    if (frame.format == 4)
        return tarnwick::JSON::ZlibInflate(frame.payload.data(), frame.payload.size(), packet, error);
    return false;
}

// Everything the connection reports to its owner, with bounded waits.
class Events {
public:
    struct Incoming {
        std::string cmd, tag;
        Json::Value packet;
    };

    tarnwick::JSON::RequestHandler OnRequest()
    {
        // Each handler captures this, so the Events object must outlive the connection that holds
        // the handler; Link declares events first so that it is destroyed last.
        return [this](const std::string& cmd, const std::string& tag, const Json::Value& packet) {
            // Add runs the lambda before it returns, so capturing the handler's arguments by
            // reference is enough.
            Add([&] { requests.push_back({cmd, tag, packet}); });
        };
    }
    tarnwick::JSON::FailureHandler OnFailure()
    {
        return [this](const std::error_code& ec) { Add([&] { failures.push_back(ec); }); };
    }
    tarnwick::JSON::AckHandler OnAck(const std::string& id)
    {
        return [this, id](const Json::Value& p) { Add([&] { log.push_back("ack:" + id); acks.push_back(p); }); };
    }
    tarnwick::JSON::ResponseHandler OnResponse(const std::string& id)
    {
        return [this, id](const Json::Value& p) {
            Add([&] { log.push_back("ok:" + id); responses.push_back(p); });
        };
    }
    tarnwick::JSON::ErrorHandler OnError(const std::string& id)
    {
        return [this, id](const std::string& err, const Json::Value& p) {
            Add([&] { log.push_back("err:" + id + ":" + err); errors.push_back(p); });
        };
    }

    // Waits until the predicate holds (checked under the lock), at most a minute.
    bool WaitFor(const std::function<bool()>& predicate, int timeoutMs = 60000)
    {
        // wait_for with a predicate checks it on entry and after each notification, always under
        // the lock, so the predicate may read the vectors directly. False means the time ran out
        // with the predicate still false.
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), predicate);
    }

    template <class F>
    auto Read(F f)
    {
        // The result of f is returned by value, so a lambda that returns a member vector hands
        // back a copy made under the lock.
        std::lock_guard<std::mutex> guard(lock);
        return f();
    }

    std::vector<Incoming> requests;
    std::vector<std::error_code> failures;
    std::vector<Json::Value> acks, responses, errors;
    std::vector<std::string> log;

private:
    template <class F>
    void Add(F f)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            f();
        }
        // Waiters are woken after the lock is released, so they can take it at once.
        changed.notify_all();
    }
    std::mutex lock;
    std::condition_variable changed;
};

// Our connection on a loopback link with its owner's loop, and the raw peer.
struct Link {
    explicit Link(const std::string& name = "Master", const std::string& prefix = "t-", bool start = true)
    {
        int a, b;
        // On failure the Link is left without a peer, connection or loop; the destructor copes
        // with that, but callers must not use them.
        if (!LoopbackPair(a, b)) {
            ADD_FAILURE() << "no loopback pair";
            return;
        }
        peer = std::make_unique<RawPeer>(b);
        transport = tarnwick::IO::CreateTransport(tarnwick::Net::CreateTCPSocket(name, a));
        connection = tarnwick::JSON::CreateConnection(transport, name, prefix);
        loop = tarnwick::Core::WorkLoop::Create("owner");
        loop->Launch(1);
        // Passing start as false lets a test prepare things before it calls Start itself.
        if (start)
            Start();
    }
    ~Link()
    {
        // Each step checks for null, so a Link whose constructor gave up early still tears down.
        if (connection)
            connection->Shutdown();
        connection.reset();
        transport.reset();
        if (loop)
            loop->Terminate(true);
    }
    bool Start() { return connection->Startup(events.OnRequest(), events.OnFailure(), loop); }

    Events events;
    std::unique_ptr<RawPeer> peer;
    tarnwick::IO::Transport::Ptr transport;
    tarnwick::JSON::Connection::Ptr connection;
    tarnwick::Core::WorkLoop::Ptr loop;
};

inline Json::Value Packet(const std::string& cmd, const std::string& tag = {}, const std::string& err = {})
{
    // Empty arguments leave their field out, so Packet("tail", "t") yields an object with only cmd
    // and tag.
    Json::Value p(Json::objectValue);
    if (!cmd.empty())
        p["cmd"] = cmd;
    if (!tag.empty())
        p["tag"] = tag;
    if (!err.empty())
        p["err"] = err;
    return p;
}

} // namespace velmora_test
