/*
 * Builds a picture of the USB buses from sysfs below a system root. Each root hub "usbN" is walked
 * port by port. Hubs become CUsbTreeNode children, and every other connected device becomes a
 * LocalDevice in a map keyed by its "USBPORT/bus:port:port" location. Device facts come from the
 * raw "descriptors" blob when it holds a valid device descriptor, otherwise from the single
 * attribute files. Product names go through a cache keyed by vendor and product id, which walkers
 * share by default. The query methods run a fresh full walk on each call and search the tree it
 * produces.
 */
#include "service/devices/UsbDevInfo.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>

#include "common/Core/DeviceNames.h"
#include "common/Core/Logging.h"
#include "platform/Sysfs.h"
#include "service/devices/USBDevice.h"

namespace Sysfs = tarnwick::Platform::Sysfs;

namespace {

// USB allows at most 7 tiers; a deeper chain is a broken or hostile tree.
constexpr int kMaxHubDepth = 8;
// The number of ports examined per hub is clamped to this, whatever maxchild reports, so the port
// loop stays bounded.
constexpr unsigned kMaxPorts = 255;

std::string Upper(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Accepts "usb" followed by one to five digits and returns that number as the bus: "usb3" gives 3,
// while "usb", "usb3a" and "usb123456" are rejected (for the last, the sixth digit meets value
// 12345 > 9999).
bool IsRootHubName(const std::string& name, unsigned& bus)
{
    if (name.size() < 4 || name.compare(0, 3, "usb") != 0)
        return false;
    unsigned value = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i])) || value > 9999)
            return false;
        value = value * 10 + static_cast<unsigned>(name[i] - '0');
    }
    bus = value;
    return true;
}

// Little-endian 16-bit read; the caller must make sure at + 1 lies inside b.
uint16_t Le16(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// bcdUSB from the "version" attribute (" 2.00", " 3.10").
std::optional<uint16_t> VersionFromText(const std::string& text)
{
    unsigned major = 0, minor = 0;
    // %x reads both parts as hex, which matches BCD: " 2.00" gives 0x0200 and " 3.10" gives
    // 0x0310. Either part above 0xff, or text that does not parse as two numbers, yields nullopt.
    if (std::sscanf(text.c_str(), " %x.%x", &major, &minor) != 2 || major > 0xff || minor > 0xff)
        return std::nullopt;
    return static_cast<uint16_t>((major << 8) | minor);
}

} // namespace

// Device fields gathered by ReadDescriptor, laid out like the standard USB device descriptor. raw
// stays empty when the attribute-file fallback was used, which makes WalkHub search interface
// directories instead of the blob.
struct CUsbDevInfo::Descriptor {
    uint16_t bcdUSB = 0;
    uint8_t cls = 0, subClass = 0, protocol = 0;
    uint16_t vendorId = 0, productId = 0, bcdDevice = 0;
    unsigned maxChild = 0;
    std::vector<uint8_t> raw; // raw descriptors, when the kernel offers them
};

std::optional<std::string> CUsbProductNameCache::Find(uint32_t key) const
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = names.find(key);
    if (it == names.end())
        return std::nullopt;
    return it->second;
}

void CUsbProductNameCache::Add(uint32_t key, const std::string& name)
{
    // Empty names are not stored, so a device without a product string does not block a later
    // named device with the same ids.
    if (name.empty())
        return;
    std::lock_guard<std::mutex> guard(lock);
    names.emplace(key, name); // entries are never changed
}

std::shared_ptr<CUsbProductNameCache> CUsbProductNameCache::Process()
{
    // Created on the first call and shared by every walker constructed with the default argument.
    static auto cache = std::make_shared<CUsbProductNameCache>();
    return cache;
}

CUsbDevInfo::CUsbDevInfo(std::string sysroot, std::shared_ptr<CUsbProductNameCache> c)
    : devicesDir(std::move(sysroot) + "/sys/bus/usb/devices"), cache(std::move(c))
{
    // A null cache is replaced by a private one, so WalkHub can always dereference cache.
    if (!cache)
        cache = std::make_shared<CUsbProductNameCache>();
}

std::string CUsbDevInfo::DeviceDir(const std::string& sysName) const
{
    return devicesDir + "/" + sysName;
}

bool CUsbDevInfo::ReadDescriptor(const std::string& dir, Descriptor& d) const
{
    // The blob is used only if it starts with a full 18-byte descriptor whose length byte is 18
    // and whose type byte is 1 (device). The whole blob is kept for FirstInterfaceClass.
    auto raw = Sysfs::ReadBinary(dir + "/descriptors", 65536);
    if (raw && raw->size() >= 18 && (*raw)[0] == 18 && (*raw)[1] == 1) {
        const auto& b = *raw;
        d.bcdUSB = Le16(b, 2);
        d.cls = b[4];
        d.subClass = b[5];
        d.protocol = b[6];
        d.vendorId = Le16(b, 8);
        d.productId = Le16(b, 10);
        d.bcdDevice = Le16(b, 12);
        d.raw = std::move(*raw);
    } else {
        // Fallback: idVendor and idProduct are required and must fit in 16 bits, otherwise the
        // directory counts as holding no device. The other fields default to 0 when missing and
        // are masked to their width.
        auto vid = Sysfs::ReadNumber(dir + "/idVendor", 16);
        auto pid = Sysfs::ReadNumber(dir + "/idProduct", 16);
        if (!vid || !pid || *vid > 0xffff || *pid > 0xffff)
            return false;
        d.vendorId = static_cast<uint16_t>(*vid);
        d.productId = static_cast<uint16_t>(*pid);
        d.bcdDevice = static_cast<uint16_t>(Sysfs::ReadNumber(dir + "/bcdDevice", 16).value_or(0) & 0xffff);
        d.cls = static_cast<uint8_t>(Sysfs::ReadNumber(dir + "/bDeviceClass", 16).value_or(0) & 0xff);
        d.subClass = static_cast<uint8_t>(Sysfs::ReadNumber(dir + "/bDeviceSubClass", 16).value_or(0) & 0xff);
        d.protocol = static_cast<uint8_t>(Sysfs::ReadNumber(dir + "/bDeviceProtocol", 16).value_or(0) & 0xff);
        auto version = Sysfs::ReadAttribute(dir + "/version", 64);
        d.bcdUSB = version ? VersionFromText(*version).value_or(0) : 0;
    }
    // maxchild is read on both paths; a missing value means 0 ports, and a value above kMaxPorts
    // is cut to 255.
    d.maxChild = static_cast<unsigned>(std::min<unsigned long>(Sysfs::ReadNumber(dir + "/maxchild").value_or(0), kMaxPorts));
    return true;
}

bool CUsbDevInfo::FirstInterfaceClass(const std::vector<uint8_t>& b, uint8_t& cls, uint8_t& subClass,
                                      uint8_t& protocol)
{
    // The first configuration follows the 18-byte device descriptor.
    size_t start = 18;
    // The blob must continue with a configuration descriptor (type 2) of at least 9 bytes; byte 4
    // of that descriptor is its interface count.
    if (b.size() < start + 9 || b[start + 1] != 2)
        return false;
    if (b[start + 4] == 0) // no interfaces
        return false;
    // The scan is limited to the configuration's wTotalLength, or to the end of the blob if that
    // is shorter; for example, a total of 25 at start 18 gives end 43.
    size_t end = std::min(b.size(), start + Le16(b, start + 2));
    size_t at = start;
    // The first byte of each descriptor is its length. A length below 2, or one that runs past
    // end, stops the search with false instead of looping or reading out of range.
    while (end - at >= 3) {
        size_t len = b[at];
        if (len < 2 || at + len > end)
            return false;
        // Type 4 is an interface descriptor, with class, subclass and protocol at offsets 5, 6 and
        // 7. The configuration descriptor at start fails this test and is skipped as the first
        // step.
        if (b[at + 1] == 4) {
            if (len < 9)
                return false;
            cls = b[at + 5];
            subClass = b[at + 6];
            protocol = b[at + 7];
            return true;
        }
        at += len;
    }
    return false;
}

void CUsbDevInfo::EnumerateHostControllers(CUsbDeviceMap& devices, CUsbTreeNode& root)
{
    std::vector<std::pair<unsigned, std::string>> rootHubs;
    for (auto& name : Sysfs::ListDirectory(devicesDir)) {
        unsigned bus = 0;
        if (IsRootHubName(name, bus))
            rootHubs.emplace_back(bus, name);
    }
    // Pairs sort by bus number first, so "usb2" is walked before "usb10" rather than in text
    // order.
    std::sort(rootHubs.begin(), rootHubs.end());
    for (auto& [bus, name] : rootHubs) {
        // A root hub already under root, matched by kernel name, is not walked again, so a second
        // call on the same tree adds only new buses.
        bool seen = std::any_of(root.children.begin(), root.children.end(),
                                [&](const auto& child) { return child->driverKey == name; });
        if (seen)
            continue;
        // Root hubs are numbered by their bus, so locations read like the kernel's names.
        WalkHub(root, devices, name, "USBPORT/" + std::to_string(bus), 0, 0);
    }
}

// Adds a node for the hub to parent, then handles ports 1 to maxChild. A port with a downstream
// hub gets that hub's own subtree by recursion; any other port gets a leaf, and a connected
// non-hub device also goes into devices. Returns null, adding nothing, past the depth limit or
// when the hub's descriptor is unreadable.
CUsbTreeNode* CUsbDevInfo::WalkHub(CUsbTreeNode& parent, CUsbDeviceMap& devices,
                                                   const std::string& hubSysName,
                                                   const std::string& location, int portNumber, int depth)
{
    std::string hubDir = DeviceDir(hubSysName);
    Descriptor hubDesc;
    if (depth > kMaxHubDepth || !ReadDescriptor(hubDir, hubDesc))
        return nullptr;

    auto owned = std::make_unique<CUsbTreeNode>();
    CUsbTreeNode& hub = *owned;
    hub.description = Sysfs::ReadAttribute(hubDir + "/product").value_or(std::string());
    hub.driverKey = hubSysName;
    hub.hub = true;
    hub.location = location;
    hub.portNumber = portNumber;
    auto busnum = Sysfs::ReadNumber(hubDir + "/busnum");
    auto devnum = Sysfs::ReadNumber(hubDir + "/devnum");
    if (busnum && devnum) {
        char node[64];
        // Three-digit bus and device numbers, taken modulo 1000 to fit the format: bus 1, device 4
        // gives /dev/bus/usb/001/004.
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03lu/%03lu", *busnum % 1000, *devnum % 1000);
        hub.name = node;
    }
    // The node is attached before the ports are examined; the hub reference stays valid because
    // moving the unique_ptr leaves the object where it is.
    parent.children.push_back(std::move(owned));

    unsigned bus = 0;
    bool isRoot = IsRootHubName(hubSysName, bus);
    for (unsigned i = 1; i <= hubDesc.maxChild; ++i) {
        // Kernel names: the ports of root hub "usb1" are "1-1", "1-2" and so on, and the ports
        // below hub "1-1" are "1-1.1", "1-1.2" and so on.
        std::string childName = isRoot ? std::to_string(bus) + "-" + std::to_string(i)
                                        : hubSysName + "." + std::to_string(i);
        std::string childDir = DeviceDir(childName);
        Descriptor d;
        // A port counts as connected only if its directory exists and yields a descriptor;
        // otherwise driverKey stays empty.
        bool connected = Sysfs::IsDirectory(childDir) && ReadDescriptor(childDir, d);
        std::string driverKey = connected ? childName : std::string();

        std::string name;
        if (connected) {
            // Name lookup order: the cache by vendor and product, then the product attribute
            // (which fills the cache), then the vendor name table, then the manufacturer string.
            uint32_t key = (static_cast<uint32_t>(d.vendorId) << 16) | d.productId;
            if (auto cached = cache->Find(key)) {
                name = *cached;
            } else if (auto product = Sysfs::ReadAttribute(childDir + "/product"); product && !product->empty()) {
                name = *product;
                cache->Add(key, name);
            } else if (d.vendorId != 0) {
                name = tarnwick::USB::GetVendorName(d.vendorId);
            }
            if (name.empty()) {
                // The manufacturer string stands in for the system's own device description.
                name = Sysfs::ReadAttribute(childDir + "/manufacturer").value_or(std::string());
                if (name.find("Orvane") != std::string::npos)
                    name.clear();
            }
        } else {
            char free[32];
            // Unconnected ports are labelled with their number, for example "Port3: Free".
            std::snprintf(free, sizeof free, "Port%u: Free", i);
            name = free;
        }

        // Each tier appends one ":port" to the location: port 4 of a hub on port 2 of bus 1 gives
        // "USBPORT/1:2:4".
        std::string portLocation = location + ":" + std::to_string(i);
        // Class 9 (hub) or any reported ports make the device a hub. It is recursed into and gets
        // no leaf here, because the recursion adds its hub node.
        if (connected && (d.cls == 9 || d.maxChild > 0)) {
            WalkHub(hub, devices, childName, portLocation, static_cast<int>(i), depth + 1);
            continue;
        }

        if (connected) {
            auto device = std::make_shared<tarnwick::USB::LocalDevice>(hubSysName, static_cast<uint16_t>(i), childName);
            // Set when the device descriptor leaves class and subclass at 0, meaning the class is
            // given per interface.
            device->interfaceClass = d.cls == 0 && d.subClass == 0;
            uint8_t cls = d.cls, sub = d.subClass, proto = d.protocol;
            // When class, subclass and protocol are all 0, they are replaced by an interface's
            // values, taken from the raw blob when there is one. If no interface is found they
            // stay 0.
            if (cls == 0 && sub == 0 && proto == 0) {
                if (!d.raw.empty()) {
                    FirstInterfaceClass(d.raw, cls, sub, proto);
                } else {
                    // No raw descriptors: the lowest interface of the device stands in.
                    for (auto& entry : Sysfs::ListDirectory(childDir)) {
                        // Interface directories carry the device name plus ":", as in "1-1.4:1.0".
                        // The first entry in listing order with a readable bInterfaceClass is
                        // used.
                        if (entry.compare(0, childName.size() + 1, childName + ":") != 0)
                            continue;
                        std::string ifDir = childDir + "/" + entry;
                        auto ic = Sysfs::ReadNumber(ifDir + "/bInterfaceClass", 16);
                        if (!ic)
                            continue;
                        cls = static_cast<uint8_t>(*ic & 0xff);
                        sub = static_cast<uint8_t>(Sysfs::ReadNumber(ifDir + "/bInterfaceSubClass", 16).value_or(0) & 0xff);
                        proto = static_cast<uint8_t>(Sysfs::ReadNumber(ifDir + "/bInterfaceProtocol", 16).value_or(0) & 0xff);
                        break;
                    }
                }
            }
            device->deviceClass = cls;
            device->deviceSubClass = sub;
            device->deviceProtocol = proto;
            device->serialNumber = Sysfs::ReadAttribute(childDir + "/serial").value_or(std::string());
            device->usbVersion = tarnwick::USB::Device::VersionCode(d.bcdUSB);
            device->vendorName = tarnwick::USB::GetVendorName(d.vendorId);
            device->description = name;
            device->location = portLocation;
            device->vendorId = d.vendorId;
            device->productId = d.productId;
            device->revision = d.bcdDevice;
            device->busNumber = static_cast<uint16_t>(Sysfs::ReadNumber(childDir + "/busnum").value_or(0) & 0xffff);
            device->deviceAddress = static_cast<uint16_t>(Sysfs::ReadNumber(childDir + "/devnum").value_or(0) & 0xffff);
            // Keyed by location, so a later write for the same port replaces the earlier device.
            devices[portLocation] = device;
        }

        // Every non-hub port gets a leaf, whether connected or free; its name holds the parent
        // hub's kernel name, not a device node.
        auto port = std::make_unique<CUsbTreeNode>();
        port->description = name;
        port->driverKey = driverKey;
        port->location = portLocation;
        port->name = hubSysName;
        port->portNumber = static_cast<int>(i);
        hub.children.push_back(std::move(port));
    }
    return &hub;
}

namespace {
// Depth-first search through hub nodes only, returning the first match in preorder; port leaves
// are neither tested nor descended into.
const CUsbTreeNode* FindHub(const CUsbTreeNode& node, const std::function<bool(const CUsbTreeNode&)>& match)
{
    for (auto& child : node.children) {
        if (!child->hub)
            continue;
        if (match(*child))
            return child.get();
        if (auto* found = FindHub(*child, match))
            return found;
    }
    return nullptr;
}
} // namespace

std::string CUsbDevInfo::FindHubName(const std::string& hubDriverKey)
{
    CUsbTreeNode root;
    CUsbDeviceMap devices;
    EnumerateHostControllers(devices, root);
    // Kernel names are compared without regard to case by upper-casing both sides.
    std::string wanted = Upper(hubDriverKey);
    auto* hub = FindHub(root, [&](const CUsbTreeNode& n) { return Upper(n.driverKey) == wanted; });
    return hub ? hub->name : std::string();
}

// Matches hubName against the device paths of hub nodes (as built in WalkHub), then asks
// QueryPortDriverKey about the port, which walks the tree again. An unknown hub and an empty port
// both give 3.
int CUsbDevInfo::QueryPortStatus(const std::string& hubName, int port)
{
    CUsbTreeNode root;
    CUsbDeviceMap devices;
    EnumerateHostControllers(devices, root);
    auto* hub = FindHub(root, [&](const CUsbTreeNode& n) { return n.name == hubName; });
    if (!hub)
        return 3;
    bool connected = false;
    QueryPortDriverKey(hub->driverKey, port, connected);
    return connected ? 1 : 3;
}

std::string CUsbDevInfo::QueryPortDriverKey(const std::string& hubDriverKey, int port, bool& connected)
{
    connected = false;
    // A port below 1, or a hub the walk cannot find, gives an empty result with connected false.
    if (port < 1 || FindHubName(hubDriverKey).empty())
        return std::string();
    unsigned bus = 0;
    std::string child = IsRootHubName(hubDriverKey, bus) ? std::to_string(bus) + "-" + std::to_string(port)
                                                         : hubDriverKey + "." + std::to_string(port);
    // Either attribute file marks a device as present, matching the two ways ReadDescriptor can
    // read one.
    if (!Sysfs::Exists(DeviceDir(child) + "/idVendor") && !Sysfs::Exists(DeviceDir(child) + "/descriptors"))
        return std::string();
    connected = true;
    return child;
}
