#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/Core/Semaphore.h"
#include "common/Net/NetworkInfo.h"
#include "support/TempDir.h"

#include <fstream>

using namespace tarnwick::Net::Info;
namespace NL = tarnwick::Platform::NetLink;

namespace {

NL::IpAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    NL::IpAddress ip;
    ip.family = NL::IpAddress::kIPv4;
    ip.bytes[0] = a;
    ip.bytes[1] = b;
    ip.bytes[2] = c;
    ip.bytes[3] = d;
    return ip;
}

NL::IpAddress V6(std::initializer_list<uint8_t> head, uint8_t last = 1)
{
    NL::IpAddress ip;
    ip.family = NL::IpAddress::kIPv6;
    size_t i = 0;
    for (uint8_t b : head)
        ip.bytes[i++] = b;
    ip.bytes[15] = last;
    return ip;
}

NL::Adapter MakeAdapter(const std::string& name, std::vector<NL::IpAddress> addresses, bool up = true)
{
    NL::Adapter a;
    a.name = name;
    a.up = up;
    a.hardwareAddress = {0x52, 0x54, 0x00, 0xab, 0xcd, static_cast<uint8_t>(name.back())};
    a.addresses = std::move(addresses);
    return a;
}

TEST(NetInfoRules, WhichAdaptersAreListed)
{
    struct Case {
        const char* what;
        NL::Adapter adapter;
        bool hamachiOnline;
        bool listed;
    };
    NL::IpAddress unknown;
    unknown.systemFamily = 17;
    const std::vector<Case> cases = {
        {"plain IPv4", MakeAdapter("eth0", {V4(192, 168, 1, 5)}), false, true},
        {"down", MakeAdapter("eth1", {V4(192, 168, 1, 5)}, false), false, false},
        {"loopback only", MakeAdapter("lo", {V4(127, 0, 0, 1), V6({}, 1)}), false, false},
        {"IPv6 link-local only", MakeAdapter("eth2", {V6({0xfe, 0x80})}), false, false},
        {"unspecified and unknown family", MakeAdapter("eth3", {V4(0, 0, 0, 0), unknown}), false, false},
        {"global IPv6", MakeAdapter("eth4", {V6({0x20, 0x01, 0x0d, 0xb8})}), false, true},
        {"Teredo drops the whole adapter", MakeAdapter("tun5", {V4(10, 0, 0, 1), V6({0x20, 0x01, 0, 0, 0x41})}), false, false},
        {"Teredo with a zero third group", MakeAdapter("tun6", {V4(10, 0, 0, 1), V6({0x20, 0x01, 0, 0})}), false, false},
        {"Hamachi online", MakeAdapter("ham7", {V4(25, 1, 2, 3)}), true, false},
        {"Hamachi offline", MakeAdapter("ham8", {V4(25, 1, 2, 3)}), false, true},
    };
    for (auto& c : cases) {
        InterfaceSet set;
        BuildInterfaces({c.adapter}, c.hamachiOnline, nullptr, set);
        EXPECT_EQ(set.size(), c.listed ? 1u : 0u) << c.what;
    }
}

TEST(NetInfoRules, RecordFields)
{
    auto down = MakeAdapter("eth0", {V4(10, 9, 9, 9)}, false);
    auto eth = MakeAdapter("eth1", {V6({0x20, 0x01, 0x0d, 0xb8}), V4(192, 168, 1, 5), V4(10, 0, 0, 2),
                                    V6({0xfe, 0x80}), V4(127, 0, 0, 1)});
    eth.gateways = {V4(0, 0, 0, 0), V4(127, 0, 0, 1), V4(192, 168, 1, 1), V4(192, 168, 1, 254)};
    auto tun = MakeAdapter("tun2", {V4(10, 8, 0, 6)});
    tun.hardwareAddress.clear();
    std::vector<std::string> asked;
    InterfaceSet set;
    BuildInterfaces({down, eth, tun}, false,
                    [&](const NL::IpAddress& gw) {
                        asked.push_back(std::to_string(gw.bytes[3]));
                        return std::string("aa-bb-cc-dd-ee-ff");
                    },
                    set);
    ASSERT_EQ(set.size(), 2u);
    const Interface* e = nullptr;
    const Interface* t = nullptr;
    for (auto& i : set)
        (i.name == "eth1" ? e : t) = &i;
    ASSERT_TRUE(e && t);
    EXPECT_EQ(e->index, 0); // the position among adapters that are up
    EXPECT_EQ(t->index, 1);
    EXPECT_EQ(e->mac, "52-54-00-ab-cd-31");
    EXPECT_EQ(t->mac, "00-00-00-00-00-00");
    // The first IPv4 address the system gave, not the smallest.
    EXPECT_EQ(e->ipv4, Address::V4(192, 168, 1, 5).V4NetworkOrder());
    EXPECT_EQ(e->addresses.size(), 3u);
    EXPECT_EQ(e->addresses.begin()->ToString(), "10.0.0.2");
    EXPECT_EQ(e->addresses.rbegin()->ToString(), "2001:db8::1");
    // The first usable gateway: neither unspecified nor loopback.
    EXPECT_EQ(e->gateway, Address::V4(192, 168, 1, 1).V4NetworkOrder());
    EXPECT_EQ(e->gatewayMac, "aa-bb-cc-dd-ee-ff");
    EXPECT_EQ(asked, std::vector<std::string>{"1"});
    EXPECT_EQ(t->gateway, 0u);
    EXPECT_EQ(t->gatewayMac, "00-00-00-00-00-00");
}

TEST(NetInfoRules, OrderingByMacThenAddresses)
{
    Interface a, b;
    a.mac = "00-11-22-33-44-55";
    b.mac = "00-11-22-33-44-56";
    EXPECT_TRUE(LessInterface()(a, b));
    b.mac = a.mac;
    a.addresses = {Address::V4(10, 0, 0, 2)};
    b.addresses = {Address::V4(10, 0, 0, 2), Address::V4(10, 0, 0, 3)};
    EXPECT_TRUE(LessInterface()(a, b)); // a prefix orders first
    EXPECT_FALSE(LessInterface()(b, a));
    std::array<uint8_t, 16> v6{};
    v6[0] = 1;
    a.addresses = {Address::V6(v6)};
    b.addresses = {Address::V4(255, 0, 0, 0)};
    EXPECT_TRUE(LessInterface()(b, a)); // IPv4 before IPv6
    a.addresses = {Address::V4(9, 0, 0, 0)};
    b.addresses = {Address::V4(10, 0, 0, 0)};
    EXPECT_TRUE(LessInterface()(a, b)); // by numeric value
}

TEST(NetInfoRules, HamachiEngineText)
{
    struct Case {
        std::string text;
        std::optional<bool> online;
    };
    const std::vector<Case> cases = {
        {"Version=2\nReconnect=0\n", false},
        {"Version=2\r\nReconnect=1\r\n", true},
        {"Reconnect=x\nReconnect=0\n", true},
        {"Nothing=here\n", std::nullopt},
        {std::string(200, 'x') + "\nReconnect=0\n", std::nullopt},
        {std::string("Reconnect=1\0Reconnect=0\n", 24), true},
    };
    for (auto& c : cases)
        EXPECT_EQ(HamachiOnlineFromEngineText(c.text), c.online) << c.text.substr(0, 40);
}

// A service whose clock the test drives and whose query the test counts.
class FakeInfo : public Common {
public:
    explicit FakeInfo(std::atomic<int64_t>& now)
        : Common(Clock{[&now] { return now.load(); },
                       [&now] {
                           ++now;
                           std::this_thread::sleep_for(std::chrono::milliseconds(5));
                       }})
    {
    }
    ~FakeInfo() override
    {
        if (loop->IsActive())
            Common::Shutdown();
    }
    bool Update(InterfaceSet& set) override
    {
        int n = ++queries;
        if (blockFirst && n == 1) {
            entered.Post();
            release.Wait();
        }
        Interface i;
        i.name = "if" + std::to_string(n);
        i.addresses = {Address::V4(10, 0, 0, static_cast<uint8_t>(n))};
        set.insert(i);
        return true;
    }
    void Terminate() override { Shutdown(); }

    std::atomic<int> queries{0};
    bool blockFirst = false;
    tarnwick::Core::Semaphore entered, release;
};

struct Deliveries {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<InterfaceSet> sets;
    Callback Client()
    {
        return [this](const InterfaceSet& s) {
            std::lock_guard<std::mutex> g(lock);
            sets.push_back(s);
            cv.notify_all();
        };
    }
    bool WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, std::chrono::seconds(10), [&] { return sets.size() >= n; });
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(lock);
        return sets.size();
    }
};

bool WaitUntil(const std::function<bool()>& done)
{
    for (int i = 0; i < 1000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

TEST(NetInfoService, BurstOfReportsGivesOneUpdate)
{
    std::atomic<int64_t> now{1000};
    Deliveries d; // outlives the service that calls into it
    FakeInfo info(now);
    info.Startup();
    info.AddClient(d.Client());
    ASSERT_TRUE(d.WaitFor(1));
    ASSERT_EQ(info.queries.load(), 1);
    for (int i = 0; i < 10; ++i)
        info.ScheduleUpdate(2);
    ASSERT_TRUE(d.WaitFor(2));
    // The update waited for the debounce on the driven clock.
    EXPECT_GE(now.load(), 1002);
    info.ScheduleUpdate(0);
    ASSERT_TRUE(d.WaitFor(3));
    EXPECT_EQ(info.queries.load(), 3);
    EXPECT_EQ(d.Count(), 3u);
}

TEST(NetInfoService, UpdatesWithinOneSecondAreAllDelivered)
{
    // The clock never moves: every update starts in the same second.
    std::atomic<int64_t> now{5000};
    Deliveries d; // outlives the service that calls into it
    FakeInfo info(now);
    info.Startup();
    info.AddClient(d.Client());
    ASSERT_TRUE(d.WaitFor(1));
    for (size_t n = 2; n <= 4; ++n) {
        info.ScheduleUpdate(0);
        ASSERT_TRUE(d.WaitFor(n)) << "update " << n << " did not reach the client";
    }
    std::lock_guard<std::mutex> g(d.lock);
    EXPECT_EQ(d.sets.back().begin()->name, "if4");
}

TEST(NetInfoService, ReportDuringQueryIsNotLost)
{
    std::atomic<int64_t> now{1000};
    Deliveries d;
    FakeInfo info(now);
    info.blockFirst = true;
    info.AddClient(d.Client());
    info.Startup();
    ASSERT_TRUE(info.entered.WaitFor(10000));
    info.ScheduleUpdate(0); // the adapters are being read right now
    info.release.Post();
    ASSERT_TRUE(WaitUntil([&] { return info.queries.load() == 2 && d.Count() >= 2; }));
    std::lock_guard<std::mutex> g(d.lock);
    EXPECT_EQ(d.sets.back().begin()->name, "if2");
}

TEST(NetInfoService, ClientsComeAndGo)
{
    std::atomic<int64_t> now{1000};
    Deliveries first, second;
    FakeInfo info(now);
    info.Startup();
    int a = info.AddClient(first.Client());
    ASSERT_TRUE(first.WaitFor(1));
    // A later client gets the current set at once, without a new update.
    int b = info.AddClient(second.Client());
    ASSERT_TRUE(second.WaitFor(1));
    EXPECT_EQ(info.queries.load(), 1);
    EXPECT_EQ(first.Count(), 1u);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(info.AddClient(nullptr), 0);

    info.RemoveClient(a);
    info.ScheduleUpdate(0);
    ASSERT_TRUE(second.WaitFor(2));
    EXPECT_EQ(first.Count(), 1u);
    info.RemoveClient(b);
    int c = info.AddClient(second.Client());
    EXPECT_EQ(c, b + 1); // ids are never reused
}

TEST(NetInfoService, HamachiStateFollowsItsEngineFile)
{
    velmora_test::TempDir dir;
    auto write = [&](const char* text) {
        std::ofstream(dir / "h2-engine.ini.tmp") << text;
        std::rename((dir / "h2-engine.ini.tmp").c_str(), (dir / "h2-engine.ini").c_str());
    };
    write("Version=2\nReconnect=1\n");
    Linux info(Linux::Options{dir.path(), "h2-engine.ini"});
    info.Startup();
    EXPECT_TRUE(info.HamachiOnline());
    write("Version=2\nReconnect=0\n");
    EXPECT_TRUE(WaitUntil([&] { return !info.HamachiOnline(); }));
    write("Reconnect=1\n");
    EXPECT_TRUE(WaitUntil([&] { return info.HamachiOnline(); }));
    info.Shutdown();
}

} // namespace
