/*
 * Tests the USB vendor table, the display-name fallback, port-name validation, and the check for
 * whether another process holds a device open. The vendor tests treat the table as an array sorted
 * by id with one extra zero-id row after the counted rows, and probe known ids and gaps through
 * GetVendorName. IsDeviceInUse is checked in two ways. One passes a fake process table, built from
 * symlinks in a temporary directory, as the second argument. The other uses the real table, with a
 * forked child holding a pseudo-terminal open.
 */
#include "common/Core/DeviceNames.h"
#include "common/Core/UsbVendors.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace tarnwick;

TEST(UsbVendorTable, IsSortedUniqueAndTerminated)
{
    // The lower bound stops an empty or cut-short table from passing the ordering loop with
    // nothing to compare.
    ASSERT_GT(USB::kVendorTableSize, 2000u);
    // Each row is compared with the one before it. Strict less-than rejects both rows out of order
    // and duplicate ids.
    for (unsigned i = 1; i < USB::kVendorTableSize; ++i) {
        ASSERT_LT(USB::kVendorTable[i - 1].id, USB::kVendorTable[i].id) << "row " << i;
    }
    // Index kVendorTableSize is one past the counted rows, so the table must hold an extra entry
    // there with id zero.
    EXPECT_EQ(USB::kVendorTable[USB::kVendorTableSize].id, 0);
}

TEST(UsbVendorTable, KnownRowsAndMisses)
{
    // A miss must give an empty string, not null, because EXPECT_STREQ treats the two as
    // different. Id 0, the extra row's id, must still count as a miss.
    struct Case { uint16_t id; const char* name; };
    const Case cases[] = {
        {0x0001, "Fry's Electronics"},
        {0x0403, "Future Technology Devices International, Ltd"},
        {0x046D, "Logitech, Inc."},
        {0x8086, "Intel Corp."},
        {0xFFEE, "FNK Tech"},
        {0x0000, ""},
        {0xFFFF, ""}, // not a vendor
        {0x0005, ""}, // a gap between listed ids
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(USB::GetVendorName(c.id), c.name) << std::hex << c.id;
    }
}

TEST(UsbDisplayName, FallsBackFromProductToVendorToTable)
{
    // The product string wins when it is present, and the device's own vendor string comes next.
    // The table is used only when both are empty, and an id it does not list gives an empty name.
    EXPECT_EQ(USB::GetDeviceDisplayName("C920 HD Pro", "Logitech, Inc.", 0x046D), "C920 HD Pro");
    EXPECT_EQ(USB::GetDeviceDisplayName("", "Own Vendor Name", 0x046D), "Own Vendor Name");
    EXPECT_EQ(USB::GetDeviceDisplayName("", "", 0x046D), "Logitech, Inc.");
    EXPECT_EQ(USB::GetDeviceDisplayName("", "", 0xFFFF), "");
}

TEST(ValidateName, Table)
{
    struct Case { std::string name; int result; };
    // Return codes from these rows: 0 valid, 1 a byte outside letters, digits and underscore, 2
    // longer than 80 bytes, 3 empty.
    const Case cases[] = {
        {"COM_7", 0},
        {"COM-7", 1},
        {"ttyV0", 0},
        {"a b", 1},
        {"\xc3\xa9t\xc3\xa9", 1}, // non-ASCII fails byte-wise
        {std::string(80, 'x'), 0},
        {std::string(81, 'x'), 2},
        {std::string(81, '-'), 2}, // length is checked before the alphabet
        {"", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Core::Tools::ValidateName(c.name), c.result) << c.name;
    }
}

namespace {

// A fake process table: <root>/<pid>/fd/<n> links, as the kernel shows them.
void AddFd(const velmora_test::TempDir& proc, const std::string& pid, int fd, const fs::path& target)
{
    // create_directories accepts a pid directory that already exists, so one pid can be given
    // several descriptors.
    fs::create_directories(proc / (pid + "/fd"));
    // The link target is stored as given and need not exist.
    fs::create_symlink(target, proc / (pid + "/fd/" + std::to_string(fd)));
}

} // namespace

TEST(IsDeviceInUse, FindsHolderInProcessTable)
{
    velmora_test::TempDir dir;
    velmora_test::TempDir proc;
    const fs::path port = dir / "ttyFAKE0";
    const fs::path other = dir / "ttyFAKE1";
    // Both files are created so that the names resolve. A name that resolves to nothing is
    // reported free whatever links exist.
    std::ofstream(port.string()).put('x');
    std::ofstream(other.string()).put('x');

    AddFd(proc, "4242", 0, "/dev/null");
    AddFd(proc, "4242", 7, other);
    // The self entry links to the port. It is skipped only because its directory name is not a
    // number, so the check that follows must still find the port free.
    fs::create_directories(proc / "self/fd"); // not a pid: ignored
    fs::create_symlink(port, proc / "self/fd/3");
    EXPECT_FALSE(Core::Tools::IsDeviceInUse(port.string(), proc.path()));

    AddFd(proc, "4343", 5, port);
    EXPECT_TRUE(Core::Tools::IsDeviceInUse(port.string(), proc.path()));
    // A name that names nothing is free, whatever the table holds.
    EXPECT_FALSE(Core::Tools::IsDeviceInUse(dir / "missing", proc.path()));
    EXPECT_FALSE(Core::Tools::IsDeviceInUse("", proc.path()));
}

TEST(IsDeviceInUse, RealProcessHoldingPseudoTerminal)
{
    int master = -1;
    int slave = -1;
    char name[256] = {};
    // openpty writes the slave's path into name. Closing our slave descriptor leaves only the
    // master open in this process.
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    // Our own descriptors do not count: only another process holds it.
    EXPECT_FALSE(Core::Tools::IsDeviceInUse(name));

    // The pipe makes the parent wait until the child has really opened the slave, so the in-use
    // check cannot run ahead of the child's open.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // O_NOCTTY stops the terminal from becoming the child's controlling terminal. The child
        // reports through the pipe whether the open worked, then sleeps with the descriptor open
        // until it is killed.
        const int fd = ::open(name, O_RDWR | O_NOCTTY);
        char c = fd >= 0 ? '1' : '0';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, '1');
    EXPECT_TRUE(Core::Tools::IsDeviceInUse(name));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // waitpid has reaped the child, so its descriptor table is gone before this final check.
    EXPECT_FALSE(Core::Tools::IsDeviceInUse(name));
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(master);
}
