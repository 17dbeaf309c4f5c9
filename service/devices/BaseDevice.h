#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace tarnwick {

// A device this node can offer to peers: a USB device or a serial port.
class BaseDevice {
public:
    // Whoever serves the device to a peer; told when the device leaves or returns.
    class Owner {
    public:
        // The device is present at its location (repeated at every rescan).
        virtual void DeviceWasAttached(bool* handled) = 0;
        // The device has gone; call completion once the device may be let go.
        virtual void DeviceWasDetached(std::function<void()> completion) = 0;

    protected:
        virtual ~Owner() = default;
    };

    BaseDevice();
    virtual ~BaseDevice() = default;
    BaseDevice(const BaseDevice&) = delete;
    BaseDevice& operator=(const BaseDevice&) = delete;

    virtual std::string GetId() const = 0;
    virtual void SetId(const std::string& id) = 0;
    virtual bool IsHid() const = 0;
    virtual std::string GetLocation() const = 0;

    // The form under which account settings keep per-device entries.
    static std::string NormalizeId(const std::string& id);

    Owner* GetOwner() const { return owner.load(std::memory_order_acquire); }
    void SetOwner(Owner* o) { owner.store(o, std::memory_order_release); }

private:
    std::atomic<Owner*> owner{nullptr};
};

// Local device list: device id -> device, always complete.
using DeviceList = std::map<std::string, std::shared_ptr<BaseDevice>>;

} // namespace tarnwick
