#pragma once
// Facts about the machine that the service reports: its version, the
// operating system, the computer name and the machine identifier.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The program's version text; "0" when the build carries none.
std::string GetServiceVersion();

namespace tarnwick::Core::Tools {
// The version the program was built with; empty when there is none.
std::string GetFileVersion();
} // namespace tarnwick::Core::Tools

namespace tarnwick::Core::System {

// Prefix below which system facts are read: VELMORA_SYSROOT, else the real system.
std::string DefaultSysroot();

std::string GetOSFamily(); // "Linux"
// Kernel major.minor.patch, with the distribution's name in parentheses when
// known; "unknown" when the release cannot be read.
std::string GetOSVersion();
std::string GetOSVersion(const std::string& sysroot);
// "%lu.%lu.%lu (%.128s)", or without the parenthesis for an empty text; at most 255 characters.
std::string FormatOSVersion(unsigned long major, unsigned long minor, unsigned long build,
                            const std::string& servicePack);
// The host name up to its first dot; "localhost" when it cannot be read.
std::string GetComputerName();
std::string GetComputerName(const std::string& sysroot);
std::string GetUserName(); // "system"
// Asked once; the answer is kept for the rest of the process.
bool IsIPv6Available();
// Asked anew on every call.
bool IsRunningAsService();
bool IsRunningAsService(const std::string& sysroot);
// The root's pinned identifier, else the hardware fingerprint; built once per process.
std::string GetMachineId();

} // namespace tarnwick::Core::System

namespace tarnwick::hardware {

// The raw system-management table as read from the firmware.
struct SMBiosTable {
    uint8_t majorVersion = 0;
    uint8_t minorVersion = 0;
    uint32_t length = 0;
    std::vector<uint8_t> data; // at most kSMBiosBufferSize bytes
};
constexpr size_t kSMBiosBufferSize = 64000;

// True when the table could be read; a table of kSMBiosBufferSize bytes or
// more is not copied.
bool GetSMBiosTable(SMBiosTable& table, const std::string& sysroot);
// The UUID of the first system structure (type 1); empty when there is
// none, when it is all zeros or all ones, or when the table is malformed.
std::string SystemUUIDFromTable(const SMBiosTable& table);

// Components of the fingerprint: an MD5 digest in hex, "-" for an empty
// CPU or BIOS text, the UUID text itself.
std::string GetHDDPartId(const std::string& sysroot);
std::string GetHDDGeoId(const std::string& sysroot);
std::string GetHDDSnId(const std::string& sysroot);
std::string GetCPUId(const std::string& sysroot);
std::string GetBiosId(const std::string& sysroot);
std::string GetMACId(const std::string& sysroot);
std::string GetSystemUUID(const std::string& sysroot);

// "HDDPartId=...;HDDGeoId=...;HDDSnId=...;CPUId=...;BiosId=...;MACId=...;Uuid=...;"
std::string GetFingerprint(const std::string& sysroot);

} // namespace tarnwick::hardware
