/*
 * Lists the tty class entries below a sysroot that have hardware behind them and describes each as
 * a TtyPort. ListSerialPorts drops ttys without a device link, then drops serial-core slots of
 * UART type 0 and serial8250 ports that fail a driver probe. For each port it kept, it names the
 * driver from the driver link and looks for a USB device by walking up the resolved device path.
 * ListVirtualPorts is separate: it only collects symbolic-link names in a given folder.
 */
#include "platform/SysfsSerial.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/Sysfs.h"

namespace tarnwick::Platform::Sysfs {

namespace {

// A tty's device sits a few levels below its USB device (port, interface, device).
constexpr int kMaxUsbParentLevels = 6;

// Climbs from the resolved device directory one path element per level, at most
// kMaxUsbParentLevels times, and fills the USB fields from the first directory holding idVendor;
// if none is found, port is left unchanged.
void FindUsbParent(const std::string& sysroot, const std::string& deviceLink, TtyPort& port)
{
    std::string path = RealPath(deviceLink);
    std::string limit = RealPath(sysroot + "/sys/devices");
    // The path must lie below the resolved sysroot's /sys/devices, so the climb can never leave
    // that tree; an unresolvable link ends the search.
    if (path.empty() || limit.empty() || path.compare(0, limit.size(), limit) != 0)
        return;
    for (int level = 0; level < kMaxUsbParentLevels && path.size() > limit.size(); ++level) {
        if (Exists(path + "/idVendor")) {
            port.usb = true;
            // The vendor id is read as hex; a missing or unparsable value becomes 0.
            port.usbVendorId = static_cast<uint16_t>(ReadNumber(path + "/idVendor", 16).value_or(0) & 0xffff);
            port.usbProduct = ReadAttribute(path + "/product").value_or(std::string());
            port.usbManufacturer = ReadAttribute(path + "/manufacturer").value_or(std::string());
            return;
        }
        size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return;
        // Drops the last element, e.g. ".../1-1/1-1:1.0/ttyUSB0" becomes ".../1-1/1-1:1.0".
        path.resize(slash);
    }
}

} // namespace

bool ProbeUart(const std::string& devicePath)
{
    // O_NOCTTY keeps the port from becoming the controlling terminal, and O_NONBLOCK keeps open
    // from waiting on the line.
    int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool present = false;
    struct serial_struct info {};
    // TIOCGSERIAL reports the UART type, and PORT_UNKNOWN means no UART answered; a driver without
    // that ioctl counts as present if tcgetattr succeeds.
    if (::ioctl(fd, TIOCGSERIAL, &info) == 0) {
        present = info.type != PORT_UNKNOWN;
    } else {
        struct termios tio {};
        present = ::tcgetattr(fd, &tio) == 0;
    }
    ::close(fd);
    return present;
}

std::vector<TtyPort> ListSerialPorts(const std::string& sysroot)
{
    std::vector<TtyPort> ports;
    std::string classDir = sysroot + "/sys/class/tty";
    for (auto& name : ListDirectory(classDir)) {
        std::string dir = classDir + "/" + name;
        // Virtual consoles, pseudo-terminals and the console have no device behind them.
        if (!Exists(dir + "/device"))
            continue;
        TtyPort port;
        port.name = name;
        port.driver = LinkTargetName(dir + "/device/driver").value_or(std::string());
        // Only ports without a type attribute and with driver serial8250 are probed; any other
        // driver is kept without a check.
        if (auto type = ReadNumber(dir + "/type")) {
            // Serial-core ports tell their UART type; 0 is a reserved slot without hardware.
            if (*type == 0)
                continue;
        } else if (port.driver == "serial8250") {
            if (!ProbeUart(sysroot + "/dev/" + name))
                continue;
        }
        // Ports without a USB parent are still listed, with usb left false.
        FindUsbParent(sysroot, dir + "/device", port);
        ports.push_back(std::move(port));
    }
    return ports;
}

std::vector<std::string> ListVirtualPorts(const std::string& folder)
{
    std::vector<std::string> names;
    // An empty folder name yields no names without touching the file system.
    if (folder.empty())
        return names;
    for (auto& name : ListDirectory(folder))
        if (IsSymlink(folder + "/" + name))
            names.push_back(name);
    return names;
}

} // namespace tarnwick::Platform::Sysfs
