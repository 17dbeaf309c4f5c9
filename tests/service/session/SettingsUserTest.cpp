#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include "common/Core/RegistryConfig.h"
#include "platform/Settings.h"
#include "service/session/SessionTestSupport.h"
#include "service/devices/BaseDevice.h"
#include "service/session/SettingsUser.h"

using tarnwick::Settings::User;
namespace Config = tarnwick::Config;

namespace {

auto* const root = static_cast<session_test::RootEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new session_test::RootEnvironment));

// A stored value as the records write it: compact, members in key order, a
// UTF-8 name kept as bytes, keys that only some maps carry.
const char* const kGolden =
    R"({"alice":{"activity":true,"comport_virtual_names":{"17":{"COM/ttyUSB0":"ttyV_lab"}},)"
    R"("device_descriptions":{"USB/046D:C52B":"Desk \u00e9 mouse"},"email":"alice@example.org","hid":"h-1",)"
    R"("id_user":"u-1","ident":"-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n",)"
    R"("invites":{"COM/ttyS0":["bob@example.org","carol@example.org"]},)"
    R"("locked_devices":{"USB/046D:C52B":true,"USB/0403:6001":false},"mappings_db":"[{\"p\":5000}]",)"
    R"("node_id":"42","nodename":"lab-pc","p2p_port":5001,)"
    R"("pending_connections":{"17":{"COM/ttyUSB3":{"devid":"COM/ttyUSB3","info":{"kind":"ser"},)"
    R"("nid_server":"17","redid":"r9","retries":2,"zip":"lz4"}}}}})";

std::string Stored()
{
    return Config::GetStringOr(Config::kUsers, "{}");
}

} // namespace

TEST(SettingsUser, GoldenValueRoundTripsByteForByte)
{
    // The golden text uses \u escapes only where jsoncpp writes raw UTF-8; build the exact bytes.
    const std::string golden = tarnwick::JsonRead::Compact(session_test::Parse(kGolden));
    ASSERT_NE(golden.find("Desk \xc3\xa9 mouse"), std::string::npos);
    Config::SetString(Config::kUsers, golden);

    auto alice = std::make_shared<User>("alice"); // a fresh load, not the shared record
    EXPECT_EQ(alice->GetP2pPort(), 5001);
    EXPECT_TRUE(alice->GetActivity());
    EXPECT_EQ(alice->GetNodeName(), "lab-pc");
    EXPECT_EQ(alice->GetComportVirtualName("17", "COM/ttyUSB0"), "ttyV_lab");
    alice->Save();
    EXPECT_EQ(Stored(), golden);
}

TEST(SettingsUser, UnknownKeyWritesOnlyTheAlwaysMembers)
{
    Config::SetString(Config::kUsers, R"({"other":{"email":"o@x","zzz":1}})");
    auto fresh = User::Get("fresh-key");
    EXPECT_EQ(fresh->GetP2pPort(), 0);
    EXPECT_FALSE(fresh->GetActivity());
    EXPECT_EQ(fresh->GetMappingsDb(), "[]");
    fresh->SetDeviceDescription("USB/1:2", ""); // empty descriptions are not written
    EXPECT_EQ(fresh->GetDeviceDescription("USB/9:9"), "");
    fresh->Save();
    EXPECT_EQ(Stored(), R"({"fresh-key":{"activity":false,"email":"","id_user":"","node_id":"","p2p_port":0},)"
                        R"("other":{"email":"o@x","zzz":1}})");
    EXPECT_EQ(User::List(), (std::set<std::string>{"fresh-key", "other"}));
}

TEST(SettingsUser, ReadingIsLenientAboutStoredTypes)
{
    Config::SetString(Config::kUsers,
                      R"({"lenient":{"p2p_port":"70000x","activity":3,"email":12,"mappings_db":"",)"
                      R"("locked_devices":{"A":null,"B":1},"invites":{"D":[],"E":[5,"x"]},"node_id":true}})");
    auto u = std::make_shared<User>("lenient");
    EXPECT_EQ(u->GetP2pPort(), static_cast<uint16_t>(70000)); // cut to 16 bits
    EXPECT_TRUE(u->GetActivity());
    EXPECT_EQ(u->GetEmail(), "12");
    EXPECT_EQ(u->GetNodeId(), "true");
    EXPECT_EQ(u->GetMappingsDb(), "[]");
    EXPECT_FALSE(u->IsDeviceLocked("A"));
    EXPECT_TRUE(u->IsDeviceLocked("B"));
    EXPECT_EQ(u->GetInvites(), (User::InviteMap{{"E", {"5", "x"}}}));

    // A damaged value counts as empty and is replaced by what is saved next.
    Config::SetString(Config::kUsers, "{not json");
    auto broken = std::make_shared<User>("lenient");
    EXPECT_EQ(broken->GetEmail(), "");
    broken->Save();
    EXPECT_EQ(session_test::Parse(Stored()).getMemberNames(), std::vector<std::string>{"lenient"});
}

TEST(SettingsUser, UsersValueIsReadableByItsOwnerOnly)
{
    auto u = User::Get("secret-key");
    u->SetCertificate("-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n");
    u->Save();
    const std::string file = tarnwick::Platform::KeyFolder(tarnwick::Platform::Hive::LocalMachine,
                                                           Config::kServiceKey, root->Root()) +
                             "/=" + tarnwick::Platform::EscapeName(Config::kUsers);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SettingsUser, LogoutReasonIsHandedOutOnce)
{
    User::SetLogoutReason("k1", "bad_certificate");
    User::SetLogoutReason("k2", "goodbye");
    EXPECT_EQ(User::GetLogoutReason("k1"), "bad_certificate");
    EXPECT_EQ(User::GetLogoutReason("k1"), "");
    User::SetLogoutReason("k2", "");
    EXPECT_EQ(User::GetLogoutReason("k2"), "");
    EXPECT_EQ(Config::GetStringOr(Config::kLogoutReasons, ""), "{}");
}

TEST(SettingsUser, PendingRecordsAreKeyedByNormalisedId)
{
    auto u = User::Get("pending-key");
    const std::string withSerial = "USB/VID_046d&PID_c52b&REV_1200&SN_SER123";
    const std::string withoutSerial = tarnwick::BaseDevice::NormalizeId(withSerial);
    ASSERT_NE(withoutSerial, withSerial);
    Json::Value device = session_test::Parse(R"({"st":"onl","info":{"kind":"usb","name":"Mouse"}})");
    u->AddPendingConnection(device, "17", withSerial, "zlib", "");
    Json::Value record;
    ASSERT_TRUE(u->GetPendingConnection(withSerial, "17", record));
    EXPECT_EQ(tarnwick::JsonRead::Compact(record),
              R"({"devid":"USB/VID_046d&PID_c52b&REV_1200&SN_SER123","info":{"kind":"usb","name":"Mouse"},)"
              R"("nid_server":"17","redid":"","retries":0,"zip":"zlib"})");
    ASSERT_TRUE(u->GetPendingConnection(withoutSerial, "17", record));
    EXPECT_EQ(u->GetPendingConnections("17").count(withoutSerial), 1u);
    EXPECT_EQ(u->IncrementPendingRetries(withSerial, "17"), 1);
    EXPECT_EQ(u->IncrementPendingRetries(withSerial, "17"), 2);
    EXPECT_EQ(u->IncrementPendingRetries("USB/1:2", "17"), 0);
    EXPECT_TRUE(u->UpdatePendingConnection(withSerial, "r2", "17", "lz4"));
    EXPECT_FALSE(u->UpdatePendingConnection(withSerial, "r2", "99", "lz4"));
    u->Save();

    // After a restart the loaded keys are normalised too.
    auto again = std::make_shared<User>("pending-key");
    ASSERT_TRUE(again->GetPendingConnection(withSerial, "17", record));
    EXPECT_EQ(record["retries"].asInt(), 2);
    EXPECT_EQ(record["zip"].asString(), "lz4");
    again->RemovePendingConnection(withSerial, "17");
    EXPECT_FALSE(again->GetPendingConnection(withSerial, "17", record));
    EXPECT_TRUE(again->GetPendingConnections("17").empty());
    again->Save();
    EXPECT_EQ(session_test::Parse(Stored())["pending-key"]["pending_connections"],
              session_test::Parse(R"({"17":{}})"));
}

TEST(SettingsUser, ComportNamesLocksAndInvites)
{
    auto u = User::Get("maps-key");
    EXPECT_EQ(u->GetComportVirtualName("17", "COM/ttyUSB4"), "ttyUSB4");
    EXPECT_EQ(u->GetComportVirtualName("17", "USB/1:2"), "");
    u->SetComportVirtualName("COM/ttyUSB4", "17", "lab_port");
    EXPECT_EQ(u->GetComportVirtualName("17", "COM/ttyUSB4"), "lab_port");
    u->SetComportVirtualName("COM/ttyUSB4", "17", "");
    EXPECT_EQ(u->GetComportVirtualName("17", "COM/ttyUSB4"), "ttyUSB4");

    u->SetDeviceLocked("USB/1:2", true, true);
    u->SetDeviceLocked("USB/1:2", false, true); // only if absent: kept
    EXPECT_TRUE(u->IsDeviceLocked("USB/1:2"));
    u->SetDeviceLocked("USB/1:2", false, false);
    EXPECT_FALSE(u->IsDeviceLocked("USB/1:2"));

    u->AddInvite("COM/ttyS0", "b@x");
    u->RemoveInvite("COM/ttyS0", "b@x");
    u->Save();
    const Json::Value saved = session_test::Parse(Stored())["maps-key"];
    EXPECT_EQ(saved["invites"], session_test::Parse(R"({"COM/ttyS0":[]})"));
    EXPECT_EQ(saved["comport_virtual_names"], session_test::Parse(R"({"17":{}})"));
    EXPECT_EQ(saved["locked_devices"], session_test::Parse(R"({"USB/1:2":false})"));
}

TEST(SettingsUser, RecordsSavedFromTwoThreadsBothArrive)
{
    auto a = User::Get("thread-a");
    auto b = User::Get("thread-b");
    std::thread ta([&] {
        for (int i = 0; i < 50; ++i) {
            a->SetP2pPort(static_cast<uint16_t>(1000 + i));
            a->AddInvite("COM/ttyS0", "a" + std::to_string(i));
            a->Save();
        }
    });
    std::thread tb([&] {
        for (int i = 0; i < 50; ++i) {
            b->SetP2pPort(static_cast<uint16_t>(2000 + i));
            b->SetDeviceDescription("USB/1:2", "b" + std::to_string(i));
            b->Save();
        }
    });
    ta.join();
    tb.join();
    const Json::Value all = session_test::Parse(Stored());
    EXPECT_EQ(all["thread-a"]["p2p_port"].asInt(), 1049);
    EXPECT_EQ(all["thread-a"]["invites"]["COM/ttyS0"].size(), 50u);
    EXPECT_EQ(all["thread-b"]["p2p_port"].asInt(), 2049);
    EXPECT_EQ(all["thread-b"]["device_descriptions"]["USB/1:2"].asString(), "b49");
}
