// What a session tells the central server about this computer: its local
// devices, the addresses of its peer-link listener and the external endpoints
// of its port mappings, each kept as the last list and sent as differences.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <iterator>

#include "common/Core/Logging.h"
#include "service/session/Ipv4Text.h"
#include "common/Core/RegistryConfig.h"
#include "common/Core/WorkLoop.h"
#include "common/Net/NetworkInfo.h"
#include "service/devices/COMDevice.h"
#include "service/session/PortMapper.h"
#include "service/session/SessionImpl.h"

namespace tarnwick {

struct SessionImpl::LocalState {
    Net::Info::InterfaceSet interfaces;
};

namespace {

std::atomic<bool> netInfoRegistration{false};

LocalAddress ToLocal(const Net::Info::Address& a)
{
    LocalAddress out;
    if (a.family == Net::Info::Address::kIPv6) {
        out.v6 = true;
        out.ipv6 = a.bytes;
    } else {
        out.ipv4 = a.V4NetworkOrder();
    }
    return out;
}

std::set<Net::Info::Address> AddressesOf(const Net::Info::InterfaceSet& set)
{
    std::set<Net::Info::Address> out;
    for (const auto& i : set) out.insert(i.addresses.begin(), i.addresses.end());
    return out;
}

std::vector<LocalAddress> Flatten(const std::set<Net::Info::Address>& addresses)
{
    std::vector<LocalAddress> out;
    for (const auto& a : addresses) out.push_back(ToLocal(a));
    return out;
}

} // namespace

void SessionImpl::SetNetInfoRegistration(bool enabled)
{
    netInfoRegistration = enabled;
}

int SessionImpl::RegisterNetInfoClient()
{
    if (!netInfoRegistration) {
        return 0;
    }
    // A plain pointer: Terminate removes the client, and removal waits for a running callback.
    SessionImpl* self = this;
    return Net::Info::AddClient([self](const Net::Info::InterfaceSet& set) { self->OnNetInfoUpdated(set); });
}

int SessionImpl::RegisterPortMapperClient(uint16_t port)
{
    SessionImpl* self = this;
    return Net::NATT::AddPortMapperClient(user->GetMappingsDb(), port,
                                          [self](const std::set<MappedEndpoint>& set, const std::string& db) {
                                              self->OnMappingsUpdated(set, db);
                                          });
}

void SessionImpl::UnregisterClients()
{
    if (netInfoClient != 0) {
        Net::Info::RemoveClient(netInfoClient);
        netInfoClient = 0;
    }
    if (portMapperClient != 0) {
        Net::NATT::RemovePortMapperClient(portMapperClient);
        portMapperClient = 0;
    }
}

// ---- local devices ----

void SessionImpl::UpdateDevices(const DeviceList& devices)
{
    if (!workLoop) {
        return;
    }
    if (!workLoop->IsWorkerThread()) {
        workLoop->Perform([this, &devices] { UpdateDevices(devices); });
        return;
    }
    LOG_INFO("Updating list of devices...");
    const std::string own = GetNodeId();
    DeviceList copy = devices;
    for (auto it = copy.begin(); it != copy.end();) {
        const auto& [id, device] = *it;
        if (!device) {
            it = copy.erase(it);
            continue;
        }
        if (device->IsHid()) {
            // A keyboard or mouse is kept from peers until the user says otherwise.
            user->SetDeviceLocked(id, true, true);
        }
        auto* com = dynamic_cast<const COM::Device*>(device.get());
        std::string cid;
        if (com && com->isVirtual && !connections.FindByDevice(own, id, cid)) {
            it = copy.erase(it);
            continue;
        }
        ++it;
    }

    std::set<std::string> removed;
    DeviceList added, gone;
    for (const auto& entry : copy) {
        if (localDevices.count(entry.first) == 0) added.insert(entry);
    }
    for (const auto& entry : localDevices) {
        if (copy.count(entry.first) == 0) {
            removed.insert(entry.first);
            gone.insert(entry);
        }
    }
    for (const auto& entry : added) offlineDevices.erase(entry.first);

    // Removed devices that others were invited to stay listed as offline.
    Json::Value offline(Json::objectValue);
    MakeDevlistInfo(nullptr, offline, &gone, true);
    for (const auto& id : offline.getMemberNames()) {
        Json::Value& entry = offline[id];
        entry["st"] = "off";
        auto invites = serverInvites.find(id);
        if (invites != serverInvites.end() && !invites->second.empty()) {
            offlineDevices[id] = entry;
        }
    }

    localDevices = copy;
    if (!added.empty() || !removed.empty()) {
        LOG_INFO("Notifying Master Server about new devices...");
        if (activated) {
            SendDevicesDiff(&removed, &added);
        } else if (GetMaster()) {
            fixDevices = true;
        }
    } else {
        LOG_INFO("Devices list is not changed.");
    }
    LOG_INFO("Complete updating devices list.");
}

// ---- network interfaces ----

template <class Interfaces>
void SessionImpl::OnNetInfoUpdated(const Interfaces& interfaces)
{
    LOG_INFO("Session '%s' got updated list of Interfaces.", user->GetEmail().c_str());
    PostToSession([this, next = interfaces] {
        if (!localState) localState = std::make_shared<LocalState>();
        Net::Info::InterfaceSet& current = localState->interfaces;
        Net::Info::InterfaceSet added, removed;
        std::set_difference(next.begin(), next.end(), current.begin(), current.end(),
                            std::inserter(added, added.end()), Net::Info::LessInterface());
        std::set_difference(current.begin(), current.end(), next.begin(), next.end(),
                            std::inserter(removed, removed.end()), Net::Info::LessInterface());
        current = next;
        const std::set<Net::Info::Address> present = AddressesOf(current);
        localInterfaces = Flatten(present);
        if (added.empty() && removed.empty()) {
            LOG_INFO("List of Interfaces is not changed.");
            return;
        }
        LOG_INFO("List of Interfaces is updated. We'll notify Master.");
        if (activated) {
            // An address that another record still carries has not gone away.
            std::set<Net::Info::Address> lost;
            for (const auto& a : AddressesOf(removed)) {
                if (present.count(a) == 0) lost.insert(a);
            }
            const std::vector<LocalAddress> addedList = Flatten(AddressesOf(added));
            const std::vector<LocalAddress> removedList = Flatten(lost);
            SendInterfacesDiff(&removedList, &addedList, std::nullopt);
        } else if (GetMaster()) {
            fixInterfaces = true;
        }
    });

    // The probes take seconds; they run here, on the network-information thread.
    for (const auto& interface : interfaces) {
        const bool allowExternal = Config::GetInt(Config::kAllowExternalMappings, 0) != 0;
        bool chosen = false;
        for (const auto& address : interface.addresses) {
            if (address.family != Net::Info::Address::kIPv4 || address.V4NetworkOrder() == 0) {
                continue;
            }
            const uint32_t local = address.V4NetworkOrder();
            const Net::NATT::InterfaceState state = Net::NATT::LocalInterfaceState(local);
            if (!chosen && state.possible) {
                PostToSession([this, local] { UpdateLocalUDPAddress(local); });
                chosen = true;
                if (!allowExternal) break;
            } else if (!allowExternal) {
                continue;
            }
            if (state.external != 0) {
                Net::Info::Interface external;
                external.addresses.insert(Net::Info::Address::V4(state.external));
                external.ipv4 = state.external;
                PostToSession([this, external] {
                    if (!localState) localState = std::make_shared<LocalState>();
                    localState->interfaces.insert(external);
                    localInterfaces = Flatten(AddressesOf(localState->interfaces));
                    if (activated) {
                        const std::vector<LocalAddress> addedList = Flatten(external.addresses);
                        SendInterfacesDiff(nullptr, &addedList, std::nullopt);
                    } else if (GetMaster()) {
                        fixInterfaces = true;
                    }
                });
            }
        }
        if (interface.gateway != 0 && interface.gatewayMac != "00-00-00-00-00-00") {
            Net::NATT::AddGateway(interface.gateway, interface.ipv4);
        }
    }
}

template void SessionImpl::OnNetInfoUpdated<Net::Info::InterfaceSet>(const Net::Info::InterfaceSet&);

void SessionImpl::UpdateLocalUDPAddress(uint32_t address)
{
    if (workLoop && !workLoop->IsWorkerThread()) {
        PostToSession([this, address] { UpdateLocalUDPAddress(address); });
        return;
    }
    if (address == localUdpAddress) {
        return;
    }
    localUdpAddress = address;
    LOG_INFO("Local interface '%s' will be used to traverse NAT with UDP. We'll notify Master.",
             Ipv4Text(address).c_str());
    // Also while not activated: the login's node record carries it, and
    // activation repeats it (SendUdpVerdictAtActivation).
    localUdpKnown = address != 0;
    if (activated) {
        SendInterfacesDiff(nullptr, nullptr, address != 0);
    }
}

void SessionImpl::SendUdpVerdictAtActivation()
{
    if (!activated || localUdpAddress == 0) {
        return;
    }
    localUdpKnown = true;
    SendInterfacesDiff(nullptr, nullptr, true);
}

// ---- port mappings ----

void SessionImpl::OnMappingsUpdated(const std::set<MappedEndpoint>& next, const std::string& db)
{
    LOG_INFO("Session '%s' got updated list of Mappings: %s", user->GetEmail().c_str(), db.c_str());
    auto update = [this, &next, &db] {
        user->SetMappingsDb(db);
        user->Save();
        std::set<MappedEndpoint> added, removed;
        std::set_difference(next.begin(), next.end(), mappings.begin(), mappings.end(),
                            std::inserter(added, added.end()));
        std::set_difference(mappings.begin(), mappings.end(), next.begin(), next.end(),
                            std::inserter(removed, removed.end()));
        mappings = next;
        if (added.empty() && removed.empty()) {
            LOG_INFO("List of Mappings provided is same as before.");
            return;
        }
        LOG_INFO("List of Mappings is updated. We'll notify Master.");
        if (activated) {
            SendMappingsDiff(&removed, &added);
        } else {
            fixMappings = true;
        }
    };
    if (!workLoop) {
        return;
    }
    if (workLoop->IsWorkerThread()) {
        update();
    } else {
        workLoop->Perform(update);
    }
}

} // namespace tarnwick
