#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/Core/WorkLoop.h"
#include "platform/NetLink.h"

namespace tarnwick::Net::Info {

// An IP address of an interface (scope id always 0).
struct Address {
    enum Family { kIPv4 = 0, kIPv6 = 1 };
    int family = kIPv4;
    std::array<uint8_t, 16> bytes{}; // IPv4 in the first four, network order

    static Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
    static Address V4(uint32_t networkOrder);
    static Address V6(const std::array<uint8_t, 16>& bytes);
    uint32_t V4NetworkOrder() const;
    std::string ToString() const;

    // IPv4 before IPv6; IPv4 by value, IPv6 by its bytes.
    bool operator<(const Address& other) const;
    bool operator==(const Address& other) const = default;
};

// One local interface that is up and has usable addresses.
struct Interface {
    int32_t index = 0;
    std::string name;
    std::string mac = "00-00-00-00-00-00";
    std::set<Address> addresses;
    uint32_t ipv4 = 0;    // first IPv4 address, network order
    uint32_t gateway = 0; // default IPv4 gateway, network order
    std::string gatewayMac = "00-00-00-00-00-00";

    bool operator==(const Interface& other) const = default;
};

// Orders by hardware-address text, then by the address sets element by element.
struct LessInterface {
    bool operator()(const Interface& a, const Interface& b) const;
};

using InterfaceSet = std::set<Interface, LessInterface>;
using Callback = std::function<void(const InterfaceSet&)>;

// Where the service reads the time; tests drive it.
struct Clock {
    std::function<int64_t()> nowSeconds; // seconds since the epoch
    std::function<void()> sleepSecond;
    static Clock System();
};

// The platform-independent part: debounced updates on "net:info", clients.
class Common {
public:
    explicit Common(Clock clock = Clock::System());
    virtual ~Common();
    Common(const Common&) = delete;
    Common& operator=(const Common&) = delete;

    virtual bool Update(InterfaceSet& interfaces) = 0;
    virtual void Terminate() = 0;

    // Ids start at 1 and are never reused; the callback gets the current set at once.
    int AddClient(Callback callback);
    void RemoveClient(int id);
    // The update starts no earlier than delay seconds after the last report.
    void ScheduleUpdate(int64_t delaySeconds);
    void NotifyClients();
    // Launch and terminate "net:info". A derived class stops its own threads
    // and calls Shutdown in its destructor, before this part goes.
    virtual void Startup();
    virtual void Shutdown();

    uint64_t UpdateCount() const { return updateSerial.load(); }

protected:
    void RunUpdate();

    Clock clock;
    Core::WorkLoop::Ptr loop;
    std::atomic<bool> scheduled{false};
    std::atomic<int64_t> dueTime{0};
    std::atomic<uint64_t> reports{0}; // ScheduleUpdate calls, to see one during a query
    InterfaceSet current; // touched on the loop only
    std::atomic<int64_t> lastUpdateTime{0};
    // Clients are told about every update by its serial number, not its second,
    // so that two updates within one second both reach them.
    std::atomic<uint64_t> updateSerial{0};

    struct Client {
        Callback callback;
        uint64_t delivered = 0;
    };
    std::map<int, Client> clients;
    std::mutex clientsMutex;
    std::atomic<int> lastClientId{0};
};

// Turns the system's adapters into interface records: adapters that are up,
// without loopback, unspecified and IPv6 link-local addresses, without Teredo
// adapters and, while Hamachi is online, without Hamachi's 25.0.0.0/8.
using GatewayMacLookup = std::function<std::string(const Platform::NetLink::IpAddress&)>;
void BuildInterfaces(const std::vector<Platform::NetLink::Adapter>& adapters, bool hamachiOnline,
                     const GatewayMacLookup& gatewayMac, InterfaceSet& out);

// Hamachi's network state from its engine file: the first non-empty line with
// "Reconnect" tells, online unless it ends in '0'. Nothing when no line tells
// or a line is longer than 127 characters before one did.
std::optional<bool> HamachiOnlineFromEngineText(const std::string& text);

// The Linux implementation: getifaddrs and rtnetlink, with change reports.
class Linux : public Common, public std::enable_shared_from_this<Linux> {
public:
    struct Options {
        std::string hamachiDir = "/var/lib/logmein-hamachi";
        std::string hamachiEngineFile = "h2-engine.ini";
    };
    explicit Linux(Options options, Clock clock = Clock::System());
    Linux() : Linux(Options()) {}
    ~Linux() override;

    bool Update(InterfaceSet& interfaces) override;
    void Terminate() override { Shutdown(); }
    void Startup() override;
    void Shutdown() override;

    bool HamachiOnline() const { return hamachiOnline.load(); }

private:
    bool ReadHamachiStatus();
    void StopHamachiWatch();

    Options options;
    Platform::NetLink::ChangeWatcher watcher;
    bool watching = false;
    Platform::NetLink::FolderWatcher hamachiWatch;
    bool hamachiInstalled = false;
    std::atomic<bool> hamachiOnline{false};
    std::string hamachiEnginePath;
};

// Process-wide service.
std::shared_ptr<Common> Instance();
std::shared_ptr<Common> Create();
void SetInstance(std::shared_ptr<Common> instance);
int AddClient(Callback callback);
void RemoveClient(int id);

} // namespace tarnwick::Net::Info
