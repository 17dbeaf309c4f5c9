/*
 * Feeds the session device lists, network interfaces, NAT-traversal verdicts and port mappings. It
 * checks the inf_nod diffs sent to the master, what is kept back while the session is not
 * activated, and what is stored in the user settings. FakeNatt is set as both port mapper and
 * interface probe. It logs each call and answers probes from a per-address table guarded by a
 * mutex. Interfaces reproduces the network-information thread: it hands a set to OnNetInfoUpdated
 * and then flushes the loop where the change is applied. Until LogIn is called, changes are only
 * marked for the activation and nothing is sent.
 */
#include <arpa/inet.h>

#include <thread>

#include "common/Core/RegistryConfig.h"
#include "common/Net/NetworkInfo.h"
#include "localTestSupport.h"
#include "service/devices/COMDevice.h"
#include "service/devices/USBDevice.h"
#include "service/session/PortMapper.h"

using local_test::Calls;
using local_test::FakeMaster;
using local_test::Parse;
namespace Info = tarnwick::Net::Info;
namespace NATT = tarnwick::Net::NATT;

namespace {

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new session_test::RootEnvironment);

using Strings = std::vector<std::string>;

// Gives the address in network byte order; for text inet_pton cannot parse, v is left at 0.
uint32_t Ip(const char* text)
{
    uint32_t v = 0;
    ::inet_pton(AF_INET, text, &v);
    return v;
}

// A USB device with fixed ids and location; only its description and class change from one test
// device to another.
std::shared_ptr<tarnwick::USB::Device> Usb(const std::string& product, uint8_t cls = 0)
{
    auto d = std::make_shared<tarnwick::USB::Device>();
    d->description = product;
    d->vendorId = 1;
    d->productId = 2;
    d->deviceClass = cls;
    d->location = "USBPORT/1:2";
    return d;
}

// Builds an interface: text containing a colon is read as IPv6, anything else as IPv4. The first
// IPv4 address becomes the interface's ipv4, and a gateway, when given, gets a fixed gateway MAC.
Info::Interface Interface(const char* mac, std::vector<const char*> addresses, const char* gateway = nullptr)
{
    Info::Interface i;
    i.mac = mac;
    for (const char* a : addresses) {
        if (std::string(a).find(':') != std::string::npos) {
            std::array<uint8_t, 16> bytes{};
            ::inet_pton(AF_INET6, a, bytes.data());
            i.addresses.insert(Info::Address::V6(bytes));
        } else {
            i.addresses.insert(Info::Address::V4(Ip(a)));
            // An ipv4 of 0 means not yet set, so only the first IPv4 address is taken.
            if (i.ipv4 == 0) i.ipv4 = Ip(a);
        }
    }
    if (gateway) {
        i.gateway = Ip(gateway);
        i.gatewayMac = "aa-bb-cc-00-00-01";
    }
    return i;
}

// Verdicts of the interface probe and the gateways the mapper was given.
class FakeNatt : public NATT::PortMapper, public NATT::InterfaceProbe {
public:
    // Logs the registration with the db and port, and returns client id 7; the session keeps that
    // id and later passes it to RemoveClient.
    int AddClient(const std::string& db, uint16_t port, NATT::MappingsCallback) override
    {
        calls.Add("mapper add " + db + " " + std::to_string(port));
        return 7;
    }
    void RemoveClient(int id) override { calls.Add("mapper remove " + std::to_string(id)); }
    void AddGateway(uint32_t gateway, uint32_t local) override
    {
        calls.Add("gateway " + Info::Address::V4(gateway).ToString() + " " + Info::Address::V4(local).ToString());
    }
    // Logs each probe so tests can see which addresses were tried; an address never given to State
    // gets a default-constructed state.
    NATT::InterfaceState LocalInterfaceState(uint32_t local) override
    {
        calls.Add("probe " + Info::Address::V4(local).ToString());
        std::lock_guard<std::mutex> guard(lock);
        auto it = states.find(local);
        return it == states.end() ? NATT::InterfaceState{} : it->second;
    }
    // Builds the state from the external address, false and possible, in that field order; the
    // external address defaults to 0.0.0.0.
    void State(const char* local, bool possible, const char* external = "0.0.0.0")
    {
        std::lock_guard<std::mutex> guard(lock);
        states[Ip(local)] = {Ip(external), false, possible};
    }
    Calls calls;

private:
    std::mutex lock;
    std::map<uint32_t, NATT::InterfaceState> states;
};

class Changes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reset for each test, because ExternalAddressesWhenAllowed sets it to 1.
        tarnwick::Config::SetInt(tarnwick::Config::kAllowExternalMappings, 0);
        natt = std::make_shared<FakeNatt>();
        // Registered before the session is built, so RegisterClients reaches this fake.
        NATT::SetInstances(natt, natt);
        const std::string key = std::string("changes-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        user = tarnwick::Settings::User::Get(key);
        // The stored mappings db is handed to the mapper at registration, as the first test
        // checks.
        user->SetMappingsDb(R"([{"ext_port":1}])");
        session = std::make_shared<local_test::LocalSession>(user, parts);
        session->RegisterClients(); // as Session::Create does
        link = std::make_shared<FakeMaster>();
        // Keeps the registration's mapper calls for the first test, and leaves the log empty for
        // the rest.
        registration = natt->calls.Take();
        calls.Take();
    }
    void TearDown() override
    {
        session->Terminate();
        // Clears the instances that SetUp registered, once the session has ended.
        NATT::SetInstances(nullptr, nullptr);
    }
    // Activates the session as node 10 over the fake link; tests that skip this see changes kept
    // back instead of sent.
    void LogIn() { session->LogIn("10", link); }
    // The network-information thread's call, then what it posted.
    void Interfaces(std::initializer_list<Info::Interface> list)
    {
        Info::InterfaceSet set(list);
        session->OnNetInfoUpdated(set);
        session->Flush();
    }

    Calls calls;
    local_test::LocalSession::Parts parts{calls};
    std::shared_ptr<FakeNatt> natt;
    tarnwick::Settings::User::Ptr user;
    std::shared_ptr<local_test::LocalSession> session;
    std::shared_ptr<FakeMaster> link;
    Strings registration;
};

// Wraps a node fragment in the inf_nod diff envelope that the session sends for each change.
std::string Diff(const std::string& node)
{
    return R"({"cmd":"inf_nod","x_node":{"diff":true,"node":)" + node + "}}";
}

} // namespace

TEST_F(Changes, PortMapperRegistrationLivesWithTheSession)
{
    // The mapper gets the stored db and port 5001, the same port that every address reported below
    // carries.
    EXPECT_EQ(registration, Strings{R"(mapper add [{"ext_port":1}] 5001)"});
    EXPECT_EQ(session->PortMapperClient(), 7);
    // Terminating the session unregisters client id 7 from the mapper.
    session->Terminate();
    EXPECT_EQ(natt->calls.Take(), Strings{"mapper remove 7"});
}

TEST_F(Changes, DeviceListDifferences)
{
    LogIn();
    tarnwick::DeviceList devices;
    devices["USB/pad"] = Usb("Pad");
    devices["USB/kbd"] = Usb("Keyboard", 3);
    // The true flag marks this port as the session's own virtual end, which stays out of the list
    // until a connection serves it.
    auto virtualEnd = std::make_shared<tarnwick::COM::Device>("ttyV0", "our end", true);
    devices["COM/ttyV0"] = virtualEnd;

    session->UpdateDevices(devices);
    // The keyboard is locked on first sight; our own virtual port end is left out.
    EXPECT_TRUE(user->IsDeviceLocked("USB/kbd"));
    // Only the pad is sent, with its ids, class triple and location; the keyboard is locked and
    // the virtual end is unused.
    EXPECT_EQ(link->Take(), Strings{Diff(R"({"devs":{"USB/pad":{"info":{"kind":"usb","name":"Pad","nick":"",)"
                                         R"("usb":{"cls":[0,0,0],"loc":"USBPORT/1:2","pid":2,"rev":0,"vid":1}},)"
                                         R"("st":"onl"}}})")});
    // The GUI is told that the local node 10's list changed.
    EXPECT_EQ(calls.Take(), Strings{"gui notify_list_devs 10"});

    session->UpdateDevices(devices);
    EXPECT_TRUE(link->Take().empty()) << "Devices list is not changed.";
    EXPECT_TRUE(calls.Take().empty());

    // The user unlocks the keyboard; seeing it again leaves it unlocked.
    user->SetDeviceLocked("USB/kbd", false, false);
    devices.erase("USB/kbd");
    session->UpdateDevices(devices);
    devices["USB/kbd"] = Usb("Keyboard", 3);
    session->UpdateDevices(devices);
    EXPECT_FALSE(user->IsDeviceLocked("USB/kbd"));
    // Drops the diffs of the removal and the return; only the lock state matters here.
    link->Take();

    // Once a connection serves the virtual end, it is listed.
    parts.connections->Put("c1", R"({"nid_server":"10","devid":"COM/ttyV0","nid_client":"11"})");
    // Same device list as before, but the virtual end is now served, so it joins the diff.
    session->UpdateDevices(devices);
    const Strings sent = link->Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(R"("COM/ttyV0":{"info":{"kind":"ser","name":"ttyV0","nick":"our end"},"st":"onl"})"),
              std::string::npos)
        << sent[0];
    // The session holds three devices: pad, keyboard and virtual end.
    EXPECT_EQ(session->Devices().size(), 3u);
}

TEST_F(Changes, DeviceChangesWhileNotActivated)
{
    tarnwick::DeviceList devices{{"USB/pad", Usb("Pad")}};
    session->UpdateDevices(devices); // not connected: only the session's list changes
    // FixDevices tells whether a device change is waiting for the activation; with no link, none
    // is marked.
    EXPECT_FALSE(session->FixDevices());
    EXPECT_EQ(session->Devices().size(), 1u);

    // With a link but no login, the change is marked for the activation and still not sent.
    session->SetLink(link); // connected, not logged in yet
    devices["USB/cam"] = Usb("Cam");
    session->UpdateDevices(devices);
    EXPECT_TRUE(session->FixDevices());
    EXPECT_TRUE(link->Take().empty());
}

TEST_F(Changes, RemovedDeviceWithInvitationsIsRememberedOffline)
{
    LogIn();
    // The invitation on the pad is what makes it kept after removal.
    session->OnLoop([this] { session->Invite("USB/pad", "bob@x"); });
    tarnwick::DeviceList devices{{"USB/pad", Usb("Pad")}, {"USB/cam", Usb("Cam")}};
    session->UpdateDevices(devices);
    session->UpdateDevices({});
    // Both devices are reported deleted when they go away.
    EXPECT_EQ(link->Take().back(), Diff(R"({"devs":{"USB/cam":{"st":"del"},"USB/pad":{"st":"del"}}})"));
    std::map<std::string, Json::Value> offline;
    session->OnLoop([&] { offline = session->Offline(); });
    // Only the invited pad is kept offline, with status off and its invitation addressed to bob@x.
    ASSERT_EQ(offline.size(), 1u);
    EXPECT_EQ(offline["USB/pad"]["st"].asString(), "off");
    EXPECT_EQ(offline["USB/pad"]["invites"][0]["to"].asString(), "bob@x");

    // When the devices come back, the pad's offline record is dropped.
    session->UpdateDevices(devices); // back again
    session->OnLoop([&] { offline = session->Offline(); });
    EXPECT_TRUE(offline.empty());
}

TEST_F(Changes, InterfaceDifferences)
{
    LogIn();
    // Every address of every interface is reported with port 5001, IPv6 in brackets.
    Interfaces({Interface("m-1", {"192.168.7.2", "fe80::1"}), Interface("m-2", {"10.0.0.5"})});
    EXPECT_EQ(link->Take(),
              Strings{Diff(R"({"addr":{"10.0.0.5:5001":true,"192.168.7.2:5001":true,"[fe80::1]:5001":true}})")});

    Interfaces({Interface("m-1", {"192.168.7.2", "fe80::1"}), Interface("m-2", {"10.0.0.5"})});
    EXPECT_TRUE(link->Take().empty()) << "List of Interfaces is not changed.";

    // The adapter of 10.0.0.5 is replaced by one that keeps that address: it
    // has not gone away.
    Interfaces({Interface("m-1", {"192.168.7.2", "fe80::1"}), Interface("m-3", {"10.0.0.5", "10.0.0.6"})});
    EXPECT_EQ(link->Take(), Strings{Diff(R"({"addr":{"10.0.0.5:5001":true,"10.0.0.6:5001":true}})")});

    Interfaces({Interface("m-1", {"192.168.7.2", "fe80::1"})});
    EXPECT_EQ(link->Take(), Strings{Diff(R"({"addr":{"10.0.0.5:5001":false,"10.0.0.6:5001":false}})")});
    EXPECT_EQ(session->Addresses().size(), 2u);
}

TEST_F(Changes, InterfacesWhileNotActivated)
{
    session->SetLink(link);
    Interfaces({Interface("m-1", {"192.168.7.2"})});
    // Interface changes made before the login are marked for the activation, not sent.
    EXPECT_TRUE(session->FixInterfaces());
    EXPECT_TRUE(link->Take().empty());
}

TEST_F(Changes, UdpAddressAndGateways)
{
    LogIn();
    natt->State("192.168.7.2", false);
    natt->State("192.168.7.3", true);
    natt->State("192.168.7.4", true);
    natt->State("10.0.0.5", true);
    Interfaces({Interface("m-1", {"192.168.7.2", "192.168.7.3", "192.168.7.4"}, "192.168.7.1")});
    // The first address that can traverse is taken; the rest of the interface is not probed.
    EXPECT_EQ(natt->calls.Take(), (Strings{"probe 192.168.7.2", "probe 192.168.7.3", "gateway 192.168.7.1 192.168.7.2"}));
    // The UDP address is the first address that can traverse.
    EXPECT_EQ(session->UdpAddress(), Ip("192.168.7.3"));
    // The address diff is sent before the udp verdict diff.
    EXPECT_EQ(link->Take(),
              (Strings{Diff(R"({"addr":{"192.168.7.2:5001":true,"192.168.7.3:5001":true,"192.168.7.4:5001":true}})"),
                       Diff(R"({"udp":true})")}));

    // The same verdict again changes nothing.
    Interfaces({Interface("m-1", {"192.168.7.2", "192.168.7.3", "192.168.7.4"}, "192.168.7.1")});
    EXPECT_TRUE(link->Take().empty());
}

TEST_F(Changes, ExternalAddressesWhenAllowed)
{
    // With external mappings allowed, the probe's external address is reported as an address of
    // its own.
    tarnwick::Config::SetInt(tarnwick::Config::kAllowExternalMappings, 1);
    LogIn();
    natt->State("192.168.7.2", true, "203.0.113.9");
    Interfaces({Interface("m-1", {"192.168.7.2"})});
    session->Flush(); // the external record was posted after the comparison
    EXPECT_EQ(link->Take(), (Strings{Diff(R"({"addr":{"192.168.7.2:5001":true}})"), Diff(R"({"udp":true})"),
                                     Diff(R"({"addr":{"203.0.113.9:5001":true}})")}));
    // The session now holds both the local and the external address.
    EXPECT_EQ(session->Addresses().size(), 2u);
}

TEST_F(Changes, UdpVerdictLearnedBeforeActivationIsSentAtActivation)
{
    // Learned before any link or login, the verdict is only recorded.
    session->UpdateLocalUDPAddress(Ip("192.168.7.3"));
    session->Flush();
    EXPECT_TRUE(session->UdpKnown()) << "the login's node record carries it";
    EXPECT_TRUE(link->Take().empty());

    LogIn();
    // At activation, the recorded verdict is sent as a udp diff of its own.
    session->OnLoop([this] { session->SendUdpVerdictAtActivation(); });
    EXPECT_EQ(link->Take(), Strings{Diff(R"({"udp":true})")});
}

TEST_F(Changes, InterfaceReportsFromManyThreadsChangeTheSetOnTheLoopOnly)
{
    LogIn();
    std::vector<std::thread> threads;
    // Four threads each report 20 one-address interface sets and UDP addresses at the same time;
    // the set is changed only on the session's loop.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int n = 0; n < 20; ++n) {
                const std::string a = "10.0." + std::to_string(t) + "." + std::to_string(n + 1);
                Info::InterfaceSet set{Interface("m-1", {a.c_str()})};
                session->OnNetInfoUpdated(set);
                session->UpdateLocalUDPAddress(Ip(a.c_str()));
            }
        });
    }
    for (auto& t : threads) t.join();
    session->Flush();
    // Each report replaces the whole set, so whichever report came last leaves exactly one
    // address.
    EXPECT_EQ(session->Addresses().size(), 1u);
}

TEST_F(Changes, MappingDifferences)
{
    const std::set<tarnwick::MappedEndpoint> one{{Ip("203.0.113.9"), 40000}};
    // The endpoint {0, 5} has no address, and no entry for it appears in the diff below.
    const std::set<tarnwick::MappedEndpoint> two{{Ip("203.0.113.9"), 40001}, {0, 5}};

    session->OnMappingsUpdated(one, "[1]"); // not activated: kept for the activation
    // Mappings reported before the login are marked for the activation, while the db is saved at
    // once.
    EXPECT_TRUE(session->FixMappings());
    EXPECT_EQ(user->GetMappingsDb(), "[1]");

    LogIn();
    session->OnMappingsUpdated(two, "[2]");
    // The diff compares against the earlier set: 40000 is gone and 40001 is new.
    EXPECT_EQ(link->Take(), Strings{Diff(R"({"addr":{"203.0.113.9:40000":false,"203.0.113.9:40001":true}})")});
    session->OnMappingsUpdated(two, "[3]");
    EXPECT_TRUE(link->Take().empty()) << "List of Mappings provided is same as before.";
    EXPECT_EQ(user->GetMappingsDb(), "[3]") << "saved on every report";
}
