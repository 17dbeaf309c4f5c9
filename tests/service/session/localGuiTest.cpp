/*
 * Runs GUI commands against a session logged in as node 10 and checks their return values. It also
 * checks the inf_nod diffs on the master link, the GUI and connections calls in the fake parts'
 * log, and what the user settings store. SetUp locks USB/locked in the settings before the session
 * exists, then loads the shared accounts and two local devices on the loop. It drops the messages
 * and calls this produces, so each test starts with empty logs. Run executes a command on the
 * session's loop and returns its result, the way the control endpoint's handlers run.
 */
#include "localTestSupport.h"
#include "service/devices/COMDevice.h"
#include "service/devices/USBDevice.h"

using local_test::Calls;
using local_test::Compact;
using local_test::FakeMaster;
using local_test::Parse;

namespace {

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new session_test::RootEnvironment);

using Strings = std::vector<std::string>;

// Fixed ids, revision and location; the expected diffs print them in decimal, for example vendor
// 0x046d as 1133 and revision 0x1200 as 4608.
std::shared_ptr<tarnwick::USB::Device> Usb(const std::string& product)
{
    auto d = std::make_shared<tarnwick::USB::Device>();
    d->description = product;
    d->vendorId = 0x046d;
    d->productId = 0xc52b;
    d->revision = 0x1200;
    d->location = "USBPORT/1:2";
    return d;
}

// A logged-in node "10" with two local devices, the account's nodes of
// local_test::kAccounts and a GUI command arriving on the session's loop.
class Gui : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string key = std::string("gui-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        user = tarnwick::Settings::User::Get(key);
        // Locked before the session sees it, so the device arrives already locked.
        user->SetDeviceLocked("USB/locked", true, false);
        session = std::make_shared<local_test::LocalSession>(user, parts);
        link = std::make_shared<FakeMaster>();
        session->LogIn("10", link);
        tarnwick::DeviceList devices;
        devices["USB/mouse"] = Usb("Receiver");
        devices["USB/locked"] = Usb("Locked");
        // devices is captured by reference; like Run, this relies on OnLoop returning only after
        // the lambda has run.
        session->OnLoop([&] {
            session->UpdateAccounts(Parse(local_test::kAccounts));
            session->UpdateDevices(devices);
        });
        link->Take();
        calls.Take();
    }
    void TearDown() override { session->Terminate(); }

    // Runs f on the loop and returns its value; result is value-initialised first, so f's return
    // type must be default-constructible.
    template <class F>
    auto Run(F f)
    {
        decltype(f()) result{};
        session->OnLoop([&] { result = f(); });
        return result;
    }

    Calls calls;
    local_test::LocalSession::Parts parts{calls};
    tarnwick::Settings::User::Ptr user;
    std::shared_ptr<local_test::LocalSession> session;
    std::shared_ptr<FakeMaster> link;
};

// The diff for the mouse once it is named desk; pid 50475 is the helper's 0xc52b in decimal.
const char* const kMouseDiff = R"({"cmd":"inf_nod","x_node":{"diff":true,"node":{"devs":{"USB/mouse":{"info":{"kind":)"
                               R"("usb","name":"Receiver","nick":"desk","usb":{"cls":[0,0,0],"loc":"USBPORT/1:2",)"
                               R"("pid":50475,"rev":4608,"vid":1133}},"st":"onl"}}}}})";

} // namespace

TEST_F(Gui, DeviceDescriptionsAndLocks)
{
    struct Case {
        const char* what;
        std::function<bool()> command;
        bool result;
        Strings sent;
        Strings gui;
    };
    // Builders that capture their arguments by value, so each case's command can run later inside
    // Run.
    auto describe = [this](const char* devid, const char* nick) {
        return [=, this] { return session->ControlUpdatesDeviceDescription(devid, nick); };
    };
    auto lock = [this](const char* devid, bool locked) {
        return [=, this] { return session->ControlUpdatesDeviceStatus(devid, locked); };
    };
    // Naming an unlocked local device sends a diff and tells the GUI, and the same name again
    // returns false. Names for a locked device or another node's device return true but send
    // nothing. Locking sends st del; unlocking sends the full record back with the nick.
    const Case cases[] = {
        {"new description of a local device", describe("USB/mouse", "desk"), true, {kMouseDiff},
         {"gui notify_list_devs 10"}},
        {"the same description again", describe("USB/mouse", "desk"), false, {}, {}},
        {"description of a locked local device", describe("USB/locked", "x"), true, {}, {}},
        {"description of another node's device", describe("USB/a", "y"), true, {}, {}},
        {"locking a locked device", lock("USB/locked", true), false, {}, {}},
        {"locking a local device",
         lock("USB/mouse", true),
         true,
         {R"({"cmd":"inf_nod","x_node":{"diff":true,"node":{"devs":{"USB/mouse":{"st":"del"}}}}})"},
         {"gui notify_list_devs 10"}},
        {"unlocking it", lock("USB/mouse", false), true, {kMouseDiff}, {"gui notify_list_devs 10"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Run(c.command), c.result);
        EXPECT_EQ(link->Take(), c.sent);
        EXPECT_EQ(calls.Take(), c.gui);
    }
    // The names given to the locked device and to another node's device were stored in the
    // settings.
    EXPECT_EQ(user->GetDeviceDescription("USB/locked"), "x");
    EXPECT_EQ(user->GetDeviceDescription("USB/a"), "y");
    EXPECT_FALSE(user->IsDeviceLocked("USB/mouse"));
}

TEST_F(Gui, VirtualPortNames)
{
    // A serial port of node 11 this node is connected to, already named.
    user->SetComportVirtualName("COM/ttyS2", "11", "Bench_2");
    // The open connection c2 makes Bench_2 the name of a running port.
    parts.connections->Put("c2", R"({"nid_server":"11","devid":"COM/ttyS2","nid_client":"10"})");
    user->SetComportVirtualName("COM/ttyS1", "11", "Kept_1");

    struct Case {
        const char* what;
        const char* devid;
        const char* nid;
        std::string name;
        int result;
        std::string stored; // afterwards, for (nid, devid)
        Strings calls;
    };
    // A name with a blank, a dash or 81 characters gets 22, as does an empty name for USB/zz. A
    // name held by a connected port gets 16, even when given again to that same port. Every
    // refused call leaves the stored name unchanged. An empty name for a COM port uses the part of
    // its devid after COM/.
    const Case cases[] = {
        {"blank in the name", "COM/ttyS1", "11", "bad name", 22, "Kept_1", {}},
        {"dash in the name", "COM/ttyS1", "11", "a-b", 22, "Kept_1", {}},
        {"81 characters", "COM/ttyS1", "11", std::string(81, 'x'), 22, "Kept_1", {}},
        {"empty name and no default", "USB/zz", "11", "", 22, "", {}},
        {"name of another connected port", "COM/ttyS1", "11", "Bench_2", 16, "Kept_1", {}},
        {"connected port named again the same", "COM/ttyS2", "11", "Bench_2", 16, "Bench_2", {}},
        {"the stored name", "COM/ttyS1", "11", "Kept_1", 0, "Kept_1", {}},
        {"a new name",
         "COM/ttyS1",
         "11",
         "Lab_3",
         0,
         "Lab_3",
         {"gui notify_list_devs 11", "connections comport COM/ttyS1 11 Lab_3"}},
        {"empty name takes the device's own",
         "COM/ttyS1",
         "11",
         "",
         0,
         "ttyS1",
         {"gui notify_list_devs 11", "connections comport COM/ttyS1 11 ttyS1"}},
        {"empty name of an unknown port is its own name", "COM/ttyQ7", "11", "", 0, "ttyQ7", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Run([&] { return session->ControlUpdatesComportVirtualName(c.devid, c.nid, c.name); }), c.result);
        session->Flush(); // the rename of a running port is posted
        EXPECT_EQ(user->GetComportVirtualName(c.nid, c.devid), c.stored);
        // A changed name for a listed port tells the GUI and the connections part; ttyQ7's name is
        // only stored, and storing Kept_1 again makes no calls.
        EXPECT_EQ(calls.Take(), c.calls);
    }
}

TEST_F(Gui, ConnectionCompression)
{
    parts.connections->Put("c1", R"({"nid_server":"11","devid":"USB/a","nid_client":"10"})");
    // A pending connection to the same device and node, with lz4 and relay r1, to see which fields
    // a change touches.
    user->AddPendingConnection(Json::Value(), "11", "USB/a", "lz4", "r1");
    const std::string zlibDiff = R"({"cmd":"inf_nod","x_node":{"conns":{"c1":{"zip":"zlib"}},"diff":true}})";
    struct Case {
        const char* what;
        const char* cid;
        const char* compression;
        bool works; // the connection takes the compression
        bool result;
        Strings sent;
        const char* pendingZip;
    };
    // An unknown cid, an empty compression or an unrecognised one returns false and leaves lz4
    // stored.
    const Case cases[] = {
        {"unknown connection", "c9", "zlib", true, false, {}, "lz4"},
        {"empty compression", "c1", "", true, false, {}, "lz4"},
        {"strange compression", "c1", "best", true, false, {}, "lz4"},
        // The server must not hear of a compression the connection does not use.
        {"the connection refuses", "c1", "zlib", false, false, {}, "zlib"},
        {"changed", "c1", "zlib", true, true, {zlibDiff}, "zlib"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        parts.connections->compressionWorks = c.works;
        EXPECT_EQ(Run([&] { return session->ControlUpdatesConnectionParameters(c.cid, c.compression); }), c.result);
        EXPECT_EQ(link->Take(), c.sent);
        Json::Value pending;
        ASSERT_TRUE(user->GetPendingConnection("USB/a", "11", pending));
        // When the connection refuses zlib, the pending record still takes it, though nothing is
        // sent.
        EXPECT_EQ(pending["zip"].asString(), c.pendingZip);
        // The relay id survives every change.
        EXPECT_EQ(pending["redid"].asString(), "r1");
        calls.Take();
    }
}

TEST_F(Gui, ClosingALocalDevicesConnection)
{
    // No connection serves the mouse yet, so there is nothing to close.
    EXPECT_FALSE(Run([&] { return session->ControlClosesLocalDeviceConnection("USB/mouse"); }));
    parts.connections->Put("c5", R"({"nid_server":"10","devid":"USB/mouse","nid_client":"11"})");
    // c5 serves the local mouse and is the one closed.
    EXPECT_TRUE(Run([&] { return session->ControlClosesLocalDeviceConnection("USB/mouse"); }));
    EXPECT_EQ(calls.Take(), Strings{"connections close c5"});
}

TEST_F(Gui, ForwardingNeedsTheLogin)
{
    bool called = false;
    auto mark = [&](auto&&...) { called = true; };
    const Json::Value packet = Parse(R"({"cmd":"node_set_name","tag":"gui-1","name":"x"})");
    session->SetActivated(false);
    // While deactivated, the request is refused before anything reaches the link.
    EXPECT_FALSE(Run([&] { return session->ControlRequestsMaster(packet, mark, mark, mark); }));
    EXPECT_TRUE(link->Take().empty());
    session->SetActivated(true);
    // The link is scripted to acknowledge and answer OK, which is what runs a handler.
    link->Script({"ack+ok"});
    EXPECT_TRUE(Run([&] { return session->ControlRequestsMaster(packet, mark, mark, mark); }));
    // The packet is forwarded to the master as it is.
    EXPECT_EQ(link->Take(), Strings{Compact(packet)});
    EXPECT_TRUE(called);
}

TEST_F(Gui, NodeInformationForTheDeviceTree)
{
    user->SetComportVirtualName("COM/ttyS1", "11", "Bench_1");
    // Pending reconnections: one device offline at the node, one online.
    const std::string old = "USB/VID_046d&PID_c52b&REV_1200&SN_7";
    user->AddPendingConnection(Parse(R"({"info":{"kind":"usb","name":"Old"}})"), "11", old, "lz4", "");
    user->AddPendingConnection(Json::Value(), "11", "USB/a", "lz4", "");

    Json::Value node;
    ASSERT_TRUE(Run([&] { return session->ControlWantsNodeInfo("11", node); }));
    const Json::Value& devs = node["devs"];
    // The offline device is built from the pending record's info, with conn st shared and st off.
    EXPECT_EQ(Compact(devs[old]), R"({"conn":{"st":"shared"},"info":{"kind":"usb","name":"Old"},"st":"off"})");
    EXPECT_EQ(devs["USB/a"]["st"].asString(), "onl");
    // An online device with a pending connection gets no conn member.
    EXPECT_FALSE(devs["USB/a"].isMember("conn"));
    // The virtual name replaces the port's name, and original_name keeps ttyS1.
    EXPECT_EQ(Compact(devs["COM/ttyS1"]["info"]),
              R"({"com":{"original_name":"ttyS1"},"kind":"ser","name":"Bench_1","nick":""})");

    // Bob's node: an invitation listed with the addressee's e-mail.
    ASSERT_TRUE(Run([&] { return session->ControlWantsNodeInfo("20", node); }));
    EXPECT_EQ(Compact(node["devs"]["USB/c"]["invites"]), R"([{"invid":"i1","st":"accepted","to":"alice@x"}])");
    // A node of another account without devices is shown as deleted.
    ASSERT_TRUE(Run([&] { return session->ControlWantsNodeInfo("21", node); }));
    EXPECT_EQ(node["st"].asString(), "del");
    // An unknown node returns false.
    EXPECT_FALSE(Run([&] { return session->ControlWantsNodeInfo("99", node); }));
}

TEST_F(Gui, LocalDevicesInTheGuiForm)
{
    std::string nid, name;
    Json::Value devices;
    user->SetNodeName("here");
    ASSERT_TRUE(Run([&] { return session->ControlWantsLocalDevices(nid, name, devices); }));
    EXPECT_EQ(nid, "10");
    EXPECT_EQ(name, "here");
    // Both local devices are listed, the locked one included, with st lok.
    EXPECT_EQ(devices.getMemberNames(), (Strings{"USB/locked", "USB/mouse"}));
    EXPECT_EQ(devices["USB/locked"]["st"].asString(), "lok");
}

TEST_F(Gui, AttachingAGuiMarksTheAccountActive)
{
    user->SetActivity(false);
    auto gui = std::make_shared<FakeMaster>();
    EXPECT_FALSE(session->AddControlClient(gui)); // the control endpoint takes no links yet
    // Adding the GUI marks the account active even though the add fails.
    EXPECT_TRUE(user->GetActivity());
}
