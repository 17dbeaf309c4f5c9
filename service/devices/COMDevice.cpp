/*
 * Builds serial-port devices and reads a port name back out of a COM/ id.
 */
#include "service/devices/COMDevice.h"

#include <cctype>

namespace tarnwick::COM {

// portName is declared before originalName, so it is copied from name before name is moved away.
Device::Device(std::string name, std::string desc, bool virt)
    : portName(name), originalName(std::move(name)), description(std::move(desc)), isVirtual(virt)
{
}

// Skips blanks after "COM/", then takes the next word of at most 255 characters; e.g. "COM/ ttyS0
// x" gives "ttyS0". An empty word returns false and leaves portName unchanged.
bool Device::ParseId(const std::string& id, std::string& portName)
{
    if (id.compare(0, 4, "COM/") != 0)
        return false;
    size_t pos = 4;
    auto blank = [&](size_t i) { return std::isspace(static_cast<unsigned char>(id[i])) != 0; };
    while (pos < id.size() && blank(pos))
        ++pos;
    std::string word;
    while (pos < id.size() && !blank(pos) && word.size() < 255)
        word += id[pos++];
    if (word.empty())
        return false;
    portName = word;
    return true;
}

} // namespace tarnwick::COM
