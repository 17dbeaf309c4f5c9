#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <json/value.h>

#include "common/Core/WorkLoop.h"
#include "common/IO/Transport.h"

namespace tarnwick::JSON {

// Largest frame (format byte plus payload) taken from a peer; a longer one
// fails the link before anything is allocated for it.
constexpr uint32_t kMaxFrameSize = 64u << 20;
// CBOR payloads longer than this go out zlib-compressed.
constexpr size_t kCompressAbove = 2048;

// Error value of a link failed because the peer sent a frame that is too long
// or is not a packet (our own number, like the other link error values).
constexpr int kErrBadFrame = 22;

// Category of the link error values (0, 32, 108, 128, 138, 22 and the TLS and
// UDT libraries' codes) with the system's own texts, not the platform's errno ones.
const std::error_category& LinkErrorCategory();
inline std::error_code MakeLinkError(int value) { return std::error_code(value, LinkErrorCategory()); }

using RequestHandler = std::function<void(const std::string& cmd, const std::string& tag, const Json::Value& packet)>;
using FailureHandler = std::function<void(const std::error_code& error)>;
using AckHandler = std::function<void(const Json::Value& packet)>;
using ResponseHandler = std::function<void(const Json::Value& packet)>;
using ErrorHandler = std::function<void(const std::string& err, const Json::Value& packet)>;

// One request awaiting its answer.
struct Request {
    std::string tag;
    Json::Value packet; // as sent, tag included
    AckHandler ack;
    ResponseHandler response;
    ErrorHandler error;
};

// Error words our own requests end with when they never got an answer.
extern const char* const kErrTransportDead;   // "transport is dead"
extern const char* const kErrStoringFailed;   // "request storing failed"

// A message link: length-prefixed CBOR (or JSON text) frames carrying packets
// with "cmd", "tag" and "err", over one transport.
class Connection {
public:
    using Ptr = std::shared_ptr<Connection>;

    virtual bool Startup(RequestHandler onRequest, FailureHandler onFailure, Core::WorkLoop::Ptr loop) = 0;
    virtual void Shutdown() = 0;
    virtual ~Connection() = default;
    // Writes one frame and waits until the transport has written it.
    virtual bool Send(const Json::Value& packet) = 0;
    virtual void SetPingInterval(int64_t seconds, bool now) = 0;
    virtual void RequestWithAck(const Json::Value& packet, AckHandler onAck, ResponseHandler onResponse,
                                ErrorHandler onError) = 0;
    virtual void Request(const Json::Value& packet, ResponseHandler onResponse, ErrorHandler onError) = 0;
    virtual void Respond(const std::string& cmd, const std::string& tag, const std::string& err,
                         const Json::Value& packet) = 0;
};

Connection::Ptr CreateConnection(IO::Transport::Ptr transport, const std::string& name, const std::string& tagPrefix);

// Replaces the values of password-like members (only in a copy meant for the log).
void MaskPasswords(Json::Value& value);

// Lenient text of a member: "" for null, the printed form of numbers and
// booleans, compact JSON for objects and arrays.
std::string AsText(const Json::Value& value);

} // namespace tarnwick::JSON
