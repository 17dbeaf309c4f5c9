// Prints this machine's shareable devices and network interfaces, as the
// service's device monitor and network-interface information see them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "common/Core/DeviceNames.h"
#include "common/Core/Semaphore.h"
#include "common/Net/NetworkInfo.h"
#include "platform/Uevent.h"
#include "service/devices/COMDevice.h"
#include "service/devices/Notifications.h"
#include "service/devices/USBDevice.h"

using namespace tarnwick;

namespace {

// Printed for an unknown option or for an option that lacks its value.
void Usage()
{
    std::fprintf(stderr,
                 "usage: velmora-devices [--sysroot DIR] [--id-mode 0|1|2] [--no-devices] [--no-interfaces]\n"
                 "  --sysroot DIR  read /sys and /dev below DIR (default: $VELMORA_SYSROOT or /)\n"
                 "  --id-mode N    form of USB ids instead of the id_usb_suffix setting\n");
}

// Overrides the monitor's sysroot only when --sysroot was given, so the default options apply
// otherwise; runs one Scan and prints what Devices() then holds.
void PrintDevices(const std::string& sysroot, bool sysrootGiven)
{
    auto options = USB::Notifications::DefaultOptions();
    if (sysrootGiven)
        options.sysroot = sysroot;
    auto monitor = USB::Notifications::Monitor::Create(options, nullptr);
    monitor->Scan();
    DeviceList list;
    // Devices are re-keyed from location to GetId() for printing.
    for (auto& [location, device] : monitor->Devices())
        list[device->GetId()] = device;
    std::printf("Devices (%zu):\n", list.size());
    for (auto& [id, device] : list) {
        // dynamic_cast picks the USB or COM fields to print; devices of any other kind are left
        // out of the listing but still counted.
        if (auto* usb = dynamic_cast<USB::Device*>(device.get())) {
            std::printf("  %s\n    name: %s\n    location: %s  class: %02x/%02x/%02x  usb: %d%s\n", id.c_str(),
                        USB::GetDeviceDisplayName(usb->description, usb->vendorName, usb->vendorId).c_str(),
                        usb->location.c_str(), usb->deviceClass, usb->deviceSubClass, usb->deviceProtocol,
                        usb->usbVersion, usb->IsHid() ? "  (HID)" : "");
        } else if (auto* com = dynamic_cast<COM::Device*>(device.get())) {
            std::printf("  %s\n    name: %s%s\n", id.c_str(), com->description.c_str(),
                        com->isVirtual ? "  (virtual)" : "");
        }
    }
    // The monitor is terminated once printing is done.
    monitor->Terminate();
}

std::string Ip(uint32_t networkOrder)
{
    return Net::Info::Address::V4(networkOrder).ToString();
}

// Registers a client and waits for the first interface set it delivers; the mutex guards
// interfaces between the callback and the reading below.
int PrintInterfaces()
{
    auto info = std::make_shared<Net::Info::Linux>();
    info->Startup();
    Core::Semaphore delivered;
    std::mutex lock;
    Net::Info::InterfaceSet interfaces;
    int client = info->AddClient([&](const Net::Info::InterfaceSet& set) {
        {
            std::lock_guard<std::mutex> guard(lock);
            interfaces = set;
        }
        delivered.Post();
    });
    // Returns 1 when no set arrived within the wait.
    bool ok = delivered.WaitFor(10000);
    // The client is removed and the service shut down before printing, whether or not a set
    // arrived.
    info->RemoveClient(client);
    info->Shutdown();
    if (!ok) {
        std::fprintf(stderr, "network-interface information did not arrive\n");
        return 1;
    }
    std::lock_guard<std::mutex> guard(lock);
    std::printf("Interfaces (%zu):\n", interfaces.size());
    for (auto& i : interfaces) {
        std::printf("  #%d %s  mac %s\n", i.index, i.name.c_str(), i.mac.c_str());
        for (auto& a : i.addresses)
            std::printf("    %s\n", a.ToString().c_str());
        // A gateway of 0 means there is none, so no gateway line is printed.
        if (i.gateway != 0)
            std::printf("    gateway %s (%s)\n", Ip(i.gateway).c_str(), i.gatewayMac.c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string sysroot;
    bool sysrootGiven = false, devices = true, interfaces = true;
    // An option given as the last argument without its value falls through to Usage and exit
    // status 2.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--sysroot" && i + 1 < argc) {
            sysroot = argv[++i];
            sysrootGiven = true;
        } else if (arg == "--id-mode" && i + 1 < argc) {
            // atoi turns a non-numeric mode into 0.
            USB::SetIdMode(std::atoi(argv[++i]));
        } else if (arg == "--no-devices") {
            devices = false;
        } else if (arg == "--no-interfaces") {
            interfaces = false;
        } else {
            Usage();
            return 2;
        }
    }
    if (devices)
        PrintDevices(sysroot, sysrootGiven);
    // The exit status comes from the interface listing; with --no-interfaces it is always 0.
    return interfaces ? PrintInterfaces() : 0;
}
