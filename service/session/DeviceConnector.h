#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "common/IO/Transport.h"
#include "common/Net/TCPAcceptor.h"
#include "common/SSL/SSL.h"
#include "service/session/Session.h"

namespace tarnwick {

// Builds a session's peer links. For now it opens the peer-link listener and
// completes the TLS handshake of every incoming link with the node context,
// so that the reachability probes of other nodes see this node, then closes
// the link; it keeps connection and channel tickets. Outgoing attempts (TCP,
// UDP hole punching, redirectors) come with the peer links themselves.
class Session::DeviceConnector {
public:
    class Delegate : public Session::Info {
    public:
        virtual void DeviceConnectorEstablishedChannel(const std::string& channelId, const Json::Value& description,
                                                       IO::Transport::Ptr transport) = 0;
        virtual void DeviceConnectorEstablishedConnection(const std::string& connectionId,
                                                          const Json::Value& description,
                                                          IO::Transport::Ptr transport) = 0;
        virtual void DeviceConnectorFailedToEstablishChannel(const std::string& channelId, const std::string& phase,
                                                             int error) = 0;
        virtual void DeviceConnectorFailedToEstablishConnection(const std::string& connectionId,
                                                                const std::string& deviceId,
                                                                const std::string& phase, int error) = 0;
        virtual void DeviceConnectorBoundUDPEndpoint(const std::string& connectionId, uint32_t address,
                                                     uint16_t port) = 0;
        virtual bool DeviceConnectorEstablishedChatChannel(const std::string& nodeId,
                                                           IO::Transport::Ptr transport) = 0;
    };

    // Port of a listener when the account has none yet.
    static constexpr uint16_t kDefaultPort = 5000;
    static constexpr int kListenAttempts = 100;

    DeviceConnector();
    virtual ~DeviceConnector();
    DeviceConnector(const DeviceConnector&) = delete;
    DeviceConnector& operator=(const DeviceConnector&) = delete;

    // port: in, the port to try first; out, the port opened (0 when none).
    virtual bool Launch(Delegate* delegate, uint16_t& port);
    virtual bool SetSSLContext(SSL::Context context);
    virtual void Terminate();
    virtual void CancelAll();
    virtual bool RegisterConnection(const Json::Value& command, const std::string& connectionId);
    virtual bool RegisterChannel(const std::string& channelId, const Json::Value& command);
    virtual bool ConnectWithTCP(const std::string& ticketId, const Json::Value& addresses,
                                const std::string& redirectorId);
    virtual bool PrepareUDP(const std::string& connectionId, uint32_t localAddress);
    virtual bool ConnectWithUDP(uint16_t peerPort, const std::string& connectionId, uint32_t peerAddress);
    virtual bool GetPhase(const std::string& ticketId, std::string& phase);
    virtual bool Cancel(const std::string& ticketId);
    virtual bool UseChannel(const Json::Value& command);

private:
    struct Ticket {
        bool channel = false;
        std::string id;
        std::string peer;
        std::string peerCertificate;
        std::string phase;
        Json::Value command;
    };
    // What accepted links need; shared with the acceptor's threads, which may
    // outlive a Terminate by the length of one handshake.
    struct Shared {
        std::mutex lock;
        SSL::Context context;
        std::string name;
    };
    static void OnTCPConnection(const std::shared_ptr<Shared>& shared, int socket, const std::string& peer);

    std::mutex lock;
    Delegate* delegate = nullptr;
    bool launched = false;
    std::shared_ptr<Shared> shared;
    Net::TCPAcceptor::Ptr listener4;
    Net::TCPAcceptor::Ptr listener6;
    std::map<std::string, Ticket> tickets;
};

} // namespace tarnwick
