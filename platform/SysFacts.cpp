/*
 * Gathers facts about the machine from procfs, sysfs, udev's run-time records, os-release files
 * and CPUID, with every path prefixed by a sysroot so that a fixture tree can replace the live
 * system. Small parsers (Trim, Lines, Fields, ParseNumber) turn file text into values and refuse
 * malformed input, so the public functions return empty, zero or nothing rather than failing. Disk
 * facts share one path: FindRootMount picks the root mount, FindRootBlock maps it to a sysfs block
 * folder and walks stacked devices down to a partition or disk, and SystemDiskDir falls back to
 * the first fixed disk. Only Cpuid executes an instruction, and only for an empty sysroot.
 */
#include "platform/SysFacts.h"

#include <sys/utsname.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>

#include "platform/Sysfs.h"

namespace tarnwick::Platform::SysFacts {

namespace {

using namespace tarnwick::Platform::Sysfs;

// Largest procfs file read whole; used for mountinfo, which grows with the number of mounts.
constexpr size_t kMaxProcFile = 1u << 20;
constexpr int kMaxStackedDevices = 8; // dm over md over partitions, and so on
// Cap on the list ListNetAdapters returns; only adapters that are kept count towards it.
constexpr size_t kMaxAdapters = 1024;
// Longest hardware address ParseHardwareAddress accepts, in bytes; one more pair makes it reject
// the whole text.
constexpr size_t kMaxAddressBytes = 32;

// Drops leading and trailing whitespace, including the newline sysfs attributes end with; text of
// spaces only gives an empty string.
std::string Trim(std::string s)
{
    size_t b = 0;
    while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    size_t e = s.size();
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

// At most maxBytes through ReadBinary; nothing when the file cannot be read.
std::optional<std::string> ReadText(const std::string& path, size_t maxBytes)
{
    auto bytes = ReadBinary(path, maxBytes);
    if (!bytes)
        return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// A trailing newline adds no empty last line, and a last line without a newline still counts.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Runs of whitespace produce no empty fields.
std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; in >> f;)
        fields.push_back(f);
    return fields;
}

// Accepts only an unsigned number filling all of the trimmed text: signs are refused because
// strtoull would turn "-1" into a huge value, "12abc" fails on the leftover bytes, and overflow
// fails through errno. Base 16 also takes a "0x" prefix.
std::optional<uint64_t> ParseNumber(const std::string& text, int base)
{
    std::string t = Trim(text);
    if (t.empty() || t[0] == '-' || t[0] == '+')
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(t.c_str(), &end, base);
    if (errno != 0 || !end || *end != '\0')
        return std::nullopt;
    return static_cast<uint64_t>(v);
}

// Empty when there is no slash or the only slash leads the path, so "/sys" gives an empty parent.
std::string Dirname(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// The resolved path when it exists and stays inside the sysroot's /sys.
std::string ResolveInSys(const std::string& sysroot, const std::string& path)
{
    // Both sides are resolved first; comparing against the limit plus "/" keeps a sibling such as
    // a "/sysx" folder out, and the limit itself does not pass.
    std::string limit = RealPath(sysroot + "/sys");
    std::string resolved = RealPath(path);
    if (limit.empty() || resolved.empty() || resolved.compare(0, limit.size() + 1, limit + "/") != 0)
        return std::string();
    return resolved;
}

// True for "8:1": exactly one colon with digits on both sides; "8:", ":1" and "8:1:2" fail, which
// keeps the text free of path characters before it is joined into a path.
bool IsMajorMinor(const std::string& s)
{
    size_t colon = s.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == s.size())
        return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (i != colon && !std::isdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

// udev's record of a block device ("E:KEY=VALUE" lines).
std::map<std::string, std::string> UdevProperties(const std::string& sysroot, const std::string& blockDir)
{
    std::map<std::string, std::string> props;
    std::string dev = Trim(ReadAttribute(blockDir + "/dev", 64).value_or(std::string()));
    if (!IsMajorMinor(dev))
        return props;
    auto text = ReadText(sysroot + "/run/udev/data/b" + dev, 64 * 1024);
    if (!text)
        return props;
    for (const std::string& line : Lines(*text)) {
        // Only "E:" lines carry properties; "E:ID_PART_ENTRY_SCHEME=gpt" maps ID_PART_ENTRY_SCHEME
        // to "gpt", the key ending at the first '='. A repeated key keeps its last value.
        if (line.compare(0, 2, "E:") != 0)
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        props[line.substr(2, eq - 2)] = line.substr(eq + 1);
    }
    return props;
}

// udev writes unsafe bytes of names as "\xHH".
std::string UnescapeUdev(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Needs the backslash, 'x' and two hex digits all inside the string: "My\x20Part" becomes
        // "My Part", while an incomplete escape is copied unchanged.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
            out.push_back(static_cast<char>(std::strtoul(s.substr(i + 2, 2).c_str(), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Upper-cases a 36-character UUID and wraps it in braces: "abcdef01-2345-6789-abcd-ef0123456789"
// gives "{ABCDEF01-2345-6789-ABCD-EF0123456789}". Any other length, a misplaced dash or a non-hex
// digit gives the zero GUID instead.
std::string RegistryGuid(const std::string& text)
{
    static const char kZero[] = "{00000000-0000-0000-0000-000000000000}";
    std::string t = Trim(text);
    if (t.size() != 36)
        return kZero;
    for (size_t i = 0; i < t.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i])))
            return kZero;
        t[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[i])));
    }
    return "{" + t + "}";
}

struct RootMount {
    std::string majMin;
    std::string source;
};

// The mount on "/" that is on top (the last one listed).
std::optional<RootMount> FindRootMount(const std::string& sysroot)
{
    auto text = ReadText(sysroot + "/proc/self/mountinfo", kMaxProcFile);
    if (!text)
        return std::nullopt;
    std::optional<RootMount> found;
    for (const std::string& line : Lines(*text)) {
        std::vector<std::string> f = Fields(line);
        // mountinfo fields are mount id, parent id, major:minor, root and mount point; a later
        // line for "/" replaces an earlier one. After the "-" separator come the file system type
        // and then the source, hence dash + 2.
        if (f.size() < 5 || f[4] != "/")
            continue;
        RootMount m;
        m.majMin = f[2];
        auto dash = std::find(f.begin() + 5, f.end(), "-");
        if (dash != f.end() && dash + 2 < f.end())
            m.source = *(dash + 2);
        found = m;
    }
    return found;
}

struct RootBlock {
    std::string partitionDir; // empty when the file system sits on a whole disk
    std::string diskDir;      // empty when no disk is behind it
};

RootBlock FindRootBlock(const std::string& sysroot)
{
    RootBlock block;
    auto mount = FindRootMount(sysroot);
    if (!mount)
        return block;
    std::string dir;
    if (IsMajorMinor(mount->majMin))
        dir = ResolveInSys(sysroot, sysroot + "/sys/dev/block/" + mount->majMin);
    // File systems such as btrfs report an anonymous device number.
    if (dir.empty() && mount->source.compare(0, 5, "/dev/") == 0) {
        // The last path component names the device, e.g. "/dev/mapper/root" gives "root"; "." and
        // ".." are refused because they would climb out of class/block.
        std::string name = mount->source.substr(mount->source.rfind('/') + 1);
        if (!name.empty() && name != "." && name != "..")
            dir = ResolveInSys(sysroot, sysroot + "/sys/class/block/" + name);
    }
    // Device mapper and RAID: follow the first device below, a bounded number of levels.
    for (int level = 0; !dir.empty() && level < kMaxStackedDevices; ++level) {
        // A partition ends the walk: its disk is found from its own folder below.
        if (Exists(dir + "/partition"))
            break;
        std::vector<std::string> slaves = ListDirectory(dir + "/slaves");
        if (slaves.empty())
            break;
        // Follows the first entry ListDirectory returns; a target outside the sysroot's /sys
        // empties dir and ends the walk.
        dir = ResolveInSys(sysroot, dir + "/slaves/" + slaves.front());
    }
    if (dir.empty())
        return block;
    // A partition's folder lies inside its disk's folder, so Dirname gives the disk, which counts
    // only when it has a device link.
    if (Exists(dir + "/partition")) {
        block.partitionDir = dir;
        std::string disk = Dirname(dir);
        if (Exists(disk + "/device"))
            block.diskDir = disk;
    } else if (Exists(dir + "/device")) {
        block.diskDir = dir;
    }
    return block;
}

// The disk of the root file system; else the first fixed disk.
std::string SystemDiskDir(const std::string& sysroot)
{
    RootBlock block = FindRootBlock(sysroot);
    if (!block.diskDir.empty())
        return block.diskDir;
    // Fallback: the first /sys/block entry with a device link whose removable attribute is 0; a
    // missing attribute counts as fixed.
    for (const std::string& name : ListDirectory(sysroot + "/sys/block")) {
        std::string dir = ResolveInSys(sysroot, sysroot + "/sys/block/" + name);
        if (dir.empty() || !Exists(dir + "/device"))
            continue;
        if (ReadNumber(dir + "/removable").value_or(0) != 0)
            continue;
        return dir;
    }
    return std::string();
}

std::string ParentSubsystem(const std::string& deviceDir)
{
    // The bus name is the target name of the subsystem link; empty when the link cannot be read.
    return LinkTargetName(deviceDir + "/subsystem").value_or(std::string());
}

// Colon-separated pairs of hex digits, e.g. "52:54:00:ab:cd:ef" gives six bytes. A single digit, a
// trailing colon, any other separator or more than kMaxAddressBytes pairs rejects the whole text.
std::optional<std::vector<uint8_t>> ParseHardwareAddress(const std::string& text)
{
    std::vector<uint8_t> bytes;
    std::string t = Trim(text);
    if (t.empty())
        return std::nullopt;
    size_t i = 0;
    while (i < t.size()) {
        if (i + 2 > t.size() || !std::isxdigit(static_cast<unsigned char>(t[i])) ||
            !std::isxdigit(static_cast<unsigned char>(t[i + 1])) || bytes.size() >= kMaxAddressBytes)
            return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(std::strtoul(t.substr(i, 2).c_str(), nullptr, 16)));
        i += 2;
        if (i < t.size()) {
            if (t[i] != ':')
                return std::nullopt;
            ++i;
            if (i == t.size())
                return std::nullopt;
        }
    }
    return bytes;
}

// "0-3,6,8-9" -> 7; bounded so that a strange list cannot loop for long.
uint32_t CountCpuList(const std::string& text)
{
    uint64_t count = 0;
    std::istringstream in(Trim(text));
    for (std::string range; std::getline(in, range, ',');) {
        size_t dash = range.find('-');
        auto lo = ParseNumber(range.substr(0, dash), 10);
        auto hi = dash == std::string::npos ? lo : ParseNumber(range.substr(dash + 1), 10);
        // A malformed or reversed range such as "5-3" is skipped rather than failing the list; a
        // range without a dash counts one.
        if (!lo || !hi || *hi < *lo)
            continue;
        count += *hi - *lo + 1;
        // The count saturates at 1 << 20, which also keeps the narrowing cast below exact.
        if (count > 1u << 20)
            return 1u << 20;
    }
    return static_cast<uint32_t>(count);
}

} // namespace

std::string KernelRelease(const std::string& sysroot)
{
    return Trim(ReadAttribute(sysroot + "/proc/sys/kernel/osrelease", 256).value_or(std::string()));
}

std::string OsPrettyName(const std::string& sysroot)
{
    // Only the first readable file is searched: an /etc/os-release without PRETTY_NAME returns
    // empty and /usr/lib/os-release is not tried.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        auto text = ReadText(sysroot + file, 64 * 1024);
        if (!text)
            continue;
        for (const std::string& line : Lines(*text)) {
            if (line.compare(0, 12, "PRETTY_NAME=") != 0)
                continue;
            std::string value = Trim(line.substr(12));
            // Shell-style quoting: strip the quotes and undo backslash escapes.
            if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
                char quote = value[0];
                std::string inner = value.substr(1, value.size() - 2), out;
                for (size_t i = 0; i < inner.size(); ++i) {
                    // Inside double quotes a backslash is dropped and the byte after it kept, so
                    // PRETTY_NAME="A \"B\"" gives A "B"; single-quoted text is kept as is.
                    if (quote == '"' && inner[i] == '\\' && i + 1 < inner.size())
                        ++i;
                    out.push_back(inner[i]);
                }
                value = out;
            }
            return value;
        }
        return std::string();
    }
    return std::string();
}

std::string HostName(const std::string& sysroot)
{
    return Trim(ReadAttribute(sysroot + "/proc/sys/kernel/hostname", 256).value_or(std::string()));
}

bool Ipv6Present(const std::string& sysroot)
{
    return Exists(sysroot + "/proc/net/if_inet6");
}

bool InServiceUnit(const std::string& sysroot)
{
    auto cgroups = ReadText(sysroot + "/proc/self/cgroup", 64 * 1024);
    if (!cgroups)
        return false;
    std::string unified, named;
    for (const std::string& line : Lines(*cgroups)) {
        // "0::" starts the cgroup v2 path; a v1 line holding ":name=systemd:" (14 bytes) gives the
        // named hierarchy's path.
        if (line.compare(0, 3, "0::") == 0)
            unified = line.substr(3);
        else if (size_t p = line.find(":name=systemd:"); p != std::string::npos)
            named = line.substr(p + 14);
    }
    // The unified hierarchy names the unit; in the hybrid layout it may stay
    // at the top and the named systemd hierarchy does.
    auto isServiceUnit = [](const std::string& path) {
        // The last path component must end in ".service" and be longer than it:
        // "/system.slice/x.service" passes, a bare ".service" or an empty path fails.
        std::string unit = path.substr(path.rfind('/') + 1);
        const std::string suffix = ".service";
        return unit.size() > suffix.size() && unit.compare(unit.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (!isServiceUnit(unified) && !isServiceUnit(named))
        return false;
    // A child of a service runs in the same unit; only the process the
    // service manager started counts, as only a service's own process does.
    auto stat = ReadText(sysroot + "/proc/self/stat", 4096);
    if (!stat)
        return false;
    // The command name in parentheses may hold spaces or ')', so fields are split after the last
    // ')'; f[0] is then the state and f[1] the parent pid.
    size_t close = stat->rfind(')');
    if (close == std::string::npos)
        return false;
    std::vector<std::string> f = Fields(stat->substr(close + 1));
    return f.size() >= 2 && f[1] == "1";
}

std::optional<Partition> RootPartition(const std::string& sysroot)
{
    RootBlock block = FindRootBlock(sysroot);
    if (block.partitionDir.empty())
        return std::nullopt;
    const std::string& dir = block.partitionDir;
    // All three of number, start and size must read, or there is no partition.
    auto number = ReadNumber(dir + "/partition");
    auto start = ReadNumber(dir + "/start");
    auto size = ReadNumber(dir + "/size");
    if (!number || !start || !size)
        return std::nullopt;
    Partition p;
    // sysfs counts in 512-byte units whatever the sector size.
    p.number = static_cast<uint32_t>(*number);
    p.startOffset = static_cast<uint64_t>(*start) * 512;
    p.length = static_cast<uint64_t>(*size) * 512;
    auto udev = UdevProperties(sysroot, dir);
    // udev's ID_PART_ENTRY_* properties describe the partition table; a missing one reads as an
    // empty string, as operator[] inserts it.
    const std::string scheme = udev["ID_PART_ENTRY_SCHEME"];
    uint64_t flags = 0;
    {
        std::string f = udev["ID_PART_ENTRY_FLAGS"];
        // Flags are hex with a "0x" prefix, otherwise decimal; empty or malformed flags count as
        // 0.
        flags = ParseNumber(f, f.compare(0, 2, "0x") == 0 ? 16 : 10).value_or(0);
    }
    // Any other or missing scheme leaves style 2 with only number, offset and length set.
    if (scheme == "gpt") {
        p.style = 1;
        p.typeGuid = RegistryGuid(udev["ID_PART_ENTRY_TYPE"]);
        p.idGuid = RegistryGuid(udev["ID_PART_ENTRY_UUID"]);
        p.attributes = flags;
        p.name = UnescapeUdev(udev["ID_PART_ENTRY_NAME"]);
    } else if (scheme == "dos") {
        p.style = 0;
        // The type is hex, e.g. "0x83" gives 0x83 since base 16 takes the prefix, then masked to
        // one byte; bit 0x80 of the flags is the boot indicator, and the hidden sectors are the
        // start in 512-byte units.
        p.mbrType = static_cast<uint32_t>(ParseNumber(udev["ID_PART_ENTRY_TYPE"], 16).value_or(0) & 0xff);
        p.bootIndicator = (flags & 0x80) != 0;
        p.recognized = p.mbrType != 0;
        p.hiddenSectors = static_cast<uint64_t>(*start);
    }
    return p;
}

std::optional<DiskGeometry> SystemDiskGeometry(const std::string& sysroot)
{
    std::string disk = SystemDiskDir(sysroot);
    if (disk.empty())
        return std::nullopt;
    auto size = ReadNumber(disk + "/size");
    if (!size)
        return std::nullopt;
    DiskGeometry g;
    unsigned long bps = ReadNumber(disk + "/queue/logical_block_size").value_or(512);
    // A logical block size outside 512..65536 falls back to 512.
    g.bytesPerSector = bps >= 512 && bps <= 65536 ? static_cast<uint32_t>(bps) : 512;
    g.mediaType = ReadNumber(disk + "/removable").value_or(0) != 0 ? 11 : 12;
    uint64_t bytes = static_cast<uint64_t>(*size) * 512;
    // 32130 units of 512 bytes are 16450560 bytes; divided by 255 * 63 * 512 = 8225280 that gives
    // 2 cylinders, and any partial cylinder is dropped.
    g.cylinders = bytes / (uint64_t(g.tracksPerCylinder) * g.sectorsPerTrack * g.bytesPerSector);
    return g;
}

std::optional<DiskIdentity> SystemDiskIdentity(const std::string& sysroot)
{
    std::string disk = SystemDiskDir(sysroot);
    if (disk.empty())
        return std::nullopt;
    DiskIdentity id;
    // The device's serial attribute first, then the disk's own; the first non-empty one wins.
    for (const char* file : {"/device/serial", "/serial"}) {
        id.serial = Trim(ReadAttribute(disk + file, 256).value_or(std::string()));
        if (!id.serial.empty())
            break;
    }
    if (id.serial.empty()) {
        // SCSI unit serial number page: 4-byte header, then the text.
        if (auto page = ReadBinary(disk + "/device/vpd_pg80", 260); page && page->size() > 4 && (*page)[1] == 0x80) {
            size_t len = std::min<size_t>((size_t((*page)[2]) << 8) | (*page)[3], page->size() - 4);
            id.serial = Trim(std::string(page->begin() + 4, page->begin() + 4 + static_cast<long>(len)));
            id.serial = id.serial.substr(0, id.serial.find('\0'));
        }
    }
    if (id.serial.empty())
        id.serial = Trim(UdevProperties(sysroot, disk)["ID_SERIAL_SHORT"]);
    id.vendor = Trim(ReadAttribute(disk + "/device/vendor", 256).value_or(std::string()));
    id.product = Trim(ReadAttribute(disk + "/device/model", 256).value_or(std::string()));
    // Nothing only when all three are empty; any one of them is enough.
    if (id.serial.empty() && id.vendor.empty() && id.product.empty())
        return std::nullopt;
    return id;
}

std::optional<CpuRegisters> Cpuid(const std::string& sysroot, uint32_t leaf)
{
    // An empty sysroot means the live system: x86 runs the instruction, other architectures report
    // no CPUID.
    if (sysroot.empty()) {
#if defined(__x86_64__) || defined(__i386__)
        if (__get_cpuid_max(0, nullptr) == 0)
            return std::nullopt;
        CpuRegisters r;
        __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
        return r;
#else
        (void)leaf;
        return std::nullopt;
#endif
    }
    auto text = ReadText(sysroot + "/cpuid", 64 * 1024);
    if (!text)
        return std::nullopt;
    CpuRegisters r;
    for (const std::string& line : Lines(*text)) {
        // '#' starts a comment; only lines of exactly five fields count, the first matching leaf
        // fills the registers, and a register that does not parse reads 0. An unlisted leaf
        // returns all zeros, while an unreadable fixture returns nothing.
        std::vector<std::string> f = Fields(line.substr(0, line.find('#')));
        if (f.size() != 5)
            continue;
        auto l = ParseNumber(f[0], 16);
        if (!l || *l != leaf)
            continue;
        uint32_t* regs[] = {&r.eax, &r.ebx, &r.ecx, &r.edx};
        for (int i = 0; i < 4; ++i)
            *regs[i] = static_cast<uint32_t>(ParseNumber(f[i + 1], 16).value_or(0));
        break;
    }
    return r;
}

CpuFacts ReadCpuFacts(const std::string& sysroot)
{
    CpuFacts facts;
    if (auto text = ReadText(sysroot + "/proc/cpuinfo", 64 * 1024)) {
        // The first processor's block only.
        for (const std::string& line : Lines(*text)) {
            // A blank line ends the first processor's block in cpuinfo.
            if (Trim(line).empty())
                break;
            size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string key = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
            if (key == "vendor_id")
                facts.vendor = value;
            else if (key == "cpu family")
                facts.family = static_cast<uint32_t>(ParseNumber(value, 10).value_or(0));
            else if (key == "model")
                facts.model = static_cast<uint32_t>(ParseNumber(value, 10).value_or(0));
            else if (key == "stepping")
                facts.stepping = static_cast<uint32_t>(ParseNumber(value, 10).value_or(0));
        }
    }
    // cpuinfo_max_freq is in kHz: 3600000 gives 3600 MHz; a missing or zero value leaves mhz
    // empty.
    if (auto khz = ReadNumber(sysroot + "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"); khz && *khz > 0)
        facts.mhz = static_cast<uint32_t>(*khz / 1000);
    facts.machine = Trim(ReadAttribute(sysroot + "/proc/sys/kernel/arch", 64).value_or(std::string()));
    // uname reports the running kernel, so it is asked only when reading the live system.
    if (facts.machine.empty() && sysroot.empty()) {
        struct utsname u {};
        if (::uname(&u) == 0)
            facts.machine = u.machine;
    }
    // The present list is counted as ranges, e.g. "0-7" gives 8.
    facts.processors =
        CountCpuList(ReadAttribute(sysroot + "/sys/devices/system/cpu/present", 4096).value_or(std::string()));
    return facts;
}

std::string BiosVersion(const std::string& sysroot)
{
    return Trim(ReadAttribute(sysroot + "/sys/class/dmi/id/bios_version", 256).value_or(std::string()));
}

std::optional<RawSMBios> ReadSMBios(const std::string& sysroot, size_t maxTable)
{
    const std::string dir = sysroot + "/sys/firmware/dmi/tables/";
    // Reading one byte past the bound detects an oversized table, whose bytes are then dropped
    // with truncated set.
    auto table = ReadBinary(dir + "DMI", maxTable + 1);
    if (!table)
        return std::nullopt;
    RawSMBios raw;
    // A missing entry point gives an empty vector; only the DMI table is required.
    raw.entryPoint = ReadBinary(dir + "smbios_entry_point", 64).value_or(std::vector<uint8_t>());
    if (table->size() > maxTable) {
        raw.truncated = true;
        table->clear();
    }
    raw.table = std::move(*table);
    return raw;
}

std::vector<NetAdapter> ListNetAdapters(const std::string& sysroot)
{
    std::vector<NetAdapter> adapters;
    for (const std::string& name : ListDirectory(sysroot + "/sys/class/net")) {
        // Interfaces whose address is missing or does not parse are skipped and do not count
        // towards the cap.
        if (adapters.size() >= kMaxAdapters)
            break;
        const std::string dir = sysroot + "/sys/class/net/" + name;
        auto address = ParseHardwareAddress(ReadAttribute(dir + "/address", 128).value_or(std::string()));
        if (!address)
            continue;
        NetAdapter a;
        a.name = name;
        a.address = std::move(*address);
        // Without a device link inside /sys the adapter stays non-physical.
        std::string device = ResolveInSys(sysroot, dir + "/device");
        if (!device.empty()) {
            std::string bus = ParentSubsystem(device);
            if (bus == "virtio")
                bus = ParentSubsystem(Dirname(device)); // virtio over PCI is a PCI device
            a.physical = bus == "pci" || bus == "vmbus";
        }
        adapters.push_back(std::move(a));
    }
    return adapters;
}

} // namespace tarnwick::Platform::SysFacts
