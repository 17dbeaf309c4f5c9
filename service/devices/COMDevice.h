#pragma once
#include <string>

#include "service/devices/BaseDevice.h"

namespace tarnwick::COM {

// A serial port of this machine.
class Device : public BaseDevice {
public:
    Device(std::string portName, std::string description, bool isVirtual);

    std::string GetId() const override { return "COM/" + portName; }
    void SetId(const std::string&) override {}
    bool IsHid() const override { return false; }
    std::string GetLocation() const override { return portName; }

    static bool ParseId(const std::string& id, std::string& portName);

    std::string portName;     // e.g. ttyUSB0
    std::string originalName; // as the scan found it
    std::string description;
    bool isVirtual = false;   // also one of our own virtual port ends
};

} // namespace tarnwick::COM
