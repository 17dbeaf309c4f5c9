/*
 * Implements the message link over one transport. Each frame is a 4-byte little-endian length, a
 * format byte and a payload; sends use format 3 (CBOR), or 4 once FinishFrame has zlib-compressed
 * a large payload. Reading is a chain with one read outstanding: ReadHeader, then OnHeader
 * (keep-alives or the body request), then OnBody, Dispatch and ReadHeader again. Dispatch matches
 * a packet's tag against the pending map to reach a request's ack, response or error handler, or
 * else hands it to the owner's request handler, posting calls through PostCall. The flags active,
 * closing and started are atomics; pending sits under requestLock, handlers and the loop under
 * handlerLock, and the timers under timerLock.
 */
#include "common/JSON/ConnectionImpl.h"

#include <zlib.h>

#include <cstring>
#include <memory>

#include <boost/algorithm/string/predicate.hpp>
#include <json/writer.h>

#include "common/Core/Logging.h"
#include "common/JSON/Cbor.h"
#include "common/JSON/Converter.h"

namespace tarnwick::JSON {

// Handed to error handlers by Shutdown, and by Perform when the link is offline or the send fails.
const char* const kErrTransportDead = "transport is dead";
// Handed to error handlers when a packet has no "cmd" or Store refuses the request.
const char* const kErrStoringFailed = "request storing failed";

namespace {

// Only kErrBadFrame gets its own text here; every other value is passed to IO::ErrorText.
class LinkCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "link"; }
    std::string message(int value) const override
    {
        if (value == kErrBadFrame)
            return "Invalid frame";
        return IO::ErrorText(value);
    }
};

// Multi-line JSON with a three-space indent, used only to build log lines.
std::string StyledText(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "   ";
    return Json::writeString(builder, value);
}

// Member names arrive as a begin/end range, not NUL-terminated, so lengths are compared before
// bytes. For example, "passwd2" has length 7, matches no listed key and is left unmasked.
bool IsKeyMasked(const char* begin, const char* end)
{
    static const char* const keys[] = {"passwd", "symmetric_key", "password", "proxy_passwd"};
    const size_t n = static_cast<size_t>(end - begin);
    for (const char* key : keys)
        if (std::strlen(key) == n && std::memcmp(key, begin, n) == 0)
            return true;
    return false;
}

} // namespace

// A function-local static gives one category object, so error codes made by MakeLinkError compare
// equal by category.
const std::error_category& LinkErrorCategory()
{
    static const LinkCategory category;
    return category;
}

// jsoncpp's asString prints numbers and booleans, so a tag of 7 becomes "7". Objects and arrays
// are written with an empty indentation, giving one line.
std::string AsText(const Json::Value& value)
{
    switch (value.type()) {
    case Json::nullValue:
        return std::string();
    case Json::arrayValue:
    case Json::objectValue: {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        return Json::writeString(builder, value);
    }
    default:
        return value.asString();
    }
}

// An object-valued member is recursed into and is never replaced itself, even when its name
// matches a masked key.
void MaskPasswords(Json::Value& value)
{
    if (value.isArray()) {
        // Array elements are reached only here; objects among them are walked.
        for (Json::Value& item : value)
            if (item.isObject())
                MaskPasswords(item);
        return;
    }
    if (!value.isObject())
        return;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it->isObject()) {
            MaskPasswords(*it);
            continue;
        }
        // memberName with an end pointer gives the exact name bounds, including names with
        // embedded NULs.
        const char* end = nullptr;
        const char* begin = it.memberName(&end);
        if (IsKeyMasked(begin, end))
            *it = "*****";
    }
}

Connection::Ptr CreateConnection(IO::Transport::Ptr transport, const std::string& name, const std::string& tagPrefix)
{
    return std::make_shared<ConnectionImpl>(std::move(transport), name, tagPrefix);
}

ConnectionImpl::ConnectionImpl(IO::Transport::Ptr t, std::string n, std::string prefix)
    : transport(std::move(t)), name(std::move(n)), tagPrefix(std::move(prefix))
{
}

ConnectionImpl::~ConnectionImpl()
{
    Shutdown();
    LOG_DEBUG(": destroy.");
}

IO::Transport::Ptr ConnectionImpl::GetTransport()
{
    std::lock_guard<std::mutex> guard(transportLock);
    return transport;
}

Core::WorkLoop::Ptr ConnectionImpl::GetLoop()
{
    std::lock_guard<std::mutex> guard(handlerLock);
    return workLoop;
}

// Handlers are wrapped in shared_ptr to const so that readers can copy the pointer under
// handlerLock and call it without the lock. They are installed even when the call goes on to
// return false or the link is already running.
bool ConnectionImpl::Startup(RequestHandler onRequest, FailureHandler onFailure, Core::WorkLoop::Ptr loop)
{
    {
        std::lock_guard<std::mutex> guard(handlerLock);
        requestHandler = onRequest ? std::make_shared<const RequestHandler>(std::move(onRequest)) : nullptr;
        failureHandler = onFailure ? std::make_shared<const FailureHandler>(std::move(onFailure)) : nullptr;
        workLoop = std::move(loop);
    }
    if (!GetTransport()) {
        LOG_ERROR("No Transport");
        return false;
    }
    if (active.load())
        return true;
    // A connection is started once: a failed one is shut down, not revived,
    // and never gets a second read chain.
    if (started.exchange(true))
        return true;
    // Set before the first read, so a header callback that fires at once sees the link as active.
    active.store(true);
    LOG_DEBUG("Starting JSON connection...");
    ReadHeader();
    LOG_DEBUG("JSON connection started");
    return true;
}

// Ends the link and every pending request, in this order: the closing flag, timers, the transport,
// pending requests and then the handlers.
void ConnectionImpl::Shutdown()
{
    // Set first, so any Fail caused by the Terminate below does not notify the owner.
    closing.store(true);
    bool expected = true;
    if (active.compare_exchange_strong(expected, false))
        LOG_INFO("Transport is marked as inactive.");

    if (Core::WorkLoop::Ptr loop = GetLoop()) {
        std::lock_guard<std::mutex> guard(timerLock);
        loop->Cancel(pongTimeout);
        loop->Cancel(pingTimer);
        pongTimeout = 0;
        pingTimer = 0;
    }

    IO::Transport::Ptr t;
    {
        std::lock_guard<std::mutex> guard(transportLock);
        // The transport is taken out under its lock and terminated outside it, so GetTransport
        // callers never wait on Terminate.
        t.swap(transport);
    }
    if (t) {
        LOG_DEBUG("Shutting down Transport...");
        t->Terminate();
        t.reset();
        LOG_DEBUG("Transport is down.");
    }

    // Error handlers run outside the request lock, so they may make new
    // requests (which then fail at once) without deadlocking.
    std::map<std::string, RequestPtr> ended;
    {
        std::lock_guard<std::mutex> guard(requestLock);
        ended.swap(pending);
    }
    // These error handlers run directly on the calling thread, not through PostCall, with an empty
    // object as the packet.
    for (auto& [tag, request] : ended)
        if (request->error)
            request->error(kErrTransportDead, Json::Value(Json::objectValue));

    std::lock_guard<std::mutex> guard(handlerLock);
    requestHandler = nullptr;
    failureHandler = nullptr;
    workLoop = nullptr;
}

// The first four bytes hold the length, filled in later by FinishFrame; byte 4 is the format, 3,
// and CborEncode appends the payload after it.
std::vector<uint8_t> ConnectionImpl::BuildFrame(const Json::Value& packet)
{
    std::vector<uint8_t> frame(5, 0);
    frame[4] = 3;
    CborEncode(packet, frame);
    FinishFrame(frame);
    return frame;
}

// Compresses the payload when it exceeds kCompressAbove, then writes the length field, which
// counts the format byte plus the payload. For example, a 100-byte payload gives a 105-byte frame,
// a length of 101 and header bytes 65 00 00 00.
void ConnectionImpl::FinishFrame(std::vector<uint8_t>& frame)
{
    const size_t s = frame.size();
    if (s > 5 + kCompressAbove) {
        // Only the compressed bytes are copied out, so the work buffer needs no zeroing.
        std::unique_ptr<uint8_t[]> zipped(new uint8_t[2 * s + 17]);
        uLongf zipSize = static_cast<uLongf>(2 * s + 12);
        // If compress fails, the frame is left as uncompressed format 3.
        if (compress(zipped.get() + 5, &zipSize, frame.data() + 5, static_cast<uLong>(s - 5)) == Z_OK) {
            frame.resize(5 + zipSize);
            std::memcpy(frame.data() + 5, zipped.get() + 5, zipSize);
            frame[4] = 4;
        }
    }
    const uint32_t length = static_cast<uint32_t>(frame.size() - 4);
    for (int i = 0; i < 4; ++i)
        frame[i] = static_cast<uint8_t>(length >> (8 * i));
}

bool ConnectionImpl::Send(const Json::Value& packet)
{
    return Send(BuildFrame(packet));
}

// A negative write count fails only this send. A transport error also fails the whole link through
// Fail.
bool ConnectionImpl::Send(const std::vector<uint8_t>& frame)
{
    IO::Transport::Ptr t = GetTransport();
    if (!active.load() || !t) {
        LOG_WARNING("Aloha! Transport is dead.");
        return false;
    }
    // The transport's synchronous write is ordered with its queued sends and,
    // when nothing is queued, writes on this thread without a copy or a
    // thread switch; this call waits for the bytes either way.
    int error = 0;
    const int written = t->SendSync(frame.data(), frame.size(), error);
    if (written < 0) {
        LOG_ERROR("Send failed");
        return false;
    }
    if (error != 0) {
        LOG_ERROR("Failure: %s", MakeLinkError(error).message().c_str());
        Fail(error);
        return false;
    }
    return true;
}

// The log line fires only on the first call. The owner's failure handler, however, is posted on
// every call made before Shutdown.
void ConnectionImpl::Fail(int error)
{
    bool expected = true;
    if (active.compare_exchange_strong(expected, false))
        LOG_INFO("Transport was marked as inactive. Notifying owner...");
    // The owner that shut the link down has been told all it needs.
    if (closing.load())
        return;
    std::shared_ptr<const FailureHandler> handler;
    {
        std::lock_guard<std::mutex> guard(handlerLock);
        handler = failureHandler;
    }
    if (handler)
        PostCall([handler, code = MakeLinkError(error)] { (*handler)(code); });
}

// Without a work loop, the call runs synchronously on the current thread, which may be the
// transport's callback thread.
void ConnectionImpl::PostCall(std::function<void()> call)
{
    Core::WorkLoop::Ptr loop = GetLoop();
    if (loop)
        loop->Post(std::move(call));
    else
        call();
}

// The callback holds a shared_ptr to this object, so the connection lives while a read is
// outstanding.
void ConnectionImpl::ReadHeader()
{
    IO::Transport::Ptr t = GetTransport();
    auto self = shared_from_this();
    if (!t || !t->RecvExact(4, [self](const uint8_t* data, size_t count, int error) {
            self->OnHeader(data, count, error);
        }))
        Fail(IO::kErrNoStream);
}

// The length is decoded little-endian; for example, bytes 01 01 00 00 give 257. A zero length is a
// keep-alive, not a frame.
void ConnectionImpl::OnHeader(const uint8_t* data, size_t count, int error)
{
    if (!data || count != 4 || error != 0) {
        Fail(error != 0 ? error : IO::kErrShort);
        return;
    }
    const uint32_t length = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                            static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    if (length == 0) {
        // pongExpected is set by Ping and not cleared here, so after the first ping every
        // zero-length frame counts as a pong.
        if (pongExpected.load()) {
            LOG_DEBUG("Got pong.");
            Core::WorkLoop::Ptr loop = GetLoop();
            std::lock_guard<std::mutex> guard(timerLock);
            if (loop)
                loop->Cancel(pongTimeout);
            pongTimeout = 0;
        } else {
            LOG_DEBUG("Got ping, sending pong.");
            static const uint8_t empty[4] = {0, 0, 0, 0};
            if (IO::Transport::Ptr t = GetTransport())
                t->SendSyncNoError(empty, sizeof empty);
        }
        ReadHeader();
        return;
    }
    // Checked before RecvExact, so an oversized length never causes an allocation.
    if (length > kMaxFrameSize) {
        LOG_ERROR("Frame of %u bytes refused (limit %u bytes)", length, kMaxFrameSize);
        Fail(kErrBadFrame);
        return;
    }
    IO::Transport::Ptr t = GetTransport();
    auto self = shared_from_this();
    if (!t || !t->RecvExact(length, [self, length](const uint8_t* body, size_t got, int err) {
            self->OnBody(body, got, err, length);
        }))
        Fail(IO::kErrNoStream);
}

void ConnectionImpl::OnBody(const uint8_t* data, size_t count, int error, uint32_t length)
{
    if (!data || error != 0 || count != length) {
        Fail(error != 0 ? error : IO::kErrShort);
        return;
    }
    // A length of at least 1 is guaranteed here, so data[0] exists; it is the format byte that
    // selects the parser.
    Json::Value packet = GetConverter(data[0]).parse(data + 1, count - 1);
    if (!packet.isObject()) {
        // Undecodable, or a bare value with no meaning: the peer is not speaking our protocol.
        LOG_ERROR("Dropping link '%s': frame of %u bytes (format %u) is not a packet", name.c_str(), length,
                  static_cast<unsigned>(data[0]));
        Fail(kErrBadFrame);
        return;
    }
    // The next header is requested only after Dispatch, so frames are handled strictly in arrival
    // order.
    Dispatch(std::move(packet));
    ReadHeader();
}

// An "ACK" packet with no pending request or no ack handler falls through to Complete, which ends
// a matching request with the error word "ACK". Packets that match no pending tag, or that lack
// "err", go to the owner as peer requests.
void ConnectionImpl::Dispatch(Json::Value packet)
{
    const Json::Value& view = packet; // lookups must not add members
    const std::string tag = AsText(view["tag"]);
    const Json::Value& err = view["err"];
    if (err.isString() && err.asString() == "ACK") {
        if (Acknowledge(tag, packet))
            return;
    }
    if (Complete(tag, packet))
        return;

    LogPacket("Got request from", packet);
    const std::string cmd = AsText(view["cmd"]);
    std::shared_ptr<const RequestHandler> handler;
    {
        std::lock_guard<std::mutex> guard(handlerLock);
        handler = requestHandler;
    }
    if (handler)
        PostCall([handler, cmd, tag, packet = std::move(packet)] { (*handler)(cmd, tag, packet); });
}

// The request stays pending after an ack; only its ack handler is called, and the response is
// still awaited.
bool ConnectionImpl::Acknowledge(const std::string& tag, const Json::Value& packet)
{
    if (tag.empty() || !packet.isObject()) {
        LOG_ERROR("Bad arguments");
        return false;
    }
    if (!active.load()) {
        LOG_ERROR("Transport is dead.");
        return false;
    }
    RequestPtr request;
    {
        std::lock_guard<std::mutex> guard(requestLock);
        auto it = pending.find(tag);
        if (it != pending.end() && it->second->ack)
            request = it->second;
    }
    if (!request) {
        LOG_WARNING("Failed to ACK packet: '%s'", tag.c_str());
        return false;
    }
    PostCall([request, packet] { request->ack(packet); });
    return true;
}

// The entry is removed under requestLock, so an answer, Shutdown and Perform's failure path can
// never all end the same request: only one of them does.
ConnectionImpl::RequestPtr ConnectionImpl::Restore(const std::string& tag, bool onlyAnswered, const Json::Value& packet)
{
    if (tag.empty()) {
        LOG_ERROR("Tag is empty");
        return nullptr;
    }
    if (!active.load()) {
        LOG_ERROR("Transport is dead.");
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(requestLock);
    auto it = pending.find(tag);
    if (it == pending.end())
        return nullptr;
    // A packet without "err" is not an answer (perhaps a peer request whose tag
    // happens to equal ours): the request stays pending for its real answer.
    if (onlyAnswered && !packet.isMember("err"))
        return nullptr;
    RequestPtr request = it->second;
    pending.erase(it);
    return request;
}

// "OK" is matched case-insensitively, so "ok" counts as success. Any other value goes to the error
// handler, including a null "err", which AsText turns into "".
bool ConnectionImpl::Complete(const std::string& tag, Json::Value& packet)
{
    RequestPtr request = Restore(tag, true, packet);
    if (!request)
        return false;
    LogPacket("Got response from", packet);
    const std::string err = AsText(static_cast<const Json::Value&>(packet)["err"]);
    if (boost::algorithm::iequals(err, "OK", std::locale())) {
        // The packet is moved: a handled packet goes nowhere else.
        if (request->response)
            PostCall([request, packet = std::move(packet)] { request->response(packet); });
    } else if (request->error) {
        PostCall([request, err, packet = std::move(packet)] { request->error(err, packet); });
    }
    return true;
}

// A duplicate tag is refused, so the earlier request keeps its slot.
bool ConnectionImpl::Store(const RequestPtr& request)
{
    if (!request || request->packet.empty()) {
        LOG_ERROR("We've got bad request");
        return false;
    }
    std::lock_guard<std::mutex> guard(requestLock);
    // Checked under the lock: Shutdown clears "active" before it takes the
    // pending requests, so nothing stored here is ever left behind.
    if (!active.load()) {
        LOG_ERROR("Transport is dead.");
        return false;
    }
    if (!pending.emplace(request->tag, request).second) {
        LOG_ERROR("Request with tag '%s' is already stored", request->tag.c_str());
        return false;
    }
    return true;
}

// The word is copied into a string because the posted call may run after this returns.
void ConnectionImpl::ReportUnsent(const RequestPtr& request, const char* word)
{
    if (request->error)
        PostCall([request, w = std::string(word)] { request->error(w, Json::Value(Json::objectValue)); });
}

// A tag present in the packet is kept as text. Otherwise the prefix is joined to a counter; for
// example, prefix "c" with counter 41 gives "c41", written only into the stored copy of the
// packet.
void ConnectionImpl::RequestWithAck(const Json::Value& packet, AckHandler onAck, ResponseHandler onResponse,
                                    ErrorHandler onError)
{
    auto request = std::make_shared<JSON::Request>();
    request->ack = std::move(onAck);
    request->response = std::move(onResponse);
    request->error = std::move(onError);
    if (!packet.isObject() || !packet.isMember("cmd")) {
        LOG_ERROR("We've got bad request");
        ReportUnsent(request, kErrStoringFailed);
        return;
    }
    request->packet = packet;
    const Json::Value& tag = packet["tag"];
    if (!tag.isNull()) {
        request->tag = AsText(tag);
    } else {
        request->tag = tagPrefix + std::to_string(tagCounter.fetch_add(1));
        request->packet["tag"] = request->tag;
    }
    Perform(std::move(request));
}

void ConnectionImpl::Request(const Json::Value& packet, ResponseHandler onResponse, ErrorHandler onError)
{
    RequestWithAck(packet, nullptr, std::move(onResponse), std::move(onError));
}

// Only requests with a response handler are stored, and they are stored before sending so that an
// answer arriving before Send returns still finds them. Unstored requests can reach their handlers
// only through local failures.
void ConnectionImpl::Perform(RequestPtr request)
{
    if (!active.load()) {
        LOG_ERROR("No more requests: transport is offline.");
        ReportUnsent(request, kErrTransportDead);
        return;
    }
    const bool stored = request->response != nullptr;
    if (stored && !Store(request)) {
        LOG_ERROR("request storing failed.");
        ReportUnsent(request, kErrStoringFailed);
        return;
    }
    LogPacket("Sending to", request->packet);
    if (Send(request->packet))
        return;
    if (stored) {
        // Report only if nobody else (an answer, Shutdown) has ended it meanwhile.
        std::lock_guard<std::mutex> guard(requestLock);
        auto it = pending.find(request->tag);
        if (it == pending.end() || it->second != request)
            return;
        pending.erase(it);
    }
    ReportUnsent(request, kErrTransportDead);
}

// The three words are set as text and replace same-named members of packet; a non-object packet is
// encoded as an object holding only them. The result of Send is ignored.
void ConnectionImpl::Respond(const std::string& cmd, const std::string& tag, const std::string& err,
                             const Json::Value& packet)
{
    if (Core::Logging::GetLevel(0) >= Core::Logging::kInfo) {
        Json::Value rest = packet.isObject() ? packet : Json::Value(Json::objectValue);
        rest.removeMember("cmd");
        rest.removeMember("tag");
        rest.removeMember("err");
        LogParts("Responding", cmd, tag, true, err, rest);
    }
    // Encoded as the copy with the three words set would be, without the copy.
    std::vector<uint8_t> frame(5, 0);
    frame[4] = 3;
    CborEncodeWith(packet, {{"cmd", cmd}, {"tag", tag}, {"err", err}}, frame);
    FinishFrame(frame);
    Send(frame);
}

// A changed interval cancels both timers. The same interval only re-arms the ping, and now gives a
// 1 ms first delay. Zero or a negative value stops the keep-alive.
void ConnectionImpl::SetPingInterval(int64_t seconds, bool now)
{
    std::lock_guard<std::mutex> guard(timerLock);
    Core::WorkLoop::Ptr loop = GetLoop();
    if (seconds != pingInterval) {
        pingInterval = seconds;
        if (loop) {
            loop->Cancel(pongTimeout);
            loop->Cancel(pingTimer);
            pongTimeout = 0;
            pingTimer = 0;
        }
    }
    if (seconds <= 0 || !loop)
        return;
    ArmPing(loop, seconds, now ? 1 : seconds * 1000);
}

// The caller holds timerLock. A weak_ptr is captured so that a pending timer does not keep the
// connection alive.
void ConnectionImpl::ArmPing(const Core::WorkLoop::Ptr& loop, int64_t seconds, int64_t delayMs)
{
    if (pingTimer != 0)
        loop->Cancel(pingTimer);
    std::weak_ptr<ConnectionImpl> weak = weak_from_this();
    pingTimer = loop->PostDelayed(delayMs, [weak, seconds] {
        if (auto self = weak.lock())
            self->Ping(seconds);
    });
}

// The seconds value was captured when the ping was armed. The time-out is three intervals; for
// example, 10 s gives 30000 ms.
void ConnectionImpl::Ping(int64_t seconds)
{
    LOG_DEBUG("Sending ping.");
    Core::WorkLoop::Ptr loop = GetLoop();
    if (!loop)
        return;
    bool send = false;
    {
        std::lock_guard<std::mutex> guard(timerLock);
        // The keep-alive was changed or stopped after this ping was armed: the
        // change armed what it needs, and a stale ping must not revive it.
        if (pingInterval != seconds)
            return;
        if (active.load()) {
            send = true;
            pongExpected.store(true);
            // Armed before the ping goes out: a pong that comes back at once
            // must find the time-out there to cancel.
            if (pongTimeout == 0) {
                std::weak_ptr<ConnectionImpl> weak = weak_from_this();
                pongTimeout = loop->PostDelayed(3 * seconds * 1000, [weak] {
                    if (auto self = weak.lock())
                        self->PongTimeout();
                });
            }
        }
    }
    if (send) {
        static const uint8_t empty[4] = {0, 0, 0, 0};
        if (IO::Transport::Ptr t = GetTransport())
            t->SendSyncNoError(empty, sizeof empty);
    }
    // Pings go out every interval whatever other traffic flows.
    std::lock_guard<std::mutex> guard(timerLock);
    if (pingInterval == seconds)
        ArmPing(loop, seconds, seconds * 1000);
}

// Fails the link with a timed-out error, then clears the timer id.
void ConnectionImpl::PongTimeout()
{
    Fail(IO::kErrTimedOut);
    std::lock_guard<std::mutex> guard(timerLock);
    pongTimeout = 0;
}

// Skipped below info level. Working on a copy keeps removal and masking off the caller's packet,
// and hasErr tells an absent "err" apart from an empty one.
void ConnectionImpl::LogPacket(const char* verb, const Json::Value& packet)
{
    if (Core::Logging::GetLevel(0) < Core::Logging::kInfo)
        return;
    Json::Value copy = packet;
    const std::string cmd = AsText(copy["cmd"]);
    const std::string tag = AsText(copy["tag"]);
    const bool hasErr = copy.isMember("err");
    const std::string err = AsText(copy["err"]);
    copy.removeMember("cmd");
    copy.removeMember("tag");
    copy.removeMember("err");
    LogParts(verb, cmd, tag, hasErr, err, copy);
}

// The label "JSON:[cmd]:name" becomes the log source, and copy is masked in place before it is
// printed.
void ConnectionImpl::LogParts(const char* verb, const std::string& cmd, const std::string& tag, bool hasErr,
                              const std::string& err, Json::Value& copy)
{
    MaskPasswords(copy);
    const std::string label = "JSON:[" + cmd + "]:" + name;
    Core::Logging::Source src(&label);
    if (copy.empty()) {
        if (hasErr)
            Core::Logging::Info(src, "%s %s {%s} with '%s'", verb, name.c_str(), tag.c_str(), err.c_str());
        else
            Core::Logging::Info(src, "%s %s {%s}", verb, name.c_str(), tag.c_str());
        return;
    }
    const std::string members = StyledText(copy);
    if (hasErr)
        Core::Logging::Info(src, "%s %s {%s} with '%s': %s", verb, name.c_str(), tag.c_str(), err.c_str(),
                            members.c_str());
    else
        Core::Logging::Info(src, "%s %s {%s}: %s", verb, name.c_str(), tag.c_str(), members.c_str());
}

} // namespace tarnwick::JSON
