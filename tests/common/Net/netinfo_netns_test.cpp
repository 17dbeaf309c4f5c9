// Interface changes made in a network namespace of the test's own reach the
// service's client once per change.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "common/Net/NetworkInfo.h"

using namespace tarnwick::Net::Info;

namespace {

int Shell(const std::string& command)
{
    int rc = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

struct Deliveries {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<InterfaceSet> sets;

    void Add(const InterfaceSet& s)
    {
        std::lock_guard<std::mutex> g(lock);
        sets.push_back(s);
        cv.notify_all();
    }
    // Waits (bounded) for a delivery after the first `after` that satisfies pred.
    bool WaitFor(size_t after, const std::function<bool(const InterfaceSet&)>& pred)
    {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, std::chrono::seconds(20), [&] {
            for (size_t i = after; i < sets.size(); ++i)
                if (pred(sets[i]))
                    return true;
            return false;
        });
    }
    // Waits until no delivery came for the quiet period; returns the count.
    size_t Settle(std::chrono::milliseconds quiet)
    {
        std::unique_lock<std::mutex> g(lock);
        for (int rounds = 0; rounds < 20; ++rounds) {
            size_t n = sets.size();
            if (!cv.wait_for(g, quiet, [&] { return sets.size() != n; }))
                return n;
        }
        return sets.size();
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(lock);
        return sets.size();
    }
};

const Interface* WithAddress(const InterfaceSet& set, const std::string& address)
{
    for (auto& i : set)
        for (auto& a : i.addresses)
            if (a.ToString() == address)
                return &i;
    return nullptr;
}

class NetnsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        if (Shell("ip -V") != 0)
            GTEST_SKIP() << "the ip tool (iproute2) is not installed";
        ns = "velmora-netinfo-" + std::to_string(::getpid());
        if (Shell("ip netns add " + ns) != 0)
            GTEST_SKIP() << "cannot make a network namespace here (ip netns add failed)";
        made = true;
        const std::string in = "ip -n " + ns + " ";
        // No IPv6: its address configuration would report changes of its own.
        Shell("ip netns exec " + ns + " sysctl -q -w net.ipv6.conf.all.disable_ipv6=1");
        Shell("ip netns exec " + ns + " sysctl -q -w net.ipv6.conf.default.disable_ipv6=1");
        ASSERT_EQ(Shell(in + "link add va address 02:00:00:00:00:01 type veth peer name vb address 02:00:00:00:00:02"), 0);
        ASSERT_EQ(Shell(in + "addr add 10.200.0.1/24 dev va"), 0);
        ASSERT_EQ(Shell(in + "addr add 10.200.0.2/24 dev vb"), 0);
        ASSERT_EQ(Shell(in + "link set va up"), 0);
        ASSERT_EQ(Shell(in + "link set vb up"), 0);
        ASSERT_EQ(Shell(in + "route add default via 10.200.0.2 dev va"), 0);
        ASSERT_EQ(Shell(in + "neigh replace 10.200.0.2 lladdr 02:00:00:00:00:02 dev va"), 0);

        home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(home, 0);
        ASSERT_GE(target, 0);
        // The service's threads are made from here on, so they live in the namespace.
        ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
        ::close(target);
        entered = true;
    }

    void TearDown() override
    {
        if (entered)
            ::setns(home, CLONE_NEWNET);
        if (home >= 0)
            ::close(home);
        if (made)
            Shell("ip netns del " + ns);
    }

    std::string ns;
    bool made = false, entered = false;
    int home = -1;
};

TEST_F(NetnsTest, EachChangeReachesTheClientOnce)
{
    Deliveries d; // outlives the service that calls into it
    auto info = std::make_shared<Linux>(Linux::Options{"", ""});
    info->Startup();
    int client = info->AddClient([&](const InterfaceSet& s) { d.Add(s); });

    ASSERT_TRUE(d.WaitFor(0, [](const InterfaceSet& s) { return WithAddress(s, "10.200.0.2") != nullptr; }));
    size_t settled = d.Settle(std::chrono::milliseconds(3500));
    {
        std::lock_guard<std::mutex> g(d.lock);
        const InterfaceSet& s = d.sets.back();
        EXPECT_EQ(s.size(), 2u);
        const Interface* va = WithAddress(s, "10.200.0.1");
        ASSERT_TRUE(va);
        EXPECT_EQ(va->name, "va");
        EXPECT_EQ(va->mac, "02-00-00-00-00-01");
        EXPECT_EQ(va->gateway, Address::V4(10, 200, 0, 2).V4NetworkOrder());
        EXPECT_EQ(va->gatewayMac, "02-00-00-00-00-02");
        EXPECT_EQ(va->ipv4, Address::V4(10, 200, 0, 1).V4NetworkOrder());
    }

    // An address is added.
    ASSERT_EQ(Shell("ip -n " + ns + " addr add 10.200.1.1/24 dev va"), 0);
    ASSERT_TRUE(d.WaitFor(settled, [](const InterfaceSet& s) {
        const Interface* va = WithAddress(s, "10.200.1.1");
        return va && va->addresses.size() == 2;
    }));
    size_t afterAdd = d.Settle(std::chrono::milliseconds(3500));
    EXPECT_EQ(afterAdd, settled + 1);

    // A link goes down; its peer loses the carrier with it.
    ASSERT_EQ(Shell("ip -n " + ns + " link set vb down"), 0);
    ASSERT_TRUE(d.WaitFor(afterAdd, [](const InterfaceSet& s) { return WithAddress(s, "10.200.0.2") == nullptr; }));
    size_t afterDown = d.Settle(std::chrono::milliseconds(3500));
    EXPECT_EQ(afterDown, afterAdd + 1);
    {
        std::lock_guard<std::mutex> g(d.lock);
        EXPECT_TRUE(d.sets.back().empty());
    }

    info->RemoveClient(client);
    info->Shutdown();
}

} // namespace
