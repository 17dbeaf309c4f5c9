/*
 * Accepts TLS connections from nodes on one or more ports, takes each node's id from the number in
 * its client certificate's common name, and wraps the socket as a JSON message connection whose
 * link is attached to the master under a fresh link id. Each accepted socket runs through
 * OnAccepted in this order: send timeout, handshake, certificate check, transport, connection,
 * ConnectionLink, then Startup and Attach. The shared Door is the only path from accept threads
 * and connection callbacks to the master. They hold its lock shared, and Stop takes it exclusively
 * to cut them all off.
 */
#include "central/MasterListener.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>

#include "central/Master.h"
#include "central/NodeLink.h"
#include "common/Core/Logging.h"
#include "common/Core/WorkLoop.h"
#include "common/IO/Transport.h"
#include "common/JSON/Connection.h"
#include "common/Net/SSLSocket.h"
#include "common/SSL/Certificate.h"

namespace tarnwick::Central {

namespace {

// A node link over a message connection. Writes go through a loop of the
// link's own, so a node that reads slowly holds up only itself.
class ConnectionLink : public NodeLink, public std::enable_shared_from_this<ConnectionLink> {
public:
    ConnectionLink(JSON::Connection::Ptr connection, std::string peer)
        : connection(std::move(connection)), peer(std::move(peer)) {
        // The loop is created and started here so that Send, Respond, Close and SetPingInterval
        // can post to it from their first call; tasks run in posting order, which keeps writes to
        // the connection in sequence.
        loop = Core::WorkLoop::Create(("central:link:" + this->peer).c_str());
        loop->Launch(1);
    }
    ~ConnectionLink() override {
        // The loop is still active only if Close's posted task never ran, so the connection is
        // shut and the loop ended here instead.
        if (loop->IsActive()) {
            connection->Shutdown();
            loop->Terminate(true);
        }
    }

    const Core::WorkLoop::Ptr& Loop() const { return loop; }

    // Returns false once Close has been called; otherwise it returns whatever Post reports, so
    // true means the packet was queued, not that it was written.
    bool Send(const Json::Value& packet) override {
        if (closed.load())
            return false;
        // Capturing self keeps the link, and with it the connection, alive until the queued write
        // has run, even if the master drops its pointer first.
        auto self = shared_from_this();
        return loop->Post([self, packet] { self->connection->Send(packet); });
    }
    void Respond(const std::string& cmd, const std::string& tag, const std::string& err,
                 const Json::Value& members) override {
        // After Close a response is dropped without any report to the caller.
        if (closed.load())
            return;
        auto self = shared_from_this();
        loop->Post([self, cmd, tag, err, members] { self->connection->Respond(cmd, tag, err, members); });
    }
    void Close() override {
        // exchange lets only the first Close act; later calls return at once, and Send and Respond
        // see the flag set from then on.
        if (closed.exchange(true))
            return;
        auto self = shared_from_this();
        // After every write queued before it.
        loop->Post([self] {
            self->connection->Shutdown();
            // The loop ends itself from inside its own task, once the connection has been shut.
            self->loop->Terminate(false);
        });
    }
    std::string Peer() const override { return peer; }
    void SetPingInterval(int seconds) override {
        auto self = shared_from_this();
        // Posted like the writes, so the new interval takes effect in order with them.
        loop->Post([self, seconds] { self->connection->SetPingInterval(seconds, false); });
    }

private:
    JSON::Connection::Ptr connection;
    std::string peer;
    Core::WorkLoop::Ptr loop;
    std::atomic<bool> closed{false};
};

std::string CommonName(X509* cert) {
    X509_NAME* subject = X509_get_subject_name(cert);
    // Only the first common-name entry is used; a certificate with no subject or no CN yields an
    // empty string, which NodeIdFromCommonName maps to 0.
    int i = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (i < 0)
        return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    // ASN1_STRING_to_UTF8 allocates the buffer and returns its length, negative on failure; the
    // buffer must be released with OPENSSL_free.
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0)
        return {};
    std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return out;
}

} // namespace

int64_t MasterListener::NodeIdFromCommonName(const std::string& cn) {
    // The prefix must match exactly, so "node 42" and "42" both leave "42", while "nodes" stays
    // whole and is rejected below for its letters.
    std::string digits = cn.compare(0, 5, "node ") == 0 ? cn.substr(5) : cn;
    // At most 18 digits always fit in int64_t, so stoll cannot throw here; digits that parse to 0
    // also give 0, the value that means no node id.
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stoll(digits);
}

MasterListener::MasterListener(Master& master, SSL::Context context)
    : context(std::move(context)), door(std::make_shared<Door>()) {
    door->master = &master;
}

MasterListener::~MasterListener() { Stop(); }

bool MasterListener::Start(const std::string& host, const std::vector<std::string>& ports, std::string& error) {
    // An empty port list returns true with no acceptor running.
    for (const auto& port : ports) {
        auto acceptor = Net::CreateTCPAcceptor();
        auto d = door;
        // Door and context are copied into the callback so that accepts never touch this object.
        auto c = context;
        if (!acceptor->Launch([d, c](Net::SocketHandle s, const std::string& peer) { OnAccepted(d, c, s, peer); },
                              port, host, true)) {
            error = "cannot listen for nodes on " + host + ":" + port;
            // If any port cannot be bound, Stop terminates the acceptors launched so far, so Start
            // ends listening on every port or on none.
            Stop();
            return false;
        }
        LOG_INFO("Listening for nodes on %s:%s", host.c_str(), port.c_str());
        acceptors.push_back(std::move(acceptor));
    }
    return true;
}

void MasterListener::Stop() {
    // Acceptors end first so no new OnAccepted starts; the exclusive lock then waits for every
    // handshake and message callback that holds the shared lock, and once master is null none of
    // them reaches it. A second call finds nothing to do, so the destructor may call Stop after an
    // explicit one.
    for (auto& a : acceptors)
        a->Terminate();
    acceptors.clear();
    std::unique_lock g(door->lock);
    door->master = nullptr;
}

void MasterListener::OnAccepted(const std::shared_ptr<Door>& door, const SSL::Context& context, int socket,
                                const std::string& peer) {
    // Names the calling thread after the peer for logs; the send timeout set next is
    // kSendTimeoutMs / 1000, i.e. 30000 ms gives 30 seconds.
    Core::Tools::SetThreadName(("central:accept:" + peer).c_str());
    // A node that stops reading must not hold a writer for ever.
    timeval tv{kSendTimeoutMs / 1000, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    Net::SSLPtr ssl = Net::CreateSSL(socket, context, true);
    // Without a TLS session nothing owns the descriptor yet, so it is closed directly.
    if (!ssl) {
        LOG_INFO("TLS handshake with %s failed", peer.c_str());
        ::close(socket);
        return;
    }
    X509* cert = SSL_get0_peer_certificate(ssl.get());
    // A missing certificate and a common name without a node id both give nid 0; the serial is 0
    // when there is no certificate.
    int64_t nid = cert ? NodeIdFromCommonName(CommonName(cert)) : 0;
    int64_t serial = cert ? SSL::SerialToInt64(X509_get0_serialNumber(cert)) : 0;
    if (nid == 0) {
        LOG_WARNING("%s presented no node certificate", peer.c_str());
        // SSLSocket owns the descriptor from here on and closes it.
        auto sock = std::make_shared<Net::SSLSocket>(peer, std::move(ssl));
        sock->Close();
        return;
    }
    auto sock = std::make_shared<Net::SSLSocket>(peer, std::move(ssl));
    auto transport = IO::CreateTransport(sock);
    if (!transport) {
        sock->Close();
        return;
    }
    transport->SetContext(reinterpret_cast<void*>(1));
    auto connection = JSON::CreateConnection(transport, "Node", "central-");
    auto link = std::make_shared<ConnectionLink>(connection, peer);
    // The shared lock is held from this check through Attach, so Stop cannot clear master in
    // between; if Stop has already run, the fresh link is closed and never attached.
    std::shared_lock g(door->lock);
    if (!door->master) {
        link->Close();
        return;
    }
    // The id is taken before Startup so that both callbacks can name the link they report for.
    const uint64_t id = door->master->NewLinkId();
    connection->Startup(
        [door, id](const std::string& cmd, const std::string& tag, const Json::Value& packet) {
            // The callbacks capture the door, not the master, and check it on every message, so
            // traffic after Stop is dropped.
            std::shared_lock in(door->lock);
            if (door->master)
                door->master->OnMessage(id, cmd, tag, packet);
        },
        [door, id](const std::error_code& error) {
            std::shared_lock in(door->lock);
            if (door->master)
                door->master->OnFailure(id, error.value());
        },
        link->Loop());
    // The serial goes to the master as decimal text, the form Store keeps in nodes.serial.
    door->master->Attach(id, link, nid, std::to_string(serial));
}

} // namespace tarnwick::Central
