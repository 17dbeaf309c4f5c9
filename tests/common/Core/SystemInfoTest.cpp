/*
 * Tests the hardware fingerprint and the system facts, all read under a chosen root directory.
 * Each fingerprint part is computed from fixture trees or from small trees written into temporary
 * directories, hashed with Md5Hex, and joined into one Name=value; string. The SMBIOS walk is fed
 * hand-built, malformed and random byte tables, to check that it finds the system UUID and stays
 * inside the data it is given. OS version, computer name and service detection read files in a
 * temporary root. The velmora-sysinfo program is run through popen and compared with golden files,
 * and the machine id is checked for pinning and for one shared value across threads.
 */
#include "common/Core/SystemInfo.h"

#include "common/Core/Logging.h"
#include "common/Core/RegistryConfig.h"
#include "common/Core/Tools.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
namespace hw = tarnwick::hardware;
namespace System = tarnwick::Core::System;
using tarnwick::Core::Tools::Md5Hex;
using velmora_test::TempDir;

namespace {

// Fixture trees are taken from the source tree, not the build tree.
std::string Fixture(const std::string& name)
{
    return velmora_test::SourceDir() + "/tests/fixtures/" + name;
}

// Parent directories are created first, so one call can write any deep sys or proc path. Binary
// mode keeps the content byte for byte.
void Write(const std::string& root, const std::string& rel, const std::string& content)
{
    fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// The target is stored as given, so a relative target resolves from the link's own directory, as
// it does in a real sysfs.
void Link(const std::string& root, const std::string& rel, const std::string& target)
{
    fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Wraps the string in single quotes for the shell and writes each quote inside it as '\''. This
// closes the quoting, adds an escaped quote and reopens it, so a path with spaces or quotes
// reaches popen as one word.
std::string Quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs velmora-sysinfo with a fresh node root; its standard output.
std::string RunSysinfo(const std::string& nodeRoot, const std::string& sysroot = {})
{
    // env -u removes any VELMORA_SYSROOT the test process inherited or set. So the program reads
    // the real system unless --sysroot is passed.
    std::string cmd = "env -u VELMORA_SYSROOT VELMORA_ROOT=" + Quote(nodeRoot) + " " +
                      Quote(velmora_test::BinaryDir() + "/velmora-sysinfo");
    if (!sysroot.empty())
        cmd += " --sysroot " + Quote(sysroot);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return "popen failed";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int status = ::pclose(p);
    // A failed exit or a signal fails the calling test, but the output is still returned so later
    // checks show what was printed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd << " ended with " << status;
    return out;
}

// Drops each line that starts with prefix and keeps the rest, each ending in a newline.
std::string WithoutLine(const std::string& text, const std::string& prefix)
{
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, prefix.size(), prefix) != 0)
            out += line + "\n";
    return out;
}

// Returns the text after "key=" on the first line that starts with it. "<missing>" marks a key
// that is absent, so a failed comparison shows a readable value.
std::string LineValue(const std::string& text, const std::string& key)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            return line.substr(key.size() + 1);
    return "<missing>";
}

bool IsHex(const std::string& s, size_t size)
{
    return s.size() == size && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Seven components in order; digests of 32 hex digits ("-" for CPU and BIOS);
// the UUID empty or four groups of eight hex digits.
bool WellFormedMachineId(const std::string& id)
{
    // The seven names must appear in this order, each followed by "=", and each value must end at
    // the next ";".
    const char* names[] = {"HDDPartId", "HDDGeoId", "HDDSnId", "CPUId", "BiosId", "MACId", "Uuid"};
    size_t pos = 0;
    for (int i = 0; i < 7; ++i) {
        std::string head = std::string(names[i]) + "=";
        if (id.compare(pos, head.size(), head) != 0)
            return false;
        pos += head.size();
        size_t end = id.find(';', pos);
        if (end == std::string::npos)
            return false;
        std::string value = id.substr(pos, end - pos);
        pos = end + 1;
        // For the UUID, a 35-character value is four groups of eight hex digits joined by dashes
        // at positions 8, 17 and 26.
        if (i == 6) {
            if (!value.empty() && !(value.size() == 35 && IsHex(value.substr(0, 8), 8) && value[8] == '-' &&
                                    IsHex(value.substr(9, 8), 8) && value[17] == '-' &&
                                    IsHex(value.substr(18, 8), 8) && value[26] == '-' && IsHex(value.substr(27), 8)))
                return false;
        } else if (!IsHex(value, 32) && !((i == 3 || i == 4) && value == "-")) {
            // The CPU and BIOS parts (i == 3 and 4) may be "-" instead of a 32-digit digest. Any
            // other part must be a digest.
            return false;
        }
    }
    // Nothing may follow the seventh ";".
    return pos == id.size();
}

} // namespace

// ---- components of the fingerprint over fixture trees ----------------------

struct ComponentCase {
    const char* fixture;
    // These are the texts each part hashes, not the digests. An empty bios means that part is "-"
    // instead of a digest.
    std::string partition, geometry, serial, cpu, bios, mac, uuid;
};

TEST(Fingerprint, ComponentsOfFixtureSystems)
{
    // Each expected string is a part's raw text. The test compares Md5Hex of that text with what
    // the part returns, so a change in any field or separator shows up as a different digest.
    const ComponentCase cases[] = {
        {"sysroot-gpt",
         // GPT root on NVMe: the partition's GUIDs in registry form, its name unescaped.
         "1,537919488,999666221056,2,0,{4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709},"
         "{6F0C2B1A-3D4E-4F50-9A8B-7C6D5E4F3A2B},9223372036854775808,Linux root;",
         "121601,12,255,63,512;", "S4EWNX0R123456Samsung SSD 970 EVO Plus 1TB",
         // Leaves 1 and 6 are left out; leaf 11 loses the core's x2APIC id; 3, 8
         // and 9 are not in the fixture and read as zeros; the extended leaves
         // stop at the highest one leaf 0x80000000 names.
         "GenuineIntel;4700;9,8,8664,6,35841;0=0-1970169159-1818588270-1231384169;2=16711425-240-0-0;3=0-0-0-0;"
         "4=469778721-46137407-63-0;5=64-64-3-286396448;8=0-0-0-0;9=0-0-0-0;11=1-2-256-0;"
         "2147483650=1752445233-1852131104-1953384736-1378380901;"
         "2147483651=1866670121-1411933554-1763715405-825306421;"
         "2147483652=1194800435-541073463-808726066-8013895;2147483654=0-0-29384768-0;2147483656=12327-0-0-0;",
         "1.17.0;",
         // The same address twice counts once; loopback, bridge, USB and
         // address-less adapters are left out; virtio over PCI and VMBus count.
         "00-15-5d-00-00-01;52-54-00-12-34-56;9c-7b-ef-01-02-03;a4-c3-f0-11-22-33;",
         "33221100-77665544-bbaa9988-ffeeddcc"},
        {"sysroot-lvm",
         // LVM over an MBR partition of a SATA disk whose serial is in the VPD page.
         "0,537919488,255522242560,2,0,142,1,1,1050624;", "31130,12,255,63,512;",
         "2041A8801234ATAWDC WDS500G2B0A",
         // A processor without CPUID still gives the vendor and the system record.
         "AuthenticAMD;9,5,8664,23,28928;", "", "no-mac", ""},
    };
    for (const ComponentCase& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string root = Fixture(c.fixture);
        EXPECT_EQ(hw::GetHDDPartId(root), Md5Hex(c.partition));
        EXPECT_EQ(hw::GetHDDGeoId(root), Md5Hex(c.geometry));
        EXPECT_EQ(hw::GetHDDSnId(root), Md5Hex(c.serial));
        EXPECT_EQ(hw::GetCPUId(root), Md5Hex(c.cpu));
        // An empty BIOS text is reported as "-" rather than the digest of an empty string.
        EXPECT_EQ(hw::GetBiosId(root), c.bios.empty() ? "-" : Md5Hex(c.bios));
        EXPECT_EQ(hw::GetMACId(root), Md5Hex(c.mac));
        EXPECT_EQ(hw::GetSystemUUID(root), c.uuid);
        // The fingerprint joins the seven values in a fixed order, each as Name=value;. Reordering
        // or renaming a part changes the whole string.
        EXPECT_EQ(hw::GetFingerprint(root),
                  "HDDPartId=" + Md5Hex(c.partition) + ";HDDGeoId=" + Md5Hex(c.geometry) + ";HDDSnId=" +
                      Md5Hex(c.serial) + ";CPUId=" + Md5Hex(c.cpu) +
                      ";BiosId=" + (c.bios.empty() ? "-" : Md5Hex(c.bios)) + ";MACId=" + Md5Hex(c.mac) +
                      ";Uuid=" + c.uuid + ";");
    }
}

// Nothing readable: every component still has a stable value.
TEST(Fingerprint, NothingReadableGivesPlaceholders)
{
    TempDir root;
    // Each part falls back to its own fixed text. That text is hashed like a real one, except that
    // the BIOS reads "-" and the UUID stays empty, so even an empty root gives a stable
    // fingerprint.
    EXPECT_EQ(hw::GetFingerprint(root.path()),
              "HDDPartId=" + Md5Hex("no-partid") + ";HDDGeoId=" + Md5Hex("no-geo") + ";HDDSnId=" + Md5Hex("no-sn") +
                  ";CPUId=" + Md5Hex("65535,0,0,0,0;") + ";BiosId=-;MACId=" + Md5Hex("no-mac") + ";Uuid=;");
}

// A root file system that is not on a partition, a btrfs root known only by
// its source device, and a mount table naming paths outside /sys.
TEST(Fingerprint, RootDeviceLookups)
{
    TempDir root;
    const std::string r = root.path();
    Write(r, "sys/devices/pci0000:00/0000:00:02.0/virtio1/block/vda/size", "16777216\n");
    Write(r, "sys/devices/pci0000:00/0000:00:02.0/virtio1/block/vda/serial", "vd-serial-1");
    Link(r, "sys/devices/pci0000:00/0000:00:02.0/virtio1/block/vda/device", "../../../virtio1");
    Link(r, "sys/dev/block/254:0", "../../devices/pci0000:00/0000:00:02.0/virtio1/block/vda");
    Write(r, "proc/self/mountinfo", "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n");
    // The whole virtio disk is mounted (254:0 in mountinfo) with no partition, so the partition id
    // falls back to its placeholder. Geometry and serial still come from the disk.
    EXPECT_EQ(hw::GetHDDPartId(r), Md5Hex("no-partid"));
    // The size of 16777216 divided by 255 × 63 = 16065 gives 1044 by integer division, the first
    // field of the geometry text.
    EXPECT_EQ(hw::GetHDDGeoId(r), Md5Hex("1044,12,255,63,512;"));
    EXPECT_EQ(hw::GetHDDSnId(r), Md5Hex("vd-serial-1"));

    const std::string disk = "sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sdb";
    Write(r, disk + "/size", "8225280\n");
    Write(r, disk + "/sdb1/partition", "1\n");
    Write(r, disk + "/sdb1/start", "2048\n");
    Write(r, disk + "/sdb1/size", "4096\n");
    Link(r, disk + "/device", "../../../0:0:0:0");
    Link(r, "sys/class/block/sdb1", "../../devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sdb/sdb1");
    // Device 0:33 has no sys/dev/block link. The disk is therefore found through the source device
    // /dev/sdb1 and sys/class/block/sdb1.
    Write(r, "proc/self/mountinfo", "27 1 0:33 /@ / rw,relatime - btrfs /dev/sdb1 rw\n");
    // Start 2048 and size 4096 appear as 1048576 and 2097152, their values multiplied by 512.
    EXPECT_EQ(hw::GetHDDPartId(r), Md5Hex("2,1048576,2097152,1,0;"));
    // 8225280 / 16065 = 512 exactly, the first field of the geometry text.
    EXPECT_EQ(hw::GetHDDGeoId(r), Md5Hex("512,12,255,63,512;"));

    // Links that lead out of the tree, and a device number that is a path.
    Link(r, "sys/dev/block/8:1", "../../../../../../../../etc");
    // Each line must fall back to the placeholder. The lines are: a device link that leads outside
    // the root, a device field that is a relative path, an empty device name, and two cut-off
    // lines.
    for (const char* line : {"27 1 8:1 / / rw - ext4 /dev/x rw\n", "27 1 ../../x / / rw - ext4 /dev/.. rw\n",
                             "27 1 0:1 / / rw - ext4 /dev/ rw\n", "27 1\n", "/ / / / /\n"}) {
        SCOPED_TRACE(line);
        Write(r, "proc/self/mountinfo", line);
        EXPECT_EQ(hw::GetHDDPartId(r), Md5Hex("no-partid"));
    }
}

TEST(Fingerprint, ComponentTextsAreLoggedAtDebugLevel)
{
    namespace Logging = tarnwick::Core::Logging;
    // Keeps level, label and formatted text for each line under a lock, since logging may come
    // from any thread.
    struct Capture : Logging::Writer {
        std::mutex lock;
        std::vector<std::string> lines;
        void Write(int level, const char* label, const char* format, va_list args) override
        {
            char buf[2048];
            std::vsnprintf(buf, sizeof(buf), format, args);
            std::lock_guard<std::mutex> g(lock);
            lines.push_back(std::to_string(level) + "|" + label + "|" + buf);
        }
    };
    static Capture* capture = new Capture(); // the logger keeps its writers
    // Channel 0 is raised to debug so that each part's text is logged. The capture writer then
    // stays registered for the rest of the process.
    Logging::SetLevel(0, Logging::kDebug);
    Logging::AddWriter(capture, 0);
    hw::GetFingerprint(Fixture("sysroot-lvm"));
    std::lock_guard<std::mutex> g(capture->lock);
    // Level 4 for each of the seven parts in fingerprint order. Each line shows the unhashed text
    // with a label made from the function name.
    const std::vector<std::string> expected{
        "4|hardware::GetHDDPartId|HDD partition id: 0,537919488,255522242560,2,0,142,1,1,1050624;",
        "4|hardware::GetHDDGeoId|HDD geometry id: 31130,12,255,63,512;",
        "4|hardware::GetHDDSnId|HDD serial number: 2041A8801234ATAWDC WDS500G2B0A",
        "4|hardware::GetCPUId|CPU id: AuthenticAMD;9,5,8664,23,28928;",
        "4|hardware::GetBiosId|BIOS id: ",
        "4|hardware::GetMACId|MAC address id: no-mac",
        "4|hardware::GetSystemUUID|system uuid: ",
    };
    EXPECT_EQ(capture->lines, expected);
}

// ---- the SMBIOS walk --------------------------------------------------------

namespace {

using Bytes = std::vector<uint8_t>;

// Builds one SMBIOS structure: the type, a length byte (4 header bytes plus the formatted bytes),
// a zero handle, the formatted bytes, then the strings. With no strings it ends in two zero bytes.
// Otherwise each caller string ends in its own NUL and one more zero closes the set. For example,
// 20 formatted bytes give a length byte of 24.
Bytes Structure(uint8_t type, Bytes formatted, const std::string& strings = "")
{
    Bytes s{type, static_cast<uint8_t>(formatted.size() + 4), 0, 0};
    s.insert(s.end(), formatted.begin(), formatted.end());
    s.insert(s.end(), strings.begin(), strings.end());
    if (strings.empty())
        s.push_back(0);
    s.push_back(0);
    return s;
}

Bytes SystemStructure(Bytes uuid)
{
    // Four bytes come before the 16-byte UUID and three after it. That puts the UUID at bytes 8 to
    // 23 of the structure and makes its length byte 27.
    Bytes f{1, 2, 3, 4};
    f.insert(f.end(), uuid.begin(), uuid.end());
    f.insert(f.end(), {6, 0, 0});
    return Structure(1, f, std::string("Maker\0Box\0", 10));
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The length is the data size unless one is given, so a test can claim more or fewer bytes than
// are present.
std::string Walk(const Bytes& data, std::optional<uint32_t> length = std::nullopt)
{
    hw::SMBiosTable table;
    table.data = data; // exactly the bytes read: ASan sees any read past them
    table.length = length.value_or(static_cast<uint32_t>(data.size()));
    return hw::SystemUUIDFromTable(table);
}

const Bytes kUuid{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// The text form reverses the bytes in each four-byte group, so 00 11 22 33 becomes 33221100.
const char kUuidText[] = "33221100-77665544-bbaa9988-ffeeddcc";

} // namespace

TEST(SMBios, SystemUuid)
{
    // A type-0 structure with 20 formatted bytes and two strings. Placed first, it makes the walk
    // step over a string set to reach the system structure.
    const Bytes bios = Structure(0, Bytes(20, 1), std::string("Vendor\0" "1.0\0", 11));
    struct Case {
        const char* what;
        Bytes table;
        std::string expected;
    };
    // A UUID of all 0x00 or all 0xff bytes gives an empty string, the same as having no UUID. Only
    // the first type-1 structure is read.
    const Case cases[] = {
        {"system structure after one with strings", Concat({bios, SystemStructure(kUuid)}), kUuidText},
        {"first system structure wins",
         Concat({SystemStructure(kUuid), SystemStructure(Bytes(16, 0x42))}), kUuidText},
        {"all zeros", Concat({bios, SystemStructure(Bytes(16, 0))}), ""},
        {"all ones", Concat({bios, SystemStructure(Bytes(16, 0xff))}), ""},
        {"no system structure", Concat({bios, Structure(127, {})}), ""},
        {"empty table", {}, ""},
        {"shorter than a header", {1, 30, 0}, ""},
        // SMBIOS 2.0 system structures end before the UUID.
        {"system structure without UUID", Structure(1, {1, 2, 3, 4}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Walk(c.table), c.expected);
    }
}

// Tables a broken or hostile firmware could give: the walk stays inside the
// bytes read and always ends.
TEST(SMBios, HostileTablesEndInsideTheData)
{
    Bytes system = SystemStructure(kUuid);
    // The first 20 of the system structure's 38 bytes stop inside the UUID, which spans bytes 8 to
    // 23.
    Bytes cutSystem(system.begin(), system.begin() + 20);
    struct Case {
        const char* what;
        Bytes table;
        std::optional<uint32_t> length;
    };
    // In each table a length byte, a missing terminator or a claimed length would take a walk
    // outside the data or keep it from ending. Every case must return empty.
    const Case cases[] = {
        {"zero formatted length", {0, 0, 0, 0, 0, 0, 1, 0x1b}, std::nullopt},
        {"formatted length below the header", Concat({{0, 3, 0, 0}, system}), std::nullopt},
        {"zero-filled table", Bytes(4096, 0), std::nullopt},
        {"formatted part beyond the end", {0, 0xff, 0, 0, 0, 0}, std::nullopt},
        {"system structure cut short", cutSystem, std::nullopt},
        {"strings without their end", Concat({{0, 4, 0, 0}, Bytes(64, 'x')}), std::nullopt},
        {"length claims more than was read", Concat({{0, 4, 0, 0}, Bytes(8, 'x')}), 64000u},
        {"length claims the maximum", Bytes{0, 4, 0, 0, 'a', 0}, 0xffffffffu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Walk(c.table, c.length), "");
    }
    // A length shorter than the data hides the rest.
    Bytes first = Structure(0, Bytes(4, 0));
    Bytes table = Concat({first, system});
    EXPECT_EQ(Walk(table), kUuidText);
    // The first structure is 10 bytes. The length must cover the system structure's whole 27-byte
    // formatted part: 26 bytes past the first structure hide its last byte and give empty. With 27
    // the UUID is found, even though the strings lie past the length.
    EXPECT_EQ(Walk(table, static_cast<uint32_t>(first.size() + 26)), "");
    EXPECT_EQ(Walk(table, static_cast<uint32_t>(first.size() + 27)), kUuidText);
}

TEST(SMBios, ArbitraryBytes)
{
    // The fixed seed makes the 20000 tables repeat from run to run. About a quarter of the bytes
    // are zero, and about half the tables start with type 1, to reach the system-structure path
    // more often.
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        Bytes table(rng() % 300);
        for (auto& b : table)
            b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
        if (table.size() > 2 && rng() % 2)
            table[0] = 1;
        // About a third of the walks also get a random claimed length, which is most often far
        // beyond the data.
        std::string uuid = Walk(table, rng() % 3 == 0 ? std::optional<uint32_t>(rng()) : std::nullopt);
        // The only results allowed are empty or a 35-character UUID. A crash or a read past the
        // data fails the run.
        ASSERT_TRUE(uuid.empty() || uuid.size() == 35) << uuid;
    }
}

TEST(SMBios, TableOfSixtyFourThousandBytesIsNotCopied)
{
    TempDir root;
    Bytes table = Concat({Structure(0, Bytes(4, 0)), SystemStructure(kUuid)});
    auto writeTable = [&](size_t size) {
        Bytes padded = table;
        padded.resize(size, 0);
        Write(root.path(), "sys/firmware/dmi/tables/DMI", std::string(padded.begin(), padded.end()));
    };
    // The entry point's bytes must give version 2.8, as the checks below expect. The table itself
    // comes from the DMI file.
    Write(root.path(), "sys/firmware/dmi/tables/smbios_entry_point",
          std::string("_SM_\x1f\x1f\x02\x08", 8) + std::string(23, '\0'));

    hw::SMBiosTable read;
    // 63999 bytes are read in full and the UUID is found in them.
    writeTable(63999);
    ASSERT_TRUE(hw::GetSMBiosTable(read, root.path()));
    EXPECT_EQ(read.majorVersion, 2);
    EXPECT_EQ(read.minorVersion, 8);
    EXPECT_EQ(read.length, 63999u);
    EXPECT_EQ(read.data.size(), 63999u);
    EXPECT_EQ(hw::GetSystemUUID(root.path()), kUuidText);

    // At 64000 bytes the call still succeeds, but data stays empty and no UUID is found. A missing
    // DMI file makes the call fail.
    writeTable(64000);
    ASSERT_TRUE(hw::GetSMBiosTable(read, root.path()));
    EXPECT_TRUE(read.data.empty());
    EXPECT_EQ(hw::GetSystemUUID(root.path()), "");

    fs::remove(fs::path(root.path()) / "sys/firmware/dmi/tables/DMI");
    EXPECT_FALSE(hw::GetSMBiosTable(read, root.path()));
}

// ---- operating system, computer name, service test -------------------------

TEST(SystemFacts, OperatingSystemVersion)
{
    EXPECT_EQ(System::GetOSFamily(), "Linux");
    EXPECT_EQ(System::FormatOSVersion(6, 1, 7601, ""), "6.1.7601");
    EXPECT_EQ(System::FormatOSVersion(6, 1, 7601, "Service Pack 1"), "6.1.7601 (Service Pack 1)");
    // The service-pack text is cut to 128 characters inside the parentheses.
    EXPECT_EQ(System::FormatOSVersion(1, 2, 3, std::string(300, 'x')), "1.2.3 (" + std::string(128, 'x') + ")");

    struct Case {
        const char* release;  // nullptr: no file
        const char* osRelease; // nullptr: no file
        std::string expected;
    };
    // The kernel release keeps its leading numeric parts and adds 0 when the third part is
    // missing. An overlong first part becomes 99999999. No leading number, or no file, gives
    // "unknown" even when os-release exists. PRETTY_NAME, in double quotes, single quotes or none
    // and with backslash escapes, is added in parentheses.
    const Case cases[] = {
        {"6.1.0-18-amd64\n", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "6.1.0 (Debian GNU/Linux 12 (bookworm))"},
        {"5.10\n", "NAME=x\nPRETTY_NAME='Plain'\n", "5.10.0 (Plain)"},
        {"6.8.0-rc1", "PRETTY_NAME=\"Say \\\"hi\\\"\"", "6.8.0 (Say \"hi\")"},
        {"6.8.12", "PRETTY_NAME=Unquoted", "6.8.12 (Unquoted)"},
        {"6.8.12", "NAME=\"No pretty name\"", "6.8.12"},
        {"4.19.0", nullptr, "4.19.0"},
        {"99999999999999999999.1.2", nullptr, "99999999.1.2"},
        {"linux", nullptr, "unknown"},
        {"", nullptr, "unknown"},
        {nullptr, "PRETTY_NAME=\"Debian\"", "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.release ? c.release : "(none)");
        TempDir root;
        if (c.release)
            Write(root.path(), "proc/sys/kernel/osrelease", c.release);
        if (c.osRelease)
            Write(root.path(), "etc/os-release", c.osRelease);
        EXPECT_EQ(System::GetOSVersion(root.path()), c.expected);
    }
    // /usr/lib/os-release when /etc has none.
    TempDir root;
    Write(root.path(), "proc/sys/kernel/osrelease", "6.6.6");
    Write(root.path(), "usr/lib/os-release", "PRETTY_NAME=\"Fallback OS\"\n");
    EXPECT_EQ(System::GetOSVersion(root.path()), "6.6.6 (Fallback OS)");
}

TEST(SystemFacts, ComputerName)
{
    // The name is cut at the first dot. "(none)", an empty line, a name starting with a dot or a
    // missing file all give "localhost". Names are capped at 63 characters.
    const std::pair<const char*, std::string> cases[] = {
        {"tarn-laptop.example.org\n", "tarn-laptop"},
        {"build-server-eu-west-01\n", "build-server-eu-west-01"},
        {"(none)\n", "localhost"},
        {"\n", "localhost"},
        {".example.org", "localhost"},
    };
    for (const auto& [file, expected] : cases) {
        TempDir root;
        Write(root.path(), "proc/sys/kernel/hostname", file);
        EXPECT_EQ(System::GetComputerName(root.path()), expected) << file;
    }
    TempDir root;
    EXPECT_EQ(System::GetComputerName(root.path()), "localhost");
    Write(root.path(), "proc/sys/kernel/hostname", std::string(80, 'h'));
    EXPECT_EQ(System::GetComputerName(root.path()), std::string(63, 'h'));
    // The user name is the fixed string "system".
    EXPECT_EQ(System::GetUserName(), "system");
}

TEST(SystemFacts, RunningAsService)
{
    struct Case {
        const char* cgroup;
        const char* stat;
        bool expected;
    };
    // True only when a cgroup line names a non-empty .service unit under system.slice and stat
    // shows parent pid 1. The name in stat is skipped up to its last ")", so a name containing ")"
    // still parses. A missing or unreadable file gives false.
    const Case cases[] = {
        {"0::/system.slice/velmora.service\n", "42 (velmora) S 1 42", true},
        // A child of some other service is not that service's process.
        {"0::/system.slice/ci-runner.service\n", "42 (sh) S 41 42", false},
        {"0::/user.slice/user-1000.slice/session-3.scope\n", "42 (velmora) S 1 42", false},
        {"0::/\n", "42 (velmora) S 1 42", false},
        {"12:pids:/system.slice/velmora.service\n1:name=systemd:/system.slice/velmora.service\n0::/\n",
         "42 (velmora) S 1 42", true},
        {"0::/system.slice/velmora.service\n", "42 (a) b) S 1 42", true},
        {"0::/system.slice/.service\n", "42 (x) S 1 42", false},
        {"0::/system.slice/velmora.service\n", "garbage", false},
        {"0::/system.slice/velmora.service\n", nullptr, false},
        {nullptr, "42 (velmora) S 1 42", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cgroup ? c.cgroup : "-") + " / " + (c.stat ? c.stat : "-"));
        TempDir root;
        if (c.cgroup)
            Write(root.path(), "proc/self/cgroup", c.cgroup);
        if (c.stat)
            Write(root.path(), "proc/self/stat", c.stat);
        EXPECT_EQ(System::IsRunningAsService(root.path()), c.expected);
    }
}

TEST(SystemFacts, ServiceVersionIsTheBuildVersion)
{
    // VELMORA_TEST_PROJECT_VERSION comes from the build, so this ties the reported version to it.
    EXPECT_EQ(GetServiceVersion(), VELMORA_TEST_PROJECT_VERSION);
}

// ---- the program ------------------------------------------------------------

// The facts printed for a fixture tree are exact.
TEST(SysinfoProgram, GoldenOutputForFixtures)
{
    for (const char* name : {"sysroot-gpt", "sysroot-lvm"}) {
        SCOPED_TRACE(name);
        TempDir node;
        std::string out = RunSysinfo(node.path(), Fixture(name));
        EXPECT_EQ(LineValue(out, "service_version"), VELMORA_TEST_PROJECT_VERSION);
        // The service_version line is checked against the build version and removed before the
        // golden comparison, so the golden files need no change for a new version.
        EXPECT_EQ(WithoutLine(out, "service_version="), ReadFile(Fixture(name) + "/velmora-sysinfo.golden"));
    }
}

// On this machine: two runs give the same identifier and facts.
TEST(SysinfoProgram, TwoRunsAgree)
{
    TempDir node;
    // Without --sysroot the real system is read, so only agreement between runs and the form of
    // the id are checked, not exact values.
    std::string first = RunSysinfo(node.path());
    std::string second = RunSysinfo(node.path());
    EXPECT_EQ(first, second);
    EXPECT_TRUE(WellFormedMachineId(LineValue(first, "machine_id"))) << first;
    EXPECT_EQ(LineValue(first, "os_family"), "Linux");
}

// A root may pin its identifier; an unusable pin is ignored.
TEST(SysinfoProgram, PinnedMachineId)
{
    // When a pin is rejected, the program prints the id computed for the gpt fixture, as recorded
    // in its golden file.
    const std::string gptId = LineValue(ReadFile(Fixture("sysroot-gpt") + "/velmora-sysinfo.golden"), "machine_id");
    // A pin with a newline, or one longer than 1024 characters, is ignored. Exactly 1024
    // characters is still accepted.
    const std::pair<std::string, std::string> cases[] = {
        {"node-7 on the build box", "node-7 on the build box"},
        {"bad\npin", gptId},
        {std::string(1025, 'p'), gptId},
        {std::string(1024, 'p'), std::string(1024, 'p')},
    };
    for (const auto& [pin, expected] : cases) {
        TempDir node;
        // VELMORA_ROOT is set only while Config writes the pin. The program gets the root through
        // RunSysinfo.
        ASSERT_EQ(::setenv("VELMORA_ROOT", node.path().c_str(), 1), 0);
        tarnwick::Config::SetString(tarnwick::Config::kMachineId, pin);
        ::unsetenv("VELMORA_ROOT");
        EXPECT_EQ(LineValue(RunSysinfo(node.path(), Fixture("sysroot-gpt")), "machine_id"), expected);
    }
}

// Callers on several threads at once get one identifier, built once.
TEST(SystemFacts, MachineIdIsSharedByConcurrentCallers)
{
    TempDir node;
    ASSERT_EQ(::setenv("VELMORA_ROOT", node.path().c_str(), 1), 0);
    // GetMachineId in this process reads the system under VELMORA_SYSROOT, where the program takes
    // --sysroot.
    ASSERT_EQ(::setenv("VELMORA_SYSROOT", Fixture("sysroot-gpt").c_str(), 1), 0);
    const std::string expected =
        LineValue(ReadFile(Fixture("sysroot-gpt") + "/velmora-sysinfo.golden"), "machine_id");
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    // Six threads race on the first call, and each must get the gpt fixture's id.
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            if (System::GetMachineId() != expected)
                ++mismatches;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Kept for the rest of the process, whatever the system shows afterwards.
    ASSERT_EQ(::setenv("VELMORA_SYSROOT", Fixture("sysroot-lvm").c_str(), 1), 0);
    EXPECT_EQ(System::GetMachineId(), expected);
    ::unsetenv("VELMORA_SYSROOT");
    ::unsetenv("VELMORA_ROOT");
}
