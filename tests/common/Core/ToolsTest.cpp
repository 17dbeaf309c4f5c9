/*
 * Tests the conversion, encoding, error-text and filesystem helpers in Tools. The path tests check
 * both results and permission bits, using the ModeOf helper. The RootTest fixture points
 * VELMORA_ROOT at a fresh temporary folder, so the home and app-data lookups resolve there and
 * store their result in the registry-backed Config. The text tests run each case through both the
 * std::string and the C-string overloads, in both directions.
 */
#include "common/Core/RegistryConfig.h"
#include "common/Core/Tools.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick::Core;
namespace fs = std::filesystem;

namespace {

// Returns only the permission, setuid, setgid and sticky bits of the path, so results compare
// directly with octal modes such as 0755. A failed stat is reported as a test failure, and the
// zeroed struct then gives 0.
mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Each test gets its own root folder. The final argument 1 to setenv overwrites any value left by
// an earlier test, and TearDown removes it, so later tests see no root override.
struct RootTest : ::testing::Test {
    velmora_test::TempDir root;
    void SetUp() override { ::setenv("VELMORA_ROOT", root.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("VELMORA_ROOT"); }
};

} // namespace

TEST(Tools, TextConversionTable)
{
    struct Case {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"plain", u"plain"},
        {"caf\xC3\xA9", u"caf\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"}, // a surrogate pair in UTF-16
        {"\xEF\xBF\xBF", u"\uFFFF"},
    };
    // Each case must round-trip exactly. An empty string maps to an empty string, and four-byte
    // input must become a two-unit surrogate pair and back.
    for (const auto& c : cases) {
        EXPECT_EQ(Tools::FromUtf8String(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(Tools::FromUtf8(c.utf8.c_str()), c.utf16) << c.utf8;
        EXPECT_EQ(Tools::ToUtf8FromWide(c.utf16), c.utf8) << c.utf8;
        EXPECT_EQ(Tools::ToUtf8(c.utf16.c_str()), c.utf8) << c.utf8;
    }
}

TEST(Tools, InvalidTextConvertsToEmpty)
{
    // Every malformed byte sequence yields an empty result rather than a partial one, even when
    // valid text comes first, as in the cases starting with "a" or "ok".
    for (const char* bad : {"\xC3", "a\xC3(", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF",
                            "ok\x80"})
        EXPECT_EQ(Tools::FromUtf8(bad), u"") << "bytes: " << bad;
    // Unpaired or out-of-order surrogates make ToUtf8 fail as a whole. Null pointers give empty
    // results in both directions.
    const char16_t lone_high[] = {u'a', 0xD800, 0};
    const char16_t lone_low[] = {0xDC00, u'b', 0};
    const char16_t reversed[] = {0xDC00, 0xD800, 0};
    EXPECT_EQ(Tools::ToUtf8(lone_high), "");
    EXPECT_EQ(Tools::ToUtf8(lone_low), "");
    EXPECT_EQ(Tools::ToUtf8(reversed), "");
    EXPECT_EQ(Tools::ToUtf8(nullptr), "");
    EXPECT_EQ(Tools::FromUtf8(nullptr), u"");
}

TEST(Tools, Base64)
{
    std::string text;
    ASSERT_TRUE(Tools::Base64Encode(std::string("abc"), text));
    EXPECT_EQ(text, "YWJj");
    // Long input: one line, no breaks.
    ASSERT_TRUE(Tools::Base64Encode(std::string(200, 'x'), text));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.size(), 268u);
    ASSERT_TRUE(Tools::Base64Encode(std::string(), text));
    EXPECT_EQ(text, "");

    std::vector<uint8_t> out;
    ASSERT_TRUE(Tools::Base64Decode("YWJj", out));
    // Decoding yields one byte per three-quarters of a character, rounded up to the text length
    // here: "YWJj" is 4 characters, so 4 bytes, and the byte after "abc" is zero.
    EXPECT_EQ(out, (std::vector<uint8_t>{'a', 'b', 'c', 0})); // as long as the text, zero-filled

    // 18 bytes encode to exactly 24 characters with no padding. Decoding gives 24 bytes: the 18
    // original bytes followed by 6 zero bytes.
    std::string key(18, '\x5A');
    ASSERT_TRUE(Tools::Base64Encode(key, text));
    ASSERT_EQ(text.size(), 24u);
    ASSERT_TRUE(Tools::Base64Decode(text, out));
    ASSERT_EQ(out.size(), 24u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 18), key);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 18, out.end()), std::vector<uint8_t>(6, 0));

    // Nothing decoded: false and the output untouched.
    std::vector<uint8_t> untouched{9, 9};
    // Empty input and input with no valid characters both return false and leave the existing
    // output vector as it was.
    EXPECT_FALSE(Tools::Base64Decode("", untouched));
    EXPECT_FALSE(Tools::Base64Decode("!!!!", untouched));
    EXPECT_EQ(untouched, (std::vector<uint8_t>{9, 9}));
}

TEST(Tools, Md5)
{
    EXPECT_EQ(Tools::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Tools::Md5Hex("no-partid").size(), 32u);
}

TEST(Tools, ErrnoText)
{
    EXPECT_EQ(Tools::ErrnoText(ENOENT), "No such file or directory");
    // An errno value with no known message maps to an empty string, not to a generic "Unknown
    // error" text.
    EXPECT_EQ(Tools::ErrnoText(987654), "");
}

TEST(Tools, ExeDirIsTheTestsOwnFolder)
{
    std::string dir = Tools::GetExeDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(Tools::IsDirectory(dir), 1);
    EXPECT_NE(dir.back(), '/');
    // An empty file name returns the folder itself, without a trailing slash. Any other name is
    // joined with exactly one '/'.
    EXPECT_EQ(Tools::GetExePath(""), dir);
    EXPECT_EQ(Tools::GetExePath("cacert.pem"), dir + "/cacert.pem");
}

TEST(Tools, PathQueries)
{
    velmora_test::TempDir t;
    std::ofstream(t / "file") << "x";
    EXPECT_TRUE(Tools::PathExists(t.path()));
    EXPECT_TRUE(Tools::PathExists(t / "file"));
    EXPECT_FALSE(Tools::PathExists(t / "none"));
    // A path whose parent is a regular file fails with ENOTDIR, and PathExists reports that as
    // false, like ENOENT.
    EXPECT_FALSE(Tools::PathExists(t / "file/below")); // a file in the way is "not found" too
    EXPECT_EQ(Tools::IsDirectory(t.path()), 1);
    EXPECT_EQ(Tools::IsDirectory(t / "file"), 0);
    // IsDirectory is tri-state: 1 for a directory, 0 for an existing non-directory, -1 when the
    // path is missing.
    EXPECT_EQ(Tools::IsDirectory(t / "none"), -1);
}

TEST(Tools, CreateDirectories)
{
    velmora_test::TempDir t;
    // With umask 0 the modes seen below are exactly the ones CreateDirectories requests. The old
    // mask is restored at the end.
    mode_t old = ::umask(0);
    EXPECT_FALSE(Tools::CreateDirectories("", false));
    // False means nothing was created. This covers both an empty path and a directory that already
    // exists.
    EXPECT_FALSE(Tools::CreateDirectories(t.path(), false)) << "an existing directory is left alone";

    EXPECT_TRUE(Tools::CreateDirectories(t / "a/b/c", false));
    EXPECT_EQ(Tools::IsDirectory(t / "a/b/c"), 1);
    // Private creation gives 0750 to every new level, checked here on the topmost one.
    EXPECT_EQ(ModeOf(t / "a"), 0750u);

    EXPECT_TRUE(Tools::CreateDirectories(t / "open/x", true));
    EXPECT_EQ(ModeOf(t / "open"), 0755u) << "readable by all, never world-writable";
    EXPECT_EQ(ModeOf(t / "open/x"), 0755u);

    std::ofstream(t / "was-a-file") << "x";
    // An existing regular file at the target is replaced by a directory, and the call reports
    // true.
    EXPECT_TRUE(Tools::CreateDirectories(t / "was-a-file", false));
    EXPECT_EQ(Tools::IsDirectory(t / "was-a-file"), 1);
    ::umask(old);
}

TEST(Tools, OpenFileSecurityNeverGrantsWrite)
{
    velmora_test::TempDir t;
    std::ofstream(t / "log") << "x";
    ::chmod((t / "log").c_str(), 0666);
    // The 0666 file loses group and other write and becomes 0644. The 0777 folder becomes 0755.
    Tools::SetOpenFileSecurity(t / "log");
    EXPECT_EQ(ModeOf(t / "log"), 0644u);
    ::chmod(t.path().c_str(), 0777);
    Tools::SetOpenFileSecurity(t.path());
    EXPECT_EQ(ModeOf(t.path()), 0755u);
}

TEST_F(RootTest, ServiceDataFolderIsStoredAndOpen)
{
    // With true, the folder is created under the root with mode 0755 at both levels, and the root
    // is saved as system_home_path.
    std::string path = Tools::GetAppDataPath(true);
    EXPECT_EQ(path, root.path() + "/Velmora Team/Velmora");
    EXPECT_EQ(Tools::IsDirectory(path), 1);
    EXPECT_EQ(ModeOf(root.path() + "/Velmora Team"), 0755u);
    EXPECT_EQ(ModeOf(path), 0755u);
    EXPECT_EQ(tarnwick::Config::GetString("system_home_path", ""), root.path());
}

TEST_F(RootTest, StoredHomeIsUsedAsItIs)
{
    velmora_test::TempDir other;
    tarnwick::Config::SetString("system_home_path", other.path());
    // A stored system_home_path is returned unchanged and takes precedence over VELMORA_ROOT for
    // service runs.
    EXPECT_EQ(Tools::GetHomePath(true), other.path());
    EXPECT_EQ(Tools::GetAppDataPath(true), other.path() + "/Velmora Team/Velmora");
    // The console run uses the local folder and leaves the stored value alone.
    EXPECT_EQ(Tools::GetAppDataPath(false), root.path() + "/Velmora Team/Velmora");
    // The local folder made by the console run gets the private 0750 mode, unlike the service
    // folder.
    EXPECT_EQ(ModeOf(root.path() + "/Velmora Team/Velmora"), 0750u);
    EXPECT_EQ(tarnwick::Config::GetString("system_home_path", ""), other.path());
}
