// Prints the machine identifier and the system facts the service reports.
// --sysroot DIR reads them below DIR (as VELMORA_SYSROOT does).
#include "common/Core/SystemInfo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Only --sysroot DIR is accepted; it overwrites VELMORA_SYSROOT before any of the queries below
// run.
int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sysroot") == 0 && i + 1 < argc) {
            ::setenv("VELMORA_SYSROOT", argv[++i], 1);
        } else {
            // Any other argument, or --sysroot without DIR, gives usage and status 2.
            std::fprintf(stderr, "usage: velmora-sysinfo [--sysroot DIR]\n");
            return 2;
        }
    }
    namespace System = tarnwick::Core::System;
    // Prints one key=value line per fact.
    std::printf("service_version=%s\n", GetServiceVersion().c_str());
    std::printf("os_family=%s\n", System::GetOSFamily().c_str());
    std::printf("os_version=%s\n", System::GetOSVersion().c_str());
    std::printf("computer_name=%s\n", System::GetComputerName().c_str());
    std::printf("user_name=%s\n", System::GetUserName().c_str());
    std::printf("ipv6=%s\n", System::IsIPv6Available() ? "yes" : "no");
    std::printf("running_as_service=%s\n", System::IsRunningAsService() ? "yes" : "no");
    std::printf("machine_id=%s\n", System::GetMachineId().c_str());
    return 0;
}
