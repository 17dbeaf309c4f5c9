/*
 * Keeps one process-wide TCP acceptor for GUI control links behind a mutex. Setup opens a new
 * acceptor and swaps it in, then stops any previous one; Terminate takes the acceptor out and
 * stops it.
 */
#include "service/control/Host.h"

#include <mutex>
#include <unistd.h>

#include "common/Core/Logging.h"
#include "common/Net/TCPAcceptor.h"

namespace tarnwick::Control {

namespace {

std::mutex listenerLock;
Net::TCPAcceptor::Ptr listener;

} // namespace

bool Host::Setup(const std::string& host, const std::string& port, Callback)
{
    auto acceptor = Net::CreateTCPAcceptor();
    // Runs for each accepted socket; closing the descriptor here keeps it from leaking.
    auto refuse = [](Net::SocketHandle socket, const std::string& peer) {
        LOG_WARNING("GUI link from %s is not served yet", peer.c_str());
        ::close(socket);
    };
    if (!acceptor || !acceptor->Launch(refuse, port, host, true)) {
        LOG_ERROR("Failed to open port %s for control connection", port.c_str());
        return false;
    }
    // The old acceptor is swapped out under the lock but terminated after the lock is released, so
    // a slow stop does not hold up another Setup or Terminate.
    Net::TCPAcceptor::Ptr previous;
    {
        std::lock_guard<std::mutex> guard(listenerLock);
        previous = std::move(listener);
        listener = std::move(acceptor);
    }
    if (previous) {
        previous->Terminate();
    }
    return true;
}

void Host::Terminate()
{
    Net::TCPAcceptor::Ptr current;
    {
        std::lock_guard<std::mutex> guard(listenerLock);
        current = std::move(listener);
    }
    if (current) {
        current->Terminate();
    }
}

} // namespace tarnwick::Control
