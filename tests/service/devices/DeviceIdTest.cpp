/*
 * Checks the text form of USB and serial device ids. The tests cover formatting from vendor,
 * product, revision, serial and location in each suffix mode, parsing ids back within their
 * limits, and normalising under the process-wide mode. They also check derived facts such as the
 * HID flag and the version code, and feed malformed configuration descriptors to the
 * interface-class reader. Tests that set the process-wide mode rely on being its only user in this
 * executable.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/devices/COMDevice.h"
#include "service/devices/USBDevice.h"
#include "service/devices/UsbDevInfo.h"

using tarnwick::BaseDevice;
using tarnwick::USB::Device;

namespace {

struct FormatCase {
    int mode;
    uint16_t vid, pid, rev;
    std::string serial, location, expected;
};

// Mode 0 adds a non-empty serial but never the location. Mode 1 adds the serial, or SN_ and the
// location when the serial is empty. Mode 2 adds SN_ with the serial and then the location when
// one is present. In modes 0 and 1, with neither serial nor location, only the numbers remain.
TEST(UsbDeviceId, FormatsEverySuffixMode)
{
    const std::string loc = "USBPORT/1:3";
    const std::vector<FormatCase> cases = {
        {0, 0x0781, 0x5567, 0x0100, "4C5300", loc, "USB/VID_0781&PID_5567&REV_0100&SN_4C5300"},
        {1, 0x0781, 0x5567, 0x0100, "4C5300", loc, "USB/VID_0781&PID_5567&REV_0100&SN_4C5300"},
        {2, 0x0781, 0x5567, 0x0100, "4C5300", loc, "USB/VID_0781&PID_5567&REV_0100&SN_4C5300/USBPORT/1:3"},
        {0, 0x0781, 0x5567, 0x0100, "", loc, "USB/VID_0781&PID_5567&REV_0100"},
        {1, 0x0781, 0x5567, 0x0100, "", loc, "USB/VID_0781&PID_5567&REV_0100&SN_/USBPORT/1:3"},
        {2, 0x0781, 0x5567, 0x0100, "", loc, "USB/VID_0781&PID_5567&REV_0100&SN_/USBPORT/1:3"},
        {2, 0x0781, 0x5567, 0x0100, "4C5300", "", "USB/VID_0781&PID_5567&REV_0100&SN_4C5300"},
        {1, 0x0781, 0x5567, 0x0100, "", "", "USB/VID_0781&PID_5567&REV_0100"},
        // Lower-case hexadecimal, always four digits.
        {0, 0x04B4, 0x000A, 0xF, "", "", "USB/VID_04b4&PID_000a&REV_000f"},
        // Any other value of the setting is mode 0.
        {7, 0x0781, 0x5567, 0x0100, "", loc, "USB/VID_0781&PID_5567&REV_0100"},
        // A blank in the serial number goes into the id unchanged.
        {0, 1, 2, 3, "AB CD", "", "USB/VID_0001&PID_0002&REV_0003&SN_AB CD"},
    };
    for (auto& c : cases)
        EXPECT_EQ(Device::FormatId(c.mode, c.vid, c.pid, c.rev, c.serial, c.location), c.expected)
            << "mode " << c.mode << " serial '" << c.serial << "'";
}

TEST(UsbDeviceId, CutsSerialAndLocationAt255)
{
    std::string serial(300, 'S'), location = "USBPORT/" + std::string(300, '1');
    std::string id = Device::FormatId(2, 1, 2, 3, serial, location);
    std::string head = "USB/VID_0001&PID_0002&REV_0003&SN_";
    // Each part is cut to its first 255 characters on its own; for example, 300 S characters
    // become 255.
    EXPECT_EQ(id, head + serial.substr(0, 255) + "/" + location.substr(0, 255));
}

struct ParseCase {
    std::string id;
    bool ok;
    uint16_t vid, pid, rev;
    std::string serial, location;
};

// ParseId needs the case-sensitive USB/ prefix, then matches the fields in order. It stops at the
// first field that does not fit and leaves the rest at their starting values, so even a bare USB/
// succeeds. Hex digits of either case are read. A blank ends the serial, and the location after it
// is then lost.
TEST(UsbDeviceId, ParsesIds)
{
    const std::vector<ParseCase> cases = {
        {"USB/VID_0781&PID_5567&REV_0100&SN_4C5300/USBPORT/1:3", true, 0x781, 0x5567, 0x100, "4C5300", "USBPORT/1:3"},
        {"USB/VID_0781&PID_5567&REV_0100&SN_/USBPORT/1:3", true, 0x781, 0x5567, 0x100, "", "USBPORT/1:3"},
        {"USB/VID_0781&PID_5567&REV_0100", true, 0x781, 0x5567, 0x100, "", ""},
        {"USB/VID_04B4&PID_000A&REV_000F&SN_x", true, 0x4b4, 0xa, 0xf, "x", ""},
        {"USB/VID_0001&PID_0002&REV_0003&SN_AB CD", true, 1, 2, 3, "AB", ""},
        // Five digits: the fifth breaks the pattern, the scan stops after VID.
        {"USB/VID_12345&PID_0002&REV_0003", true, 0x1234, 0, 0, "", ""},
        {"usb/VID_0781&PID_5567&REV_0100", false, 0, 0, 0, "", ""},
        {"COM/COM3", false, 0, 0, 0, "", ""},
        {"USB/", true, 0, 0, 0, "", ""},
    };
    for (auto& c : cases) {
        // The outputs are zeroed first because a stopped scan leaves them untouched.
        uint16_t vid = 0, pid = 0, rev = 0;
        std::string serial, location;
        EXPECT_EQ(Device::ParseId(c.id, vid, pid, rev, serial, location), c.ok) << c.id;
        EXPECT_EQ(vid, c.vid) << c.id;
        EXPECT_EQ(pid, c.pid) << c.id;
        EXPECT_EQ(rev, c.rev) << c.id;
        EXPECT_EQ(serial, c.serial) << c.id;
        EXPECT_EQ(location, c.location) << c.id;
    }
}

TEST(UsbDeviceId, ParseOfOverlongSerialStopsAt255)
{
    std::string id = "USB/VID_0001&PID_0002&REV_0003&SN_" + std::string(400, 'x');
    uint16_t v, p, r;
    std::string serial, location;
    ASSERT_TRUE(Device::ParseId(id, v, p, r, serial, location));
    // Reading the serial stops at 255 of its 400 characters, and ParseId still succeeds.
    EXPECT_EQ(serial.size(), 255u);
}

TEST(UsbDeviceId, SetIdKeepsLocationAndUnreachedNumbers)
{
    Device d;
    d.vendorId = 0x1111;
    d.productId = 0x2222;
    d.revision = 0x3333;
    d.location = "USBPORT/2:1";
    // Only the vendor field parses: PID_zz stops the scan, so product and revision keep their old
    // values and the location is not cleared.
    d.SetId("USB/VID_0781&PID_zz");
    EXPECT_EQ(d.vendorId, 0x0781);
    EXPECT_EQ(d.productId, 0x2222);
    EXPECT_EQ(d.revision, 0x3333);
    EXPECT_EQ(d.location, "USBPORT/2:1");
    // A COM id is not parsed as USB and changes none of the numbers.
    d.SetId("COM/ttyS0");
    EXPECT_EQ(d.vendorId, 0x0781);
}

TEST(UsbDeviceId, IsHidFollowsTheClass)
{
    Device d;
    d.deviceClass = 3;
    // Class 3 counts as HID and class 8 does not; a serial device never does.
    EXPECT_TRUE(d.IsHid());
    d.deviceClass = 8;
    EXPECT_FALSE(d.IsHid());
    tarnwick::COM::Device com("ttyS0", "x", false);
    EXPECT_FALSE(com.IsHid());
}

TEST(UsbDeviceId, VersionCodes)
{
    // 0x0100 gives 0, 0x0110 gives 1, and 0x0300 and 0x0310 give 3; the rest shown, 0x0200,
    // 0x0250, 0 and 0x0900, give 2.
    const std::pair<uint16_t, int> cases[] = {{0x0100, 0}, {0x0110, 1}, {0x0200, 2}, {0x0300, 3},
                                              {0x0310, 3}, {0x0250, 2}, {0x0000, 2}, {0x0900, 2}};
    for (auto [bcd, code] : cases)
        EXPECT_EQ(Device::VersionCode(bcd), code) << std::hex << bcd;
}

struct ComCase {
    std::string id;
    bool ok;
    std::string port;
};

TEST(ComDeviceId, ParsesPortName)
{
    // The case-sensitive COM/ prefix must be followed by a word. The port is that first
    // blank-delimited word, cut to 255 characters, and a missing or blank word fails with the port
    // left empty.
    const std::vector<ComCase> cases = {
        {"COM/COM3", true, "COM3"},
        {"COM/ttyUSB0 second word", true, "ttyUSB0"},
        {"COM/", false, ""},
        {"COM/   ", false, ""},
        {"com/COM3", false, ""},
        {"USB/VID_0001", false, ""},
        {"COM/" + std::string(300, 'p'), true, std::string(255, 'p')},
    };
    for (auto& c : cases) {
        std::string port;
        EXPECT_EQ(tarnwick::COM::Device::ParseId(c.id, port), c.ok) << c.id;
        EXPECT_EQ(port, c.port) << c.id;
    }
    tarnwick::COM::Device com("ttyS0", "Communications Port (ttyS0)", false);
    // The constructor's port name feeds the id, the location and originalName alike.
    EXPECT_EQ(com.GetId(), "COM/ttyS0");
    EXPECT_EQ(com.GetLocation(), "ttyS0");
    EXPECT_EQ(com.originalName, "ttyS0");
}

TEST(UsbDeviceId, NormalisesInTheProcessMode)
{
    // The mode is process-wide: this test owns it in this executable.
    struct Case {
        int mode;
        std::string id, expected;
    };
    const std::vector<Case> cases = {
        {0, "USB/VID_0781&PID_5567&REV_0100&SN_4C5300/USBPORT/1:3", "USB/VID_0781&PID_5567&REV_0100"},
        {1, "USB/VID_0781&PID_5567&REV_0100&SN_4C5300/USBPORT/1:3", "USB/VID_0781&PID_5567&REV_0100&SN_/USBPORT/1:3"},
        {2, "USB/VID_0781&PID_5567&REV_0100&SN_4C5300/USBPORT/1:3", "USB/VID_0781&PID_5567&REV_0100&SN_/USBPORT/1:3"},
        {2, "USB/VID_0781&PID_5567&REV_0100&SN_4C5300", "USB/VID_0781&PID_5567&REV_0100"},
        {1, "COM/COM3", "COM/COM3"},
        {0, "something else", "something else"},
    };
    for (auto& c : cases) {
        // SetIdMode changes state shared by the whole process, so the result depends on the last
        // call. Mode 0 keeps only the numbers. Modes 1 and 2 replace the serial with SN_ followed
        // by the location, or keep only the numbers when there is no location. Ids without the
        // USB/ prefix come back unchanged.
        tarnwick::USB::SetIdMode(c.mode);
        EXPECT_EQ(BaseDevice::NormalizeId(c.id), c.expected) << "mode " << c.mode << " " << c.id;
    }
}

// Raw descriptors: an 18-byte device descriptor, then a configuration.
std::vector<uint8_t> Blob(std::vector<uint8_t> config)
{
    // Every blob starts with these same fixed bytes, so the cases differ only in the configuration
    // bytes appended after them.
    std::vector<uint8_t> b = {18, 1, 0, 2, 0, 0, 0, 64, 0x6d, 0x04, 0x2b, 0xc5, 0x11, 0x12, 1, 2, 0, 1};
    for (uint8_t byte : config)
        b.push_back(byte);
    return b;
}

// FirstInterfaceClass walks the descriptors by their own lengths and reports the first interface's
// class, and a total length beyond the blob does not stop it from finding the interface. It fails
// when no interfaces are announced, when a zero length stops the walk, when the interface lies
// past the total or is too short, when the type is not a configuration, or when the blob is cut
// off; cls is 0 after every failure.
TEST(UsbDescriptors, FirstInterfaceOfHostileBlobs)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> blob;
        bool ok;
        uint8_t cls;
    };
    const std::vector<Case> cases = {
        {"interface after an other descriptor",
         Blob({9, 2, 27, 0, 1, 1, 0, 0x80, 50, 9, 0x21, 0, 0, 0, 0, 0, 0, 0, 9, 4, 0, 0, 1, 3, 1, 1, 0}), true, 3},
        {"no interfaces announced", Blob({9, 2, 18, 0, 0, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 3, 1, 1, 0}), false, 0},
        {"descriptor length 0 stops the walk", Blob({9, 2, 20, 0, 1, 1, 0, 0x80, 50, 0, 4, 9, 4, 0, 0, 1, 3, 1, 1}), false, 0},
        {"interface past the total length", Blob({9, 2, 12, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 3, 1, 1, 0}), false, 0},
        {"interface shorter than 9 bytes", Blob({9, 2, 16, 0, 1, 1, 0, 0x80, 50, 7, 4, 0, 0, 1, 3, 1}), false, 0},
        {"total length beyond the blob", Blob({9, 2, 0xff, 0xff, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 3, 1, 1, 0}), true, 3},
        {"not a configuration", Blob({9, 5, 18, 0, 1, 1, 0, 0x80, 50}), false, 0},
        {"truncated", Blob({9, 2}), false, 0},
    };
    for (auto& c : cases) {
        uint8_t cls = 0, sub = 0, proto = 0;
        EXPECT_EQ(CUsbDevInfo::FirstInterfaceClass(c.blob, cls, sub, proto), c.ok) << c.what;
        EXPECT_EQ(cls, c.cls) << c.what;
    }
}

} // namespace
