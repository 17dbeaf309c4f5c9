// velmora-devices reads id_usb_suffix from its node's settings and lists the
// fixture machine's devices in that form.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "common/Core/RegistryConfig.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace {

// Runs the built velmora-devices against the sysfs-basic fixture tree with VELMORA_ROOT set to the
// given root; paths are single-quoted for the shell, and stderr is merged into the output so a
// failure message shows it.
velmora_test::ShellResult RunDevices(const std::string& root)
{
    return velmora_test::RunShell("VELMORA_ROOT='" + root + "' '" + velmora_test::BinaryDir() +
                                  "/velmora-devices' --no-interfaces --sysroot '" + velmora_test::SourceDir() +
                                  "/tests/fixtures/sysfs-basic' 2>&1");
}

TEST(VelmoraDevices, IdsFollowTheNodeSetting)
{
    struct Case {
        int setting;
        const char* present;
        const char* absent;
    };
    // Each row pairs an id_usb_suffix value with a line its listing must hold and a fragment of
    // another value's form that must not appear; for example, with setting 1 a device without a
    // serial prints "&SN_" directly before the port.
    const Case cases[] = {
        {0, "  USB/VID_046d&PID_c52b&REV_1211\n", "USBPORT/1:3:2\n    name"},
        {1, "  USB/VID_046d&PID_c52b&REV_1211&SN_/USBPORT/1:3:2\n", "SN_4C5300/USBPORT"},
        {2, "  USB/VID_0781&PID_5567&REV_0100&SN_4C5300/USBPORT/1:2\n", "REV_1211\n"},
        {9, "  USB/VID_0781&PID_5567&REV_0100&SN_4C5300\n", "&SN_/USBPORT"},
    };
    for (auto& c : cases) {
        velmora_test::TempDir root;
        ::setenv("VELMORA_ROOT", root.path().c_str(), 1);
        // VELMORA_ROOT was just set in this process too, so this setting is written under the same
        // temporary root that the child is given.
        tarnwick::Config::SetInt(tarnwick::Config::kIdUsbSuffix, c.setting);
        auto [rc, out] = RunDevices(root.path());
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find(c.present), std::string::npos) << "setting " << c.setting << "\n" << out;
        EXPECT_EQ(out.find(c.absent), std::string::npos) << "setting " << c.setting << "\n" << out;
        // Every setting lists the serial port ttyUSB0 the same way.
        EXPECT_NE(out.find("  COM/ttyUSB0\n"), std::string::npos) << out;
    }
    ::unsetenv("VELMORA_ROOT");
}

} // namespace
