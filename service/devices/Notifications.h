#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/Core/WorkLoop.h"
#include "platform/Uevent.h"
#include "service/devices/BaseDevice.h"
#include "service/devices/UsbDevInfo.h"

namespace tarnwick::USB::Notifications {

using ListCallback = std::function<void(const DeviceList&)>;

struct Options {
    std::string sysroot;        // prefix of /sys and /dev; empty for the real system
    std::string virtualPortDir; // folder of our own virtual port ends
    // Timings in milliseconds.
    int64_t firstRefreshMs = 500;
    int64_t changeRefreshMs = 1500;
    int64_t firstRescanMs = 60000;
    int64_t changeRescanMs = 1000;
    int64_t backoffStepMs = 10000;
    int maxBackoff = 6;
};

// The options of the process-wide monitor: the sysroot of the environment and
// the virtual port folder from the settings (default <root>/ports).
Options DefaultOptions();

// Keeps the map of shareable local devices and hands the device list on.
class Monitor : public std::enable_shared_from_this<Monitor> {
public:
    static std::shared_ptr<Monitor> Create(Options options, std::unique_ptr<Platform::UeventSource> source);
    ~Monitor();

    // Starts the event source, scans once, launches "usb:notes" and, with a
    // callback, delivers the first list 500 ms later.
    void Launch(ListCallback callback);
    // Orderly stop for a service shutdown: no scan or callback runs afterwards.
    void Terminate();

    void Scan();
    void ScanSerialPorts(CUsbDeviceMap& devices);
    void ApplyScan(const CUsbDeviceMap& scanned);
    void AddDevice(const std::shared_ptr<BaseDevice>& device);
    void RemoveDevice(const std::string& location);
    void ScheduleRefresh(int64_t delayMs);
    void Refresh();

    // A device event: an arrival, removal or driver change of a USB device or
    // tty rescans after changeRescanMs, restarting the back-off.
    void DeviceChanged(const Platform::Uevent& event);

    uint64_t ScanCount() const { return scans.load(); }
    CUsbDeviceMap Devices() const;

private:
    Monitor(Options options, std::unique_ptr<Platform::UeventSource> source);
    void RescanTimer();
    void ArmRescan(int64_t delayMs);
    void DetachCompleted(const std::string& location);

    const Options options;
    std::unique_ptr<Platform::UeventSource> source;
    Core::WorkLoop::Ptr loop;   // "usb:notes": refreshes
    Core::WorkLoop::Ptr timers; // "usb:rescan": the rescan timer

    mutable std::mutex mapMutex;
    CUsbDeviceMap devices;
    std::mutex scanMutex; // one scan is applied at a time

    std::mutex callbackMutex;
    ListCallback callback;

    std::mutex refreshMutex;
    uint64_t pendingRefresh = 0;

    std::mutex timerMutex;
    uint64_t pendingRescan = 0;
    int backoff = 0;
    bool changedDuringScan = false;
    bool terminated = false;

    std::atomic<uint64_t> scans{0};
};

// Process-wide monitor (created with DefaultOptions and the kernel's events).
void Launch(ListCallback callback);
// Rescans now on the calling thread (device connections post it after a
// sharing connection started or ended).
void Scan();
void Terminate();

} // namespace tarnwick::USB::Notifications
