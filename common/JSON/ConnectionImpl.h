#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "common/JSON/Connection.h"

namespace tarnwick::JSON {

class ConnectionImpl : public Connection, public std::enable_shared_from_this<ConnectionImpl> {
public:
    ConnectionImpl(IO::Transport::Ptr transport, std::string name, std::string tagPrefix);
    ~ConnectionImpl() override;

    bool Startup(RequestHandler onRequest, FailureHandler onFailure, Core::WorkLoop::Ptr loop) override;
    void Shutdown() override;
    bool Send(const Json::Value& packet) override;
    void SetPingInterval(int64_t seconds, bool now) override;
    void RequestWithAck(const Json::Value& packet, AckHandler onAck, ResponseHandler onResponse,
                        ErrorHandler onError) override;
    void Request(const Json::Value& packet, ResponseHandler onResponse, ErrorHandler onError) override;
    void Respond(const std::string& cmd, const std::string& tag, const std::string& err,
                 const Json::Value& packet) override;

    // The frame Send writes for a packet: 4-byte length, format byte, payload.
    static std::vector<uint8_t> BuildFrame(const Json::Value& packet);

private:
    using RequestPtr = std::shared_ptr<JSON::Request>;

    // Compresses the CBOR after the 5 header bytes when it is long, then writes L.
    static void FinishFrame(std::vector<uint8_t>& frame);
    // Writes a finished frame (the log lines keep the name of Send).
    bool Send(const std::vector<uint8_t>& frame);
    void LogParts(const char* verb, const std::string& cmd, const std::string& tag, bool hasErr,
                  const std::string& err, Json::Value& rest);
    IO::Transport::Ptr GetTransport();
    void Fail(int error);
    void ReadHeader();
    void OnHeader(const uint8_t* data, size_t count, int error);
    void OnBody(const uint8_t* data, size_t count, int error, uint32_t length);
    void Dispatch(Json::Value packet);
    bool Acknowledge(const std::string& tag, const Json::Value& packet);
    bool Complete(const std::string& tag, Json::Value& packet);
    RequestPtr Restore(const std::string& tag, bool onlyAnswered, const Json::Value& packet);
    bool Store(const RequestPtr& request);
    void Perform(RequestPtr request);
    void ReportUnsent(const RequestPtr& request, const char* word);
    void PostCall(std::function<void()> call);
    Core::WorkLoop::Ptr GetLoop();
    void Ping(int64_t seconds);
    // Needs the timer lock.
    void ArmPing(const Core::WorkLoop::Ptr& loop, int64_t seconds, int64_t delayMs);
    void PongTimeout();
    void LogPacket(const char* verb, const Json::Value& packet);

    IO::Transport::Ptr transport;
    std::mutex transportLock; // the transport pointer is released by Shutdown while others copy it
    std::atomic<bool> active{false};
    std::atomic<bool> started{false};
    std::atomic<bool> closing{false};
    const std::string name;
    std::atomic<uint64_t> tagCounter{0};
    const std::string tagPrefix;

    // Held through shared pointers so that a dispatch takes its snapshot of a
    // handler without copying what the handler captured.
    std::shared_ptr<const RequestHandler> requestHandler;
    std::shared_ptr<const FailureHandler> failureHandler;
    Core::WorkLoop::Ptr workLoop;
    std::mutex handlerLock;

    std::map<std::string, RequestPtr> pending;
    std::mutex requestLock;

    std::mutex timerLock;
    int64_t pingInterval = 0;
    uint64_t pingTimer = 0;
    uint64_t pongTimeout = 0;
    std::atomic<bool> pongExpected{false};
};

} // namespace tarnwick::JSON
