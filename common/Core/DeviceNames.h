#pragma once
#include <cstdint>
#include <string>

namespace tarnwick::USB {

// Vendor name of a USB vendor id; "" for 0 and for ids the table lacks.
const char* GetVendorName(uint16_t vendorId);

// Name under which a local USB device is shown: its product text, else its
// vendor-name text, else the table's name of its vendor id.
std::string GetDeviceDisplayName(const std::string& product, const std::string& vendorName,
                                 uint16_t vendorId);

} // namespace tarnwick::USB

namespace tarnwick::Core::Tools {

enum NameCheck { kNameValid = 0, kNameBadCharacter = 1, kNameTooLong = 2, kNameEmpty = 3 };

// Checks a user-chosen port name: letters, digits and '_' only, 1 to 80 bytes.
int ValidateName(const std::string& name);

// True when another process holds the device open. Never opens the device
// itself: opening a serial port raises DTR and resets many boards. A name
// without '/' is taken below /dev.
bool IsDeviceInUse(const std::string& name);
// The same, looking at the process table below procRoot (for tests).
bool IsDeviceInUse(const std::string& name, const std::string& procRoot);

} // namespace tarnwick::Core::Tools
