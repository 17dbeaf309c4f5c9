/*
 * Exercises a registry-like settings store kept as folders and files under a test root: keys are
 * folders split by hive, and each value is a file in the key's folder whose name starts with an
 * equals sign. Typed helpers turn the stored bytes back into numbers, text and lists. The tests
 * cover round trips, odd value names, key path checks, file modes, atomic replacement, damaged
 * files, type name parsing and a change notifier. The fixture gives each test a fresh temporary
 * root, so no state passes between tests.
 */
#include "platform/Settings.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

using namespace tarnwick::Platform;

namespace {

constexpr const char* kKey = "Software\\Velmora Team\\Velmora";

// Keeps only the permission bits and drops the file type bits that st_mode also carries; a failed
// stat is reported and gives 0.
mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

struct SettingsTest : ::testing::Test {
    velmora_test::TempDir root;
    // Creates the key or reaches the existing one, since tests call it again on a key already
    // made; each call returns a new handle on the same folder.
    SettingsKey Key() { return *SettingsKey::Create(Hive::LocalMachine, kKey, root.path()); }
};

} // namespace

TEST_F(SettingsTest, TypedValuesRoundTrip)
{
    SettingsKey key = Key();
    ASSERT_TRUE(key.SetDword("dw", 0xDEADBEEF));
    ASSERT_TRUE(key.SetQword("qw", 0x0102030405060708ULL));
    ASSERT_TRUE(key.SetString("sz", "h\xC3\xA9llo"));
    ASSERT_TRUE(key.SetMultiString("multi", {"a", "bc", ""}));
    // Built with an explicit length so the leading NUL survives; the bytes also include a newline
    // and an equals sign.
    const std::string bin("\x00\x01\xFF\n=x", 6);
    ASSERT_TRUE(key.SetBinary("bin", bin));

    // A fresh handle reads what the first one wrote.
    auto again = SettingsKey::Open(Hive::LocalMachine, kKey, root.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(AsDword(*again->Query("dw")), 0xDEADBEEFu);
    EXPECT_EQ(AsQword(*again->Query("qw")), 0x0102030405060708ULL);
    EXPECT_EQ(again->Query("sz")->type, ValueType::Sz);
    EXPECT_EQ(AsText(*again->Query("sz")), "h\xC3\xA9llo");
    // An empty item ends a multi-string list, as in the registry.
    EXPECT_EQ(AsMultiText(*again->Query("multi")), (std::vector<std::string>{"a", "bc"}));
    auto b = again->Query("bin");
    EXPECT_EQ(b->type, ValueType::Binary);
    EXPECT_EQ(b->data, bin);
    EXPECT_EQ(again->ValueNames(), (std::vector<std::string>{"bin", "dw", "multi", "qw", "sz"}));

    // DWORD bytes are little-endian, as the registry keeps them.
    EXPECT_EQ(again->Query("dw")->data, std::string("\xEF\xBE\xAD\xDE", 4));
}

TEST_F(SettingsTest, SizeAndTypeMismatchesAreNotNumbers)
{
    SettingsKey key = Key();
    // The three-byte DWORD value is stored as given, but AsDword refuses it, just as it refuses a
    // QWORD and a string whatever their contents.
    ASSERT_TRUE(key.Set("short", ValueType::Dword, std::string("\x01\x02\x03", 3)));
    ASSERT_TRUE(key.SetQword("q", 5));
    ASSERT_TRUE(key.SetString("s", "5"));
    EXPECT_FALSE(AsDword(*key.Query("short")));
    EXPECT_FALSE(AsDword(*key.Query("q")));
    EXPECT_FALSE(AsDword(*key.Query("s")));
    // An absent name gives an empty result from Query, not a default value.
    EXPECT_FALSE(key.Query("missing"));
    EXPECT_FALSE(key.Exists("missing"));
}

TEST_F(SettingsTest, NamesThatLookLikePathsStayInsideTheKey)
{
    SettingsKey key = Key();
    // Separators, dot names, a leading equals sign, percent signs, the empty name and an embedded
    // NUL must each map to its own file inside the key.
    const std::vector<std::string> names = {"../escape", "a/b", "=x", ".hidden", "%41", "", "x%", "..", std::string("n\0ul", 4)};
    for (const auto& n : names)
        ASSERT_TRUE(key.SetString(n, "v:" + n)) << n;
    for (const auto& n : names)
        EXPECT_EQ(key.Query(n)->data, "v:" + n) << n;
    auto listed = key.ValueNames();
    std::sort(listed.begin(), listed.end());
    auto expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    // Nothing was written outside the key's folder, and no sub-key appeared.
    EXPECT_TRUE(key.SubKeys().empty());
    // Only directories sit beside the key's folder, so no value file was written upward.
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(key.Folder()).parent_path()))
        EXPECT_TRUE(e.is_directory()) << e.path();
}

TEST_F(SettingsTest, SubKeysAndValuesWithTheSameNameCoexist)
{
    SettingsKey key = Key();
    // A value and a sub-key may share a name, and deleting the sub-key leaves the value untouched.
    ASSERT_TRUE(key.SetString("Sub", "value"));
    auto sub = SettingsKey::Create(Hive::LocalMachine, std::string(kKey) + "\\Sub", root.path());
    ASSERT_TRUE(sub);
    ASSERT_TRUE(sub->SetDword("inner", 1));
    EXPECT_EQ(key.SubKeys(), std::vector<std::string>{"Sub"});
    EXPECT_EQ(key.ValueNames(), std::vector<std::string>{"Sub"});
    EXPECT_TRUE(key.DeleteSubKey("Sub"));
    EXPECT_TRUE(key.SubKeys().empty());
    EXPECT_EQ(AsText(*key.Query("Sub")), "value");
}

TEST_F(SettingsTest, KeyPathsCannotLeaveTheHive)
{
    for (const char* bad : {"..\\..\\etc", "Software\\..\\..", "a/./b"})
        EXPECT_EQ(KeyFolder(Hive::LocalMachine, bad, root.path()), "") << bad;
    // Both slash kinds separate components, and CurrentUser keys live under HKCU in the root.
    EXPECT_EQ(KeyFolder(Hive::CurrentUser, "A/B\\C", root.path()), root.path() + "/HKCU/A/B/C");
    // An empty key path names the hive itself, which DeleteKey refuses to remove.
    EXPECT_FALSE(DeleteKey(Hive::LocalMachine, "", root.path()));
    // Open never creates a key: an absent key gives an empty result.
    EXPECT_FALSE(SettingsKey::Open(Hive::LocalMachine, "Nope", root.path()));
}

TEST_F(SettingsTest, HivesAreSeparateTrees)
{
    auto m = SettingsKey::Create(Hive::LocalMachine, kKey, root.path());
    auto u = SettingsKey::Create(Hive::CurrentUser, kKey, root.path());
    ASSERT_TRUE(m && u);
    m->SetDword("x", 1);
    EXPECT_FALSE(u->Exists("x"));
}

TEST_F(SettingsTest, SecretsAreOwnerOnlyAndNothingIsWorldWritable)
{
    mode_t old = ::umask(0); // a careless umask must not leak into the store
    // With the umask cleared, every mode checked below comes from the store itself.
    SettingsKey key = Key();
    key.SetString("plain", "p");
    key.SetBinary("secret", "s", true);
    ::umask(old);

    EXPECT_EQ(ModeOf(key.Folder() + "/=plain"), 0644u);
    EXPECT_EQ(ModeOf(key.Folder() + "/=secret"), 0600u);
    // Rewriting a secret without the flag keeps it private.
    key.SetBinary("secret", "s2");
    EXPECT_EQ(ModeOf(key.Folder() + "/=secret"), 0600u);
    // Walks from the key's folder up to the test root, stopping before the root itself.
    for (std::filesystem::path p = key.Folder(); p != root.path(); p = p.parent_path())
        EXPECT_EQ(ModeOf(p.string()) & 0022, 0u) << p;
}

TEST_F(SettingsTest, ReplacementIsAtomicForReaders)
{
    SettingsKey key = Key();
    // The two values differ in length, so a partly replaced file would read as neither of them.
    const std::string a(100000, 'a'), b(50000, 'b');
    key.SetBinary("v", a);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    // The reader has its own handle and also counts a missing value as torn, because the file must
    // exist at every moment.
    std::thread reader([&] {
        SettingsKey r = Key();
        while (!done.load()) {
            auto v = r.Query("v");
            if (!v || (v->data != a && v->data != b))
                torn.fetch_add(1);
        }
    });
    // Two hundred alternating writes; the last one, i = 199, is odd, so it writes a.
    for (int i = 0; i < 200; ++i)
        key.SetBinary("v", i % 2 ? a : b);
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    // No temporary files are left behind.
    for (const auto& e : std::filesystem::directory_iterator(key.Folder()))
        EXPECT_EQ(e.path().filename().string().rfind(".tmp", 0), std::string::npos) << e.path();
}

TEST_F(SettingsTest, CorruptValueFilesReadAsMissing)
{
    SettingsKey key = Key();
    for (const char* content : {"", "no newline at all", "WHATEVER\nxx", "\n"}) {
        // Writes straight into the value's file, bypassing the store: empty, no newline, an
        // unrecognised header, and nothing before the newline.
        FILE* f = std::fopen((key.Folder() + "/=bad").c_str(), "wb");
        std::fputs(content, f);
        std::fclose(f);
        EXPECT_FALSE(key.Query("bad")) << content;
    }
}

// Names match in any letter case, with or without the REG_ prefix; a bare prefix, the empty string
// and EXPAND_SZ have no type.
TEST_F(SettingsTest, TypeNamesParse)
{
    struct Case {
        const char* text;
        std::optional<ValueType> type;
    } cases[] = {{"DWORD", ValueType::Dword}, {"reg_dword", ValueType::Dword}, {"REG_QWORD", ValueType::Qword},
                 {"sz", ValueType::Sz},       {"MULTI_SZ", ValueType::MultiSz}, {"REG_BINARY", ValueType::Binary},
                 {"REG_", std::nullopt},      {"EXPAND_SZ", std::nullopt},     {"", std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(ParseValueType(c.text), c.type) << c.text;
}

TEST_F(SettingsTest, NotifierWakesOnChangesAndCancels)
{
    SettingsNotifier n;
    ASSERT_TRUE(n.Open(Hive::LocalMachine, kKey, root.path()));
    // Wait(0) only polls, and with no change yet it reports a timeout.
    EXPECT_EQ(n.Wait(0), SettingsNotifier::Result::TimedOut);

    // The write goes through a separate handle, yet the notifier still sees it.
    Key().SetDword("x", 1);
    EXPECT_EQ(n.Wait(10000), SettingsNotifier::Result::Changed);
    // One Wait took every pending event of that write.
    EXPECT_EQ(n.Wait(0), SettingsNotifier::Result::TimedOut);

    Key().Delete("x");
    EXPECT_EQ(n.Wait(10000), SettingsNotifier::Result::Changed);

    // Cancel from another thread is what ends the unbounded Wait(-1) below.
    std::thread t([&] { n.Cancel(); });
    EXPECT_EQ(n.Wait(-1), SettingsNotifier::Result::Cancelled);
    t.join();
}

TEST_F(SettingsTest, NotifierFollowsAKeyDeletedAndMadeAgain)
{
    SettingsNotifier n;
    ASSERT_TRUE(n.Open(Hive::LocalMachine, kKey, root.path()));
    ASSERT_TRUE(DeleteKey(Hive::LocalMachine, kKey, root.path()));
    EXPECT_EQ(n.Wait(10000), SettingsNotifier::Result::Changed);
    // Drains every event left from the deletion, so the next Changed can only come from the new
    // write.
    while (n.Wait(0) == SettingsNotifier::Result::Changed) {
    }
    // Key() recreates the deleted key, and the notifier must still notice the write into it.
    Key().SetDword("y", 2);
    EXPECT_EQ(n.Wait(10000), SettingsNotifier::Result::Changed);
}
