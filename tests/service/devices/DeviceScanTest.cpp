/*
 * Runs the USB walker and the device monitor over a fixed sysfs tree kept with the sources. The
 * walker builds a tree of host controllers, hubs and ports, adding a placeholder node for each
 * free port, and fills a map of devices keyed by location. Lookups then resolve hubs and ports by
 * kernel name. The monitor scans the same tree for USB and serial devices, so the tests check the
 * ids made in each suffix mode, their normalised forms, the filtering of serial ports, and an
 * empty tree.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "service/devices/COMDevice.h"
#include "service/devices/Notifications.h"
#include "service/devices/USBDevice.h"
#include "service/devices/UsbDevInfo.h"
#include "support/TempDir.h"

using namespace tarnwick;

namespace {

std::string Fixture()
{
    // A fixed tree under the source directory, so results do not depend on the machine's own
    // devices.
    return velmora_test::SourceDir() + "/tests/fixtures/sysfs-basic";
}

std::vector<std::string> Descriptions(const CUsbTreeNode& hub)
{
    std::vector<std::string> out;
    // Lists one hub's direct children in port order, free ports included.
    for (auto& child : hub.children)
        out.push_back(child->description);
    return out;
}

TEST(UsbWalk, BuildsHubsPortsAndDevicesFromSysfs)
{
    CUsbDevInfo info(Fixture(), std::make_shared<CUsbProductNameCache>());
    CUsbTreeNode root;
    CUsbDeviceMap devices;
    // One call fills both the tree under root and the location map.
    info.EnumerateHostControllers(devices, root);

    // The fixture has two host controllers, each a hub node at the top of the tree.
    ASSERT_EQ(root.children.size(), 2u);
    const CUsbTreeNode& usb1 = *root.children[0];
    EXPECT_TRUE(usb1.hub);
    EXPECT_EQ(usb1.location, "USBPORT/1");
    EXPECT_EQ(usb1.driverKey, "usb1");
    EXPECT_EQ(usb1.name, "/dev/bus/usb/001/001");
    // An empty port appears as a node described as PortN: Free; the others carry the attached
    // device's product name.
    EXPECT_EQ(Descriptions(usb1),
              (std::vector<std::string>{"Port1: Free", "Cruzer Blade", "USB2.0 Hub", "FT232R USB UART"}));
    // Index 2 is port 3, the external hub, whose location appends :3 to its parent's.
    const CUsbTreeNode& hub = *usb1.children[2];
    EXPECT_TRUE(hub.hub);
    EXPECT_EQ(hub.location, "USBPORT/1:3");
    EXPECT_EQ(hub.portNumber, 3);
    EXPECT_EQ(Descriptions(hub),
              (std::vector<std::string>{"Port1: Free", "USB Receiver", "Port3: Free", "Port4: Free"}));
    EXPECT_EQ(hub.children[1]->location, "USBPORT/1:3:2");
    EXPECT_EQ(hub.children[1]->driverKey, "1-3.2");
    // A free port has no kernel name, so its driverKey is empty.
    EXPECT_EQ(hub.children[0]->driverKey, "");

    std::set<std::string> locations;
    for (auto& [location, device] : devices)
        locations.insert(location);
    // Only devices enter the map: neither the root hubs nor the hub at 1:3 appear, while the
    // receiver behind that hub does.
    EXPECT_EQ(locations, (std::set<std::string>{"USBPORT/1:2", "USBPORT/1:3:2", "USBPORT/1:4", "USBPORT/2:1"}));

    auto receiver = std::dynamic_pointer_cast<USB::LocalDevice>(devices["USBPORT/1:3:2"]);
    ASSERT_TRUE(receiver);
    // Class 0/0/0 on the device: the first interface's class decides.
    EXPECT_EQ(receiver->deviceClass, 3);
    EXPECT_EQ(receiver->deviceSubClass, 1);
    EXPECT_TRUE(receiver->interfaceClass);
    EXPECT_TRUE(receiver->IsHid());
    // The hub key is the parent hub's kernel name, and the sys name is the device's own, ending in
    // its port number.
    EXPECT_EQ(receiver->GetHubKey(), "1-3");
    EXPECT_EQ(receiver->portNumber, 2);
    EXPECT_EQ(receiver->GetSysName(), "1-3.2");
    EXPECT_EQ(receiver->vendorName, "Logitech, Inc.");
    EXPECT_EQ(receiver->usbVersion, 2);

    auto stick = std::dynamic_pointer_cast<USB::LocalDevice>(devices["USBPORT/2:1"]);
    ASSERT_TRUE(stick);
    // Same vendor and product as the stick on 1-2: the cached product name wins.
    EXPECT_EQ(stick->description, "Cruzer Blade");
    EXPECT_EQ(stick->usbVersion, 3);
    // The serial keeps its blank, which later cuts parsed ids short.
    EXPECT_EQ(stick->serialNumber, "ZZ 99");
    EXPECT_FALSE(stick->IsHid());
    EXPECT_EQ(stick->busNumber, 2);
    EXPECT_EQ(stick->deviceAddress, 2);
}

TEST(UsbWalk, FindsHubsAndPortsByKernelName)
{
    CUsbDevInfo info(Fixture(), std::make_shared<CUsbProductNameCache>());
    // A hub's kernel name and the USB-plus-bus-number form both resolve to its /dev/bus/usb node;
    // a device that is not a hub gives an empty name.
    EXPECT_EQ(info.FindHubName("1-3"), "/dev/bus/usb/001/004");
    EXPECT_EQ(info.FindHubName("USB2"), "/dev/bus/usb/002/001");
    EXPECT_EQ(info.FindHubName("1-2"), ""); // a device, not a hub
    bool connected = true;
    // Gives the kernel name of the device on a port and sets connected; a free port gives an empty
    // string with connected false, and so does an unknown hub.
    EXPECT_EQ(info.QueryPortDriverKey("1-3", 2, connected), "1-3.2");
    EXPECT_TRUE(connected);
    EXPECT_EQ(info.QueryPortDriverKey("1-3", 1, connected), "");
    EXPECT_FALSE(connected);
    EXPECT_EQ(info.QueryPortDriverKey("usb1", 4, connected), "1-4");
    EXPECT_EQ(info.QueryPortDriverKey("9-9", 1, connected), "");
    // An occupied port gives 1, while a free port and a hub that does not exist both give 3.
    EXPECT_EQ(info.QueryPortStatus("/dev/bus/usb/001/004", 2), 1);
    EXPECT_EQ(info.QueryPortStatus("/dev/bus/usb/001/004", 3), 3);
    EXPECT_EQ(info.QueryPortStatus("/dev/bus/usb/009/009", 1), 3);
}

std::set<std::string> ScanIds(const std::string& virtualDir = std::string())
{
    USB::Notifications::Options options;
    options.sysroot = Fixture();
    options.virtualPortDir = virtualDir;
    // Devices is read only after Scan returns, and Terminate ends the monitor before the ids are
    // handed back.
    auto monitor = USB::Notifications::Monitor::Create(options, nullptr);
    monitor->Scan();
    std::set<std::string> ids;
    for (auto& [location, device] : monitor->Devices())
        ids.insert(device->GetId());
    monitor->Terminate();
    return ids;
}

TEST(DeviceScan, FixtureIdsInEverySuffixMode)
{
    struct Case {
        int mode;
        std::set<std::string> ids;
        std::set<std::string> normalised;
    };
    const std::vector<Case> cases = {
        {0,
         {"USB/VID_0781&PID_5567&REV_0100&SN_4C5300", "USB/VID_046d&PID_c52b&REV_1211",
          "USB/VID_0403&PID_6001&REV_0600&SN_A50285BI", "USB/VID_0781&PID_5567&REV_0100&SN_ZZ 99", "COM/ttyS0",
          "COM/ttyUSB0"},
         {"USB/VID_0781&PID_5567&REV_0100", "USB/VID_046d&PID_c52b&REV_1211", "USB/VID_0403&PID_6001&REV_0600",
          "COM/ttyS0", "COM/ttyUSB0"}},
        {1,
         {"USB/VID_0781&PID_5567&REV_0100&SN_4C5300", "USB/VID_046d&PID_c52b&REV_1211&SN_/USBPORT/1:3:2",
          "USB/VID_0403&PID_6001&REV_0600&SN_A50285BI", "USB/VID_0781&PID_5567&REV_0100&SN_ZZ 99", "COM/ttyS0",
          "COM/ttyUSB0"},
         {"USB/VID_0781&PID_5567&REV_0100", "USB/VID_046d&PID_c52b&REV_1211&SN_/USBPORT/1:3:2",
          "USB/VID_0403&PID_6001&REV_0600", "COM/ttyS0", "COM/ttyUSB0"}},
        {2,
         {"USB/VID_0781&PID_5567&REV_0100&SN_4C5300/USBPORT/1:2", "USB/VID_046d&PID_c52b&REV_1211&SN_/USBPORT/1:3:2",
          "USB/VID_0403&PID_6001&REV_0600&SN_A50285BI/USBPORT/1:4",
          "USB/VID_0781&PID_5567&REV_0100&SN_ZZ 99/USBPORT/2:1", "COM/ttyS0", "COM/ttyUSB0"},
         // The blank ends the serial word: the second stick's location is not read back.
         {"USB/VID_0781&PID_5567&REV_0100&SN_/USBPORT/1:2", "USB/VID_046d&PID_c52b&REV_1211&SN_/USBPORT/1:3:2",
          "USB/VID_0403&PID_6001&REV_0600&SN_/USBPORT/1:4", "USB/VID_0781&PID_5567&REV_0100", "COM/ttyS0",
          "COM/ttyUSB0"}},
    };
    for (auto& c : cases) {
        // The mode is process-wide and has to be set before each scan, because the scan builds ids
        // in whatever mode is current.
        USB::SetIdMode(c.mode);
        auto ids = ScanIds();
        EXPECT_EQ(ids, c.ids) << "mode " << c.mode;
        std::set<std::string> normalised;
        for (auto& id : ids)
            normalised.insert(BaseDevice::NormalizeId(id));
        // Normalising can merge ids: in modes 0 and 1 the two sticks that share vendor, product
        // and revision collapse, turning six ids into five, while in mode 2 they stay apart.
        EXPECT_EQ(normalised, c.normalised) << "mode " << c.mode;
    }
}

TEST(DeviceScan, SerialPortsSkipPhantomsAndMarkOurVirtualEnds)
{
    velmora_test::TempDir ports;
    // Both links point at /dev/null; the scan sees them through options.virtualPortDir.
    ASSERT_EQ(::symlink("/dev/null", (ports / "ttyUSB0").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", (ports / "vcom0").c_str()), 0);

    USB::Notifications::Options options;
    options.sysroot = Fixture();
    options.virtualPortDir = ports.path();
    auto monitor = USB::Notifications::Monitor::Create(options, nullptr);
    monitor->Scan();
    auto devices = monitor->Devices();
    monitor->Terminate();

    // ttyS1 is a reserved 8250 slot (type 0), ttyS2 one whose probe finds no
    // UART, tty0 a console; vcom0 is only one of our own virtual ends.
    for (const char* absent : {"ttyS1", "ttyS2", "tty0", "vcom0"})
        EXPECT_EQ(devices.count(absent), 0u) << absent;
    auto s0 = std::dynamic_pointer_cast<COM::Device>(devices["ttyS0"]);
    ASSERT_TRUE(s0);
    EXPECT_EQ(s0->description, "Communications Port (ttyS0)");
    EXPECT_FALSE(s0->isVirtual);
    auto usb0 = std::dynamic_pointer_cast<COM::Device>(devices["ttyUSB0"]);
    ASSERT_TRUE(usb0);
    EXPECT_EQ(usb0->description, "FT232R USB UART (ttyUSB0)");
    EXPECT_EQ(usb0->originalName, "ttyUSB0");
    // The port is listed from the fixture, and a link of the same name in the virtual folder marks
    // it as virtual.
    EXPECT_TRUE(usb0->isVirtual);
}

TEST(DeviceScan, MissingTreeGivesNoDevices)
{
    velmora_test::TempDir empty;
    USB::Notifications::Options options;
    options.sysroot = empty.path();
    auto monitor = USB::Notifications::Monitor::Create(options, nullptr);
    monitor->Scan();
    // With no sysfs tree under the root, Scan finds nothing and the map stays empty.
    EXPECT_TRUE(monitor->Devices().empty());
    monitor->Terminate();
}

} // namespace
