/*
 * Provides fakes that drive a session's local side in tests without real time or a network.
 * DrivenScheduler replaces the reconnection timer and runs operations only when a test calls
 * Advance. FakeMaster records every outgoing packet and answers acknowledged requests from a reply
 * script. FakeConnections, FakeChat, GuiControl and PeerConnector write what the session asks of
 * them into one shared Calls log. LocalSession builds a real session around these parts, hands
 * pointers to them back through Parts and adds login and loop helpers; kAccounts is the account
 * table the session tests load.
 */
#pragma once
// Fakes for the session's local side: a driven clock for reconnection, a
// recording "Master" link with scripted answers, recording device connections
// and chat, and a session built from them.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"
#include "service/session/AutoReconnect.h"
#include "service/session/JsonRead.h"
#include "service/session/SessionTestSupport.h"

namespace local_test {

using session_test::Calls;
using session_test::Parse;
using tarnwick::JsonRead::Compact;

// Operations run in due order when the test advances the clock.
class DrivenScheduler : public tarnwick::ReconnectScheduler {
public:
    // A zero-delay PostDelayed that reports false once the scheduler is stopped, because Add then
    // returns id 0.
    bool Post(Operation op) override { return Add(0, std::move(op)) != 0; }
    uint64_t PostDelayed(int64_t delayMs, Operation op) override { return Add(delayMs, std::move(op)); }
    // Finds the entry by id with a linear scan, since the queue is ordered by time. The caller's
    // id is zeroed even when nothing matched, so a repeated Cancel matches nothing, as ids start
    // at 1.
    void Cancel(uint64_t& id) override
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (it->second.id == id) {
                queue.erase(it);
                break;
            }
        }
        id = 0;
    }
    // Queued operations are dropped without running, and every later Add returns 0, so nothing
    // more can be queued.
    void Terminate() override
    {
        std::lock_guard<std::mutex> guard(lock);
        stopped = true;
        queue.clear();
    }
    // Runs everything due up to now + ms, moving the clock to each operation's time.
    void Advance(int64_t ms)
    {
        // The target is fixed before anything runs, so operations posted during the run still
        // execute in this call if they fall due by then. For example, at 0 with a retry queued for
        // 10000, Advance(200000) runs it at 10000; if that queues another for 30000, it runs too,
        // and the clock ends at 200000.
        const int64_t until = Now() + ms;
        for (;;) {
            Operation op;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (queue.empty() || queue.begin()->first.first > until) break;
                now = queue.begin()->first.first;
                op = std::move(queue.begin()->second.op);
                queue.erase(queue.begin());
            }
            // The operation runs outside the lock because it may Post, Cancel or read Now on this
            // scheduler, and those take the same non-recursive mutex.
            op();
        }
        std::lock_guard<std::mutex> guard(lock);
        // The clock ends at the target even when the queue ran dry earlier.
        now = until;
    }
    int64_t Now()
    {
        std::lock_guard<std::mutex> guard(lock);
        return now;
    }
    size_t Queued()
    {
        std::lock_guard<std::mutex> guard(lock);
        return queue.size();
    }
    bool Stopped()
    {
        std::lock_guard<std::mutex> guard(lock);
        return stopped;
    }

private:
    struct Entry {
        uint64_t id;
        Operation op;
    };
    // Negative delays are clamped to now, and ids start at 1, so 0 always means "not queued".
    uint64_t Add(int64_t delayMs, Operation op)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopped) return 0;
        const uint64_t id = ++lastId;
        queue.emplace(std::make_pair(now + std::max<int64_t>(delayMs, 0), id), Entry{id, std::move(op)});
        return id;
    }
    std::mutex lock;
    int64_t now = 0;
    uint64_t lastId = 0;
    bool stopped = false;
    // Keyed by (due time, id), so operations due at the same moment run in the order they were
    // added.
    std::map<std::pair<int64_t, uint64_t>, Entry> queue;
};

// A "Master" link that records what is sent and answers requests with ack
// with the next scripted reply: "ack+ok" (acknowledged, then answered),
// "ack+<word>" (acknowledged, then refused), "<word>" (refused at once),
// "silent" (never answered).
class FakeMaster : public tarnwick::JSON::Connection {
public:
    bool Startup(tarnwick::JSON::RequestHandler, tarnwick::JSON::FailureHandler, tarnwick::Core::WorkLoop::Ptr) override
    {
        // Does nothing and succeeds; the session tests hand the link over through LogIn or SetLink
        // instead.
        return true;
    }
    void Shutdown() override
    {
        // Handlers are moved out under the lock and called after it is released, so a handler that
        // sends through this link does not block on the same mutex. Each waiting silent request
        // then fails with the dead-transport error.
        std::vector<tarnwick::JSON::ErrorHandler> dead;
        {
            std::lock_guard<std::mutex> guard(lock);
            dead.swap(pending);
        }
        for (auto& error : dead) error(tarnwick::JSON::kErrTransportDead, Json::Value());
    }
    bool Send(const Json::Value& packet) override
    {
        Record(packet);
        return true;
    }
    void SetPingInterval(int64_t, bool) override {}
    // Takes the next scripted reply, or "silent" once the script is used up. For example,
    // "ack+device_busy" calls ack with cid c-new and then error with "device_busy"; "error" calls
    // only error; "ack+ok" calls ack and then answers with an empty object.
    void RequestWithAck(const Json::Value& packet, tarnwick::JSON::AckHandler ack,
                        tarnwick::JSON::ResponseHandler answer, tarnwick::JSON::ErrorHandler error) override
    {
        Record(packet);
        std::string reply = "silent";
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!script.empty()) {
                reply = script.front();
                script.erase(script.begin());
            }
            // A silent request keeps only its error handler, for Shutdown to fire later; ack and
            // answer never come.
            if (reply == "silent") {
                pending.push_back(error);
                return;
            }
        }
        Json::Value ackPacket(Json::objectValue);
        ackPacket["cid"] = "c-new";
        if (reply.rfind("ack+", 0) == 0) {
            if (ack) ack(ackPacket);
            reply = reply.substr(4);
            if (reply == "ok") {
                if (answer) answer(Json::Value(Json::objectValue));
                return;
            }
        }
        if (error) error(reply, Json::Value());
    }
    // Plain requests are recorded but never answered.
    void Request(const Json::Value& packet, tarnwick::JSON::ResponseHandler, tarnwick::JSON::ErrorHandler) override
    {
        Record(packet);
    }
    void Respond(const std::string& cmd, const std::string& tag, const std::string& err,
                 const Json::Value& packet) override
    {
        // A non-object packet is replaced by an empty object so the added fields can be set.
        Json::Value p = packet.isObject() ? packet : Json::Value(Json::objectValue);
        p["cmd"] = cmd;
        p["tag"] = tag;
        p["err"] = err;
        Record(p);
    }

    // Replaces any replies not yet used.
    void Script(std::vector<std::string> replies)
    {
        std::lock_guard<std::mutex> guard(lock);
        script = std::move(replies);
    }
    // Packets in the order they were sent, as compact JSON.
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        out.swap(sent);
        return out;
    }

private:
    void Record(const Json::Value& packet)
    {
        std::lock_guard<std::mutex> guard(lock);
        sent.push_back(Compact(packet));
    }
    std::mutex lock;
    std::vector<std::string> sent;
    std::vector<std::string> script;
    std::vector<tarnwick::JSON::ErrorHandler> pending;
};

// Device connections with a table the test fills: cid -> information.
class FakeConnections : public tarnwick::Session::DeviceConnections {
public:
    explicit FakeConnections(Calls& c) : calls(c) {}
    bool Launch(Delegate*) override { return true; }
    void Terminate() override {}
    // Records the add and returns acceptAdd, which lets a test make adding fail; the table itself
    // is not changed.
    bool Add(const std::string& cid, const Json::Value&, tarnwick::IO::Transport::Ptr) override
    {
        calls.Add("connections add " + cid);
        return acceptAdd;
    }
    bool Close(const std::string& cid) override
    {
        calls.Add("connections close " + cid);
        return true;
    }
    std::set<std::string> GetConnectionIds() override
    {
        std::lock_guard<std::mutex> guard(tableLock);
        std::set<std::string> ids;
        for (const auto& [cid, info] : table) ids.insert(cid);
        return ids;
    }
    bool GetConnectionInfo(const std::string& cid, Json::Value& info) override
    {
        std::lock_guard<std::mutex> guard(tableLock);
        auto it = table.find(cid);
        if (it == table.end()) return false;
        info = it->second;
        return true;
    }
    bool GetConnectionStats(const std::string& cid, Json::Value& stats) override
    {
        // Always fills fixed counters but reports success only for connection c1.
        stats["kbytes_in"] = 1;
        stats["kbytes_out"] = 2;
        return cid == "c1";
    }
    // Returns the first match in cid order, comparing each entry's nid_server and devid.
    bool FindByDevice(const std::string& nid, const std::string& devid, std::string& cid) override
    {
        std::lock_guard<std::mutex> guard(tableLock);
        for (const auto& [id, info] : table) {
            if (info["nid_server"].asString() == nid && info["devid"].asString() == devid) {
                cid = id;
                return true;
            }
        }
        return false;
    }
    bool FindClientConnection(const std::string& devid, const std::string& nid, std::string& cid) override
    {
        // The same lookup with the arguments in device-first order.
        return FindByDevice(nid, devid, cid);
    }
    bool IsOpen(const std::string& cid) override { return GetConnectionIds().count(cid) != 0; }
    bool SetCompression(const std::string& cid, const std::string& compression) override
    {
        calls.Add("connections compression " + cid + " " + compression);
        return compressionWorks;
    }
    bool SetComportName(const std::string& devid, const std::string& nid, const std::string& name) override
    {
        calls.Add("connections comport " + devid + " " + nid + " " + name);
        return true;
    }

    // Adds or replaces an entry from JSON text; the session then finds it as an open connection.
    void Put(const std::string& cid, const std::string& json)
    {
        std::lock_guard<std::mutex> guard(tableLock);
        table[cid] = Parse(json);
    }

    // Test switches for the results of Add and SetCompression.
    bool acceptAdd = true;
    bool compressionWorks = true;

private:
    Calls& calls;
    std::mutex tableLock;
    std::map<std::string, Json::Value> table;
};

class FakeChat : public tarnwick::Session::ChatManager {
public:
    explicit FakeChat(Calls& c) : calls(c) {}
    // Each chat call is recorded and reported as successful.
    bool Gui_OpenChat(const std::string& nid) override
    {
        calls.Add("chat open " + nid);
        return true;
    }
    bool Gui_SendMsg(const std::string& mid, const std::string& nid, const std::string& text) override
    {
        calls.Add("chat send " + mid + " " + nid + " " + text);
        return true;
    }
    bool Gui_AckMsg(const std::string& nid, const std::string& mid, const std::string& status) override
    {
        calls.Add("chat ack " + nid + " " + mid + " " + status);
        return true;
    }
    void NodeStatusChanged(const std::string& nid, const std::string& status) override
    {
        calls.Add("chat node " + nid + " " + status);
    }
    bool Channel_HasEstablished(const std::string& nid, tarnwick::IO::Transport::Ptr) override
    {
        calls.Add("chat channel " + nid);
        return true;
    }

private:
    Calls& calls;
};

// Records the GUI notifications the 3.122 handlers push, beyond the basic ones.
class GuiControl : public session_test::RecordingControl {
public:
    explicit GuiControl(Calls& c) : RecordingControl(c), calls(c) {}
    // The test decides through clients whether the GUI has clients.
    bool HasClients() override { return clients; }
    void NotifyConnectionStatus(const std::string& cid, const std::string& server, const std::string& devid,
                                const std::string& status, bool restore) override
    {
        // The status is quoted so an empty one still shows, and " restore" is appended for
        // restored connections.
        calls.Add("gui connection_status " + cid + " " + server + " " + devid + " '" + status + "'" +
                  (restore ? " restore" : ""));
    }
    void NotifyChatStatus(const std::string& nid, const std::string& status) override
    {
        calls.Add("gui chat_status " + nid + " " + status);
    }
    bool clients = false;

private:
    Calls& calls;
};

class PeerConnector : public session_test::RecordingConnector {
public:
    explicit PeerConnector(Calls& c) : RecordingConnector(c, 5001), calls(c) {}
    bool Cancel(const std::string& id) override
    {
        calls.Add("connector cancel " + id);
        // Reports success only for ids the test placed in tickets.
        return tickets.count(id) != 0;
    }
    void CancelAll() override {}
    std::set<std::string> tickets;

private:
    Calls& calls;
};

// A session made of the fakes above; the real nodes manager.
class LocalSession : public tarnwick::SessionImpl {
public:
    struct Parts {
        Calls& calls;
        GuiControl* control = nullptr;
        PeerConnector* connector = nullptr;
        FakeConnections* connections = nullptr;
        FakeChat* chat = nullptr;
    };

    // The parts are built before the base constructor runs, and Make leaves pointers to them in
    // parts; those pointers stay valid as long as the session owns the parts.
    LocalSession(UserPtr user, Parts& parts) : SessionImpl(std::move(user), nullptr, Make(parts)) {}
    ~LocalSession() override { Terminate(); }

    using SessionImpl::DisableAutoReconnect;
    using SessionImpl::OnDeviceConnectionsStatsTimer;
    using SessionImpl::TerminateAutoReconnect;

    // What a successful login leaves, without the link's own traffic.
    void LogIn(const std::string& nid, std::shared_ptr<FakeMaster> link)
    {
        {
            // Node id and link are each set under their own lock; then the session is marked
            // activated and the nodes manager and connections are launched with this session as
            // their delegate.
            std::lock_guard<std::mutex> guard(idLock);
            nodeId = nid;
        }
        {
            std::lock_guard<std::mutex> guard(masterLock);
            master = std::move(link);
        }
        activated = true;
        nodesManager.Launch(this);
        connections.Launch(this);
    }
    void SetLink(std::shared_ptr<FakeMaster> link)
    {
        // A null link lets a test check what an attempt does with no connection to the server.
        std::lock_guard<std::mutex> guard(masterLock);
        master = std::move(link);
    }
    // Only flips the flag; stopping or starting reconnection is left to the test's own calls.
    void SetActivated(bool value) { activated = value; }
    // Runs on the session's loop and waits.
    template <class F>
    void OnLoop(F f)
    {
        // Fails the current test if the loop does not perform the operation.
        ASSERT_TRUE(workLoop->Perform(f));
    }
    void Flush()
    {
        // An empty operation gives the loop a turn, which the tests use between polls of the link.
        OnLoop([] {});
    }
    // Read-only views of the session's protected state, for assertions.
    bool FixDevices() { return fixDevices; }
    bool FixInterfaces() { return fixInterfaces; }
    bool FixMappings() { return fixMappings; }
    bool UdpKnown() { return localUdpKnown; }
    uint32_t UdpAddress() { return localUdpAddress; }
    const tarnwick::DeviceList& Devices() { return localDevices; }
    std::vector<tarnwick::LocalAddress> Addresses() { return localInterfaces; }
    std::set<tarnwick::MappedEndpoint> Mappings() { return mappings; }
    std::map<std::string, Json::Value> Offline() { return offlineDevices; }
    tarnwick::Session::NodesManager& Nodes() { return nodesManager; }
    // Records an accepted invite of devid to the given user under the invite id inv-1.
    void Invite(const std::string& devid, const std::string& to) { serverInvites[devid][to] = {"inv-1", "accepted"}; }
    int PortMapperClient() const { return portMapperClient; }
    void SetStatus(int bit, bool value) { SetStatusFlag(bit, value); }

private:
    static tarnwick::SessionComponents Make(Parts& p)
    {
        // Each fake's address is stored in p before ownership moves into the components; both
        // driver checks always report success.
        tarnwick::SessionComponents c;
        auto control = std::make_unique<GuiControl>(p.calls);
        auto connector = std::make_unique<PeerConnector>(p.calls);
        auto connections = std::make_unique<FakeConnections>(p.calls);
        auto chat = std::make_unique<FakeChat>(p.calls);
        p.control = control.get();
        p.connector = connector.get();
        p.connections = connections.get();
        p.chat = chat.get();
        c.control = std::move(control);
        c.connector = std::move(connector);
        c.connections = std::move(connections);
        c.chat = std::move(chat);
        c.checkUsbDrivers = [] { return true; };
        c.checkComDrivers = [] { return true; };
        return c;
    }
};

// Two nodes of the own account (10 is this one, 11 another) and one of bob's.
inline const char* const kAccounts = R"({"uid":"u1","accs":{
  "u1":{"email":"alice@x","nodes":{
     "10":{"st":"onl","name":"here","devs":{}},
     "11":{"st":"onl","name":"desk",
           "devs":{"USB/a":{"st":"onl","info":{"kind":"usb","name":"Mouse","nick":""}},
                   "USB/b":{"st":"onl","info":{"kind":"usb","name":"Pad","nick":""}},
                   "COM/ttyS1":{"st":"onl","info":{"kind":"ser","name":"ttyS1","nick":""}},
                   "USB/off":{"st":"off","info":{"kind":"usb","name":"Gone","nick":""}}}}}},
  "u2":{"email":"bob@x",
        "nodes":{"20":{"st":"onl","name":"bobs",
                       "devs":{"USB/c":{"st":"onl","info":{"kind":"usb","name":"Cam","nick":""}},
                               "USB/d":{"st":"onl","info":{"kind":"usb","name":"Key","nick":""}}}},
                 "21":{"st":"onl","name":"empty","devs":{}}},
        "invites":{"i1":{"nid":"20","devid":"USB/c","touid":"u1","st":"accepted"},
                   "i2":{"nid":"20","devid":"USB/d","touid":"u1","st":"pending"}}}}})";

} // namespace local_test
