/*
 * Drives the registry tool in-process through RunRegTool, pointing every call at a fresh temporary
 * root. Each test then checks exit codes, printed output and what SettingsKey reads back from that
 * same root. The cases cover how each type is encoded into bytes, refusal of malformed input with
 * no key created, query formatting, deletion of values and whole keys, and the file modes given to
 * secret values.
 */
#include "platform/Settings.h"
#include "support/TempDir.h"
#include "tools/RegTool.h"

#include <gtest/gtest.h>

#include <sstream>
#include <sys/stat.h>

using namespace tarnwick;
using Platform::Hive;
using Platform::SettingsKey;
using Platform::ValueType;

namespace {

struct Outcome {
    int code;
    std::string out, err;
};

struct RegToolTest : ::testing::Test {
    velmora_test::TempDir root;
    Outcome Reg(std::vector<std::string> args)
    {
        // --root goes first so that the tool reads and writes only under this test's temporary
        // directory.
        args.insert(args.begin(), {"--root", root.path()});
        std::ostringstream out, err;
        int code = Tools::RunRegTool(args, out, err);
        return {code, out.str(), err.str()};
    }
    // Dereferenced without a check, so this is only called after an add has created the default
    // key.
    SettingsKey Key() { return *SettingsKey::Open(Hive::LocalMachine, "Software\\Velmora Team\\Velmora", root.path()); }
};

} // namespace

TEST_F(RegToolTest, AddStoresTypedBytes)
{
    // Expected bytes are little-endian: 258 is 0x102, stored as 02 01 and six zero bytes, and -1
    // as a DWORD wraps to FF FF FF FF. Binary text may mix case and separators, so "7b 7D:00"
    // gives '{', '}' and NUL. Each MULTI_SZ item ends in NUL, and one more NUL closes the list.
    struct Case {
        std::vector<std::string> args;
        ValueType type;
        std::string bytes;
    } cases[] = {
        {{"add", "v", "-t", "REG_DWORD", "-d", "5"}, ValueType::Dword, std::string("\x05\0\0\0", 4)},
        {{"add", "v", "-t", "dword", "-d", "0x10"}, ValueType::Dword, std::string("\x10\0\0\0", 4)},
        {{"add", "v", "-t", "dword", "-d", "-1"}, ValueType::Dword, std::string("\xFF\xFF\xFF\xFF", 4)},
        {{"add", "v", "-t", "qword", "-d", "258"}, ValueType::Qword, std::string("\x02\x01\0\0\0\0\0\0", 8)},
        {{"add", "v", "-d", "text"}, ValueType::Sz, "text"},
        {{"add", "v", "-t", "binary", "-d", "7b 7D:00"}, ValueType::Binary, std::string("{}\0", 3)},
        {{"add", "v", "-t", "multi_sz", "-d", "a\\0bc"}, ValueType::MultiSz, std::string("a\0bc\0\0", 6)},
        {{"add", "v", "-t", "multi_sz", "-s", ",", "-d", "x,y"}, ValueType::MultiSz, std::string("x\0y\0\0", 5)},
    };
    for (const auto& c : cases) {
        Outcome r = Reg(c.args);
        ASSERT_EQ(r.code, 0) << r.err;
        auto v = Key().Query("v");
        ASSERT_TRUE(v);
        EXPECT_EQ(v->type, c.type) << c.args[3];
        EXPECT_EQ(v->data, c.bytes) << c.args.back();
    }
}

TEST_F(RegToolTest, BadInputIsRefusedAndNothingWritten)
{
    // Code 1 is for data that parsed as arguments but could not be encoded: 4294967296 is one
    // above the DWORD maximum and -2147483649 one below its minimum. Code 2 is a usage error, so
    // the expand_sz case relies on the type parser rejecting that type.
    struct Case {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"add", "v", "-t", "dword", "-d", "4294967296"}, 1},
        {{"add", "v", "-t", "dword", "-d", "-2147483649"}, 1},
        {{"add", "v", "-t", "dword", "-d", "12abc"}, 1},
        {{"add", "v", "-t", "dword", "-d", ""}, 1},
        {{"add", "v", "-t", "binary", "-d", "abc"}, 1},
        {{"add", "v", "-t", "binary", "-d", "zz"}, 1},
        {{"add", "v", "-t", "expand_sz", "-d", "x"}, 2},
        {{"add"}, 2},
        {{"add", "v", "-d"}, 2},
        {{"frobnicate"}, 2},
        {{}, 2},
        {{"query", "a", "b"}, 2},
        {{"add", "v", "--bogus"}, 2},
        {{"delete"}, 2},
    };
    for (const auto& c : cases) {
        Outcome r = Reg(c.args);
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        EXPECT_EQ(r.code, c.code) << joined;
        EXPECT_FALSE(r.err.empty()) << joined;
    }
    // Every case fails before the key would be created, so the default key must still not exist.
    EXPECT_FALSE(SettingsKey::Open(Hive::LocalMachine, "Software\\Velmora Team\\Velmora", root.path()));
}

TEST_F(RegToolTest, QueryShowsValuesAndSubKeys)
{
    // The expected output lists the values as blob, daemon_log_level, gui_port rather than in the
    // order they were added, followed by the subkey line.
    Reg({"add", "daemon_log_level", "-t", "dword", "-d", "4"});
    Reg({"add", "gui_port", "-d", "11237"});
    Reg({"add", "blob", "-t", "binary", "-d", "00ff"});
    Reg({"add", "-k", "Software\\Velmora Team\\Velmora\\Sub", "x", "-d", "y"});
    Outcome r = Reg({"query"});
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "HKLM\\Software\\Velmora Team\\Velmora\n"
                     "    blob    BINARY    00FF\n"
                     "    daemon_log_level    DWORD    0x4 (4)\n"
                     "    gui_port    SZ    11237\n"
                     "HKLM\\Software\\Velmora Team\\Velmora\\Sub\n");
    r = Reg({"query", "blob", "--raw"});
    // --raw writes only the stored bytes, with no header or formatting, so 00ff comes back as the
    // two bytes 0x00 and 0xFF.
    EXPECT_EQ(r.out, std::string("\0\xFF", 2));
    r = Reg({"query", "missing"});
    EXPECT_EQ(r.code, 1);
    r = Reg({"query", "-u"});
    // All values above went to HKLM, so the default key does not exist under HKCU and the query
    // fails with 1.
    EXPECT_EQ(r.code, 1) << "HKCU is a separate tree";
}

TEST_F(RegToolTest, DeleteValueAndTree)
{
    Reg({"add", "a", "-d", "1"});
    Reg({"add", "-k", "Software\\Other", "b", "-d", "2"});
    EXPECT_EQ(Reg({"delete", "a"}).code, 0);
    EXPECT_EQ(Reg({"delete", "a"}).code, 1);
    EXPECT_EQ(Reg({"delete", "-k", "Software\\Other", "--tree"}).code, 0);
    EXPECT_EQ(Reg({"query", "-k", "Software\\Other"}).code, 1);
    // A --tree delete of the key .. is expected to fail with 1.
    EXPECT_EQ(Reg({"delete", "-k", "..", "--tree"}).code, 1);
}

// users is expected to be secret because of its name in the service key, other because of
// --secret, and gui_port neither. Each value is a file named "=" plus the value name in the key's
// folder, with mode 0600 for secret values and 0644 otherwise.
TEST_F(RegToolTest, ServiceSecretsStayPrivate)
{
    Reg({"add", "users", "-t", "binary", "-d", "7b7d"});
    Reg({"add", "other", "-d", "x", "--secret"});
    Reg({"add", "gui_port", "-d", "1"});
    auto mode = [&](const char* name) {
        struct stat st {};
        ::stat((Key().Folder() + "/=" + name).c_str(), &st);
        return st.st_mode & 0777;
    };
    EXPECT_EQ(mode("users"), 0600u);
    EXPECT_EQ(mode("other"), 0600u);
    EXPECT_EQ(mode("gui_port"), 0644u);
}
