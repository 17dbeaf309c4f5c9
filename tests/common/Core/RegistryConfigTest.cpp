#include "common/Core/RegistryConfig.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <vector>

using namespace tarnwick;
using Platform::Hive;
using Platform::SettingsKey;
using Platform::ValueType;

namespace {

// Each test gets its own node root through the environment, as a node does.
struct ConfigTest : ::testing::Test {
    velmora_test::TempDir root;
    void SetUp() override { ::setenv("VELMORA_ROOT", root.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("VELMORA_ROOT"); }
    SettingsKey Key() { return *SettingsKey::Create(Hive::LocalMachine, Config::kServiceKey, root.path()); }
};

// Calls seen by watcher callbacks, waited for with a bound.
struct Calls {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> names;
    void Add(const char* n)
    {
        std::lock_guard<std::mutex> l(m);
        names.push_back(n);
        cv.notify_all();
    }
    template <typename Pred>
    bool WaitUntil(Pred pred)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(20), [&] { return !names.empty() && pred(names); });
    }
    bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(20), [&] { return names.size() >= count; });
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> l(m);
        return std::exchange(names, {});
    }
};

} // namespace

TEST_F(ConfigTest, DefaultsOfEveryValueOnAnEmptyStore)
{
    struct Expected {
        const char* name;
        bool isString;
        int intDefault;
        const char* stringDefault;
    } expected[] = {
        {"daemon_log_level", false, 3, nullptr},  {"nimbusb_log_level", false, 0, nullptr},
        {"daemon_log_stderr", false, 0, nullptr}, {"enable_irp_continuation", false, 0, nullptr},
        {"id_usb_suffix", false, 0, nullptr},     {"allow_external_mappings", false, 0, nullptr},
        {"gui_host", true, 0, "127.0.0.1"},       {"gui_port", true, 0, "11236"},
        {"proxy_settings", true, 0, ""},          {"proxy_auth", true, 0, ""},
        {"users", true, 0, "{}"},                 {"logout_reasons", true, 0, ""},
        {"system_home_path", true, 0, ""},        {"machine_id", true, 0, ""},
    };
    ASSERT_EQ(Config::kKnownValueCount, std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const auto& k = Config::kKnownValues[i];
        EXPECT_STREQ(k.name, expected[i].name);
        EXPECT_EQ(k.isString, expected[i].isString) << k.name;
        if (k.isString) {
            EXPECT_STREQ(k.stringDefault, expected[i].stringDefault) << k.name;
            EXPECT_EQ(Config::GetStringOr(k.name, k.stringDefault), expected[i].stringDefault) << k.name;
        } else {
            EXPECT_EQ(k.intDefault, expected[i].intDefault) << k.name;
            EXPECT_EQ(Config::GetInt(k.name, k.intDefault), expected[i].intDefault) << k.name;
        }
        EXPECT_FALSE(Config::HasValue(k.name));
    }
    EXPECT_EQ(Config::AddPortMappingName(12), "add_port_mapping_12");
    EXPECT_EQ(Config::GetPinnedMachineId(), "");
}

TEST_F(ConfigTest, ReadsFallBackOnWrongTypeOrSize)
{
    SettingsKey key = Key();
    key.SetDword("dw", static_cast<uint32_t>(-7));
    key.SetQword("qw", 5);
    key.Set("dw3", ValueType::Dword, std::string("\x05\x00\x00", 3));
    key.SetString("sz5", "5");
    key.SetString("sztext", std::string("caf\xC3\xA9\0tail", 10));
    key.SetBinary("bin0", "");
    key.SetBinary("bin", std::string("{\"a\":1}\0x", 9));
    key.SetMultiString("multi", {"a"});

    struct IntCase {
        const char* name;
        int expected;
    } ints[] = {{"dw", -7}, {"qw", 99}, {"dw3", 99}, {"sz5", 99}, {"bin", 99}, {"missing", 99}};
    for (const auto& c : ints)
        EXPECT_EQ(Config::GetInt(c.name, 99), c.expected) << c.name;

    struct StringCase {
        const char* name;
        std::string expected;
    } strings[] = {
        {"sztext", "caf\xC3\xA9"},            // SZ up to its first NUL
        {"bin0", ""},                          // zero bytes is a value, not the default
        {"bin", std::string("{\"a\":1}\0x", 9)}, // BINARY as its bytes
        {"dw", "dflt"},                        // a DWORD is no string
        {"multi", "dflt"},
        {"missing", "dflt"},
    };
    for (const auto& c : strings)
        EXPECT_EQ(Config::GetString(c.name, "dflt"), c.expected) << c.name;
    EXPECT_EQ(Config::GetStringOr("missing", nullptr), "");
    EXPECT_TRUE(Config::HasValue("multi"));
}

TEST_F(ConfigTest, WithoutTheKeyEverythingIsDefault)
{
    EXPECT_EQ(Config::GetInt("daemon_log_level", 3), 3);
    EXPECT_FALSE(Config::HasValue("daemon_log_level"));
    ::setenv("VELMORA_ROOT", (root.path() + "/not/there").c_str(), 1);
    EXPECT_EQ(Config::GetString("gui_port", "11236"), "11236");
}

TEST_F(ConfigTest, SetStringStoresBinaryAndKeepsSecretsPrivate)
{
    Key().SetString("gui_port", "11236");
    Config::SetString("gui_port", "12000"); // an SZ written back becomes BINARY
    auto v = Key().Query("gui_port");
    EXPECT_EQ(v->type, ValueType::Binary);
    EXPECT_EQ(v->data, "12000");

    Config::SetString("users", "{\"root\":{}}");
    Config::SetString("proxy_auth", "{}");
    for (const char* secret : {"=users", "=proxy_auth"}) {
        struct stat st {};
        ASSERT_EQ(::stat((Key().Folder() + "/" + secret).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << secret;
    }
    Config::SetInt("daemon_log_level", 5);
    EXPECT_EQ(Config::GetInt("daemon_log_level", 3), 5);
    Config::SetString("machine_id", "node-a");
    EXPECT_EQ(Config::GetPinnedMachineId(), "node-a");
}

TEST_F(ConfigTest, WatcherCallsBackChangedValuesOnly)
{
    Key().SetDword("daemon_log_level", 3);
    Config::Watcher watcher(root.path());
    Calls calls;
    // The callbacks re-read the value, as the logger's do.
    auto record = [&](const char* n) { calls.Add((std::string(n) + "=" + std::to_string(Config::GetInt(n, -1))).c_str()); };
    watcher.Watch(record, "daemon_log_level");
    watcher.Watch(record, "nimbusb_log_level");
    ASSERT_TRUE(watcher.Running());

    // The first notification reports every watched value that has data, changed
    // or not, so the old 3 may be reported before the new 5.
    // One write is several file events (temporary file, rename), which may
    // reach the watcher in more than one batch; a later write to the other
    // value is a barrier: once it is reported, every earlier event was handled.
    Key().SetDword("daemon_log_level", 5);
    Key().SetDword("nimbusb_log_level", 7);
    ASSERT_TRUE(calls.WaitUntil([](const std::vector<std::string>& seen) { return seen.back() == "nimbusb_log_level=7"; }));
    for (const auto& c : calls.Take())
        EXPECT_TRUE(c == "daemon_log_level=3" || c == "daemon_log_level=5" || c == "nimbusb_log_level=7") << c;

    // A value nobody watches, or a sub-key, wakes the watcher but calls nobody;
    // rewriting the same contents is no change.
    Key().SetDword("unwatched", 1);
    SettingsKey::Create(Hive::LocalMachine, std::string(Config::kServiceKey) + "\\Sub", root.path());
    Key().SetDword("nimbusb_log_level", 2);
    ASSERT_TRUE(calls.WaitFor(1));
    Key().SetDword("nimbusb_log_level", 2);
    Key().SetDword("daemon_log_level", 5);
    Key().SetDword("daemon_log_level", 4);
    ASSERT_TRUE(calls.WaitFor(2));
    EXPECT_EQ(calls.Take(), (std::vector<std::string>{"nimbusb_log_level=2", "daemon_log_level=4"}));

    // Deleting a watched value calls back once; the re-read gives the default.
    Key().Delete("daemon_log_level");
    ASSERT_TRUE(calls.WaitFor(1));
    Key().SetDword("unwatched", 2);
    Key().SetDword("nimbusb_log_level", 1);
    ASSERT_TRUE(calls.WaitFor(2));
    EXPECT_EQ(calls.Take(), (std::vector<std::string>{"daemon_log_level=-1", "nimbusb_log_level=1"}));
    watcher.Stop();
    EXPECT_FALSE(watcher.Running());
}

TEST_F(ConfigTest, SecondRegistrationReplacesTheCallback)
{
    Config::Watcher watcher(root.path());
    Calls first, second;
    watcher.Watch([&](const char* n) { first.Add(n); }, "gui_port");
    watcher.Watch([&](const char* n) { second.Add(n); }, "gui_port");
    Config::SetString("gui_port", "1");
    ASSERT_TRUE(second.WaitFor(1));
    EXPECT_TRUE(first.Take().empty());
}

TEST_F(ConfigTest, WatcherCreatesAMissingKey)
{
    // A fresh root has no service key yet; the watcher must still see the first write.
    Config::Watcher watcher(root.path());
    Calls calls;
    watcher.Watch([&](const char* n) { calls.Add(n); }, "daemon_log_level");
    Config::SetInt("daemon_log_level", 4);
    ASSERT_TRUE(calls.WaitFor(1));
}
