/*
 * Drives USB::Notifications::Monitor over a temporary writable sysfs tree, with device events
 * injected by the test through a fake event source instead of the kernel. The source stores the
 * monitor's callback in a variable the test calls as inject. Lists collects every delivered device
 * list under a mutex, so the test thread can wait for deliveries made from the monitor's side.
 * FastOptions shortens the delays so that coalescing and delivery show within a second. A table
 * test checks Platform::ParseUevent on raw kernel datagrams.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "service/devices/Notifications.h"
#include "service/devices/USBDevice.h"
#include "support/TempDir.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// Device events come from the test instead of the kernel.
class FakeSource : public Platform::UeventSource {
public:
    // slot is the caller's variable and must outlive the source: Start writes the callback into it
    // and Stop sets it to null, which is how the last monitor test sees that Terminate stopped the
    // source.
    explicit FakeSource(Callback* slot) : slot(slot) {}
    bool Start(Callback cb) override
    {
        *slot = std::move(cb);
        return true;
    }
    void Stop() override { *slot = nullptr; }

private:
    Callback* slot;
};

void Write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text << "\n";
}

// A writable sysfs with one root hub of two ports.
class Tree {
public:
    Tree()
    {
        Device("usb1", "1d6b", "0002", "09", "2");
    }
    // Writes seven attribute files for one device; the serial is "SN" plus the folder name, so
    // device 1-1 reports SN1-1, as the burst test expects.
    void Device(const std::string& name, const std::string& vid, const std::string& pid, const std::string& cls,
                const std::string& maxchild = "0")
    {
        fs::path d = Dir(name);
        Write(d / "idVendor", vid);
        Write(d / "idProduct", pid);
        Write(d / "bcdDevice", "0100");
        Write(d / "bDeviceClass", cls);
        Write(d / "version", " 2.00");
        Write(d / "maxchild", maxchild);
        Write(d / "serial", "SN" + name);
    }
    void Remove(const std::string& name) { fs::remove_all(Dir(name)); }
    fs::path Dir(const std::string& name) const { return fs::path(root.path()) / "sys/bus/usb/devices" / name; }
    std::string Root() const { return root.path(); }

private:
    velmora_test::TempDir root;
};

struct Lists {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<DeviceList> received;

    void Add(const DeviceList& list)
    {
        std::lock_guard<std::mutex> guard(lock);
        received.push_back(list);
        changed.notify_all();
    }
    // Waits (bounded) until n lists have arrived.
    bool WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> guard(lock);
        // wait_for with a predicate returns the predicate's value at the end, so this is false
        // when fewer than n lists arrived within ten seconds.
        return changed.wait_for(guard, std::chrono::seconds(10), [&] { return received.size() >= n; });
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return received.size();
    }
    DeviceList Last()
    {
        std::lock_guard<std::mutex> guard(lock);
        return received.back();
    }
};

// Counts attach and detach reports; handle is passed back through handled, and the detach
// completion is kept so the test decides when the owner lets go.
class FakeOwner : public BaseDevice::Owner {
public:
    void DeviceWasAttached(bool* handled) override
    {
        ++attached;
        *handled = handle;
    }
    void DeviceWasDetached(std::function<void()> done) override
    {
        ++detached;
        completion = std::move(done);
    }
    int attached = 0, detached = 0;
    bool handle = false;
    std::function<void()> completion;
};

// All values are milliseconds; the 100 ms rescan delay is what the burst test waits well past with
// its 600 ms sleep, and 600000 ms is ten minutes.
USB::Notifications::Options FastOptions(const std::string& root)
{
    USB::Notifications::Options o;
    o.sysroot = root;
    o.firstRefreshMs = 10;
    o.changeRefreshMs = 20;
    o.changeRescanMs = 100;
    // No back-off rescan falls inside a test.
    o.backoffStepMs = 600000;
    return o;
}

// Polls every 10 ms up to 1000 times, about ten seconds, then checks once more so a condition met
// during the last sleep still counts.
bool WaitUntil(const std::function<bool()>& done)
{
    for (int i = 0; i < 1000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

TEST(DeviceMonitor, BurstOfDeviceEventsGivesOneRescan)
{
    USB::SetIdMode(0);
    Tree tree;
    Platform::UeventSource::Callback inject;
    Lists lists; // outlives the monitor that calls into it
    auto monitor = USB::Notifications::Monitor::Create(FastOptions(tree.Root()), std::make_unique<FakeSource>(&inject));
    monitor->Launch([&](const DeviceList& l) { lists.Add(l); });
    ASSERT_EQ(monitor->ScanCount(), 1u); // the scan during Launch
    ASSERT_TRUE(lists.WaitFor(1));
    EXPECT_TRUE(lists.Last().empty());
    // Launch must have started the source; calling an empty std::function would throw
    // std::bad_function_call.
    ASSERT_TRUE(inject);

    // Events that are no device change of ours are ignored.
    inject({"change", "/devices/x", "usb", "usb_device"});
    inject({"add", "/devices/virtual/net/veth0", "net", ""});

    // The device folder is written before the events, so the rescan they cause finds it; ten
    // alternating add and bind events for the same path must still give only a second scan.
    tree.Device("1-1", "0781", "5567", "00");
    for (int i = 0; i < 10; ++i)
        inject({i % 2 ? "bind" : "add", "/devices/pci0000:00/usb1/1-1", "usb", "usb_device"});
    ASSERT_TRUE(WaitUntil([&] { return monitor->ScanCount() >= 2; }));
    ASSERT_TRUE(WaitUntil([&] { return lists.Last().size() == 1; }));
    // Id mode 0 with vendor 0781, product 5567, bcdDevice 0100 and the serial SN1-1 written by
    // Tree.
    EXPECT_EQ(lists.Last().begin()->first, "USB/VID_0781&PID_5567&REV_0100&SN_SN1-1");
    // Well past the rescan delay: the burst was one rescan.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(monitor->ScanCount(), 2u);
    monitor->Terminate();
}

TEST(DeviceMonitor, ServedDeviceIsKeptUntilItsOwnerLetsGo)
{
    USB::SetIdMode(0);
    Tree tree;
    tree.Device("1-2", "046d", "c52b", "00");
    Platform::UeventSource::Callback inject;
    Lists lists; // outlives the monitor that calls into it
    auto monitor = USB::Notifications::Monitor::Create(FastOptions(tree.Root()), std::make_unique<FakeSource>(&inject));
    monitor->Launch([&](const DeviceList& l) { lists.Add(l); });
    ASSERT_TRUE(lists.WaitFor(1));
    auto served = monitor->Devices()["USBPORT/1:2"];
    ASSERT_TRUE(served);
    static FakeOwner owner; // the served record may outlive the test body
    served->SetOwner(&owner);

    // Still plugged in: the owner hears about it and the served object stays.
    monitor->Scan();
    EXPECT_EQ(owner.attached, 1);
    EXPECT_EQ(monitor->Devices()["USBPORT/1:2"], served);

    // Unplugged: the owner is told, the list keeps the device meanwhile.
    tree.Remove("1-2");
    monitor->Scan();
    EXPECT_EQ(owner.detached, 1);
    ASSERT_TRUE(owner.completion);
    EXPECT_EQ(monitor->Devices().count("USBPORT/1:2"), 1u);
    ASSERT_TRUE(WaitUntil([&] { return lists.Count() >= 2; }));
    EXPECT_EQ(lists.Last().size(), 1u);

    // The owner lets go: the list without the device is delivered at once.
    size_t before = lists.Count();
    // Calling the kept completion delivers the new list synchronously: the count is checked right
    // after, without waiting.
    owner.completion();
    EXPECT_EQ(lists.Count(), before + 1);
    EXPECT_TRUE(lists.Last().empty());
    EXPECT_TRUE(monitor->Devices().empty());
    monitor->Terminate();
}

TEST(DeviceMonitor, HandledAttachLeavesTheMapAlone)
{
    Tree tree;
    tree.Device("1-1", "0781", "5567", "00");
    auto monitor = USB::Notifications::Monitor::Create(FastOptions(tree.Root()), nullptr);
    monitor->Scan();
    auto served = monitor->Devices()["USBPORT/1:1"];
    ASSERT_TRUE(served);
    FakeOwner owner;
    owner.handle = true;
    served->SetOwner(&owner);
    monitor->Scan();
    monitor->Scan();
    // Both scans reported the attach, and because the owner answered handled each time, the map
    // kept the same served object.
    EXPECT_EQ(owner.attached, 2);
    EXPECT_EQ(monitor->Devices()["USBPORT/1:1"], served);
    // The owner is a local, so it is unset before the test body ends.
    served->SetOwner(nullptr);
    monitor->Terminate();
}

TEST(DeviceMonitor, WithoutCallbackNothingIsDelivered)
{
    Tree tree;
    Platform::UeventSource::Callback inject;
    auto monitor = USB::Notifications::Monitor::Create(FastOptions(tree.Root()), std::make_unique<FakeSource>(&inject));
    // With a null callback, scans and refreshes still update the map; there is just nothing to
    // deliver to.
    monitor->Launch(nullptr);
    tree.Device("1-1", "0781", "5567", "00");
    monitor->Scan();
    monitor->Refresh();
    EXPECT_EQ(monitor->Devices().size(), 1u);
    monitor->Terminate();
    // After Terminate the source is stopped.
    EXPECT_FALSE(inject);
}

TEST(UeventParse, KernelDatagrams)
{
    struct Case {
        const char* what;
        std::string data;
        bool ok;
        const char* action;
        const char* subsystem;
    };
    using namespace std::string_literals;
    // The s suffix makes std::string literals that keep their embedded NUL bytes; a plain char
    // array would end at the first one.
    const std::vector<Case> cases = {
        {"kernel add", "add@/devices/usb1/1-1\0ACTION=add\0DEVPATH=/devices/usb1/1-1\0SUBSYSTEM=usb\0DEVTYPE=usb_device\0"s,
         true, "add", "usb"},
        {"last entry without NUL", "remove@/x\0SUBSYSTEM=tty"s, true, "remove", "tty"},
        {"header only", "bind@/x\0"s, true, "bind", ""},
        {"ACTION overrides the header", "add@/x\0ACTION=unbind\0"s, true, "unbind", ""},
        {"no NUL at all", "add@/devices/usb1"s, false, "", ""},
        {"no @ in the header", "libudev\0SUBSYSTEM=usb\0"s, false, "", ""},
        {"empty action", "@/x\0"s, false, "", ""},
        {"empty", ""s, false, "", ""},
    };
    for (auto& c : cases) {
        Platform::Uevent ev;
        // Expected form is an action@path header followed by NUL-separated KEY=VALUE entries; a
        // last entry without NUL is accepted, ACTION replaces the header's action, and input with
        // no NUL, no @ or an empty action fails.
        EXPECT_EQ(Platform::ParseUevent(c.data.data(), c.data.size(), ev), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(ev.action, c.action) << c.what;
            EXPECT_EQ(ev.subsystem, c.subsystem) << c.what;
        }
    }
}

} // namespace
