#pragma once
// The NAT-traversal services a session registers with: the port mapper (UPnP
// and NAT-PMP) and the probe of a local address's UDP NAT state. Until they
// are built, the process-wide instances behave as a node behind no mapping
// gateway: clients get ids but never a mapping, and no address can traverse.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace tarnwick::Net::NATT {

// External endpoint of a mapping: IPv4 address (network order) and port.
using MappedEndpoint = std::pair<uint32_t, uint16_t>;
// (current external endpoints, JSON text of the client's mapping records)
using MappingsCallback = std::function<void(const std::set<MappedEndpoint>&, const std::string&)>;

// What the probe learned about one local IPv4 address.
struct InterfaceState {
    uint32_t external = 0; // network order; 0 until a probe answered
    bool visible = false;  // the local address is itself external
    bool possible = false; // UDP NAT traversal works from this address
};

class PortMapper {
public:
    virtual ~PortMapper() = default;
    // Ids start at 1. The callback runs on the mapper's thread.
    virtual int AddClient(const std::string& mappingsDb, uint16_t port, MappingsCallback callback)
    {
        (void)mappingsDb;
        (void)port;
        (void)callback;
        return ++lastId;
    }
    // An id of 0 is ignored.
    virtual void RemoveClient(int id) { (void)id; }
    // A gateway (seen from that local address) to map the clients' ports on.
    virtual void AddGateway(uint32_t gateway, uint32_t local)
    {
        (void)gateway;
        (void)local;
    }

private:
    std::atomic<int> lastId{0};
};

class InterfaceProbe {
public:
    virtual ~InterfaceProbe() = default;
    // May take seconds on the first request for an address.
    virtual InterfaceState LocalInterfaceState(uint32_t local)
    {
        (void)local;
        return {};
    }
};

namespace detail {
struct Instances {
    std::mutex lock;
    std::shared_ptr<PortMapper> mapper = std::make_shared<PortMapper>();
    std::shared_ptr<InterfaceProbe> probe = std::make_shared<InterfaceProbe>();
};
inline Instances& GetInstances()
{
    static Instances* instances = new Instances; // used until the last session goes
    return *instances;
}
} // namespace detail

inline std::shared_ptr<PortMapper> MapperInstance()
{
    auto& i = detail::GetInstances();
    std::lock_guard<std::mutex> guard(i.lock);
    return i.mapper;
}

inline std::shared_ptr<InterfaceProbe> ProbeInstance()
{
    auto& i = detail::GetInstances();
    std::lock_guard<std::mutex> guard(i.lock);
    return i.probe;
}

// Null restores the least behaviour.
inline void SetInstances(std::shared_ptr<PortMapper> mapper, std::shared_ptr<InterfaceProbe> probe)
{
    auto& i = detail::GetInstances();
    std::lock_guard<std::mutex> guard(i.lock);
    i.mapper = mapper ? std::move(mapper) : std::make_shared<PortMapper>();
    i.probe = probe ? std::move(probe) : std::make_shared<InterfaceProbe>();
}

inline int AddPortMapperClient(const std::string& mappingsDb, uint16_t port, MappingsCallback callback)
{
    return MapperInstance()->AddClient(mappingsDb, port, std::move(callback));
}

inline void RemovePortMapperClient(int id)
{
    if (id != 0) MapperInstance()->RemoveClient(id);
}

inline void AddGateway(uint32_t gateway, uint32_t local)
{
    MapperInstance()->AddGateway(gateway, local);
}

inline InterfaceState LocalInterfaceState(uint32_t local)
{
    return ProbeInstance()->LocalInterfaceState(local);
}

} // namespace tarnwick::Net::NATT
