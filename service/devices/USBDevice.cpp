/*
 * Formats and parses USB device ids and decides once per process how much of the serial number and
 * location an id carries. The mode comes from the id_usb_suffix setting on first use unless
 * SetIdMode sets it, and FormatId, GetId and BaseDevice::NormalizeId all depend on it. ParseId
 * reverses the format, splitting a trailing location off the serial.
 */
#include "service/devices/USBDevice.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "common/Core/RegistryConfig.h"

namespace tarnwick::USB {

namespace {

constexpr size_t kMaxIdWord = 255;

// -1 means undecided; once decided it holds 1, 2 or kIdModeSerial.
std::atomic<int> g_idMode{-1};

// The one place that reads id_usb_suffix from the settings store.
int ReadIdUsbSuffix();

// Only 1 and 2 are kept; any other value, such as 0 or 7, falls back to kIdModeSerial.
int ModeFromValue(int value)
{
    return (value == 1 || value == 2) ? value : kIdModeSerial;
}

bool IsBlank(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Reads "%04hx": up to four hexadecimal digits of either case.
bool ScanHex4(const std::string& s, size_t& pos, uint16_t& out)
{
    while (pos < s.size() && IsBlank(s[pos]))
        ++pos;
    unsigned value = 0;
    size_t digits = 0;
    // Stops after four digits, so "12345" yields 0x1234 and leaves pos on the 5.
    while (digits < 4 && pos < s.size() && std::isxdigit(static_cast<unsigned char>(s[pos]))) {
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[pos])));
        value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
        ++pos;
        ++digits;
    }
    if (digits == 0)
        return false;
    out = static_cast<uint16_t>(value);
    return true;
}

// Advances pos past each matched character; on a mismatch pos stays on the failing character.
bool ScanLiteral(const std::string& s, size_t& pos, const char* literal)
{
    for (; *literal; ++literal, ++pos)
        if (pos >= s.size() || s[pos] != *literal)
            return false;
    return true;
}

} // namespace

} // namespace tarnwick::USB

namespace tarnwick::USB {
namespace {
int ReadIdUsbSuffix()
{
    return Config::GetInt(Config::kIdUsbSuffix, 0);
}
} // namespace

// The setting is read only while the mode is undecided, and the first store wins, so a SetIdMode
// that lands before the exchange keeps its value.
int GetIdMode()
{
    int mode = g_idMode.load(std::memory_order_acquire);
    if (mode >= 0)
        return mode;
    // Two first uses at once both read the same value; either store is right.
    mode = ModeFromValue(ReadIdUsbSuffix());
    int expected = -1;
    g_idMode.compare_exchange_strong(expected, mode, std::memory_order_acq_rel);
    return g_idMode.load(std::memory_order_acquire);
}

// Overrides the mode for every later id, even after first use; values other than 1 and 2 become
// kIdModeSerial.
void SetIdMode(int mode)
{
    g_idMode.store(ModeFromValue(mode), std::memory_order_release);
}

Device::Device() = default;

std::string Device::GetId() const
{
    return FormatId(vendorId, productId, revision, serialNumber, GetLocation());
}

// Takes vendor, product, revision and serial from id; the location always comes from GetLocation.
// A non-USB id changes nothing, while a USB/ id that fails the pattern clears serialNumber.
void Device::SetId(const std::string& id)
{
    std::string ignoredLocation;
    ParseId(id, vendorId, productId, revision, serialNumber, ignoredLocation);
}

std::string Device::FormatId(uint16_t vendorId, uint16_t productId, uint16_t revision,
                             const std::string& serial, const std::string& location)
{
    return FormatId(GetIdMode(), vendorId, productId, revision, serial, location);
}

std::string Device::FormatId(int mode, uint16_t vendorId, uint16_t productId, uint16_t revision,
                             const std::string& serialIn, const std::string& locationIn)
{
    char head[64];
    std::snprintf(head, sizeof head, "USB/VID_%04x&PID_%04x&REV_%04x", vendorId, productId, revision);
    std::string id = head;
    // Both parts are cut to 255 characters, the same limit ParseId reads back.
    std::string serial = serialIn.substr(0, kMaxIdWord);
    std::string location = locationIn.substr(0, kMaxIdWord);
    mode = ModeFromValue(mode);
    // With a serial, only kIdModeSerialAndLocation adds "/location"; without one, every mode
    // except kIdModeSerial adds "&SN_/location". E.g. vid 0x1a2b, pid 1, rev 0x100, no serial,
    // location L in such a mode gives USB/VID_1a2b&PID_0001&REV_0100&SN_/L.
    if (!serial.empty()) {
        id += "&SN_" + serial;
        if (mode == kIdModeSerialAndLocation && !location.empty())
            id += "/" + location;
    } else if (mode != kIdModeSerial && !location.empty()) {
        id += "&SN_/" + location;
    }
    return id;
}

bool Device::ParseId(const std::string& id, uint16_t& vendorId, uint16_t& productId,
                     uint16_t& revision, std::string& serial, std::string& location)
{
    // A non-USB id returns false with every output untouched; any USB/ id returns true, and one
    // that does not match the pattern yields an empty serial and location.
    if (id.compare(0, 4, "USB/") != 0)
        return false;
    size_t pos = 4;
    std::string word;
    if (ScanLiteral(id, pos, "VID_") && ScanHex4(id, pos, vendorId) && ScanLiteral(id, pos, "&PID_") &&
        ScanHex4(id, pos, productId) && ScanLiteral(id, pos, "&REV_") && ScanHex4(id, pos, revision) &&
        ScanLiteral(id, pos, "&SN_")) {
        while (pos < id.size() && IsBlank(id[pos]))
            ++pos;
        while (pos < id.size() && !IsBlank(id[pos]) && word.size() < kMaxIdWord)
            word += id[pos++];
    }
    // A location is recognised only by the "/USBPORT" marker; e.g. "&SN_ABC/USBPORT1" gives serial
    // ABC and location USBPORT1, while text after a slash not followed by USBPORT stays in the
    // serial.
    size_t split = word.find("/USBPORT");
    if (split != std::string::npos) {
        serial = word.substr(0, split);
        location = word.substr(split + 1);
    } else {
        serial = word;
        location.clear();
    }
    return true;
}

// Exactly 0x0100 gives 0, any other 1.x such as 0x0110 gives 1, 3.x gives 3, and everything else,
// including 2.x and 0x0000, gives 2.
int Device::VersionCode(uint16_t bcdUSB)
{
    if (bcdUSB == 0x0100)
        return 0;
    switch (bcdUSB >> 8) {
    case 1:
        return 1;
    case 3:
        return 3;
    default:
        return 2;
    }
}

} // namespace tarnwick::USB
