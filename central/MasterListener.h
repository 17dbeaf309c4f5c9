#pragma once
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/Net/TCPAcceptor.h"
#include "common/SSL/SSL.h"

namespace tarnwick::Central {

class Master;

// Accepts the nodes' links: TLS with the server's node context (a client
// certificate under the system's root is required), the node id from the
// certificate's common name "node <nid>", then a message connection handed to
// the master.
class MasterListener {
public:
    static constexpr int kSendTimeoutMs = 30000;

    MasterListener(Master& master, SSL::Context context);
    ~MasterListener();

    bool Start(const std::string& host, const std::vector<std::string>& ports, std::string& error);
    void Stop();

    // Node id of a common name "node <nid>" (or bare digits); 0 when it has none.
    static int64_t NodeIdFromCommonName(const std::string& cn);

    // The way from links and handshakes still under way to the master; closed
    // by Stop, so none of them reaches a master that is gone.
    struct Door {
        std::shared_mutex lock;
        Master* master = nullptr;
    };

private:
    static void OnAccepted(const std::shared_ptr<Door>& door, const SSL::Context& context, int socket,
                           const std::string& peer);

    SSL::Context context;
    std::shared_ptr<Door> door;
    std::vector<Net::TCPAcceptor::Ptr> acceptors;
};

} // namespace tarnwick::Central
