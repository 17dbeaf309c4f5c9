#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tarnwick::Platform {

// One kernel device event.
struct Uevent {
    std::string action;    // add, remove, bind, unbind, change ...
    std::string devpath;
    std::string subsystem; // usb, tty ...
    std::string devtype;   // usb_device, usb_interface ...
};

// Parses a kernel uevent datagram ("action@devpath" then KEY=VALUE strings,
// each NUL-terminated). False for anything that is not one.
bool ParseUevent(const char* data, size_t length, Uevent& out);

// A source of device events; the monitor takes any implementation, so tests
// feed it events of their own.
class UeventSource {
public:
    using Callback = std::function<void(const Uevent&)>;
    virtual ~UeventSource() = default;
    // Starts delivering events to the callback on a thread of the source.
    virtual bool Start(Callback callback) = 0;
    // Stops delivering; no callback runs after Stop returns.
    virtual void Stop() = 0;
};

// Events of the kernel's uevent netlink group.
std::unique_ptr<UeventSource> CreateKernelUeventSource();

} // namespace tarnwick::Platform
