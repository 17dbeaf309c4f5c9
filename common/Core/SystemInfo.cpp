/*
 * Reads host facts under a sysroot and turns them into the texts the service reports: OS family
 * and version, computer and user names, and a machine identifier. The identifier is a pinned
 * settings value when usable, otherwise GetFingerprint's text. It joins labelled MD5 hex digests
 * of partition, disk geometry, disk identity, CPU, BIOS and network-adapter texts with the raw
 * SMBIOS system UUID. Each component builds its text in a fixed format and logs it at debug level
 * before digesting; a missing fact mostly becomes a fixed placeholder so the field is still there.
 * Overloads without a sysroot use DefaultSysroot.
 */
#include "common/Core/SystemInfo.h"

#include "common/Core/Logging.h"
#include "common/Core/RegistryConfig.h"
#include "common/Core/Tools.h"
#include "platform/SysFacts.h"
#include "platform/Sysfs.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <set>

namespace Facts = tarnwick::Platform::SysFacts;

std::string GetServiceVersion()
{
    std::string version = tarnwick::Core::Tools::GetFileVersion();
    return version.empty() ? "0" : version;
}

namespace tarnwick::Core::Tools {

std::string GetFileVersion()
{
#ifdef VELMORA_FILE_VERSION
    return VELMORA_FILE_VERSION;
#else
    return std::string();
#endif
}

} // namespace tarnwick::Core::Tools

namespace tarnwick::Core::System {

namespace {

constexpr size_t kMaxComputerName = 63;
constexpr size_t kMaxPinnedId = 1024;

} // namespace

std::string DefaultSysroot()
{
    return Platform::Sysfs::DefaultRoot();
}

std::string GetOSFamily()
{
    return "Linux";
}

std::string FormatOSVersion(unsigned long major, unsigned long minor, unsigned long build,
                            const std::string& servicePack)
{
    char buf[256];
    // %.128s caps the pretty name at 128 characters, so three 20-digit numbers and it always fit
    // in 256 bytes; 6, 1, 0 with "Linux X" give "6.1.0 (Linux X)".
    if (!servicePack.empty())
        std::snprintf(buf, sizeof(buf), "%lu.%lu.%lu (%.128s)", major, minor, build, servicePack.c_str());
    else
        std::snprintf(buf, sizeof(buf), "%lu.%lu.%lu", major, minor, build);
    return buf;
}

std::string GetOSVersion(const std::string& sysroot)
{
    std::string release = Facts::KernelRelease(sysroot);
    // "6.1.0-18-amd64" -> 6, 1, 0; "5.10" -> 5, 10, 0.
    unsigned long parts[3] = {0, 0, 0};
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        // Only a missing first number gives "unknown". Fewer parts leave zeros, and anything after
        // a non-dot separator or the third number is ignored, so "6.1.0-18" stops at the dash.
        if (pos >= release.size() || !std::isdigit(static_cast<unsigned char>(release[pos]))) {
            if (i == 0)
                return "unknown";
            break;
        }
        unsigned long v = 0;
        while (pos < release.size() && std::isdigit(static_cast<unsigned char>(release[pos]))) {
            // Each part saturates at 99999999, so a long run of digits cannot overflow.
            v = std::min<unsigned long>(v * 10 + static_cast<unsigned long>(release[pos] - '0'), 99999999);
            ++pos;
        }
        parts[i] = v;
        if (pos >= release.size() || release[pos] != '.')
            break;
        ++pos;
    }
    return FormatOSVersion(parts[0], parts[1], parts[2], Facts::OsPrettyName(sysroot));
}

std::string GetOSVersion()
{
    return GetOSVersion(DefaultSysroot());
}

std::string GetComputerName(const std::string& sysroot)
{
    std::string name = Facts::HostName(sysroot);
    // Keeps the part before the first dot, or the whole name when there is none, then cuts it to
    // 63 characters; "host.domain" gives "host".
    name = name.substr(0, name.find('.'));
    if (name.size() > kMaxComputerName)
        name.resize(kMaxComputerName);
    // An empty name, including one that began with a dot, or the "(none)" text falls back to
    // "localhost".
    if (name.empty() || name == "(none)")
        return "localhost";
    return name;
}

std::string GetComputerName()
{
    return GetComputerName(DefaultSysroot());
}

std::string GetUserName()
{
    return "system";
}

bool IsIPv6Available()
{
    // Read once per process on the first call; later changes are not seen.
    static const bool available = Facts::Ipv6Present(DefaultSysroot());
    return available;
}

bool IsRunningAsService(const std::string& sysroot)
{
    return Facts::InServiceUnit(sysroot);
}

bool IsRunningAsService()
{
    return IsRunningAsService(DefaultSysroot());
}

std::string GetMachineId()
{
    // Built by the first caller; the others wait for it and share the text.
    static const std::string id = [] {
        // The pin is used only with 1 to 1024 bytes and no byte below 0x20 or equal to 0x7f, so a
        // single tab or newline makes it fall back.
        std::string pinned = Config::GetPinnedMachineId();
        bool usable = !pinned.empty() && pinned.size() <= kMaxPinnedId &&
                      std::none_of(pinned.begin(), pinned.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
        if (usable)
            return pinned;
        // An empty pin falls back silently; a rejected non-empty one is logged with its length but
        // never its contents.
        if (!pinned.empty())
            LOG_WARNING("Pinned machine id ignored: %zu bytes or control characters", pinned.size());
        return hardware::GetFingerprint(DefaultSysroot());
    }();
    return id;
}

} // namespace tarnwick::Core::System

namespace tarnwick::hardware {

namespace {

std::string Digest(const std::string& text)
{
    return Core::Tools::Md5Hex(text);
}

// Registers as the component text writes them: leaf unsigned, registers signed.
void AppendLeaf(std::string& text, uint32_t leaf, const Facts::CpuRegisters& r)
{
    char buf[96];
    // Registers print as signed decimal, so 0xFFFFFFFF shows as -1; leaf 4 with all registers zero
    // gives "4=0-0-0-0;".
    std::snprintf(buf, sizeof(buf), "%u=%d-%d-%d-%d;", leaf, static_cast<int32_t>(r.eax), static_cast<int32_t>(r.ebx),
                  static_cast<int32_t>(r.ecx), static_cast<int32_t>(r.edx));
    text += buf;
}

// Codes of the processor architecture and type as the system-information record gives them.
void ArchitectureCodes(const std::string& machine, unsigned& architecture, unsigned& type)
{
    if (machine == "x86_64" || machine == "amd64") {
        architecture = 9;
        type = 8664;
    } else if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0) {
        architecture = 0;
        type = 586;
    } else if (machine == "aarch64" || machine == "arm64") {
        architecture = 12;
        type = 0;
    } else if (machine.compare(0, 3, "arm") == 0) {
        architecture = 5;
        type = 0;
    } else {
        architecture = 0xFFFF;
        type = 0;
    }
}

// Caps the standard-leaf loop at 256 leaves whatever maximum leaf 0 reports.
constexpr uint32_t kMaxStandardLeaf = 0xFF;

} // namespace

std::string GetHDDPartId(const std::string& sysroot)
{
    std::string text;
    if (auto p = Facts::RootPartition(sysroot)) {
        char buf[1024];
        // Styles 0 and 1 each have their own field list; any other style writes only the common
        // fields, led by the style number.
        if (p->style == 0) {
            std::snprintf(buf, sizeof(buf), "0,%" PRIu64 ",%" PRIu64 ",%u,%d,%u,%d,%d,%" PRIu64 ";", p->startOffset,
                          p->length, p->number, p->rewrite ? 1 : 0, p->mbrType, p->bootIndicator ? 1 : 0,
                          p->recognized ? 1 : 0, p->hiddenSectors);
            text = buf;
        } else if (p->style == 1) {
            std::snprintf(buf, sizeof(buf), "1,%" PRIu64 ",%" PRIu64 ",%u,%d,%s,%s,%" PRIu64 ",", p->startOffset,
                          p->length, p->number, p->rewrite ? 1 : 0, p->typeGuid.c_str(), p->idGuid.c_str(),
                          p->attributes);
            // The partition name is appended outside snprintf, so a long name is not cut by the
            // 1024-byte buffer.
            text = buf + p->name + ";";
        } else {
            std::snprintf(buf, sizeof(buf), "%d,%" PRIu64 ",%" PRIu64 ",%u,%d;", p->style, p->startOffset, p->length,
                          p->number, p->rewrite ? 1 : 0);
            text = buf;
        }
    }
    // A missing partition still yields a digest, that of "no-partid"; geometry, serial and MAC
    // follow the same pattern.
    if (text.empty())
        text = "no-partid";
    LOG_DEBUG("HDD partition id: %s", text.c_str());
    return Digest(text);
}

std::string GetHDDGeoId(const std::string& sysroot)
{
    std::string text;
    if (auto g = Facts::SystemDiskGeometry(sysroot)) {
        char buf[128];
        std::snprintf(buf, sizeof(buf), "%" PRIu64 ",%d,%u,%u,%u;", g->cylinders, g->mediaType, g->tracksPerCylinder,
                      g->sectorsPerTrack, g->bytesPerSector);
        text = buf;
    }
    if (text.empty())
        text = "no-geo";
    LOG_DEBUG("HDD geometry id: %s", text.c_str());
    return Digest(text);
}

std::string GetHDDSnId(const std::string& sysroot)
{
    std::string text;
    if (auto id = Facts::SystemDiskIdentity(sysroot))
        text = id->serial + id->vendor + id->product;
    if (text.empty())
        text = "no-sn";
    LOG_DEBUG("HDD serial number: %s", text.c_str());
    return Digest(text);
}

std::string GetCPUId(const std::string& sysroot)
{
    std::string text;
    Facts::CpuFacts cpu = Facts::ReadCpuFacts(sysroot);
    if (!cpu.vendor.empty())
        text += cpu.vendor + ";";
    if (cpu.mhz)
        text += std::to_string(*cpu.mhz) + ";";
    {
        unsigned architecture = 0, type = 0;
        ArchitectureCodes(cpu.machine, architecture, type);
        char buf[128];
        std::snprintf(buf, sizeof(buf), "%u,%u,%u,%u,%u;", architecture, cpu.processors, type, cpu.family,
                      (cpu.model << 8) | (cpu.stepping & 0xFF));
        text += buf;
    }
    // When leaf 0 cannot be read no leaves are added, and the text holds only vendor, clock and
    // the codes line.
    if (auto leaf0 = Facts::Cpuid(sysroot, 0)) {
        uint32_t maxLeaf = std::min(leaf0->eax, kMaxStandardLeaf);
        for (uint32_t leaf = 0; leaf <= maxLeaf; ++leaf) {
            // Leaves 1, 6, 7 and 10 change with the core, the clock or the microcode.
            if (leaf == 1 || leaf == 6 || leaf == 7 || leaf == 10)
                continue;
            // A leaf that fails to read adds zeros rather than being skipped, so the same leaf
            // numbers always appear.
            Facts::CpuRegisters r = leaf == 0 ? *leaf0 : Facts::Cpuid(sysroot, leaf).value_or(Facts::CpuRegisters{});
            if (leaf == 0)
                r.eax = 0;
            // The x2APIC id of the core that ran the query (the whole of EDX,
            // not only its low byte, on machines with many cores) and the
            // hybrid core type would make the text depend on the core.
            if (leaf == 0x0B || leaf == 0x1F)
                r.edx = 0;
            if (leaf == 0x1A)
                r.eax = 0;
            AppendLeaf(text, leaf, r);
        }
        // A failed query yields 0, below every listed extended leaf, so all of them are skipped.
        uint32_t maxExtended = Facts::Cpuid(sysroot, 0x80000000).value_or(Facts::CpuRegisters{}).eax;
        for (uint32_t leaf : {0x80000002u, 0x80000003u, 0x80000004u, 0x80000006u, 0x80000008u, 0x8000000Au,
                              0x8000001Au}) {
            if (leaf > maxExtended)
                continue;
            AppendLeaf(text, leaf, Facts::Cpuid(sysroot, leaf).value_or(Facts::CpuRegisters{}));
        }
    }
    LOG_DEBUG("CPU id: %s", text.c_str());
    return text.empty() ? "-" : Digest(text);
}

std::string GetBiosId(const std::string& sysroot)
{
    std::string text;
    std::string version = Facts::BiosVersion(sysroot);
    if (!version.empty())
        text = version + ";";
    LOG_DEBUG("BIOS id: %s", text.c_str());
    // Unlike the other components, a missing BIOS version gives "-" instead of the digest of a
    // placeholder.
    return text.empty() ? "-" : Digest(text);
}

std::string GetMACId(const std::string& sysroot)
{
    std::set<std::string> kept; // ascending, without repeats
    // Only physical adapters with an address count; the set sorts and drops repeats, so adapter
    // order and duplicate addresses do not change the text.
    for (const Facts::NetAdapter& adapter : Facts::ListNetAdapters(sysroot)) {
        if (!adapter.physical || adapter.address.empty())
            continue;
        std::string address;
        for (size_t i = 0; i < adapter.address.size(); ++i) {
            char hex[4];
            // Bytes print as lowercase two-digit hex joined by dashes; 0x00, 0x1A, 0x2B give
            // "00-1a-2b".
            std::snprintf(hex, sizeof(hex), i ? "-%02x" : "%02x", adapter.address[i]);
            address += hex;
        }
        kept.insert(address);
    }
    std::string text;
    for (const std::string& address : kept)
        text += address + ";";
    if (text.empty())
        text = "no-mac";
    LOG_DEBUG("MAC address id: %s", text.c_str());
    return Digest(text);
}

bool GetSMBiosTable(SMBiosTable& table, const std::string& sysroot)
{
    // Reset first so a failed or partial read keeps no fields from an earlier call.
    table = SMBiosTable();
    auto raw = Facts::ReadSMBios(sysroot, kSMBiosBufferSize - 1);
    if (!raw)
        return false;
    const std::vector<uint8_t>& ep = raw->entryPoint;
    if (ep.size() >= 9 && std::equal(ep.begin(), ep.begin() + 5, "_SM3_")) {
        table.majorVersion = ep[7];
        table.minorVersion = ep[8];
    } else if (ep.size() >= 8 && std::equal(ep.begin(), ep.begin() + 4, "_SM_")) {
        table.majorVersion = ep[6];
        table.minorVersion = ep[7];
    }
    // A truncated read still succeeds but leaves data empty, so SystemUUIDFromTable finds nothing
    // in it.
    if (raw->truncated) {
        table.length = kSMBiosBufferSize; // at least; the bytes are not kept
        return true;
    }
    table.length = static_cast<uint32_t>(raw->table.size());
    table.data = std::move(raw->table);
    return true;
}

std::string SystemUUIDFromTable(const SMBiosTable& table)
{
    // Only bytes that were read are walked, whatever length the record claims.
    const size_t limit = std::min<size_t>({table.length, table.data.size(), kSMBiosBufferSize});
    const uint8_t* d = table.data.data();
    size_t offset = 0;
    // Each structure starts with a 4-byte header: type at offset 0, length of the formatted area
    // at offset 1.
    while (offset + 4 <= limit) {
        uint8_t type = d[offset];
        size_t formatted = d[offset + 1];
        // A structure shorter than its own header would never move the walk on.
        if (formatted < 4 || offset + formatted > limit)
            return std::string();
        if (type == 1) {
            if (formatted < 24) // SMBIOS 2.0 system structures carry no UUID
                return std::string();
            const uint8_t* s = d + offset;
            // Both dwords are read little-endian and w12 prints as its high then low half; bytes
            // 16-19 and 20-23 print in reverse. Bytes 8-11 of 01 02 03 04 give "04030201", and the
            // result is four 8-digit groups joined by dashes.
            uint32_t w8 = uint32_t(s[8]) | uint32_t(s[9]) << 8 | uint32_t(s[10]) << 16 | uint32_t(s[11]) << 24;
            uint32_t w12 = uint32_t(s[12]) | uint32_t(s[13]) << 8 | uint32_t(s[14]) << 16 | uint32_t(s[15]) << 24;
            char buf[64];
            std::snprintf(buf, sizeof(buf), "%08lx-%04hx%04hx-%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx",
                          static_cast<unsigned long>(w8), static_cast<unsigned short>(w12 >> 16),
                          static_cast<unsigned short>(w12 & 0xFFFF), s[19], s[18], s[17], s[16], s[23], s[22], s[21],
                          s[20]);
            std::string uuid = buf;
            if (uuid == "00000000-00000000-00000000-00000000" || uuid == "ffffffff-ffffffff-ffffffff-ffffffff")
                return std::string();
            return uuid;
        }
        // The string set ends at the first pair of zero bytes.
        size_t next = offset + formatted;
        // With no zero pair before the limit, next stays right after the formatted area. A 16-byte
        // formatted area at offset 0 followed by "A\0\0" moves the walk to offset 19.
        for (size_t p = offset + formatted; p + 1 < limit; ++p) {
            if (d[p] == 0 && d[p + 1] == 0) {
                next = p + 2;
                break;
            }
        }
        offset = next;
    }
    // Reaching the end of the readable bytes without a type-1 structure yields an empty UUID.
    return std::string();
}

std::string GetSystemUUID(const std::string& sysroot)
{
    SMBiosTable table;
    std::string uuid;
    if (GetSMBiosTable(table, sysroot))
        uuid = SystemUUIDFromTable(table);
    LOG_DEBUG("system uuid: %s", uuid.c_str());
    // Returned as text, not digested, and empty when the table cannot be read or holds no usable
    // UUID.
    return uuid;
}

std::string GetFingerprint(const std::string& sysroot)
{
    std::string id;
    // Fields keep this order, these labels and a ";" after each; changing any of them changes
    // every machine's identifier. With no UUID the text ends in "Uuid=;".
    id += "HDDPartId=" + GetHDDPartId(sysroot) + ";";
    id += "HDDGeoId=" + GetHDDGeoId(sysroot) + ";";
    id += "HDDSnId=" + GetHDDSnId(sysroot) + ";";
    id += "CPUId=" + GetCPUId(sysroot) + ";";
    id += "BiosId=" + GetBiosId(sysroot) + ";";
    id += "MACId=" + GetMACId(sysroot) + ";";
    id += "Uuid=" + GetSystemUUID(sysroot) + ";";
    return id;
}

} // namespace tarnwick::hardware
