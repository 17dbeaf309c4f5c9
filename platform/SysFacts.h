#pragma once
// Facts about the machine read from procfs, sysfs and CPUID, all below a
// sysroot prefix (empty: the real system; tests point it at fixture trees).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::Platform::SysFacts {

// ---- operating system ----

// Kernel release ("6.1.0-18-amd64"); empty when unreadable.
std::string KernelRelease(const std::string& sysroot);
// PRETTY_NAME of os-release (/etc, then /usr/lib); empty when there is none.
std::string OsPrettyName(const std::string& sysroot);
// The kernel's host name; empty when unreadable.
std::string HostName(const std::string& sysroot);
// The kernel offers IPv6 (procfs lists its interfaces table).
bool Ipv6Present(const std::string& sysroot);
// The calling process is the main process of a system service: its cgroup is
// a ".service" unit and it was started by the service manager (parent 1).
bool InServiceUnit(const std::string& sysroot);

// ---- disks ----

// The partition that holds the root file system.
struct Partition {
    int style = 2;            // 0 MBR, 1 GPT, 2 unknown (no partition table data)
    uint64_t startOffset = 0; // bytes
    uint64_t length = 0;      // bytes
    uint32_t number = 0;
    bool rewrite = false;
    // MBR
    uint32_t mbrType = 0;
    bool bootIndicator = false;
    bool recognized = false;
    uint64_t hiddenSectors = 0;
    // GPT; GUIDs in the registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
    std::string typeGuid;
    std::string idGuid;
    uint64_t attributes = 0;
    std::string name;
};
std::optional<Partition> RootPartition(const std::string& sysroot);

// The classic geometry of the system disk, as disk drivers make it up.
struct DiskGeometry {
    uint64_t cylinders = 0;
    int mediaType = 12; // 12 fixed, 11 removable
    uint32_t tracksPerCylinder = 255;
    uint32_t sectorsPerTrack = 63;
    uint32_t bytesPerSector = 512;
};
std::optional<DiskGeometry> SystemDiskGeometry(const std::string& sysroot);

struct DiskIdentity {
    std::string serial;
    std::string vendor;
    std::string product;
};
std::optional<DiskIdentity> SystemDiskIdentity(const std::string& sysroot);

// ---- processor ----

struct CpuRegisters {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};
// CPUID of a leaf with sub-leaf 0; nothing when there is no CPUID. Below a
// sysroot the values come from the fixture file "cpuid" (lines of
// "leaf eax ebx ecx edx" in hexadecimal; leaves not listed read as zeros).
std::optional<CpuRegisters> Cpuid(const std::string& sysroot, uint32_t leaf);

struct CpuFacts {
    std::string vendor;            // vendor_id of the first processor
    std::optional<uint32_t> mhz;   // nominal (highest) clock, when the kernel knows it
    std::string machine;           // "x86_64", "aarch64", ...
    uint32_t processors = 0;       // present processors
    uint32_t family = 0, model = 0, stepping = 0;
};
CpuFacts ReadCpuFacts(const std::string& sysroot);

// ---- firmware ----

std::string BiosVersion(const std::string& sysroot);

// The raw SMBIOS structure table and its entry point, each read up to a bound.
struct RawSMBios {
    std::vector<uint8_t> entryPoint;
    std::vector<uint8_t> table;
    bool truncated = false; // the table was larger than the bound
};
std::optional<RawSMBios> ReadSMBios(const std::string& sysroot, size_t maxTable);

// ---- network adapters ----

struct NetAdapter {
    std::string name;
    std::vector<uint8_t> address;
    bool physical = false; // a device on the PCI or VMBus bus (also behind virtio)
};
// At most 1024 adapters, in name order.
std::vector<NetAdapter> ListNetAdapters(const std::string& sysroot);

} // namespace tarnwick::Platform::SysFacts
