/*
 * Restores remembered device connections when a remote device appears again. A session forwards
 * visibility reports to a running AutoReconnect. That object checks the account's pending record,
 * the device's online state and, for nodes of other accounts, the first invite's acceptance, and
 * then either schedules an attempt or defers it per node. Attempts, deferrals and releases run on
 * a ReconnectScheduler and reach the object only through a weak pointer. An attempt sends
 * connect_remote_dev through the Host and blocks on a shared Outcome until acknowledgement,
 * answer, error, timeout or Terminate. Refusals are then counted in the pending record and lead to
 * a retry with a growing delay or to disabling the record.
 */
#include "service/session/AutoReconnect.h"

#include <algorithm>
#include <chrono>

#include "common/Core/Logging.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"
#include "service/session/JsonRead.h"

namespace tarnwick {

namespace {

// Adapts a Core::WorkLoop to ReconnectScheduler by forwarding each call; destroying it terminates
// the loop.
class LoopScheduler : public ReconnectScheduler {
public:
    explicit LoopScheduler(Core::WorkLoop::Ptr l) : loop(std::move(l)) {}
    ~LoopScheduler() override { Terminate(); }
    bool Post(Operation op) override { return loop->Post(std::move(op)); }
    uint64_t PostDelayed(int64_t delayMs, Operation op) override { return loop->PostDelayed(delayMs, std::move(op)); }
    void Cancel(uint64_t& id) override { loop->Cancel(id); }
    void Terminate() override { loop->Terminate(true); }

private:
    Core::WorkLoop::Ptr loop;
};

// Error words that say the request never reached the server or its link died
// under it: the server did not refuse anything.
bool IsLinkFailure(const std::string& word)
{
    return word == JSON::kErrTransportDead || word == JSON::kErrStoringFailed;
}

} // namespace

std::unique_ptr<ReconnectScheduler> ReconnectScheduler::CreateWorkLoop(const std::string& name)
{
    auto loop = Core::WorkLoop::Create(name.c_str());
    // A null result tells LaunchAutoReconnect the launch failed, and running stays empty.
    if (!loop) {
        return nullptr;
    }
    // One worker, so scheduled operations run one after another, which is what lets the deferred
    // map go without a lock.
    loop->Launch(1);
    return std::make_unique<LoopScheduler>(std::move(loop));
}

AutoReconnect::AutoReconnect(Host& h, Settings::User::Ptr u, std::unique_ptr<ReconnectScheduler> s, Options o)
    : host(h), user(std::move(u)), options(o), scheduler(std::move(s))
{
}

AutoReconnect::~AutoReconnect()
{
    Terminate();
}

void AutoReconnect::Terminate()
{
    // Terminate may run twice, once explicitly and once from the destructor.
    std::shared_ptr<Outcome> current;
    {
        std::lock_guard<std::mutex> guard(waitLock);
        // Setting terminated under waitLock means an attempt either registers before this point
        // and is aborted below, or sees the flag and never starts waiting.
        terminated = true;
        current = waiting;
    }
    // The attempt is woken before the scheduler is terminated because the scheduler waits for a
    // running operation; otherwise shutdown could block for the whole ack and answer timeouts.
    if (current) {
        std::lock_guard<std::mutex> guard(current->lock);
        current->aborted = true;
        current->changed.notify_all();
    }
    if (scheduler) {
        scheduler->Terminate();
    }
}

bool AutoReconnect::Schedule(std::function<void(AutoReconnect&)> op, int64_t delayMs)
{
    // weak_from_this is empty unless the object is owned by a shared_ptr, as LaunchAutoReconnect
    // does with make_shared; without that, every scheduled operation would be skipped.
    std::weak_ptr<AutoReconnect> weak = weak_from_this();
    auto run = [weak, op = std::move(op)] {
        if (auto self = weak.lock()) op(*self);
    };
    // A delay of zero or less posts at once; a delayed post counts as failed when the scheduler
    // hands back id 0.
    if (delayMs <= 0) {
        return scheduler->Post(std::move(run));
    }
    return scheduler->PostDelayed(delayMs, std::move(run)) != 0;
}

void AutoReconnect::DeviceVisibilityChanged(const std::string& nid, const std::string& devid, bool visible)
{
    if (!visible || nid == host.OwnNodeId()) {
        return;
    }
    // Without a pending record the user never asked to keep this device, so nothing happens.
    Json::Value pending;
    if (!user->GetPendingConnection(devid, nid, pending)) {
        return;
    }
    Json::Value device(Json::objectValue);
    if (!host.DeviceRecord(nid, devid, device) || JsonRead::Text(JsonRead::Get(device, "st")) != "onl") {
        return;
    }
    // Nodes of the user's own account skip the invite check; other nodes need a non-empty invite
    // record.
    if (!host.IsOwnAccountNode(nid)) {
        Json::Value invites(Json::objectValue);
        if (!host.InviteRecord(nid, devid, invites) || !invites.isObject() || invites.empty()) {
            return;
        }
        // Only the first member of the invite record is consulted.
        const Json::Value& first = invites[invites.getMemberNames().front()];
        if (JsonRead::Text(JsonRead::Get(first, "st")) != "accepted") {
            return;
        }
    }
    LOG_INFO("Look like we should auto-reconnect device '%s' at Node#%s", devid.c_str(), nid.c_str());
    // Any one of these conditions lets the attempt run now; otherwise it waits in Defer until the
    // node is released.
    if (host.IsNodeVisible(nid) || host.HasExternalIp() || !JsonRead::Text(JsonRead::Get(pending, "redid")).empty()) {
        LOG_INFO("Auto-reconnect of device '%s' at Node#%s will be scheduled.", devid.c_str(), nid.c_str());
        Schedule([devid, nid](AutoReconnect& self) { self.DoAutoReconnect(devid, nid); });
    } else {
        LOG_INFO("Auto-reconnect of device '%s' at Node#%s will be deferred.", devid.c_str(), nid.c_str());
        // Defer also runs on the scheduler because the deferred map is touched only there.
        Schedule([devid, nid](AutoReconnect& self) { self.Defer(nid, devid); });
    }
}

void AutoReconnect::PostRelease(const std::string& nid)
{
    // Release is posted rather than called because it touches the deferred map, which only the
    // scheduler thread may use.
    Schedule([nid](AutoReconnect& self) { self.Release(nid); });
}

void AutoReconnect::Defer(const std::string& nid, const std::string& devid)
{
    // Each node has one release timer. Cancelling and reposting it makes every new device push the
    // release kDeferralMs past the latest deferral. For example, deferrals at 0 s and 40 s release
    // both devices at 100 s.
    Deferred& entry = deferred[nid];
    if (entry.pending != 0) {
        scheduler->Cancel(entry.pending);
        entry.pending = 0;
    }
    entry.devices.insert(devid);
    std::weak_ptr<AutoReconnect> weak = weak_from_this();
    // A zero id means no timer was queued; the devices then wait for a PostRelease.
    entry.pending = scheduler->PostDelayed(kDeferralMs, [weak, nid] {
        if (auto self = weak.lock()) self->Release(nid);
    });
}

void AutoReconnect::Release(const std::string& nid)
{
    auto it = deferred.find(nid);
    // An unknown or already released node is ignored, so a timer and a PostRelease for the same
    // node attempt its devices once.
    if (it == deferred.end()) {
        return;
    }
    if (it->second.pending != 0) {
        scheduler->Cancel(it->second.pending); // no-op when it is the running release
    }
    // The set is moved out before erase destroys the entry. Every device then gets its own
    // scheduled attempt, so they run one by one.
    const std::set<std::string> devices = std::move(it->second.devices);
    deferred.erase(it);
    for (const auto& devid : devices) {
        Schedule([devid, nid](AutoReconnect& self) { self.DoAutoReconnect(devid, nid); });
    }
}

// Static so the session can drop a record whether or not reconnection is running.
void AutoReconnect::Disable(Settings::User& user, const std::string& devid, const std::string& nid)
{
    user.RemovePendingConnection(devid, nid);
    user.Save();
    LOG_DEBUG("Disabled auto reconnect of device '%s' at node #%s", devid.c_str(), nid.c_str());
}

AutoReconnect::WaitResult AutoReconnect::Wait(Outcome& o, bool Outcome::*what, int64_t timeoutMs)
{
    std::unique_lock<std::mutex> guard(o.lock);
    // Negative timeouts are clamped to 0, which only tests the current state. An answer also ends
    // a wait for the ack.
    const bool ended = o.changed.wait_for(guard, std::chrono::milliseconds(std::max<int64_t>(timeoutMs, 0)), [&] {
        return o.*what || o.answered || o.failed || o.aborted;
    });
    // Aborted outranks failed, which outranks the predicate, so an error reported while waiting
    // for the ack returns kFailed.
    if (o.aborted) return WaitResult::kAborted;
    if (o.failed) return WaitResult::kFailed;
    return ended ? WaitResult::kDone : WaitResult::kTimedOut;
}

void AutoReconnect::DoAutoReconnect(const std::string& devid, const std::string& nid)
{
    Json::Value conn(Json::objectValue);
    // An existing connection means there is nothing to restore, and nothing is counted.
    if (host.ConnectionRecord(nid, devid, conn)) {
        LOG_ERROR("Connection to device '%s' at Node#%s was already established by Node#%s.", devid.c_str(),
                  nid.c_str(), JsonRead::Text(JsonRead::Get(conn, "nid_client")).c_str());
        return;
    }
    Json::Value pending;
    if (!user->GetPendingConnection(devid, nid, pending)) {
        LOG_ERROR("There is no registered pending connection at Node#%s of device '%s'", nid.c_str(), devid.c_str());
        return;
    }
    std::string cid;
    if (host.FindClientConnection(devid, nid, cid)) {
        LOG_WARNING("Connection to device '%s' at Node#%s was already established: #%s.", devid.c_str(), nid.c_str(),
                    cid.c_str());
        return;
    }
    LOG_INFO("Auto-reconnecting device '%s' at Node#%s...", devid.c_str(), nid.c_str());
    Json::Value packet(Json::objectValue);
    packet["cmd"] = "connect_remote_dev";
    packet["devid"] = devid;
    packet["nid_client"] = host.OwnNodeId();
    packet["nid_server"] = nid;
    packet["zip"] = JsonRead::Get(pending, "zip");
    packet["restore"] = true;

    // Handlers capture the Outcome by shared_ptr, so callbacks arriving after the attempt
    // returned, or after this object is gone, still write to live memory.
    auto outcome = std::make_shared<Outcome>();
    {
        std::lock_guard<std::mutex> guard(waitLock);
        // Registering under waitLock pairs with Terminate: either this attempt is seen and
        // aborted, or it stops here.
        if (terminated) {
            return;
        }
        waiting = outcome;
    }
    auto report = [outcome](auto change) {
        std::lock_guard<std::mutex> guard(outcome->lock);
        change(*outcome);
        outcome->changed.notify_all();
    };
    LOG_DEBUG("Sending 'connect_remote_dev' to server...");
    host.SendConnectRequest(
        packet,
        [report](const Json::Value& ack) {
            report([&](Outcome& o) {
                o.acked = true;
                o.ack = ack;
            });
        },
        [report](const Json::Value&) { report([](Outcome& o) { o.answered = true; }); },
        [report](const std::string& error, const Json::Value&) {
            report([&](Outcome& o) {
                // Only the first error is kept; later errors still keep failed set.
                if (!o.failed) o.error = error;
                o.failed = true;
            });
        });

    LOG_DEBUG("Waiting for ACK on 'connect_remote_dev'...");
    // The two waits bound one attempt at ackTimeoutMs plus answerTimeoutMs, by default 30000 +
    // 60000 = 90000 ms.
    WaitResult result = Wait(*outcome, &Outcome::acked, options.ackTimeoutMs);
    if (result == WaitResult::kDone) {
        std::string newId;
        {
            std::lock_guard<std::mutex> guard(outcome->lock);
            newId = JsonRead::Text(JsonRead::Get(outcome->ack, "cid"));
        }
        LOG_DEBUG("Waiting for response on 'connect_remote_dev'...");
        result = Wait(*outcome, &Outcome::answered, options.answerTimeoutMs);
        if (result == WaitResult::kDone) {
            LOG_DEBUG("Reconnecting complete successfully.");
        }
    }
    {
        std::lock_guard<std::mutex> guard(waitLock);
        // waiting is cleared before the result is classified, so a later Terminate finds no
        // attempt to abort.
        waiting.reset();
    }
    std::string word;
    {
        std::lock_guard<std::mutex> guard(outcome->lock);
        word = outcome->error;
    }
    // Only a server error goes on to be counted; done, aborted and timed-out attempts end here.
    switch (result) {
    case WaitResult::kDone:
        return;
    case WaitResult::kAborted:
        LOG_WARNING("Auto-reconnect of device '%s' at Node#%s stopped while waiting for the server", devid.c_str(),
                    nid.c_str());
        return;
    case WaitResult::kTimedOut:
        // The link is alive or its failure is on its way; nothing was refused.
        LOG_WARNING("No answer on 'connect_remote_dev' of device '%s' at Node#%s in time; not counted as a failure",
                    devid.c_str(), nid.c_str());
        return;
    case WaitResult::kFailed:
        break;
    }
    // A dead transport or a failed store does not count as a refusal, so the pending record is
    // left as it was.
    if (IsLinkFailure(word)) {
        LOG_WARNING("'connect_remote_dev' of device '%s' at Node#%s ended with '%s'; not counted as a failure",
                    devid.c_str(), nid.c_str(), word.c_str());
        return;
    }
    LOG_ERROR("Server did not acknowledged 'connect_remote_dev' request: %s", word.c_str());
    // The retry count is raised and saved for every other error, including the two words that only
    // stop this attempt.
    const int count = user->IncrementPendingRetries(devid, nid);
    user->Save();
    if (word == "already_exists" || word == "device_not_found") {
        return;
    }
    // With kMaxFailures of 5, failures one to four retry after 10000, 20000, 30000 and 40000 ms,
    // and the fifth disables the record. device_busy disables at once.
    if (count >= kMaxFailures || word == "device_busy") {
        Disable(*user, devid, nid);
        host.NotifyListDevs(nid);
        return;
    }
    // std::max keeps the delay at least kRetryStepMs even if the count comes back 0 or below.
    Schedule([devid, nid](AutoReconnect& self) { self.DoAutoReconnect(devid, nid); },
             kRetryStepMs * std::max(count, 1));
}

// ---- the session's side ----

struct SessionImpl::ReconnectState::SessionHost : AutoReconnect::Host {
    // Answers each Host query from its session's nodes manager, connection list, status flags and
    // control.
    explicit SessionHost(SessionImpl& s) : session(s) {}

    std::string OwnNodeId() override { return session.GetNodeId(); }
    bool DeviceRecord(const std::string& nid, const std::string& devid, Json::Value& out) override
    {
        return session.nodesManager.GetDeviceInfo(nid, devid, out);
    }
    bool InviteRecord(const std::string& nid, const std::string& devid, Json::Value& out) override
    {
        return session.nodesManager.GetInviteInfo(nid, devid, out);
    }
    bool IsOwnAccountNode(const std::string& nid) override { return session.nodesManager.IsOwnAccountNode(nid); }
    bool IsNodeVisible(const std::string& nid) override { return session.nodesManager.IsNodeVisible(nid); }
    // Tests the EXTERNAL_IP bit of the session's status flags.
    bool HasExternalIp() override { return (session.GetStatusFlags() >> SessionImpl::EXTERNAL_IP) & 1; }
    bool ConnectionRecord(const std::string& nid, const std::string& devid, Json::Value& out) override
    {
        return session.nodesManager.GetConnectionInfo(nid, devid, out);
    }
    bool FindClientConnection(const std::string& devid, const std::string& nid, std::string& cid) override
    {
        return session.connections.FindClientConnection(devid, nid, cid);
    }
    void SendConnectRequest(const Json::Value& packet, Session::AckHandler ack, Session::ResponseHandler answer,
                            Session::ErrorHandler error) override
    {
        // The link belongs to the session's loop; the request goes out there.
        SessionImpl* s = &session;
        // If the post fails, or the session is not activated or has no master link when the task
        // runs, the error handler gets kErrTransportDead. DoAutoReconnect treats that as a link
        // failure and does not count it.
        const bool posted = session.PostToSession([s, packet, ack, answer, error] {
            auto link = s->GetMaster();
            if (!s->IsActivated() || !link) {
                error(JSON::kErrTransportDead, Json::Value());
                return;
            }
            link->RequestWithAck(packet, ack, answer, error);
        });
        if (!posted) {
            error(JSON::kErrTransportDead, Json::Value());
        }
    }
    void NotifyListDevs(const std::string& nid) override { session.control.NotifyListDevs(nid); }

    SessionImpl& session;
};

SessionImpl::ReconnectState& SessionImpl::Reconnection()
{
    // The state is created once, lazily, and is then shared by launch, terminate and visibility
    // reports from any thread.
    std::call_once(reconnectOnce, [this] {
        auto state = std::make_shared<ReconnectState>();
        state->host = std::make_unique<ReconnectState::SessionHost>(*this);
        state->makeScheduler = ReconnectScheduler::CreateWorkLoop;
        reconnectState = std::move(state);
    });
    return *reconnectState;
}

void SessionImpl::LaunchAutoReconnect()
{
    ReconnectState& r = Reconnection();
    std::lock_guard<std::mutex> guard(r.lock);
    // The checks run under r.lock, so concurrent launches create at most one AutoReconnect.
    if (r.running) {
        LOG_WARNING("Already launched.");
        return;
    }
    if (!activated) {
        return; // deactivation has stopped reconnection, or is about to
    }
    LOG_DEBUG("Launching Defered WorkLoop...");
    // If creating the scheduler fails, running stays empty, and the next visibility report of an
    // activated session tries to launch again.
    auto scheduler = r.makeScheduler("defered:" + user->GetKey());
    if (!scheduler) {
        LOG_ERROR("Failed to launch Defered WorkLoop");
        return;
    }
    r.running = std::make_shared<AutoReconnect>(*r.host, user, std::move(scheduler), r.options);
    LOG_DEBUG("Defered WorkLoop launched.");
}

void SessionImpl::TerminateAutoReconnect()
{
    std::shared_ptr<AutoReconnect> running;
    {
        ReconnectState& r = Reconnection();
        std::lock_guard<std::mutex> guard(r.lock);
        // The object is swapped out under the lock and terminated outside it, because Terminate
        // can wait for a running attempt and would otherwise hold up launches and visibility
        // reports.
        running.swap(r.running);
    }
    if (running) {
        LOG_DEBUG("Terminating Defered WorkLoop...");
        running->Terminate();
        // Scheduled operations hold only weak pointers, so dropping this reference lets them skip
        // once the last strong holder goes.
        running.reset();
        LOG_DEBUG("Defered WorkLoop terminated.");
    }
}

bool SessionImpl::EnableAutoReconnect(const std::string& compression, const std::string& devid,
                                      const std::string& nid)
{
    Json::Value device(Json::objectValue);
    if (!nodesManager.GetDeviceInfo(nid, devid, device)) {
        LOG_ERROR("Unable to get information about device '%s' at node #%s", devid.c_str(), nid.c_str());
        return false;
    }
    std::string cid;
    Json::Value info(Json::objectValue);
    // A record is stored only for a device that has a live connection; its redid and the given
    // compression go into the pending record.
    if (!connections.FindByDevice(nid, devid, cid) || !connections.GetConnectionInfo(cid, info)) {
        LOG_ERROR("There is no connection established with device '%s' at node #%s; so we won't store this "
                  "connection.",
                  devid.c_str(), nid.c_str());
        return false;
    }
    user->AddPendingConnection(device, nid, devid, compression, JsonRead::Text(JsonRead::Get(info, "redid")));
    user->Save();
    LOG_DEBUG("Enabled auto-reconnect of device '%s' at node #%s", devid.c_str(), nid.c_str());
    return true;
}

bool SessionImpl::DisableAutoReconnect(const std::string& devid, const std::string& nid)
{
    AutoReconnect::Disable(*user, devid, nid);
    return true;
}

void SessionImpl::NodesManagerDisablesDeviceReconnect(const std::string& devid, const std::string& nid)
{
    AutoReconnect::Disable(*user, devid, nid);
}

void SessionImpl::NodesManagerUpdatedDeviceVisibility(const std::string& nid, const std::string& devid, bool visible)
{
    // Local devices and disappearances never lead to reconnection, so they are filtered before the
    // state is touched.
    const bool local = nid == GetNodeId();
    LOG_DEBUG("%s device %s: '%s' at Node#%s", local ? "Local" : "Remote", visible ? "Appeared" : "Disappeared",
              devid.c_str(), nid.c_str());
    if (local || !visible) {
        return;
    }
    std::shared_ptr<AutoReconnect> running;
    {
        ReconnectState& r = Reconnection();
        std::lock_guard<std::mutex> guard(r.lock);
        // running is copied under the lock and used outside it, so a concurrent terminate cannot
        // destroy it mid-call.
        running = r.running;
    }
    if (!running && activated) {
        // Reconnection runs while the session is activated, also when the
        // device's appearance is reported before the account information
        // launched it. Launch refuses once deactivation has begun.
        LaunchAutoReconnect();
        ReconnectState& r = Reconnection();
        std::lock_guard<std::mutex> guard(r.lock);
        // running is read again because the launch may have failed or been refused.
        running = r.running;
    }
    if (running) {
        running->DeviceVisibilityChanged(nid, devid, visible);
    }
}

} // namespace tarnwick
