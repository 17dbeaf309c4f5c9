/*
 * Provides naming helpers for local devices: USB vendor and display names from a vendor table, a
 * check of user-chosen port names, and a test of whether another process holds a device node open.
 * That test walks the numeric entries of a process table and stats each open file descriptor. Each
 * one is compared with the device by inode or by device number, so the device itself is never
 * opened.
 */
#include "common/Core/DeviceNames.h"

#include <array>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "common/Core/UsbVendors.h"

namespace tarnwick::USB {

const char* GetVendorName(uint16_t vendorId)
{
    // 0 ends kVendorTable, so it could never be found in the loop and is answered directly.
    if (vendorId == 0) {
        return "";
    }
    for (const VendorEntry* e = kVendorTable; e->id != 0; ++e) {
        if (e->id == vendorId) {
            return e->name;
        }
    }
    return "";
}

std::string GetDeviceDisplayName(const std::string& product, const std::string& vendorName,
                                 uint16_t vendorId)
{
    if (!product.empty()) {
        return product;
    }
    if (!vendorName.empty()) {
        return vendorName;
    }
    return GetVendorName(vendorId);
}

} // namespace tarnwick::USB

namespace tarnwick::Core::Tools {

namespace {

// Built once on first use; it marks [A-Za-z0-9_] as allowed and is indexed by byte value, so bytes
// of 0x80 and above read false.
const std::array<bool, 256>& PortNameAlphabet()
{
    static const std::array<bool, 256> alphabet = [] {
        std::array<bool, 256> a{};
        for (int c = 'a'; c <= 'z'; ++c) a[c] = true;
        for (int c = 'A'; c <= 'Z'; ++c) a[c] = true;
        for (int c = '0'; c <= '9'; ++c) a[c] = true;
        a['_'] = true;
        return a;
    }();
    return alphabet;
}

// Same file, or the same device node reached through another path.
bool SameNode(const struct stat& a, const struct stat& b)
{
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
        return true;
    }
    // Two different inodes still name the same device when both are character devices, or both
    // block devices, with an equal st_rdev.
    const bool aDev = S_ISCHR(a.st_mode) || S_ISBLK(a.st_mode);
    return aDev && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) && a.st_rdev == b.st_rdev;
}

bool IsAllDigits(const std::string& s)
{
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

} // namespace

int ValidateName(const std::string& name)
{
    // The checks run in this order, so a 100-byte name containing a blank reports kNameTooLong,
    // not kNameBadCharacter.
    if (name.empty()) {
        return kNameEmpty;
    }
    if (name.size() > 80) {
        return kNameTooLong;
    }
    const auto& alphabet = PortNameAlphabet();
    for (unsigned char c : name) {
        if (!alphabet[c]) {
            return kNameBadCharacter;
        }
    }
    return kNameValid;
}

bool IsDeviceInUse(const std::string& name)
{
    return IsDeviceInUse(name, "/proc");
}

bool IsDeviceInUse(const std::string& name, const std::string& procRoot)
{
    namespace fs = std::filesystem;
    if (name.empty()) {
        return false;
    }
    // "ttyUSB0" becomes "/dev/ttyUSB0", while a name containing any '/' is used as given. A device
    // that cannot be stat'ed is reported as not in use.
    const fs::path device = name.find('/') == std::string::npos ? fs::path("/dev") / name : fs::path(name);
    struct stat target {};
    if (::stat(device.c_str(), &target) != 0) {
        return false;
    }
    std::error_code ec;
    // This process's own entry is skipped, so a port it holds itself does not count.
    const std::string self = std::to_string(::getpid());
    // Ask the process table who holds the node instead of opening it.
    fs::directory_iterator procs(procRoot, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
        return false;
    }
    for (const fs::directory_iterator end; procs != end; procs.increment(ec)) {
        if (ec) {
            break;
        }
        const std::string pid = procs->path().filename().string();
        // Only all-digit entries are processes; other names under procRoot are ignored.
        if (!IsAllDigits(pid) || pid == self) {
            continue;
        }
        std::error_code fdEc;
        fs::directory_iterator fds(procs->path() / "fd", fs::directory_options::skip_permission_denied, fdEc);
        if (fdEc) {
            continue; // gone, or not ours to look at
        }
        for (; fds != end; fds.increment(fdEc)) {
            if (fdEc) {
                break;
            }
            struct stat held {};
            // stat follows each fd link to the opened object, whose inode or device number is then
            // compared.
            if (::stat(fds->path().c_str(), &held) == 0 && SameNode(held, target)) {
                return true;
            }
        }
    }
    // An unreadable process table also ends here, so false means that no holder was seen.
    return false;
}

} // namespace tarnwick::Core::Tools
