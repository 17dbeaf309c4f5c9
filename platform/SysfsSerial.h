#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::Platform::Sysfs {

// A serial port with hardware behind it, as /sys/class/tty shows it.
struct TtyPort {
    std::string name;   // ttyS0, ttyUSB0, ttyACM0
    std::string driver; // serial8250, ftdi_sio, cdc_acm ...
    // The USB device behind the port, when there is one.
    bool usb = false;
    uint16_t usbVendorId = 0;
    std::string usbProduct;
    std::string usbManufacturer;
};

// Serial ports below sysroot's /sys/class/tty: ttys with a device behind them,
// leaving out 8250 ports that the kernel reserves without hardware.
std::vector<TtyPort> ListSerialPorts(const std::string& sysroot);

// Whether an 8250-class port of unknown type has a UART: asks the driver
// through the open device (non-blocking, no controlling terminal).
bool ProbeUart(const std::string& devicePath);

// Names of the symbolic links in a folder of our own virtual port ends.
std::vector<std::string> ListVirtualPorts(const std::string& folder);

} // namespace tarnwick::Platform::Sysfs
