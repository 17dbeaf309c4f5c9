#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <json/value.h>

#include "service/session/Session.h"
#include "service/session/SessionImpl.h"
#include "service/session/SettingsUser.h"

namespace tarnwick {

// Where automatic reconnection runs its operations: the "defered:" work loop,
// or a driven clock in tests. One operation at a time.
class ReconnectScheduler {
public:
    using Operation = std::function<void()>;
    virtual ~ReconnectScheduler() = default;
    virtual bool Post(Operation op) = 0;
    // 0 when the operation was not queued.
    virtual uint64_t PostDelayed(int64_t delayMs, Operation op) = 0;
    virtual void Cancel(uint64_t& id) = 0;
    // Drops every queued operation and waits for a running one to end.
    virtual void Terminate() = 0;

    // A work loop with one worker thread under that name.
    static std::unique_ptr<ReconnectScheduler> CreateWorkLoop(const std::string& name);
};

// Restores connections to remote devices that the user asked to keep, when
// the devices appear again. Pending records live in the account's settings;
// this object only exists while reconnection runs (activated session).
class AutoReconnect : public std::enable_shared_from_this<AutoReconnect> {
public:
    // What reconnection needs from its session.
    class Host {
    public:
        virtual ~Host() = default;
        virtual std::string OwnNodeId() = 0;
        virtual bool DeviceRecord(const std::string& nodeId, const std::string& deviceId, Json::Value& out) = 0;
        virtual bool InviteRecord(const std::string& nodeId, const std::string& deviceId, Json::Value& out) = 0;
        virtual bool IsOwnAccountNode(const std::string& nodeId) = 0;
        virtual bool IsNodeVisible(const std::string& nodeId) = 0;
        virtual bool HasExternalIp() = 0;
        // The nodes manager's connection record of (node, device).
        virtual bool ConnectionRecord(const std::string& nodeId, const std::string& deviceId, Json::Value& out) = 0;
        virtual bool FindClientConnection(const std::string& deviceId, const std::string& nodeId,
                                          std::string& connectionId) = 0;
        // Sends "connect_remote_dev" on the central-server link. Exactly one
        // of error or answer ends it when it is sent; a request that cannot go
        // out ends with the error "transport is dead" (possibly at once).
        virtual void SendConnectRequest(const Json::Value& packet, Session::AckHandler ack,
                                        Session::ResponseHandler answer, Session::ErrorHandler error) = 0;
        virtual void NotifyListDevs(const std::string& nodeId) = 0;
    };

    struct Options {
        // An attempt never waits longer than this for the server's
        // acknowledgement, and then for its answer.
        int64_t ackTimeoutMs = 30000;
        int64_t answerTimeoutMs = 60000;
    };

    static constexpr int64_t kDeferralMs = 60000;
    static constexpr int kMaxFailures = 5;
    static constexpr int64_t kRetryStepMs = 10000;

    AutoReconnect(Host& host, Settings::User::Ptr user, std::unique_ptr<ReconnectScheduler> scheduler,
                  Options options);
    AutoReconnect(Host& host, Settings::User::Ptr user, std::unique_ptr<ReconnectScheduler> scheduler)
        : AutoReconnect(host, std::move(user), std::move(scheduler), Options())
    {
    }
    ~AutoReconnect();
    AutoReconnect(const AutoReconnect&) = delete;
    AutoReconnect& operator=(const AutoReconnect&) = delete;

    // Ends a waiting attempt and drops every queued attempt, deferral and release.
    void Terminate();

    // A device of another node appeared or disappeared (any thread).
    void DeviceVisibilityChanged(const std::string& nodeId, const std::string& deviceId, bool visible);
    // The node became reachable: its deferred devices are tried now (any thread).
    void PostRelease(const std::string& nodeId);

    // The account's pending record of the device goes.
    static void Disable(Settings::User& user, const std::string& deviceId, const std::string& serverNodeId);

    // Run on the scheduler.
    void Defer(const std::string& nodeId, const std::string& deviceId);
    void Release(const std::string& nodeId);
    void DoAutoReconnect(const std::string& deviceId, const std::string& nodeId);

private:
    // What the handlers of one request report; they may outlive this object.
    struct Outcome {
        std::mutex lock;
        std::condition_variable changed;
        bool acked = false;
        bool answered = false;
        bool failed = false;
        bool aborted = false;
        std::string error;
        Json::Value ack;
    };
    enum class WaitResult { kDone, kFailed, kTimedOut, kAborted };
    bool Schedule(std::function<void(AutoReconnect&)> op, int64_t delayMs = 0);
    WaitResult Wait(Outcome& outcome, bool Outcome::*what, int64_t timeoutMs);

    Host& host;
    const Settings::User::Ptr user;
    const Options options;
    std::unique_ptr<ReconnectScheduler> scheduler;

    struct Deferred {
        uint64_t pending = 0;
        std::set<std::string> devices;
    };
    std::map<std::string, Deferred> deferred; // on the scheduler only

    std::mutex waitLock;
    std::shared_ptr<Outcome> waiting; // the attempt's, while it waits
    bool terminated = false;
};

// A session's reconnection: the running machinery while activated, and how
// the next launch makes its scheduler (tests put a driven clock here).
struct SessionImpl::ReconnectState {
    struct SessionHost;
    std::mutex lock;
    std::shared_ptr<AutoReconnect> running;
    std::unique_ptr<AutoReconnect::Host> host;
    std::function<std::unique_ptr<ReconnectScheduler>(const std::string& name)> makeScheduler;
    AutoReconnect::Options options;
};

} // namespace tarnwick
