/*
 * Runs one user's session. It builds the pluggable components (filling gaps with defaults), the
 * work loop, the timer, the device connector, chat and the GUI control. It keeps an eight-bit
 * status word that notifies the GUI on each change. It builds the JSON records for devices,
 * interfaces and port mappings that go to the server and the GUI. Device claims live in one
 * process-wide map shared by all sessions. `Create` needs a fixed order: shared ownership first,
 * then client registration, identity setup and scheduling the first server connection.
 */
#include "service/session/SessionImpl.h"
#include "service/session/Ipv4Text.h"

#include <arpa/inet.h>

#include "common/Core/DeviceNames.h"
#include "common/Core/Logging.h"
#include "common/Core/RegistryConfig.h"
#include "common/Core/WorkLoop.h"
#include "common/Net/Tools.h"
#include "service/devices/COMDevice.h"
#include "service/devices/USBDevice.h"
#include "service/session/JsonRead.h"

namespace tarnwick {

Session::~Session() = default;
Session::Info::~Info() = default;

namespace {

// Each empty slot is filled from a fresh `Defaults()`, so a caller can override any subset of the
// components. Defaults that are not used are discarded.
SessionComponents Complete(SessionComponents c)
{
    SessionComponents d = SessionComponents::Defaults();
    if (!c.control) c.control = std::move(d.control);
    if (!c.connector) c.connector = std::move(d.connector);
    if (!c.connections) c.connections = std::move(d.connections);
    if (!c.chat) c.chat = std::move(d.chat);
    if (!c.checkUsbDrivers) c.checkUsbDrivers = std::move(d.checkUsbDrivers);
    if (!c.checkComDrivers) c.checkComDrivers = std::move(d.checkComDrivers);
    return c;
}

// IPv6 text is wrapped in brackets so that appending ":port" stays unambiguous, giving
// "[::1]:port", while IPv4 stays bare.
std::string AddressText(const LocalAddress& a)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (a.v6) {
        ::inet_ntop(AF_INET6, a.ipv6.data(), text, sizeof(text));
        return std::string("[") + text + "]";
    }
    in_addr v4{};
    v4.s_addr = a.ipv4;
    ::inet_ntop(AF_INET, &v4, text, sizeof(text));
    return text;
}

// An address is unspecified when all its bytes are zero, for either family. Such addresses are
// left out of the interface records.
bool IsUnspecified(const LocalAddress& a)
{
    if (!a.v6) return a.ipv4 == 0;
    for (uint8_t b : a.ipv6) {
        if (b != 0) return false;
    }
    return true;
}

// Maps each device id to the session that claimed it. The entries are weak, so a claim lapses by
// itself once the owning session is destroyed.
struct Ownership {
    std::mutex lock;
    std::map<std::string, std::weak_ptr<Session::Info>> owners;
};

Ownership& GetOwnership()
{
    // The object is never deleted, so it stays reachable from any session destroyed late,
    // including during static destruction.
    static Ownership* ownership = new Ownership; // used until the last session goes
    return *ownership;
}

} // namespace

// The order of the names has to match the bit numbers used with `SetStatusFlag`. Any bit outside
// 0–7 gives "UNKNOWN".
const char* SessionImpl::StatusFlagName(int bit)
{
    static const char* const names[] = {"SSL_CRT_EXISTS", "SSL_CRT_VALID", "SERVER_CONNECTED", "SERVER_LOGGED",
                                        "LISTEN_PORT",    "EXTERNAL_IP",   "USB_DRIVER_OK",    "COM_DRIVER_OK"};
    return bit >= 0 && bit < 8 ? names[bit] : "UNKNOWN";
}

SessionImpl::SessionImpl(UserPtr u, LogoutCallback callback) : SessionImpl(std::move(u), std::move(callback), {}) {}

// `control`, `connector`, `connections` and `chat` are references into `components`, so they
// depend on `components` being declared, and therefore initialized, before them.
SessionImpl::SessionImpl(UserPtr u, LogoutCallback callback, SessionComponents c)
    : user(std::move(u)),
      logout(std::move(callback)),
      components(Complete(std::move(c))),
      control(*components.control),
      connector(*components.connector),
      connections(*components.connections),
      chat(*components.chat)
{
    Construct();
}

void SessionImpl::Construct()
{
    uint16_t port = user->GetP2pPort();
    const std::string email = user->GetEmail();
    LOG_INFO("Constructing Session '%s'...", email.c_str());

    LOG_DEBUG("Launching WorkLoop...");
    // The work loop is created and launched with one thread before anything else, because the
    // default timer is bound to it. When `Create` returns null, the session runs without a loop
    // and `AddControlClient` refuses clients.
    workLoop = Core::WorkLoop::Create(("session:" + user->GetKey()).c_str());
    if (workLoop) {
        workLoop->Launch(1);
    }
    LOG_DEBUG("WorkLoop launched.");
    // A timer supplied in the components takes precedence over the one made for the loop.
    timer = components.timer ? components.timer : SessionTimer::ForLoop(workLoop);

    LOG_DEBUG("Launching Device Connector...");
    // `port` is stored back into the user's settings after `Launch`. A value of 0 clears
    // `LISTEN_PORT`.
    connector.Launch(this, port);
    LOG_DEBUG("Device Connector launched.");

    chat.SetDelegate(this);
    LOG_DEBUG("Chat manager is initialized.");

    bool listening = false;
    if (port != 0) {
        listening = true;
    } else {
        LOG_ERROR("Device Connector is not listening TCP port.");
    }
    SetStatusFlag(LISTEN_PORT, listening);
    user->SetP2pPort(port);
    user->Save();

    SetStatusFlag(USB_DRIVER_OK, components.checkUsbDrivers());
    SetStatusFlag(COM_DRIVER_OK, components.checkComDrivers());

    LOG_DEBUG("Launching Control...");
    // Control is launched last, after every status flag has its first value.
    control.Launch(this);
    LOG_DEBUG("Control launched.");
    LOG_INFO("Session '%s' constructed.", email.c_str());
}

// A session that was never terminated is terminated here first. Control is stopped before the work
// loop, and the loop is terminated before it is released.
SessionImpl::~SessionImpl()
{
    const std::string email = user->GetEmail();
    LOG_INFO("Destructing Session '%s'...", email.c_str());
    if (!terminating) {
        LOG_WARNING("Session '%s' is not yet terminated, forcing...", email.c_str());
        Terminate();
        LOG_INFO("Continuing Session '%s' destruction after termination...", email.c_str());
    }
    LOG_DEBUG("Terminating Control...");
    control.Terminate();
    LOG_DEBUG("Control terminated.");
    LOG_DEBUG("Terminating WorkLoop...");
    if (workLoop) {
        workLoop->Terminate(true); // from its own thread it stops without waiting for itself
    }
    workLoop.reset();
    LOG_DEBUG("WorkLoop terminated.");
    LOG_INFO("Session '%s' destructed.", email.c_str());
}

// A copy is returned under `idLock`, so callers on any thread get a consistent id.
std::string SessionImpl::GetNodeId()
{
    std::lock_guard<std::mutex> guard(idLock);
    return nodeId;
}

void SessionImpl::RegisterClients()
{
    // Only once a shared pointer holds the session: the first report comes at
    // once, on the reporter's thread, and is posted through weak_from_this.
    LOG_DEBUG("Registering Net::Info client...");
    netInfoClient = RegisterNetInfoClient();
    LOG_DEBUG("Net::Info client registered.");
    uint16_t port = user->GetP2pPort();
    if (port != 0) {
        LOG_DEBUG("Registering Net::NATT client...");
        portMapperClient = RegisterPortMapperClient(port);
        LOG_DEBUG("Net::NATT client registered.");
    }
}

// `make_shared` must come before `RegisterClients`, which needs `weak_from_this`. If identity
// setup or scheduling fails, null is returned and the session is destroyed when this function
// returns, and its destructor terminates it.
Session::Ptr Session::Create(UserPtr user, LogoutCallback logout)
{
    auto session = std::make_shared<SessionImpl>(user, std::move(logout));
    session->RegisterClients();
    if (session->SetupIdentity(user->GetCertificate()) && session->ScheduleConnectToMaster(0)) {
        return session;
    }
    LOG_ERROR("Failed to setup Identity or connect to Master Server.");
    return nullptr;
}

void SessionImpl::GetSessionInfo(SessionInfoRecord& record)
{
    // The record is reset first, so no field keeps a value from an earlier call. `server` is read
    // under the same lock as the node id.
    record = SessionInfoRecord{};
    record.nid = GetNodeId();
    record.name = user->GetNodeName();
    {
        std::lock_guard<std::mutex> guard(idLock);
        record.server = server;
    }
    record.email = user->GetEmail();
    record.level = level;
    record.nodes = nodesManager.GetNodeIds();
}

SSL::Context SessionImpl::GetSSLContext()
{
    std::lock_guard<std::mutex> guard(contextLock);
    return sslContext;
}

// ---- status flags ----

void SessionImpl::SetStatusFlag(int bit, bool value)
{
    // Only bits 0–7 fit in the status byte. For example, setting bit 2 gives mask 0x04: if that
    // bit is already 1, `next` equals `statusFlags` and the GUI is not notified. The mutex is
    // recursive, so flag getters called back on this thread during `NotifyServiceStatus` do not
    // deadlock.
    if (bit < 0 || bit > 7) {
        LOG_ERROR("Bad status flag #%d", bit);
        return;
    }
    LOG_DEBUG("StatusFlag '%s' (#%d) %s", StatusFlagName(bit), bit, value ? "is set" : "was cleared");
    std::lock_guard<std::recursive_mutex> guard(statusLock);
    const uint8_t mask = static_cast<uint8_t>(1u << bit);
    const uint8_t next = value ? (statusFlags | mask) : (statusFlags & ~mask);
    if (next == statusFlags) {
        return;
    }
    statusFlags = next;
    control.NotifyServiceStatus();
}

bool SessionImpl::IsServerLogged()
{
    std::lock_guard<std::recursive_mutex> guard(statusLock);
    return (statusFlags >> SERVER_LOGGED) & 1;
}

uint8_t SessionImpl::GetStatusFlags()
{
    std::lock_guard<std::recursive_mutex> guard(statusLock);
    return statusFlags;
}

// Each flag becomes one boolean in a nested object. The two "pipe" entries are always reported as
// true.
void SessionImpl::MakeServiceStatus(Json::Value& out)
{
    std::lock_guard<std::recursive_mutex> guard(statusLock);
    auto bit = [this](int n) { return ((statusFlags >> n) & 1) != 0; };
    out = Json::Value(Json::objectValue);
    out["ssl"]["crt_exists"] = bit(SSL_CRT_EXISTS);
    out["ssl"]["crt_valid"] = bit(SSL_CRT_VALID);
    out["server"]["connected"] = bit(SERVER_CONNECTED);
    out["server"]["logged"] = bit(SERVER_LOGGED);
    out["pipe"]["created"] = true;
    out["pipe"]["connected"] = true;
    out["usb"]["listen_port"] = bit(LISTEN_PORT);
    out["usb"]["external_ip"] = bit(EXTERNAL_IP);
    out["usb"]["driver_usb_ok"] = bit(USB_DRIVER_OK);
    out["usb"]["driver_serial_ok"] = bit(COM_DRIVER_OK);
}

// ---- records ----

void SessionImpl::MakeDevlistInfo(const std::set<std::string>* removed, Json::Value& out, const DeviceList* added,
                                  bool full)
{
    // Entries are merged into `out`, keyed by device id. A device is skipped when another node's
    // session owns it. A locked device is skipped unless `full`, and is shown as "lok" when
    // included. Types other than USB and COM are skipped. Removed ids are written after the added
    // ones, so an id in both lists ends as "del".
    if (!out.isObject()) {
        out = Json::Value(Json::objectValue);
    }
    const std::string own = GetNodeId();
    if (added) {
        for (const auto& [id, device] : *added) {
            if (!device) continue;
            if (auto owner = GetDeviceOwner(id); owner && owner->GetNodeId() != own) {
                LOG_DEBUG("Skipping device owned by another session '%s'", id.c_str());
                continue;
            }
            const bool locked = user->IsDeviceLocked(id);
            if (locked && !full) {
                LOG_DEBUG("Skipping locked device '%s'", id.c_str());
                continue;
            }
            Json::Value entry(Json::objectValue);
            entry["st"] = locked ? "lok" : "onl";
            Json::Value info(Json::objectValue);
            if (auto* usb = dynamic_cast<const USB::Device*>(device.get())) {
                info["name"] = USB::GetDeviceDisplayName(usb->description, usb->vendorName, usb->vendorId);
                info["nick"] = user->GetDeviceDescription(id);
                info["kind"] = "usb";
                Json::Value cls(Json::arrayValue);
                cls.append(usb->deviceClass);
                cls.append(usb->deviceSubClass);
                cls.append(usb->deviceProtocol);
                info["usb"]["cls"] = cls;
                info["usb"]["vid"] = usb->vendorId;
                info["usb"]["pid"] = usb->productId;
                info["usb"]["rev"] = usb->revision;
                info["usb"]["loc"] = usb->GetLocation();
            } else if (auto* com = dynamic_cast<const COM::Device*>(device.get())) {
                std::string cid;
                // A virtual COM port is listed only when this node has a connection for it.
                if (com->isVirtual && !connections.FindByDevice(own, id, cid)) {
                    continue; // one of our own virtual port ends
                }
                std::string nick = user->GetDeviceDescription(id);
                info["name"] = com->portName;
                info["nick"] = nick.empty() ? com->description : nick;
                info["kind"] = "ser";
                if (full) {
                    info["com"]["original_name"] = com->originalName;
                }
            } else {
                continue;
            }
            entry["info"] = info;
            if (full) {
                Json::Value conn(Json::objectValue);
                std::string cid;
                // Connection details come from the node manager when it has them, and otherwise
                // from the live local connection.
                if (nodesManager.GetConnectionInfo(own, id, conn)) {
                    entry["conn"] = conn;
                } else if (connections.FindByDevice(own, id, cid)) {
                    Json::Value info2(Json::objectValue);
                    if (connections.GetConnectionInfo(cid, info2)) entry["conn"] = info2;
                }
                auto inv = serverInvites.find(id);
                if (inv != serverInvites.end() && !inv->second.empty()) {
                    Json::Value list(Json::arrayValue);
                    for (const auto& [to, invite] : inv->second) {
                        Json::Value item(Json::objectValue);
                        item["invid"] = invite.first;
                        item["to"] = to;
                        item["st"] = invite.second;
                        list.append(item);
                    }
                    entry["invites"] = list;
                }
            }
            out[id] = entry;
        }
    }
    if (removed) {
        for (const auto& id : *removed) {
            Json::Value entry(Json::objectValue);
            entry["st"] = "del";
            out[id] = entry;
        }
    }
}

void SessionImpl::MakeIflistInfo(const std::vector<LocalAddress>* added, const std::vector<LocalAddress>* removed,
                                 Json::Value& out, std::optional<bool> udp)
{
    // Without a P2P port, `out` is left untouched. Each address is keyed as "ip:port": added ones
    // map to true and removed ones to false. Removals are written last, so they win for an address
    // in both lists. "udp" is written only when a value is given.
    const uint16_t port = user->GetP2pPort();
    if (port == 0) {
        LOG_ERROR("We are not listening for any P2P port, so we won't send 'info_network_interface' to Master");
        return;
    }
    if (!out.isObject()) {
        out = Json::Value(Json::objectValue);
    }
    Json::Value& addr = out["addr"];
    if (!addr.isObject()) addr = Json::Value(Json::objectValue);
    const std::string suffix = ":" + std::to_string(port);
    if (added) {
        for (const auto& a : *added) {
            if (!IsUnspecified(a)) addr[AddressText(a) + suffix] = true;
        }
    }
    if (removed) {
        for (const auto& a : *removed) {
            if (!IsUnspecified(a)) addr[AddressText(a) + suffix] = false;
        }
    }
    if (udp) {
        out["udp"] = *udp;
    }
}

// This works like `MakeIflistInfo` but for mapped endpoints, each keyed with its own port.
// Endpoints with a zero address are skipped, and removals overwrite additions.
void SessionImpl::MakeMappingsInfo(const std::set<MappedEndpoint>* removed, Json::Value& out,
                                   const std::set<MappedEndpoint>* added)
{
    if (!out.isObject()) {
        out = Json::Value(Json::objectValue);
    }
    Json::Value& addr = out["addr"];
    if (!addr.isObject()) addr = Json::Value(Json::objectValue);
    if (added) {
        for (const auto& [address, port] : *added) {
            if (address != 0) addr[Ipv4Text(address) + ":" + std::to_string(port)] = true;
        }
    }
    if (removed) {
        for (const auto& [address, port] : *removed) {
            if (address != 0) addr[Ipv4Text(address) + ":" + std::to_string(port)] = false;
        }
    }
}

Json::Value SessionImpl::MakeDirectInfo(const std::map<std::string, bool>& visibility)
{
    Json::Value out(Json::objectValue);
    for (const auto& [id, visible] : visibility) out[id] = visible;
    return out;
}

// Interface addresses and mapped endpoints are merged into one "addr" object, and a mapped entry
// replaces an interface entry with the same key. When there is no P2P port, only the mapped and
// configured entries remain. "direct" is always empty here.
Json::Value SessionImpl::MakeNodeInfo()
{
    Json::Value devs(Json::objectValue);
    MakeDevlistInfo(nullptr, devs, &localDevices, false);

    Json::Value iflist(Json::objectValue);
    const std::vector<LocalAddress> addresses = CurrentAddresses();
    MakeIflistInfo(&addresses, nullptr, iflist, localUdpKnown);

    Json::Value mapped(Json::objectValue);
    MakeMappingsInfo(nullptr, mapped, &mappings);
    Json::Value addr = JsonRead::Get(iflist, "addr").isObject() ? iflist["addr"] : Json::Value(Json::objectValue);
    for (const auto& name : mapped["addr"].getMemberNames()) addr[name] = mapped["addr"][name];

    // Extra mappings configured by hand; the list ends at the first empty index.
    for (unsigned n = 0;; ++n) {
        // Indices 0, 1, 2 and so on are read until the first empty one. An entry is kept, under
        // its configured text, only when its host parses as a non-zero IPv4 address.
        const std::string text = Config::GetString(Config::AddPortMappingName(n), "");
        if (text.empty()) break;
        std::string host, port;
        Net::Tools::SplitHostPort(text, host, port);
        in_addr v4{};
        if (::inet_pton(AF_INET, host.c_str(), &v4) == 1 && v4.s_addr != 0) {
            addr[text] = true;
        }
    }

    Json::Value node(Json::objectValue);
    node["devs"] = devs;
    node["addr"] = addr;
    node["udp"] = localUdpKnown;
    node["direct"] = Json::Value(Json::objectValue);
    Json::Value out(Json::objectValue);
    out["node"] = node;
    return out;
}

// Returns a copy of the cached interface list, so callers can keep it while the cache changes.
std::vector<LocalAddress> SessionImpl::CurrentAddresses()
{
    return localInterfaces;
}

// ---- device ownership ----

std::shared_ptr<Session::Info> SessionImpl::InfoPtr()
{
    // Every delegate starts with Session::Info; pick one so the pointer is unambiguous.
    return std::shared_ptr<Session::Info>(shared_from_this(), static_cast<Session::NodesManager::Delegate*>(this));
}

// Returns null both for a device never claimed and for one whose owning session has been
// destroyed.
std::shared_ptr<Session::Info> SessionImpl::GetDeviceOwner(const std::string& deviceId)
{
    Ownership& o = GetOwnership();
    std::lock_guard<std::mutex> guard(o.lock);
    auto it = o.owners.find(deviceId);
    return it == o.owners.end() ? nullptr : it->second.lock();
}

// A claim succeeds when no live session owns the device or when the owner has the same node id.
// For example, if A holds a device, B's claim fails; once A's session is destroyed its weak entry
// expires and B's claim succeeds. A refused claim leaves the existing owner in place.
bool SessionImpl::SetDeviceOwner(const std::shared_ptr<Session::Info>& claimer, const std::string& deviceId)
{
    if (!claimer) {
        return false;
    }
    Ownership& o = GetOwnership();
    std::lock_guard<std::mutex> guard(o.lock);
    auto& entry = o.owners[deviceId];
    if (auto owner = entry.lock()) {
        const std::string ownerNode = owner->GetNodeId();
        if (ownerNode == claimer->GetNodeId()) {
            LOG_DEBUG("Device '%s' re-claimed by Node #%s", deviceId.c_str(), ownerNode.c_str());
            return true;
        }
        LOG_INFO("Device '%s' is already owned by Node #%s", deviceId.c_str(), ownerNode.c_str());
        return false;
    }
    entry = claimer;
    LOG_DEBUG("Device '%s' claimed by Node #%s", deviceId.c_str(), claimer->GetNodeId().c_str());
    return true;
}

// The entry is removed whoever holds it, and removing an id that is not there has no effect.
void SessionImpl::ClearDeviceOwner(const std::string& deviceId)
{
    Ownership& o = GetOwnership();
    std::lock_guard<std::mutex> guard(o.lock);
    o.owners.erase(deviceId);
    LOG_DEBUG("Device '%s' was released", deviceId.c_str());
}

// ---- banners ----

void SessionImpl::UpdateBanners(const Json::Value& xBanners)
{
    // Non-object input is ignored. A diff update that arrives before activation is dropped, since
    // there is nothing yet to apply it to. Each accepted update sends the full merged banner set
    // to the GUI.
    if (!xBanners.isObject()) {
        return;
    }
    if (JsonRead::Bool(JsonRead::Get(xBanners, "diff")) && !activated) {
        LOG_WARNING("diff before login");
        return;
    }
    Banners::Update(banners, xBanners);
    Json::Value record(Json::objectValue);
    record["banners"] = Banners::Get(banners);
    control.NotifyBanners(record);
}

bool SessionImpl::ControlWantsBanners(Json::Value& out)
{
    // Returns the current merged banner set in the same "banners" shape that `UpdateBanners`
    // pushes to the GUI.
    out = Json::Value(Json::objectValue);
    out["banners"] = Banners::Get(banners);
    return true;
}

bool SessionImpl::ControlWantsServiceStatus(Json::Value& status)
{
    MakeServiceStatus(status);
    return true;
}

} // namespace tarnwick
