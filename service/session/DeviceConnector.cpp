/*
 * Runs the node's peer listener and keeps a table of connection and channel tickets registered
 * from server commands. Launch opens an IPv4 listener, moving to another port after each failure,
 * and adds an IPv6 listener on the same port when the system offers IPv6. Each accepted socket
 * gets a TLS handshake with the context from SetSSLContext and is then closed. Accepted sockets go
 * through a Shared block that the listener callback captures, so they read the current context
 * without the connector's own lock.
 */
#include "service/session/DeviceConnector.h"

#include <chrono>
#include <random>
#include <unistd.h>

#include "common/Core/Logging.h"
#include "common/Core/SystemInfo.h"
#include "common/Net/SSLSocket.h"
#include "service/session/JsonRead.h"

namespace tarnwick {

using DC = Session::DeviceConnector;

namespace {

// A peer that stalls its handshake on the listener is dropped after this.
constexpr int kAcceptHandshakeMs = 15000;

// Returns a step from 1 to 100. The seed is (ms % 1000) * (seconds % 60); for example, 12.345 s
// into a minute gives 345 * 12 = 4140.
unsigned NextPortStep()
{
    // Seeded from the clock as the listener has always done, so that two
    // nodes starting together spread over different ports.
    static std::mutex m;
    static std::minstd_rand generator;
    // The mutex serialises use of the static generator across listener threads.
    std::lock_guard<std::mutex> guard(m);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    generator.seed(static_cast<unsigned>((ms % 1000) * ((ms / 1000) % 60)));
    return static_cast<unsigned>(generator() % 100) + 1;
}

} // namespace

DC::DeviceConnector() : shared(std::make_shared<Shared>()) {}

DC::~DeviceConnector()
{
    Terminate();
}

void DC::OnTCPConnection(const std::shared_ptr<Shared>& shared, int socket, const std::string& peer)
{
    SSL::Context context;
    {
        // The context is copied under the lock and the handshake runs outside it, so a peer
        // stalling for up to kAcceptHandshakeMs does not block SetSSLContext.
        std::lock_guard<std::mutex> guard(shared->lock);
        context = shared->context;
    }
    if (context) {
        // Prove our identity to the peer; the link itself is not served yet.
        Net::SSLPtr ssl = Net::CreateSSL(socket, context, true, kAcceptHandshakeMs);
        LOG_DEBUG("Peer %s %s", peer.c_str(), ssl ? "completed the handshake" : "failed the handshake");
    } else {
        LOG_WARNING("No node identity yet; dropping peer %s", peer.c_str());
    }
    ::close(socket);
}

bool DC::Launch(Delegate* d, uint16_t& port)
{
    std::lock_guard<std::mutex> guard(lock);
    if (launched) {
        LOG_ERROR("Allready launched");
        return false;
    }
    // port is in/out: 0 picks kDefaultPort, and on return it holds the opened port, or 0 when no
    // IPv4 port opened.
    if (port == 0) {
        port = kDefaultPort;
    }
    if (!d) {
        LOG_ERROR("Bad arguments");
        return false;
    }
    delegate = d;
    {
        std::lock_guard<std::mutex> sharedGuard(shared->lock);
        shared->name = d->GetIdent();
    }
    auto s = shared;
    // The callback captures the Shared block, not this, so connections accepted late still find
    // valid state.
    auto callback = [s](Net::SocketHandle socket, const std::string& peer) { OnTCPConnection(s, socket, peer); };
    listener4 = Net::CreateTCPAcceptor();
    bool opened = false;
    // Each failed attempt moves the port and takes a fresh acceptor; a null acceptor ends the
    // loop. For example, 65500 plus a step of 50 wraps to 14.
    for (int attempt = 0; attempt < kListenAttempts && listener4; ++attempt) {
        LOG_DEBUG("Trying to listen IPv4:TCP port: %d", port);
        if (listener4->Launch(callback, std::to_string(port), "0.0.0.0", false)) {
            LOG_DEBUG("Succesfully opened IPv4:TCP port: %d", port);
            opened = true;
            break;
        }
        LOG_ERROR("Failed to open IPv4:TCP port: %d", port);
        port = static_cast<uint16_t>((port + NextPortStep()) % 65536);
        listener4 = Net::CreateTCPAcceptor();
    }
    if (!opened) {
        listener4.reset();
        port = 0;
        return false;
    }
    // The connector counts as launched once IPv4 listens; an IPv6 failure is only logged.
    launched = true;
    if (!Core::System::IsIPv6Available()) {
        return true;
    }
    listener6 = Net::CreateTCPAcceptor();
    LOG_DEBUG("Trying to listen IPv6:TCP port: %d", port);
    if (listener6 && listener6->Launch(callback, std::to_string(port), "::0", false)) {
        LOG_DEBUG("Succesfully opened IPv6:TCP port: %d", port);
    } else {
        LOG_ERROR("Failed to open IPv6:TCP port: %d", port);
        listener6.reset();
    }
    return true;
}

bool DC::SetSSLContext(SSL::Context context)
{
    std::lock_guard<std::mutex> guard(shared->lock);
    shared->context = std::move(context);
    return true;
}

void DC::Terminate()
{
    Net::TCPAcceptor::Ptr l4, l6;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Nothing to release means a second call, such as the destructor's after an explicit one,
        // returns quietly.
        if (!launched && !listener4 && !listener6 && tickets.empty()) {
            return;
        }
        LOG_DEBUG("Terminating...");
        l4 = std::move(listener4);
        l6 = std::move(listener6);
        tickets.clear();
        launched = false;
        delegate = nullptr;
    }
    // Acceptors are terminated after the lock is released, so their shutdown never runs under it.
    if (l4) l4->Terminate();
    if (l6) l6->Terminate();
    LOG_DEBUG("Terminated.");
}

void DC::CancelAll()
{
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Ids are copied first because Cancel takes the same non-recursive lock.
        for (const auto& entry : tickets) ids.push_back(entry.first);
    }
    for (const auto& id : ids) Cancel(id);
}

bool DC::RegisterConnection(const Json::Value& command, const std::string& connectionId)
{
    // The command's cid must equal the given non-empty id.
    if (connectionId.empty() || JsonRead::Text(JsonRead::Get(command, "cid")) != connectionId) {
        return false;
    }
    std::lock_guard<std::mutex> guard(lock);
    if (tickets.count(connectionId)) {
        LOG_ERROR("Connection %s is already registered", connectionId.c_str());
        return false;
    }
    const std::string own = delegate ? delegate->GetNodeId() : std::string();
    const std::string client = JsonRead::Text(JsonRead::Get(command, "nid_client"));
    const std::string server = JsonRead::Text(JsonRead::Get(command, "nid_server"));
    Ticket ticket;
    // The peer is the other side of the pair: with own node A, client A and server B, the peer is
    // B. Without a delegate, own is empty and registration fails.
    if (!own.empty() && own == client) {
        ticket.peer = server;
    } else if (!own.empty() && own == server) {
        ticket.peer = client;
    } else {
        LOG_ERROR("Connection %s is not related to my node", connectionId.c_str());
        return false;
    }
    ticket.id = connectionId;
    ticket.peerCertificate = JsonRead::Text(JsonRead::Get(command, "ssl_crt_other"));
    ticket.phase = JsonRead::Text(JsonRead::Get(command, "phase"));
    ticket.command = command;
    LOG_INFO("Connection #%s is registered (peer: %s)", connectionId.c_str(), ticket.peer.c_str());
    tickets.emplace(connectionId, std::move(ticket));
    return true;
}

bool DC::RegisterChannel(const std::string& channelId, const Json::Value& command)
{
    std::lock_guard<std::mutex> guard(lock);
    if (tickets.count(channelId)) {
        LOG_ERROR("Channel %s is already registered", channelId.c_str());
        return false;
    }
    // Channels share the id space with connections, so an id cannot be both, and no node check is
    // made here.
    Ticket ticket;
    ticket.channel = true;
    ticket.id = channelId;
    ticket.peer = JsonRead::Text(JsonRead::Get(command, "peer_nid"));
    ticket.peerCertificate = JsonRead::Text(JsonRead::Get(command, "peer_crt"));
    ticket.phase = JsonRead::Text(JsonRead::Get(command, "phase"));
    ticket.command = command;
    LOG_INFO("Channel #%s is registered (peer: %s)", channelId.c_str(), ticket.peer.c_str());
    tickets.emplace(channelId, std::move(ticket));
    return true;
}

bool DC::ConnectWithTCP(const std::string& ticketId, const Json::Value& addresses, const std::string&)
{
    if (!addresses.isArray()) {
        LOG_ERROR("Bad argument: addresses is not array");
        return false;
    }
    if (addresses.empty()) {
        LOG_ERROR("Bad argument: addresses is empty");
        return false;
    }
    LOG_ERROR("Outgoing peer links are not available (#%s)", ticketId.c_str());
    return false;
}

bool DC::PrepareUDP(const std::string& connectionId, uint32_t)
{
    LOG_ERROR("UDP peer links are not available (#%s)", connectionId.c_str());
    return false;
}

bool DC::ConnectWithUDP(uint16_t, const std::string& connectionId, uint32_t)
{
    LOG_ERROR("Unable to find puncher of connection #%s", connectionId.c_str());
    return false;
}

bool DC::GetPhase(const std::string& ticketId, std::string& phase)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = tickets.find(ticketId);
    if (it == tickets.end()) {
        return false;
    }
    // The phase is the one recorded at registration.
    phase = it->second.phase;
    return true;
}

bool DC::Cancel(const std::string& ticketId)
{
    std::lock_guard<std::mutex> guard(lock);
    // Removes a ticket of either kind.
    if (tickets.erase(ticketId) == 0) {
        LOG_ERROR("Channel %s not found", ticketId.c_str());
        return false;
    }
    LOG_INFO("Canceled peer connection #%s", ticketId.c_str());
    return true;
}

bool DC::UseChannel(const Json::Value& command)
{
    const Json::Value& chid = JsonRead::Get(command, "chid");
    // The channel id must be a string or a number; JsonRead::Text renders it for the log.
    if (!chid.isString() && !chid.isNumeric()) {
        LOG_ERROR("Using channel for chat, expected scalar channel id");
        return false;
    }
    LOG_ERROR("Channel #%s not found", JsonRead::Text(chid).c_str());
    return false;
}

} // namespace tarnwick
