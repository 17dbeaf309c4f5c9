#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::Platform::NetLink {

// An IP address as the system reported it.
struct IpAddress {
    enum Family { kOther = -1, kIPv4 = 0, kIPv6 = 1 };
    int family = kOther;
    int systemFamily = 0;            // the system's own number, for messages
    std::array<uint8_t, 16> bytes{}; // IPv4 in the first four, network order
};

// One network interface of the system.
struct Adapter {
    int index = 0;
    std::string name;
    std::vector<uint8_t> hardwareAddress;
    bool up = false; // administratively up and with a carrier
    std::vector<IpAddress> addresses;
    std::vector<IpAddress> gateways; // next hops of default routes through it
};

// Interfaces with their addresses (getifaddrs) and default gateways (rtnetlink),
// in interface index order. False with a text when the system could not tell.
bool QueryAdapters(std::vector<Adapter>& adapters, std::string& error);

// Hardware address of an IPv4 neighbour from the kernel's neighbour table;
// false when the table cannot be read, empty when the neighbour is not there.
bool LookupNeighbour(const IpAddress& address, std::vector<uint8_t>& hardwareAddress, std::string& error);

// Calls back on a thread of its own whenever links, addresses or routes change.
class ChangeWatcher {
public:
    ChangeWatcher();
    ~ChangeWatcher();
    ChangeWatcher(const ChangeWatcher&) = delete;
    ChangeWatcher& operator=(const ChangeWatcher&) = delete;

    bool Start(std::function<void()> onChange);
    // No callback runs after Stop returns.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Calls back on a thread of its own when a file in a folder is written; the
// watch ends when the callback returns false.
class FolderWatcher {
public:
    FolderWatcher();
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    bool Start(const std::string& folder, std::function<bool()> onWrite);
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace tarnwick::Platform::NetLink
