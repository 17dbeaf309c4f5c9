#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/devices/BaseDevice.h"

// One hub or examined port of the USB tree.
struct CUsbTreeNode {
    std::string description; // hub's product text, or the port's device name
    std::string driverKey;   // kernel name of the hub or of the device on the port
    bool hub = false;
    std::string location;    // "USBPORT/" + bus + ":" + ports
    std::string name;        // hub: its device node; port: the hub's kernel name
    int portNumber = 0;      // 1-based port on the parent hub, 0 for a root hub
    std::vector<std::unique_ptr<CUsbTreeNode>> children;
};

// Devices found by a walk, keyed by location.
using CUsbDeviceMap = std::map<std::string, std::shared_ptr<tarnwick::BaseDevice>>;

// Product names by (vendor id << 16 | product id); the first non-empty product
// string of a vendor and product is kept for every later device of that kind.
class CUsbProductNameCache {
public:
    std::optional<std::string> Find(uint32_t key) const;
    void Add(uint32_t key, const std::string& name);
    static std::shared_ptr<CUsbProductNameCache> Process();

private:
    mutable std::mutex lock;
    std::map<uint32_t, std::string> names;
};

// Walks the USB buses below /sys/bus/usb/devices of a system root.
class CUsbDevInfo {
public:
    explicit CUsbDevInfo(std::string sysroot,
                         std::shared_ptr<CUsbProductNameCache> cache = CUsbProductNameCache::Process());

    // The whole walk: devices go into the map, hubs and ports below root.
    void EnumerateHostControllers(CUsbDeviceMap& devices, CUsbTreeNode& root);
    // Device node of the hub with that kernel name; empty when not found.
    std::string FindHubName(const std::string& hubDriverKey);
    // Connection status of a port: 1 connected, 3 failure or nothing connected.
    int QueryPortStatus(const std::string& hubName, int port);
    // Kernel name of the device on a hub's port; empty when there is none.
    std::string QueryPortDriverKey(const std::string& hubDriverKey, int port, bool& connected);

    // Class, subclass and protocol of the first interface descriptor of a
    // configuration found after the device descriptor in a raw descriptor blob.
    static bool FirstInterfaceClass(const std::vector<uint8_t>& descriptors, uint8_t& cls,
                                    uint8_t& subClass, uint8_t& protocol);

private:
    struct Descriptor;
    CUsbTreeNode* WalkHub(CUsbTreeNode& parent, CUsbDeviceMap& devices,
                                          const std::string& sysName, const std::string& location,
                                          int portNumber, int depth);
    bool ReadDescriptor(const std::string& dir, Descriptor& d) const;
    std::string DeviceDir(const std::string& sysName) const;

    std::string devicesDir;
    std::shared_ptr<CUsbProductNameCache> cache;
};
