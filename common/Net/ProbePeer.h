#pragma once
#include <cstdint>

#include "common/Net/SSLSocket.h"
#include "common/SSL/SSL.h"

namespace tarnwick::SSL {

// Handshakes as the connecting side on a connected socket and reads the peer
// certificate's serial and node id (common name "node <id>" or "<id>"), then
// ends the session; the socket stays the caller's. True when both are non-zero.
// The handshake and the closing exchange together take at most timeoutMs.
bool ProbePeer(Net::SocketHandle socket, const Context& context, int64_t& serial, int64_t& nodeId,
               int timeoutMs = Net::kHandshakeTimeoutMs);

} // namespace tarnwick::SSL
