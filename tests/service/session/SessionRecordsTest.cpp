#include <arpa/inet.h>

#include "common/Core/RegistryConfig.h"
#include "common/Core/WorkLoop.h"
#include "service/devices/COMDevice.h"
#include "service/devices/USBDevice.h"
#include "service/session/SessionTestSupport.h"

using session_test::Parse;
using tarnwick::JsonRead::Compact;

namespace {

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new session_test::RootEnvironment);

std::shared_ptr<tarnwick::USB::Device> Usb(const std::string& product, uint16_t vid, uint16_t pid, uint8_t cls)
{
    auto d = std::make_shared<tarnwick::USB::Device>();
    d->description = product;
    d->vendorId = vid;
    d->productId = pid;
    d->revision = 0x1200;
    d->deviceClass = cls;
    d->deviceSubClass = 1;
    d->deviceProtocol = 2;
    d->location = "USBPORT/1:2";
    return d;
}

tarnwick::LocalAddress V4(const char* text)
{
    tarnwick::LocalAddress a;
    ::inet_pton(AF_INET, text, &a.ipv4);
    return a;
}

tarnwick::LocalAddress V6(const char* text)
{
    tarnwick::LocalAddress a;
    a.v6 = true;
    ::inet_pton(AF_INET6, text, a.ipv6.data());
    return a;
}

uint32_t Ip(const char* text)
{
    uint32_t v = 0;
    ::inet_pton(AF_INET, text, &v);
    return v;
}

// A logged-in session with a fixed set of local devices, addresses and mappings.
class Records : public ::testing::Test {
protected:
    void SetUp() override
    {
        tarnwick::Config::SetString(tarnwick::Config::AddPortMappingName(0), "198.51.100.1:6000");
        tarnwick::Config::SetString(tarnwick::Config::AddPortMappingName(1), "host.example:7000");
        tarnwick::Config::SetString(tarnwick::Config::AddPortMappingName(3), "198.51.100.3:6003");

        user = tarnwick::Settings::User::Get("records");
        user->SetEmail("alice@x");
        user->SetNodeName("lab-pc");
        user->SetDeviceLocked("USB/locked", true, false);
        user->SetDeviceDescription("USB/mouse", "left desk");
        session = std::make_shared<session_test::TestSession>(user, calls, 5001);
        session->LogIn("10", "srv-1");

        devices["USB/mouse"] = Usb("Receiver", 0x046d, 0xc52b, 3);
        devices["USB/nameless"] = Usb("", 0x0403, 0x6001, 0);
        devices["USB/locked"] = Usb("Locked", 0x8086, 0x0001, 0);
        devices["USB/claimed"] = Usb("Claimed", 0x8086, 0x0002, 0);
        auto serial = std::make_shared<tarnwick::COM::Device>("ttyUSB0", "FT232 serial", false);
        serial->originalName = "ttyUSB0";
        devices["COM/ttyUSB0"] = serial;
        devices["COM/ttyV0"] = std::make_shared<tarnwick::COM::Device>("ttyV0", "virtual end", true);
        session->SetLocalDevices(devices);
        session->SetInterfaces({V4("192.168.7.2"), V4("0.0.0.0"), V6("2001:db8::5"), V6("::")});
        session->SetMappings({{Ip("203.0.113.9"), 40000}, {0, 1}});
        session->SetUdpKnown(true);

        // Another session of this process claims one device.
        other = std::make_shared<session_test::TestSession>(tarnwick::Settings::User::Get("records-other"), otherCalls, 5002);
        other->LogIn("99", "srv-1");
        ASSERT_TRUE(tarnwick::SessionImpl::SetDeviceOwner(other->InfoPtr(), "USB/claimed"));
        calls.Take();
    }
    void TearDown() override { tarnwick::SessionImpl::ClearDeviceOwner("USB/claimed"); }

    session_test::Calls calls, otherCalls;
    tarnwick::Settings::User::Ptr user;
    std::shared_ptr<session_test::TestSession> session, other;
    tarnwick::DeviceList devices;
};

} // namespace

TEST_F(Records, NodeRecordForLogin)
{
    EXPECT_EQ(Compact(session->MakeNodeInfo()),
              Compact(Parse(R"({"node":{
        "addr":{"192.168.7.2:5001":true,"198.51.100.1:6000":true,"203.0.113.9:40000":true,"[2001:db8::5]:5001":true},
        "devs":{
          "COM/ttyUSB0":{"info":{"kind":"ser","name":"ttyUSB0","nick":"FT232 serial"},"st":"onl"},
          "USB/mouse":{"info":{"kind":"usb","name":"Receiver","nick":"left desk",
                               "usb":{"cls":[3,1,2],"loc":"USBPORT/1:2","pid":50475,"rev":4608,"vid":1133}},"st":"onl"},
          "USB/nameless":{"info":{"kind":"usb","name":"Future Technology Devices International, Ltd","nick":"",
                                  "usb":{"cls":[0,1,2],"loc":"USBPORT/1:2","pid":24577,"rev":4608,"vid":1027}},"st":"onl"}},
        "direct":{},"udp":true}})")));
}

TEST_F(Records, GuiDeviceListShowsLockedConnectionsAndInvitations)
{
    session->UpdateAccounts(Parse(R"({"uid":"u1","accs":{"u1":{"email":"alice@x",
        "conns":{"c7":{"st":"connected","nid_server":"10","devid":"USB/mouse","nid_client":"20"}}},
        "u2":{"email":"bob@x","invites":{"i5":{"nid":"10","devid":"COM/ttyUSB0","touid":"u2","st":"pending"}}}}})"));
    std::string nid, name;
    Json::Value list;
    ASSERT_TRUE(session->ControlWantsLocalDevices(nid, name, list));
    EXPECT_EQ(nid, "10");
    EXPECT_EQ(name, "lab-pc");
    EXPECT_EQ(list.getMemberNames(),
              (std::vector<std::string>{"COM/ttyUSB0", "USB/locked", "USB/mouse", "USB/nameless"}));
    EXPECT_EQ(Compact(list["USB/locked"]["st"]), R"("lok")");
    EXPECT_EQ(Compact(list["COM/ttyUSB0"]),
              Compact(Parse(R"({"info":{"com":{"original_name":"ttyUSB0"},"kind":"ser","name":"ttyUSB0",
                                        "nick":"FT232 serial"},
                                "invites":[{"invid":"i5","st":"pending","to":"bob@x"}],"st":"onl"})")));
    EXPECT_EQ(Compact(list["USB/mouse"]["conn"]),
              R"({"cid":"c7","devid":"USB/mouse","nid_client":"20","nid_server":"10","st":"connected"})");

    // Removed devices carry only their state.
    Json::Value removed(Json::objectValue);
    const std::set<std::string> gone{"USB/old"};
    session->MakeDevlistInfo(&gone, removed, nullptr, true);
    EXPECT_EQ(Compact(removed), R"({"USB/old":{"st":"del"}})");
}

TEST_F(Records, ServiceStatusFollowsFlags)
{
    Json::Value status;
    session->SetStatusFlag(tarnwick::SessionImpl::SERVER_CONNECTED, true);
    session->SetStatusFlag(tarnwick::SessionImpl::SERVER_CONNECTED, true); // no change: no push
    session->SetStatusFlag(tarnwick::SessionImpl::SERVER_LOGGED, true);
    EXPECT_EQ(calls.Take(), (std::vector<std::string>{"gui service_status", "gui service_status"}));
    ASSERT_TRUE(session->ControlWantsServiceStatus(status));
    EXPECT_EQ(Compact(status),
              Compact(Parse(R"({"pipe":{"connected":true,"created":true},"server":{"connected":true,"logged":true},
                        "ssl":{"crt_exists":false,"crt_valid":false},
                        "usb":{"driver_serial_ok":false,"driver_usb_ok":true,"external_ip":false,"listen_port":true}})")));
    EXPECT_TRUE(session->ControlWantsServerLoginStatus());
}

TEST_F(Records, SessionInformation)
{
    tarnwick::SessionInfoRecord record;
    record.level = 9;
    session->UpdateAccounts(Parse(R"({"uid":"u1","accs":{"u1":{"email":"alice@x","lvl":4,
        "nodes":{"10":{"st":"onl"},"11":{"st":"onl"}}},"u2":{"email":"bob@x","nodes":{"20":{"st":"onl"}}}}})"));
    session->GetSessionInfo(record);
    EXPECT_EQ(record.nid, "10");
    EXPECT_EQ(record.name, "lab-pc");
    EXPECT_EQ(record.server, "srv-1");
    EXPECT_EQ(record.email, "alice@x");
    EXPECT_EQ(record.level, 4);
    EXPECT_EQ(record.nodes, (std::unordered_set<std::string>{"10", "11"}));

    session_test::Calls fresh;
    auto newcomer = std::make_shared<session_test::TestSession>(tarnwick::Settings::User::Get("records-new"), fresh, 5003);
    newcomer->GetSessionInfo(record);
    EXPECT_EQ(record.nid, "");
    EXPECT_EQ(record.server, "");
    EXPECT_EQ(record.level, 0);
    EXPECT_TRUE(record.nodes.empty());
    EXPECT_EQ(newcomer->GetSSLContext(), nullptr);
    EXPECT_EQ(newcomer->GetWorkLoop()->Name(), "session:records-new");
}

TEST(SessionConstruction, WithoutListenerTheStoredPortBecomesZero)
{
    auto user = tarnwick::Settings::User::Get("no-listener");
    user->SetP2pPort(6100);
    session_test::Calls calls;
    auto session = std::make_shared<session_test::TestSession>(user, calls, 0);
    EXPECT_EQ(calls.Take(), (std::vector<std::string>{"connector launch 6100", "gui service_status"}));
    EXPECT_EQ(user->GetP2pPort(), 0);
    EXPECT_EQ(std::make_shared<tarnwick::Settings::User>("no-listener")->GetP2pPort(), 0); // saved
    Json::Value status;
    session->MakeServiceStatus(status);
    EXPECT_FALSE(status["usb"]["listen_port"].asBool());

    // The node record then carries only mapping and extra-mapping addresses.
    tarnwick::Config::SetString(tarnwick::Config::AddPortMappingName(0), "198.51.100.1:6000");
    session->SetInterfaces({V4("192.168.7.2")});
    session->SetMappings({{Ip("203.0.113.9"), 40000}});
    EXPECT_EQ(Compact(session->MakeNodeInfo()["node"]["addr"]),
              R"({"198.51.100.1:6000":true,"203.0.113.9:40000":true})");
}

TEST(DeviceOwnership, ClaimsAndReleases)
{
    session_test::Calls a, b;
    auto first = std::make_shared<session_test::TestSession>(tarnwick::Settings::User::Get("own-a"), a, 5004);
    auto second = std::make_shared<session_test::TestSession>(tarnwick::Settings::User::Get("own-b"), b, 5005);
    first->LogIn("1", "s");
    second->LogIn("2", "s");
    using tarnwick::SessionImpl;
    EXPECT_TRUE(SessionImpl::SetDeviceOwner(first->InfoPtr(), "COM/ttyS9"));
    EXPECT_TRUE(SessionImpl::SetDeviceOwner(first->InfoPtr(), "COM/ttyS9")); // re-claim
    EXPECT_FALSE(SessionImpl::SetDeviceOwner(second->InfoPtr(), "COM/ttyS9"));
    SessionImpl::ClearDeviceOwner("COM/ttyS9");
    EXPECT_TRUE(SessionImpl::SetDeviceOwner(second->InfoPtr(), "COM/ttyS9"));
    // A claim goes with its session.
    second.reset();
    EXPECT_EQ(SessionImpl::GetDeviceOwner("COM/ttyS9"), nullptr);
    EXPECT_TRUE(SessionImpl::SetDeviceOwner(first->InfoPtr(), "COM/ttyS9"));
}
