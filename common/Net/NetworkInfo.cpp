/*
 * Collects the host's network interfaces that are up, with their usable addresses, and delivers
 * them to registered callbacks. Change reports call ScheduleUpdate, which pushes a due time
 * forward and posts at most one RunUpdate onto the loop. RunUpdate waits out the due time,
 * rebuilds current through the virtual Update, bumps updateSerial and notifies each client that
 * has not yet seen that serial. Linux supplies Update from netlink adapter data filtered by
 * BuildInterfaces, and it watches a directory to keep the hamachiOnline flag that excludes one
 * address range. A process-wide instance is created lazily behind a mutex.
 */
#include "common/Net/NetworkInfo.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/Core/Logging.h"
#include "common/Net/Tools.h"

namespace tarnwick::Net::Info {

namespace NL = Platform::NetLink;

Address Address::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    Address r;
    r.family = kIPv4;
    r.bytes[0] = a;
    r.bytes[1] = b;
    r.bytes[2] = c;
    r.bytes[3] = d;
    return r;
}

// The four bytes are copied as they lie in memory, so a value already in network order keeps its
// byte order in bytes[0..3].
Address Address::V4(uint32_t networkOrder)
{
    Address r;
    r.family = kIPv4;
    std::memcpy(r.bytes.data(), &networkOrder, 4);
    return r;
}

Address Address::V6(const std::array<uint8_t, 16>& b)
{
    Address r;
    r.family = kIPv6;
    r.bytes = b;
    return r;
}

uint32_t Address::V4NetworkOrder() const
{
    uint32_t v = 0;
    std::memcpy(&v, bytes.data(), 4);
    return v;
}

std::string Address::ToString() const
{
    // Zero-filled, so if inet_ntop writes nothing the result is an empty string.
    char text[INET6_ADDRSTRLEN] = {};
    if (family == kIPv4)
        ::inet_ntop(AF_INET, bytes.data(), text, sizeof text);
    else
        ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    return text;
}

bool Address::operator<(const Address& other) const
{
    if (family != other.family)
        return family < other.family;
    // Network-order bytes compare as the host-order value does.
    size_t n = family == kIPv4 ? 4 : 16;
    return std::memcmp(bytes.data(), other.bytes.data(), n) < 0;
}

bool LessInterface::operator()(const Interface& a, const Interface& b) const
{
    // mac is formatted text, so this is string order. Equal macs fall back to the address sets;
    // index, name and gateway are not compared, so two records with the same mac and addresses
    // count as one in an InterfaceSet.
    if (a.mac != b.mac)
        return a.mac < b.mac;
    return std::lexicographical_compare(a.addresses.begin(), a.addresses.end(), b.addresses.begin(),
                                        b.addresses.end());
}

Clock Clock::System()
{
    Clock c;
    c.nowSeconds = [] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    };
    c.sleepSecond = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
    return c;
}

Common::Common(Clock c) : clock(std::move(c)), loop(Core::WorkLoop::Create("net:info")) {}

Common::~Common()
{
    // Stops the loop if a derived destructor or Shutdown has not already done so.
    if (loop->IsActive())
        loop->Terminate(true);
}

void Common::Startup()
{
    if (loop->IsActive()) {
        LOG_WARNING("WorkLoop is already working");
        return;
    }
    // An update cancelled by an earlier Shutdown left the flag behind.
    scheduled.store(false);
    loop->Launch(1);
    // A delay of 0 makes the first update due at once, so new clients get a set soon after
    // startup.
    ScheduleUpdate(0);
}

void Common::Shutdown()
{
    if (!loop->IsActive()) {
        LOG_WARNING("WorkLoop was terminated");
        return;
    }
    loop->Terminate(true);
}

void Common::ScheduleUpdate(int64_t delaySeconds)
{
    // Each report moves the due time forward. For example, reports at t=100 and t=101 with delay 2
    // make RunUpdate wait until t=103.
    dueTime.store(clock.nowSeconds() + delaySeconds);
    ++reports;
    // Only the caller that flips the flag from false to true posts a run; later callers just move
    // the due time. If Post fails, the flag is cleared so that a later report can post again.
    if (!scheduled.exchange(true)) {
        LOG_DEBUG("Scheduling Interfaces update");
        if (!loop->Post([this] { RunUpdate(); }))
            scheduled.store(false);
    } else {
        LOG_DEBUG("Interfaces update is on hold");
    }
}

void Common::RunUpdate()
{
    // Rechecks dueTime each second because reports can move it during the wait. It returns without
    // updating if the loop was stopped meanwhile.
    while (dueTime.load() > clock.nowSeconds()) {
        LOG_DEBUG("Holding update for a second");
        clock.sleepSecond();
        if (!loop->IsActive())
            return;
    }
    // Read before the query, so that a report arriving during Update is detected below.
    uint64_t reportsAtStart = reports.load();
    LOG_DEBUG("Started updating Interfaces");
    lastUpdateTime.store(clock.nowSeconds());
    // current is rebuilt from empty. If the query fails, it stays empty and is still published
    // under a new serial.
    current.clear();
    Update(current);
    ++updateSerial;
    LOG_DEBUG("Completed updating Interfaces");
    // Cleared before the check below, so that any report from here on can post its own run.
    scheduled.store(false);
    // A report that came while the adapters were being read may not be in this
    // set: run once more rather than lose it.
    if (reports.load() != reportsAtStart && !scheduled.exchange(true)) {
        LOG_DEBUG("Scheduling Interfaces update");
        if (!loop->Post([this] { RunUpdate(); }))
            scheduled.store(false);
    }
    // Runs even when another run was just posted; that run notifies again under its own serial.
    NotifyClients();
}

int Common::AddClient(Callback callback)
{
    // An empty callback gets 0, an id no client ever has, since ids start at 1.
    if (!callback)
        return 0;
    std::lock_guard<std::mutex> guard(clientsMutex);
    int id = ++lastClientId;
    clients[id] = Client{std::move(callback), 0};
    LOG_DEBUG("Add NetInfo client #%d", id);
    // Posted so that the first delivery happens on the loop. The new client has delivered 0, so it
    // gets current as soon as any update exists.
    loop->Post([this] { NotifyClients(); });
    return id;
}

void Common::RemoveClient(int id)
{
    std::lock_guard<std::mutex> guard(clientsMutex);
    LOG_DEBUG("Remove NetInfo client #%d", id);
    clients.erase(id);
}

void Common::NotifyClients()
{
    // Callbacks run with clientsMutex held. A callback must not call AddClient or RemoveClient,
    // which lock the same non-recursive mutex.
    std::lock_guard<std::mutex> guard(clientsMutex);
    if (clients.empty()) {
        LOG_WARNING("No clients to notified");
        return;
    }
    uint64_t serial = updateSerial.load();
    // Serial 0 means no update has run yet; a client added before the first update is reached by
    // that update's own notify.
    if (serial == 0) {
        LOG_WARNING("No Interfaces info yet");
        return;
    }
    for (auto& [id, client] : clients) {
        // delivered holds the last serial given, so each client gets each serial at most once,
        // however many times this runs.
        if (client.delivered >= serial)
            continue;
        LOG_DEBUG("Notifying Client #%d", id);
        client.delivered = serial;
        client.callback(current);
    }
}

namespace {

bool IsUnspecified(const NL::IpAddress& a)
{
    // Only the address's own length is checked: 4 bytes for IPv4 and all 16 for IPv6.
    size_t n = a.family == NL::IpAddress::kIPv4 ? 4 : 16;
    return std::all_of(a.bytes.begin(), a.bytes.begin() + static_cast<long>(n), [](uint8_t b) { return b == 0; });
}

bool IsLoopback(const NL::IpAddress& a)
{
    if (a.family == NL::IpAddress::kIPv4)
        return a.bytes[0] == 127;
    static const std::array<uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a.bytes == one;
}

bool IsLinkLocalV6(const NL::IpAddress& a)
{
    // Matches fe80::/10: first byte 0xfe and top two bits of the second byte 10. So fe80 and febf
    // match, but fec0 does not.
    return a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80;
}

// Teredo's prefix 2001:0::/32.
bool IsTeredo(const NL::IpAddress& a)
{
    return a.bytes[0] == 0x20 && a.bytes[1] == 0x01 && a.bytes[2] == 0 && a.bytes[3] == 0;
}

Address ToAddress(const NL::IpAddress& a)
{
    if (a.family == NL::IpAddress::kIPv4)
        return Address::V4(a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
    return Address::V6(a.bytes);
}

} // namespace

void BuildInterfaces(const std::vector<NL::Adapter>& adapters, bool hamachiOnline, const GatewayMacLookup& gatewayMac,
                     InterfaceSet& out)
{
    // Indices count adapters that are up, including those dropped later. If up adapters A (no
    // usable addresses) and B are present, B gets index 1.
    int32_t upIndex = 0;
    for (auto& adapter : adapters) {
        if (!adapter.up)
            continue;
        Interface rec;
        rec.index = upIndex++;
        rec.name = adapter.name;
        const NL::IpAddress* gateway = nullptr;
        for (auto& g : adapter.gateways) {
            if (g.family == NL::IpAddress::kIPv4 && !IsUnspecified(g) && !IsLoopback(g)) {
                gateway = &g;
                break;
            }
        }
        bool teredo = false;
        for (auto& a : adapter.addresses) {
            if (a.family != NL::IpAddress::kIPv4 && a.family != NL::IpAddress::kIPv6) {
                LOG_WARNING("Unknown address family: %d", a.systemFamily);
                continue;
            }
            if (IsUnspecified(a) || IsLoopback(a))
                continue;
            if (a.family == NL::IpAddress::kIPv6) {
                if (IsLinkLocalV6(a))
                    continue;
                // A Teredo address drops the whole adapter, including addresses already collected
                // from it.
                if (IsTeredo(a)) {
                    teredo = true;
                    break;
                }
            }
            Address addr = ToAddress(a);
            // ipv4 is the first IPv4 address in adapter order, not the smallest one in the set.
            if (addr.family == Address::kIPv4 && rec.ipv4 == 0)
                rec.ipv4 = addr.V4NetworkOrder();
            rec.addresses.insert(addr);
        }
        if (teredo || rec.addresses.empty())
            continue;
        if (hamachiOnline && std::any_of(rec.addresses.begin(), rec.addresses.end(), [](const Address& a) {
                return a.family == Address::kIPv4 && a.bytes[0] == 25;
            }))
            continue;
        rec.mac = Tools::MacToString(adapter.hardwareAddress.data(), adapter.hardwareAddress.size());
        if (gateway) {
            // Copies the gateway's first four bytes in network order, the same layout as ipv4.
            std::memcpy(&rec.gateway, gateway->bytes.data(), 4);
            if (gatewayMac) {
                std::string mac = gatewayMac(*gateway);
                // An empty lookup result keeps the default all-zero text.
                if (!mac.empty())
                    rec.gatewayMac = mac;
            }
        }
        // The insert is ignored if an equal record is already in out under LessInterface, meaning
        // one with the same mac and addresses.
        out.insert(std::move(rec));
    }
}

std::optional<bool> HamachiOnlineFromEngineText(const std::string& textIn)
{
    // Only text before the first NUL is read, at most 4095 characters. Without a NUL, find returns
    // npos and min picks 4095.
    std::string text = textIn.substr(0, std::min<size_t>(textIn.find('\0'), 4095));
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        // When there is no trailing newline, end is size(), so pos passes the end and the loop
        // stops after the last line.
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > 127)
            return std::nullopt;
        if (line.empty() || line.find("Reconnect") == std::string::npos)
            continue;
        // "Reconnect=1" gives true and "Reconnect=0" gives false. A bare "Reconnect" ends in 't',
        // so it gives true.
        return line.back() != '0';
    }
    return std::nullopt;
}

Linux::Linux(Options o, Clock c) : Common(std::move(c)), options(std::move(o)) {}

Linux::~Linux()
{
    watcher.Stop();
    StopHamachiWatch();
    if (loop->IsActive())
        loop->Terminate(true);
}

void Linux::Startup()
{
    Common::Startup();
    // The service counts as installed only when the engine file can be opened now.
    hamachiInstalled = !options.hamachiDir.empty() &&
                       std::ifstream(options.hamachiDir + "/" + options.hamachiEngineFile).good();
    if (hamachiInstalled) {
        hamachiEnginePath = options.hamachiDir + "/" + options.hamachiEngineFile;
        LOG_INFO("LogMeIn Hamachi v%s configs: '%s'", "linux", options.hamachiDir.c_str());
        // A failed read ends the watch (on the watcher's own thread).
        bool ok = hamachiWatch.Start(options.hamachiDir, [this] { return ReadHamachiStatus(); });
        // The watch starts before this first read, so a change written after the read still
        // triggers another read. The first read sets the flag before later updates.
        if (ok)
            ok = ReadHamachiStatus();
        if (!ok) {
            StopHamachiWatch();
            LOG_ERROR("Failed to setup Hamachi's config directory changes notifications");
        }
    }
    // Change reports delay the update by 2 seconds, so a burst of changes collapses into one
    // update.
    if (!watching)
        watching = watcher.Start([this] { ScheduleUpdate(2); });
}

void Linux::Shutdown()
{
    // Both watchers stop before the loop is terminated, so no watcher callback runs while it goes
    // down.
    if (watching) {
        watcher.Stop();
        watching = false;
    }
    StopHamachiWatch();
    Common::Shutdown();
}

void Linux::StopHamachiWatch()
{
    hamachiWatch.Stop();
}

bool Linux::ReadHamachiStatus()
{
    std::ifstream file(hamachiEnginePath, std::ios::binary);
    if (!file) {
        LOG_ERROR("Failed to open '%s'. Shutting down...", hamachiEnginePath.c_str());
        return false;
    }
    // Reads at most 4095 bytes, the cap the parser also applies; gcount trims the string to what
    // was actually read.
    std::string text(4095, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(file.gcount()));
    auto online = HamachiOnlineFromEngineText(text);
    // When no line tells, the previous value is kept; the flag changes only on a line that tells.
    if (online && *online != hamachiOnline.load()) {
        hamachiOnline.store(*online);
        LOG_INFO("Hamachi network is %s", *online ? "Online" : "Offline");
    }
    // Returns true even when no line tells, so only a failure to open the file ends the watch.
    return true;
}

bool Linux::Update(InterfaceSet& interfaces)
{
    std::vector<NL::Adapter> adapters;
    std::string error;
    if (!NL::QueryAdapters(adapters, error)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    // The lookup runs only for kept adapters that have a gateway. A neighbour-table failure or
    // missing entry leaves gatewayMac at its default.
    BuildInterfaces(adapters, hamachiOnline.load(), [](const NL::IpAddress& gateway) {
        std::vector<uint8_t> mac;
        std::string err;
        if (!NL::LookupNeighbour(gateway, mac, err)) {
            LOG_ERROR("Unable to read the neighbour table: %s", err.c_str());
            return std::string();
        }
        return mac.empty() ? std::string() : Tools::MacToString(mac.data(), mac.size());
    }, interfaces);
    return true;
}

namespace {
std::mutex g_instanceLock;
std::shared_ptr<Common> g_instance;
} // namespace

std::shared_ptr<Common> Create()
{
    // Always builds the Linux service and starts it before returning the pointer.
    auto info = std::make_shared<Linux>();
    info->Startup();
    return info;
}

void SetInstance(std::shared_ptr<Common> instance)
{
    std::shared_ptr<Common> previous;
    {
        std::lock_guard<std::mutex> guard(g_instanceLock);
        previous = std::move(g_instance);
        g_instance = std::move(instance);
    }
    // Released outside the lock: its destructor joins threads.
}

std::shared_ptr<Common> Instance()
{
    std::lock_guard<std::mutex> guard(g_instanceLock);
    // Created under the lock, so concurrent first callers share one instance; Startup runs with
    // the lock held.
    if (!g_instance)
        g_instance = Create();
    return g_instance;
}

int AddClient(Callback callback)
{
    // Goes through Instance, so the first client of the process starts the service.
    return Instance()->AddClient(std::move(callback));
}

void RemoveClient(int id)
{
    Instance()->RemoveClient(id);
}

} // namespace tarnwick::Net::Info
