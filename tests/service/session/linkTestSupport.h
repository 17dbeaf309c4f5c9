/*
 * Stands in for everything a session talks to, so tests can drive it from the outside. LinkSession
 * builds a real SessionImpl from a Parts record: the control, connector and connections fakes all
 * log into one shared Calls list, and the DrivenTimer runs its due operations on the session's own
 * loop. FakeLink keeps each request together with its response and error handlers, so a test can
 * answer, or fail, whichever request it likes. Logs collects formatted log lines so tests can
 * assert on them or wait for them. Finish should end every session, so that no loop work outlives
 * the test.
 */
#pragma once
// Fakes for the session's central-server link: a driven clock, a recording
// message link, device connector and device connections, and a log capture.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "common/Core/Logging.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"
#include "service/session/JsonRead.h"
#include "service/session/SessionImpl.h"
#include "SessionTestSupport.h"

namespace link_test {

using tarnwick::JsonRead::Compact;
using session_test::Calls;

// Every line of channel 0, for the lines a test expects.
class Logs : public tarnwick::Core::Logging::Writer {
public:
    // Builds one writer on first use and never deletes it. It raises channel 0 to level 5 before
    // adding itself, so debug lines are captured too. A function-local static is initialised only
    // once, even when threads race to reach it.
    static Logs& Get()
    {
        static Logs* logs = [] {
            auto* l = new Logs;
            tarnwick::Core::Logging::SetLevel(0, 5);
            tarnwick::Core::Logging::AddWriter(l, 0);
            return l;
        }();
        return *logs;
    }
    // Lines longer than 4095 characters are cut off by vsnprintf, so a test looking for such a
    // line by exact text would never find it. Every added line wakes WaitFor, which then checks
    // again.
    void Write(int, const char*, const char* format, va_list args) override
    {
        char buffer[4096];
        vsnprintf(buffer, sizeof buffer, format, args);
        std::lock_guard<std::mutex> guard(lock);
        lines.emplace_back(buffer);
        added.notify_all();
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(lock);
        lines.clear();
    }
    // Counts lines that match the whole text exactly, not lines that merely contain it.
    size_t Count(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(lock);
        return std::count(lines.begin(), lines.end(), text);
    }
    bool Has(const std::string& text) { return Count(text) > 0; }
    // Returns true at once if the line is already there. Otherwise it waits up to timeoutMs, 30
    // seconds by default, for a writer on any thread to add it.
    bool WaitFor(const std::string& text, int timeoutMs = 30000)
    {
        std::unique_lock<std::mutex> guard(lock);
        return added.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                              [&] { return std::find(lines.begin(), lines.end(), text) != lines.end(); });
    }

private:
    std::mutex lock;
    std::condition_variable added;
    std::vector<std::string> lines;
};

// A clock the test moves: due operations run on the session's loop, in order.
class DrivenTimer : public tarnwick::SessionTimer {
public:
    static constexpr int64_t kEpoch = 1900000000; // default wall clock at start, seconds

    // Ids start at 1 and go up by one. The operation is only stored here and runs only when
    // Advance reaches its due time; for example, with the clock at 2000, a delay of 3000 is due at
    // 5000.
    uint64_t Schedule(int64_t delayMs, Operation op) override
    {
        std::lock_guard<std::mutex> guard(lock);
        entries.push_back({++next, nowMs + delayMs, delayMs, std::move(op)});
        return next;
    }
    // An id that is unknown, or that has already run, changes nothing.
    void Cancel(uint64_t id) override
    {
        std::lock_guard<std::mutex> guard(lock);
        entries.erase(std::remove_if(entries.begin(), entries.end(), [id](const Entry& e) { return e.id == id; }),
                      entries.end());
    }
    // Counts whole seconds since the epoch, rounded down: after Advance(2500) it returns kEpoch +
    // 2.
    int64_t Now() override
    {
        std::lock_guard<std::mutex> guard(lock);
        return epoch + nowMs / 1000;
    }
    void SetEpoch(int64_t seconds)
    {
        std::lock_guard<std::mutex> guard(lock);
        epoch = seconds;
    }

    void SetLoop(std::shared_ptr<tarnwick::Core::WorkLoop> l) { loop = std::move(l); }
    // Delays (as asked) of the operations still waiting, in the order they are due.
    std::vector<int64_t> Pending()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Entry> sorted = entries;
        std::stable_sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) { return a.due < b.due; });
        std::vector<int64_t> out;
        for (const auto& e : sorted) out.push_back(e.delay);
        return out;
    }
    // Moves the clock by ms, running what falls due on the loop.
    void Advance(int64_t ms)
    {
        int64_t target;
        {
            std::lock_guard<std::mutex> guard(lock);
            target = nowMs + ms;
        }
        for (;;) {
            Operation op;
            {
                std::lock_guard<std::mutex> guard(lock);
                auto it = std::min_element(entries.begin(), entries.end(),
                                           [](const Entry& a, const Entry& b) { return a.due < b.due; });
                if (it == entries.end() || it->due > target) break;
                nowMs = it->due;
                op = std::move(it->op);
                entries.erase(it);
            }
            loop->Perform(op);
        }
        std::lock_guard<std::mutex> guard(lock);
        nowMs = target;
    }

private:
    // due is an absolute time in milliseconds on the driven clock; delay is the delay as it was
    // asked for, which is what Pending reports.
    struct Entry {
        uint64_t id;
        int64_t due;
        int64_t delay;
        Operation op;
    };
    std::mutex lock;
    std::vector<Entry> entries;
    uint64_t next = 0;
    int64_t nowMs = 0;
    int64_t epoch = kEpoch;
    std::shared_ptr<tarnwick::Core::WorkLoop> loop;
};

// A "Master" link that records what the session sends.
class FakeLink : public tarnwick::JSON::Connection {
public:
    // The handlers are kept so that a test can answer this one request or fail it, on whatever
    // loop it chooses.
    struct Sent {
        Json::Value packet;
        tarnwick::JSON::ResponseHandler response;
        tarnwick::JSON::ErrorHandler error;
    };

    bool Startup(tarnwick::JSON::RequestHandler, tarnwick::JSON::FailureHandler, tarnwick::Core::WorkLoop::Ptr) override
    {
        return true;
    }
    // Pending requests are moved out under the lock, and each is failed with kErrTransportDead
    // outside it, so their error handlers can call back into this link. Requests made after the
    // shutdown are still recorded.
    void Shutdown() override
    {
        std::vector<Sent> ended;
        {
            std::lock_guard<std::mutex> guard(lock);
            shut = true;
            ended.swap(requests);
        }
        for (auto& r : ended)
            if (r.error) r.error(tarnwick::JSON::kErrTransportDead, Json::Value(Json::objectValue));
    }
    bool Send(const Json::Value& packet) override
    {
        std::lock_guard<std::mutex> guard(lock);
        sent.push_back(packet);
        return true;
    }
    // Records entries such as "30 now" or "30", one per call.
    void SetPingInterval(int64_t seconds, bool now) override
    {
        std::lock_guard<std::mutex> guard(lock);
        pings.push_back(std::to_string(seconds) + (now ? " now" : ""));
    }
    // The ack handler is dropped. Plain Request lands here too, so both kinds show up in
    // TakeRequests.
    void RequestWithAck(const Json::Value& packet, tarnwick::JSON::AckHandler, tarnwick::JSON::ResponseHandler response,
                        tarnwick::JSON::ErrorHandler error) override
    {
        std::lock_guard<std::mutex> guard(lock);
        requests.push_back({packet, std::move(response), std::move(error)});
    }
    void Request(const Json::Value& packet, tarnwick::JSON::ResponseHandler response,
                 tarnwick::JSON::ErrorHandler error) override
    {
        RequestWithAck(packet, nullptr, std::move(response), std::move(error));
    }
    // cmd, tag and err are written over any keys of the same name in the payload.
    void Respond(const std::string& cmd, const std::string& tag, const std::string& err,
                 const Json::Value& payload) override
    {
        Json::Value answer = payload;
        answer["cmd"] = cmd;
        answer["tag"] = tag;
        answer["err"] = err;
        std::lock_guard<std::mutex> guard(lock);
        answers.push_back(answer);
    }

    // Each Take call swaps the list out, so it returns only what arrived since the previous call.
    std::vector<Json::Value> TakeAnswers()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Json::Value> out;
        out.swap(answers);
        return out;
    }
    std::vector<Sent> TakeRequests()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Sent> out;
        out.swap(requests);
        return out;
    }
    // Compact texts of the requests sent, their tags left out.
    std::vector<std::string> TakeRequestTexts()
    {
        std::vector<std::string> out;
        for (auto& r : TakeRequests()) out.push_back(Compact(r.packet));
        return out;
    }
    std::vector<std::string> Pings()
    {
        std::lock_guard<std::mutex> guard(lock);
        return pings;
    }
    bool IsShut()
    {
        std::lock_guard<std::mutex> guard(lock);
        return shut;
    }

private:
    std::mutex lock;
    bool shut = false;
    std::vector<Json::Value> sent, answers;
    std::vector<Sent> requests;
    std::vector<std::string> pings;
};

// Only the four GUI notifications leave a trace in calls; the other members just succeed.
class FakeControl : public tarnwick::Session::Control {
public:
    explicit FakeControl(std::shared_ptr<Calls> c) : calls(std::move(c)) {}
    bool Launch(Delegate*) override { return true; }
    void Terminate() override {}
    bool HasClients() override { return false; }
    void NotifyServiceStatus() override {}
    void NotifyNodeInfo() override { calls->Add("gui node_info"); }
    void NotifyListDevs(const std::string& nid) override { calls->Add("gui notify_list_devs " + nid); }
    void NotifyBanners(const Json::Value&) override { calls->Add("gui banners"); }
    void NotifySoftwareUpgrade() override { calls->Add("gui required_software_upgrade"); }

private:
    std::shared_ptr<Calls> calls; // outlives the test body: the session may still report while it goes
};

class FakeConnector : public tarnwick::Session::DeviceConnector {
public:
    explicit FakeConnector(std::shared_ptr<Calls> c) : calls(std::move(c)) {}
    bool Launch(Delegate*, uint16_t& port) override
    {
        port = 5000;
        return true;
    }
    bool SetSSLContext(tarnwick::SSL::Context) override { return true; }
    void Terminate() override { calls->Add("connector terminate"); }
    void CancelAll() override { calls->Add("connector cancel all"); }
    bool RegisterConnection(const Json::Value&, const std::string& cid) override
    {
        calls->Add("register " + cid);
        return registerOk;
    }
    bool RegisterChannel(const std::string& chid, const Json::Value&) override
    {
        calls->Add("register channel " + chid);
        return registerOk;
    }
    // Fails when the address list is empty; any other list succeeds.
    bool ConnectWithTCP(const std::string& id, const Json::Value& addresses, const std::string& redid) override
    {
        calls->Add("tcp " + id + " " + Compact(addresses) + " '" + redid + "'");
        return !addresses.empty();
    }
    bool PrepareUDP(const std::string& cid, uint32_t) override
    {
        calls->Add("prepare udp " + cid);
        return udpOk;
    }
    bool ConnectWithUDP(uint16_t port, const std::string& cid, uint32_t address) override
    {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&address);
        calls->Add("udp " + cid + " " + std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                  std::to_string(b[2]) + "." + std::to_string(b[3]) + ":" + std::to_string(port));
        return true;
    }
    // Reports a phase only for ids a test has put into phases; any other id makes it return false.
    bool GetPhase(const std::string& id, std::string& phase) override
    {
        auto it = phases.find(id);
        if (it == phases.end()) return false;
        phase = it->second;
        return true;
    }
    bool Cancel(const std::string& id) override
    {
        calls->Add("cancel " + id);
        return true;
    }
    bool UseChannel(const Json::Value&) override
    {
        calls->Add("use channel");
        return useOk;
    }

    // Tests flip these to make registration, UDP preparation or channel use fail.
    bool registerOk = true;
    bool udpOk = true;
    bool useOk = true;
    std::map<std::string, std::string> phases; // tickets

private:
    std::shared_ptr<Calls> calls; // outlives the test body: the session may still report while it goes
};

class FakeConnections : public tarnwick::Session::DeviceConnections {
public:
    explicit FakeConnections(std::shared_ptr<Calls> c) : calls(std::move(c)) {}
    bool Launch(Delegate*) override { return true; }
    void Terminate() override {}
    bool Close(const std::string& cid) override
    {
        calls->Add("close " + cid);
        return true;
    }
    // The known connections are exactly the keys of infos.
    std::set<std::string> GetConnectionIds() override
    {
        std::set<std::string> ids;
        for (const auto& [id, info] : infos) ids.insert(id);
        return ids;
    }
    bool GetConnectionInfo(const std::string& cid, Json::Value& info) override
    {
        auto it = infos.find(cid);
        if (it == infos.end()) return false;
        info = it->second;
        return true;
    }
    bool FindByDevice(const std::string&, const std::string&, std::string&) override { return false; }
    int StartDeviceServer(const std::string& cid, std::shared_ptr<tarnwick::BaseDevice>) override
    {
        calls->Add("start server " + cid);
        return serverResult;
    }
    int StartDeviceClient(const std::string& cid) override
    {
        calls->Add("start client " + cid);
        return clientResult;
    }

    std::map<std::string, Json::Value> infos;
    int serverResult = 0;
    int clientResult = 0;

private:
    std::shared_ptr<Calls> calls; // outlives the test body: the session may still report while it goes
};

// A session whose components, clock and link are fakes the test reaches into.
class LinkSession : public tarnwick::SessionImpl {
public:
    // calls and timer are shared with the session. The three raw pointers point at fakes owned by
    // the session, so they are valid only while that session lives.
    struct Parts {
        std::shared_ptr<Calls> calls = std::make_shared<Calls>();
        std::shared_ptr<DrivenTimer> timer = std::make_shared<DrivenTimer>();
        FakeControl* control = nullptr;
        FakeConnector* connector = nullptr;
        FakeConnections* connections = nullptr;
    };

    // Components runs before the base constructor, filling p. The base class creates workLoop, so
    // the timer can only be pointed at it in the body.
    LinkSession(UserPtr user, Parts& p, LogoutCallback logout = nullptr)
        : SessionImpl(std::move(user), std::move(logout), Components(p))
    {
        p.timer->SetLoop(workLoop);
    }

    // Runs f on the session's loop and waits for it.
    template <class F>
    void OnLoop(F f)
    {
        workLoop->Perform([&] { f(); });
    }
    // A null link leaves the session without a Master, so its sends have nowhere to go.
    void SetMaster(std::shared_ptr<tarnwick::JSON::Connection> link)
    {
        std::lock_guard<std::mutex> guard(masterLock);
        master = std::move(link);
    }
    void SetNode(const std::string& nid)
    {
        std::lock_guard<std::mutex> guard(idLock);
        nodeId = nid;
    }
    void SetActivated(bool on) { activated = on; }
    void SetLocalDevices(const tarnwick::DeviceList& devices) { localDevices = devices; }
    void SetLocalUdp(uint32_t address) { localUdpAddress = address; }
    void SetInterfaces(const std::vector<tarnwick::LocalAddress>& list) { localInterfaces = list; }
    void SetFixFlags() { fixDevices = fixInterfaces = fixMappings = true; }
    bool AnyFixFlag() const { return fixDevices || fixInterfaces || fixMappings; }
    // Reads one bit of the status flags: if the flags are 0b1010, bit 1 gives true and bit 2 gives
    // false.
    bool Flag(int bit) { return (GetStatusFlags() >> bit) & 1; }
    // A command without a tag gets "t-" plus its name, so "goodbye" is tagged "t-goodbye". It is
    // then handled on the loop as if the Master had sent it.
    void Command(const std::string& cmd, Json::Value packet)
    {
        if (!packet.isMember("tag")) packet["tag"] = "t-" + cmd;
        OnLoop([&] { OnMasterCommand(cmd, tarnwick::JsonRead::Text(packet["tag"]), packet); });
    }

private:
    // The raw pointers are copied into p before ownership moves into the components, since a
    // unique_ptr that has been moved from is null.
    static tarnwick::SessionComponents Components(Parts& p)
    {
        tarnwick::SessionComponents c;
        auto control = std::make_unique<FakeControl>(p.calls);
        auto connector = std::make_unique<FakeConnector>(p.calls);
        auto connections = std::make_unique<FakeConnections>(p.calls);
        p.control = control.get();
        p.connector = connector.get();
        p.connections = connections.get();
        c.control = std::move(control);
        c.connector = std::move(connector);
        c.connections = std::move(connections);
        // Driver checks always pass, so they never block a session under test.
        c.checkUsbDrivers = [] { return true; };
        c.checkComDrivers = [] { return true; };
        c.timer = p.timer;
        return c;
    }
};

inline Json::Value Parse(const std::string& text) { return session_test::Parse(text); }

// Ends a session and waits until it is gone: work already running on its loop
// (an activation, a failure report) finishes first, so nothing of it outlives the test.
template <class S>
void Finish(std::shared_ptr<S>& session)
{
    if (!session) return;
    session->Terminate();
    session->OnLoop([] {});
    session->OnLoop([] {});
    std::weak_ptr<S> weak = session;
    session.reset();
    for (int i = 0; i < 2000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(weak.expired()) << "the session is still held after its test";
}

} // namespace link_test
