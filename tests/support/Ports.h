#pragma once
#include <cstdint>
#include <string>

namespace velmora_test {

// A TCP port on 127.0.0.1 that was free a moment ago. Another process may take
// it before the caller binds, so callers that start servers retry.
std::string FreePort();

// A listening TCP socket on 127.0.0.1 at a port of the system's choice, which
// is stored in port; -1 when any step failed.
int ListenLoopback(uint16_t& port, int backlog = 16);
// A TCP socket connected to 127.0.0.1:port; -1 when refused or failed.
int ConnectLoopback(uint16_t port);

} // namespace velmora_test
