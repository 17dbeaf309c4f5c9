/*
 * Watches the machine for shareable devices and keeps a map of them keyed by location. Kernel
 * uevents and a backing-off timer both lead to Scan, which enumerates USB host controllers and
 * serial ports; ApplyScan then adds new entries and removes missing ones, asking a served device's
 * Owner before replacing or dropping it. Each change schedules a debounced Refresh on the
 * usb:notes loop, which rekeys the map by device id and hands the list to the callback. The free
 * functions drive one lazily created monitor for the process.
 */
#include "service/devices/Notifications.h"

#include <map>
#include <vector>

#include "common/Core/DeviceNames.h"
#include "common/Core/Logging.h"
#include "common/Core/RegistryConfig.h"
#include "platform/Paths.h"
#include "platform/Sysfs.h"
#include "platform/SysfsSerial.h"
#include "service/devices/COMDevice.h"
#include "service/devices/USBDevice.h"

namespace tarnwick::USB::Notifications {

namespace {

// Prefers the USB product, then the manufacturer, then the vendor name, then a generic label, and
// appends the port name; e.g. USB port ttyUSB0 with no strings and an empty vendor name gives "USB
// Serial Port (ttyUSB0)".
std::string FriendlyName(const Platform::Sysfs::TtyPort& port)
{
    std::string what;
    if (port.usb) {
        what = port.usbProduct;
        if (what.empty())
            what = port.usbManufacturer;
        if (what.empty())
            what = GetVendorName(port.usbVendorId);
        if (what.empty())
            what = "USB Serial Port";
    } else {
        what = "Communications Port";
    }
    return what + " (" + port.name + ")";
}

// Only usb and tty events with one of these five actions count, so other actions neither rescan
// nor reset the back-off.
bool IsDeviceChange(const Platform::Uevent& ev)
{
    if (ev.subsystem != "usb" && ev.subsystem != "tty")
        return false;
    return ev.action == "add" || ev.action == "remove" || ev.action == "bind" || ev.action == "unbind" ||
           ev.action == "overflow";
}

} // namespace

Options DefaultOptions()
{
    Options o;
    o.sysroot = Platform::Sysfs::DefaultRoot();
    std::string root = Platform::NodeRoot();
    o.virtualPortDir = Config::GetString(Config::kVirtualPortsDir, root.empty() ? std::string() : root + "/ports");
    return o;
}

std::shared_ptr<Monitor> Monitor::Create(Options options, std::unique_ptr<Platform::UeventSource> source)
{
    // The constructor is private so each monitor is owned by a shared_ptr, which the
    // weak_from_this captures in every posted callback require.
    return std::shared_ptr<Monitor>(new Monitor(std::move(options), std::move(source)));
}

Monitor::Monitor(Options o, std::unique_ptr<Platform::UeventSource> s)
    : options(std::move(o)), source(std::move(s)), loop(Core::WorkLoop::Create("usb:notes")),
      timers(Core::WorkLoop::Create("usb:rescan"))
{
}

Monitor::~Monitor()
{
    // Stopping here too means a monitor dropped without Terminate leaves no loop running.
    Terminate();
}

void Monitor::Launch(ListCallback cb)
{
    std::weak_ptr<Monitor> weak = weak_from_this();
    {
        std::lock_guard<std::mutex> guard(timerMutex);
        // Cleared so a monitor terminated earlier can be launched again; DeviceChanged and
        // RescanTimer read this flag.
        terminated = false;
    }
    timers->Launch(1);
    {
        // As the notification window's creation: full back-off until the first change.
        std::lock_guard<std::mutex> guard(timerMutex);
        // With the defaults maxBackoff 6 and backoffStepMs 10000, the first periodic rescan comes
        // 60000 ms after launch.
        backoff = options.maxBackoff;
        ArmRescan(backoff * options.backoffStepMs);
    }
    // The event source starts before the first scan, so a change during that scan still arms a
    // rescan.
    if (source) {
        source->Start([weak](const Platform::Uevent& ev) {
            if (auto self = weak.lock())
                self->DeviceChanged(ev);
        });
    }
    // The first scan runs on the calling thread before usb:notes is launched.
    Scan();
    loop->Launch(1);
    {
        std::lock_guard<std::mutex> guard(callbackMutex);
        callback = std::move(cb);
        // Without a callback no first refresh is scheduled; scans still keep the map current for
        // Devices().
        if (!callback)
            return;
    }
    // The callback is stored before this refresh is scheduled, so Refresh finds it.
    ScheduleRefresh(options.firstRefreshMs);
}

void Monitor::Terminate()
{
    {
        std::lock_guard<std::mutex> guard(timerMutex);
        // Set first so a rescan that finishes during shutdown arms no other and a late event is
        // dropped.
        terminated = true;
    }
    if (source)
        source->Stop();
    // Joins a rescan in progress; the timer lock is not held here.
    timers->Terminate(true);
    loop->Terminate(true);
}

void Monitor::ArmRescan(int64_t delayMs)
{
    // Every caller holds timerMutex; cancelling first keeps at most one rescan pending.
    timers->Cancel(pendingRescan);
    auto weak = weak_from_this();
    pendingRescan = timers->PostDelayed(delayMs, [weak] {
        if (auto self = weak.lock())
            self->RescanTimer();
    });
}

void Monitor::DeviceChanged(const Platform::Uevent& ev)
{
    if (!IsDeviceChange(ev))
        return;
    LOG_TRACE("%s %s (%s)", ev.action.c_str(), ev.devpath.c_str(), ev.subsystem.c_str());
    std::lock_guard<std::mutex> guard(timerMutex);
    if (terminated)
        return;
    // E.g. an add event arms a rescan in 1000 ms and sets backoff to 0, so after that scan the
    // next periodic rescan is 10000 ms away, then 20000, rising to 60000.
    ArmRescan(options.changeRescanMs);
    backoff = 0;
    // Reset at the start of each timed scan and read by RescanTimer after it.
    changedDuringScan = true;
}

void Monitor::RescanTimer()
{
    {
        std::lock_guard<std::mutex> guard(timerMutex);
        changedDuringScan = false;
    }
    Scan();
    std::lock_guard<std::mutex> guard(timerMutex);
    // A change during the scan armed its own, earlier rescan: keep that one.
    if (terminated || changedDuringScan)
        return;
    // backoff stops at maxBackoff, capping the interval at maxBackoff * backoffStepMs.
    if (backoff < options.maxBackoff)
        ++backoff;
    ArmRescan(backoff * options.backoffStepMs);
}

void Monitor::Scan()
{
    // Serializes whole scans from Launch, the rescan timer and the free Scan, so two ApplyScan
    // passes never interleave.
    std::lock_guard<std::mutex> guard(scanMutex);
    ++scans;
    CUsbTreeNode root;
    CUsbDeviceMap scanned;
    // USB devices fill scanned keyed by location, then serial ports join the same map keyed by
    // port name, which is also their location.
    CUsbDevInfo(options.sysroot).EnumerateHostControllers(scanned, root);
    ScanSerialPorts(scanned);
    ApplyScan(scanned);
}

void Monitor::ScanSerialPorts(CUsbDeviceMap& map)
{
    // Kind bits: 1 a port with hardware, 2 one of our own virtual port ends.
    struct Seen {
        int kind = 0;
        std::string description;
    };
    std::map<std::string, Seen> ports;
    for (auto& port : Platform::Sysfs::ListSerialPorts(options.sysroot)) {
        auto& seen = ports[port.name];
        seen.kind |= 1;
        seen.description = FriendlyName(port);
    }
    for (auto& name : Platform::Sysfs::ListVirtualPorts(options.virtualPortDir))
        ports[name].kind |= 2;
    for (auto& [name, seen] : ports) {
        // A virtual port end alone is never offered again.
        if (!(seen.kind & 1))
            continue;
        // isVirtual is set only when a hardware port is also among the virtual port ends (kind 3).
        map[name] = std::make_shared<COM::Device>(name, seen.description, seen.kind != 1);
    }
}

void Monitor::ApplyScan(const CUsbDeviceMap& scanned)
{
    // Missing locations are gathered under the lock and removed after it is released, because
    // RemoveDevice takes mapMutex itself and may call an owner.
    std::vector<std::string> gone;
    {
        std::lock_guard<std::mutex> guard(mapMutex);
        for (auto& [location, device] : devices)
            if (!scanned.count(location))
                gone.push_back(location);
    }
    for (auto& [location, device] : scanned)
        AddDevice(device);
    for (auto& location : gone)
        RemoveDevice(location);
    // Each pass ends with a refresh even when nothing changed; each reschedule pushes the pending
    // one 1500 ms further, so a burst of changes yields one callback.
    ScheduleRefresh(options.changeRefreshMs);
}

// A new location is inserted; for a known one the existing device's owner, if any, is told of the
// attach and may claim it through handled.
void Monitor::AddDevice(const std::shared_ptr<BaseDevice>& device)
{
    std::string location = device->GetLocation();
    std::shared_ptr<BaseDevice> present;
    {
        std::lock_guard<std::mutex> guard(mapMutex);
        auto it = devices.find(location);
        if (it == devices.end()) {
            devices.emplace(location, device);
        } else {
            present = it->second;
        }
    }
    if (!present) {
        ScheduleRefresh(options.changeRefreshMs);
        return;
    }
    // A device that is being served is never replaced by a rescan.
    BaseDevice::Owner* owner = present->GetOwner();
    if (owner) {
        bool handled = false;
        owner->DeviceWasAttached(&handled);
        if (handled)
            return;
    }
    {
        std::lock_guard<std::mutex> guard(mapMutex);
        // Unclaimed: a served device keeps its object, while an unserved one is replaced by the
        // fresh scan result.
        devices[location] = owner ? present : device;
    }
    ScheduleRefresh(options.changeRefreshMs);
}

// An unserved device is erased at once; a served one stays in the map until its owner calls the
// completion, which reaches DetachCompleted.
void Monitor::RemoveDevice(const std::string& location)
{
    std::shared_ptr<BaseDevice> present;
    {
        std::lock_guard<std::mutex> guard(mapMutex);
        auto it = devices.find(location);
        if (it == devices.end())
            return;
        present = it->second;
        if (!present->GetOwner()) {
            devices.erase(it);
            present.reset();
        }
    }
    if (!present) {
        ScheduleRefresh(options.changeRefreshMs);
        return;
    }
    if (BaseDevice::Owner* owner = present->GetOwner()) {
        std::weak_ptr<Monitor> weak = weak_from_this();
        // The completion holds only a weak reference, so an owner finishing after the monitor is
        // gone does nothing.
        owner->DeviceWasDetached([weak, location] {
            if (auto self = weak.lock())
                self->DetachCompleted(location);
        });
    } else {
        // The owner let go between the two looks.
        {
            std::lock_guard<std::mutex> guard(mapMutex);
            devices.erase(location);
        }
        ScheduleRefresh(options.changeRefreshMs);
    }
}

void Monitor::DetachCompleted(const std::string& location)
{
    {
        std::lock_guard<std::mutex> guard(mapMutex);
        devices.erase(location);
    }
    // Refreshes at once rather than scheduling, so the list drops the device as soon as its owner
    // lets go.
    Refresh();
}

void Monitor::ScheduleRefresh(int64_t delayMs)
{
    std::lock_guard<std::mutex> guard(refreshMutex);
    // Cancel and re-post happen under refreshMutex as one step, since the timer loop and callers
    // of Scan both reach here.
    loop->Cancel(pendingRefresh);
    auto weak = weak_from_this();
    pendingRefresh = loop->PostDelayed(delayMs, [weak] {
        if (auto self = weak.lock())
            self->Refresh();
    });
}

void Monitor::Refresh()
{
    ListCallback cb;
    {
        std::lock_guard<std::mutex> guard(callbackMutex);
        // The callback is copied out so it runs with no monitor lock held.
        cb = callback;
    }
    if (!cb)
        return;
    DeviceList list;
    {
        std::lock_guard<std::mutex> guard(mapMutex);
        // Rekeys by device id; USB ids depend on the id mode, so e.g. in serial mode two identical
        // devices without serial numbers share one id.
        for (auto& [location, device] : devices)
            list[device->GetId()] = device; // the later of two equal ids stays
    }
    cb(list);
}

CUsbDeviceMap Monitor::Devices() const
{
    std::lock_guard<std::mutex> guard(mapMutex);
    // Returns a copy so callers can iterate without the lock.
    return devices;
}

namespace {
std::mutex g_processLock;
std::shared_ptr<Monitor> g_process;

// Created on first use by Launch or Scan; the free Terminate never creates it and does not reset
// it, so a later Launch reuses the same monitor.
std::shared_ptr<Monitor> ProcessMonitor()
{
    std::lock_guard<std::mutex> guard(g_processLock);
    if (!g_process)
        g_process = Monitor::Create(DefaultOptions(), Platform::CreateKernelUeventSource());
    return g_process;
}
} // namespace

void Launch(ListCallback callback)
{
    ProcessMonitor()->Launch(std::move(callback));
}

void Scan()
{
    // The scan runs on the caller's thread, serialized with timed scans by scanMutex.
    ProcessMonitor()->Scan();
}

void Terminate()
{
    std::shared_ptr<Monitor> monitor;
    {
        std::lock_guard<std::mutex> guard(g_processLock);
        // Copied out so the monitor's Terminate runs without g_processLock held.
        monitor = g_process;
    }
    if (monitor)
        monitor->Terminate();
}

} // namespace tarnwick::USB::Notifications
