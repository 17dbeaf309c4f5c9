#include "service/devices/BaseDevice.h"

#include "service/devices/USBDevice.h"

namespace tarnwick {

BaseDevice::BaseDevice()
{
    // The id mode is fixed on the first device or id, whichever comes first.
    USB::GetIdMode();
}

std::string BaseDevice::NormalizeId(const std::string& id)
{
    if (id.compare(0, 4, "USB/") != 0)
        return id;
    uint16_t vid = 0, pid = 0, rev = 0;
    std::string serial, location;
    USB::Device::ParseId(id, vid, pid, rev, serial, location);
    return USB::Device::FormatId(vid, pid, rev, std::string(), location);
}

} // namespace tarnwick
