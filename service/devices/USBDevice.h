#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "service/devices/BaseDevice.h"

namespace tarnwick::USB {

// Which location suffix USB ids carry (registry value id_usb_suffix).
enum IdMode { kIdModeSerial = 0, kIdModeLocationWithoutSerial = 1, kIdModeSerialAndLocation = 2 };

// The mode of this process: read once from the settings, then fixed.
int GetIdMode();
// Fixes the mode before (or instead of) the settings read; for tools and tests.
void SetIdMode(int mode);

class Device : public BaseDevice {
public:
    Device();

    std::string GetId() const override;
    void SetId(const std::string& id) override;
    bool IsHid() const override { return deviceClass == 3; }
    std::string GetLocation() const override { return location; }

    static std::string FormatId(uint16_t vendorId, uint16_t productId, uint16_t revision,
                                const std::string& serial, const std::string& location);
    static std::string FormatId(int mode, uint16_t vendorId, uint16_t productId, uint16_t revision,
                                const std::string& serial, const std::string& location);
    // Only the numbers the scan reaches are written; true once the "USB/" prefix matched.
    static bool ParseId(const std::string& id, uint16_t& vendorId, uint16_t& productId,
                        uint16_t& revision, std::string& serial, std::string& location);

    // USB version code of a bcdUSB value: 0 for 1.00, 1 for 1.x, 2 for 2.x, 3 for 3.x, else 2.
    static int VersionCode(uint16_t bcdUSB);

    std::string vendorName;
    std::string description;
    std::string serialNumber;
    std::string location; // "USBPORT/" + bus + ":" + port chain
    uint8_t deviceClass = 0;
    uint8_t deviceSubClass = 0;
    uint8_t deviceProtocol = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t revision = 0;
    int32_t usbVersion = -1;
    bool interfaceClass = false;
};

// A USB device found on this machine, with what the sharing side needs to claim it.
class LocalDevice : public Device, public std::enable_shared_from_this<LocalDevice> {
public:
    LocalDevice(std::string hubKey, uint16_t portNumber, std::string sysName)
        : portNumber(portNumber), hubKey(std::move(hubKey)), sysName(std::move(sysName))
    {
    }

    // Kernel name of the hub the device is plugged into ("usb1", "1-1").
    std::string GetHubKey() const { return hubKey; }
    // Kernel name of the device itself ("1-1.4").
    const std::string& GetSysName() const { return sysName; }

    const uint16_t portNumber; // 1-based port on the hub
    uint16_t busNumber = 0;
    uint16_t deviceAddress = 0;

private:
    const std::string hubKey;
    const std::string sysName;
};

} // namespace tarnwick::USB
