#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::Platform::Sysfs {

// Prefix under which /sys, /dev and /proc are read: VELMORA_SYSROOT when set,
// else empty (the real system). Tests point it at fixture trees.
std::string DefaultRoot();

// Contents of a small attribute file with the trailing newline removed;
// nothing when it is missing or unreadable. Reads at most maxBytes.
std::optional<std::string> ReadAttribute(const std::string& path, size_t maxBytes = 4096);
// Raw bytes of a binary attribute (e.g. USB descriptors), at most maxBytes.
std::optional<std::vector<uint8_t>> ReadBinary(const std::string& path, size_t maxBytes = 65536);
// A decimal or (with base 16) hexadecimal attribute.
std::optional<unsigned long> ReadNumber(const std::string& path, int base = 10);

// Entry names of a directory, sorted, without "." and ".."; empty when unreadable.
std::vector<std::string> ListDirectory(const std::string& path);
// Last element of a symbolic link's target ("ftdi_sio" for .../drivers/ftdi_sio).
std::optional<std::string> LinkTargetName(const std::string& path);
// The path with every symbolic link resolved; empty when it does not exist.
std::string RealPath(const std::string& path);
bool Exists(const std::string& path);
bool IsDirectory(const std::string& path);
bool IsSymlink(const std::string& path);

} // namespace tarnwick::Platform::Sysfs
