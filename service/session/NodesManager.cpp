/*
 * Tracks what the session knows about other nodes: per-node records of status, devices, invites,
 * connections and probed endpoints, plus account emails, all behind one mutex.
 * ProcessNetworkInterfaces takes a node's advertised addresses and posts each one marked true to
 * the prober work loop. There ProbeEndpoint connects, checks the peer's node id and certificate
 * serial over TLS, records the endpoint and posts a visibility notice to the session's loop.
 * UpdateAccounts merges invite lists and hides nodes whose last invite went away. Launch must come
 * first; the atomic launched flag is also read without the lock, so Terminate can stop probes that
 * are already running.
 */
#include "service/session/NodesManager.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/Core/Logging.h"
#include "common/Core/WorkLoop.h"
#include "common/Net/ProbePeer.h"
#include "common/Net/Tools.h"
#include "service/session/JsonRead.h"

namespace tarnwick {

using NM = Session::NodesManager;

namespace {

// Probes wait for a connection in rounds, so that Terminate ends them quickly.
constexpr int kProbeRoundMs = 100;
// With 100 ms rounds this bounds a probe's wait for a connection at about 30 seconds.
constexpr int kProbeRounds = 300;
// The TLS exchange of a probe; a silent peer must not hold a prober thread long.
constexpr int kProbeHandshakeMs = 10000;

// Accepts a null or object argument and resets it to an empty object, so every getter's output
// starts empty; arrays and scalars are refused.
bool ObjectArgument(Json::Value& out)
{
    if (!out.isObject() && !out.isNull()) {
        LOG_AS("Session::NodesManager", 1, "Bad argument");
        return false;
    }
    out = Json::Value(Json::objectValue);
    return true;
}

} // namespace

std::string NM::Endpoint::ToString() const
{
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

bool NM::Endpoint::Parse(const std::string& text, Endpoint& out)
{
    std::string host, port;
    Net::Tools::SplitHostPort(text, host, port);
    // One to five characters, each checked as a digit below; "70000" passes this length test but
    // fails the range test, while "0" is accepted.
    if (port.empty() || port.size() > 5) {
        return false;
    }
    unsigned long number = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    if (number > 65535) {
        return false;
    }
    // Only numeric literals are accepted, not host names; reprinting through inet_ntop gives one
    // spelling per address, so "::0001" and "::1" store the same text.
    char printed[INET6_ADDRSTRLEN] = {};
    in_addr a4{};
    in6_addr a6{};
    if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
        ::inet_ntop(AF_INET, &a4, printed, sizeof(printed));
        out.v6 = false;
    } else if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
        ::inet_ntop(AF_INET6, &a6, printed, sizeof(printed));
        out.v6 = true;
    } else {
        return false;
    }
    out.address = printed;
    out.port = static_cast<uint16_t>(number);
    return true;
}

// Terminate returns at once when not launched, so destroying a manager that never launched does
// nothing more.
NM::~NodesManager()
{
    Terminate();
}

bool NM::Launch(Delegate* d)
{
    std::lock_guard<std::mutex> guard(lock);
    // Checked under the lock so two concurrent Launch calls cannot both succeed.
    if (launched.load()) {
        LOG_ERROR("Allready launched");
        return false;
    }
    if (!d) {
        LOG_ERROR("Bad arguments");
        return false;
    }
    delegate = d;
    prober = Core::WorkLoop::Create(("nodes:prober:" + d->GetIdent()).c_str());
    // A failed Create leaves prober null; the manager still launches, but no endpoint is ever
    // probed.
    if (prober) {
        prober->Launch(5);
    }
    // This release store pairs with the acquire loads in ProbeEndpoint, which read the flag
    // without the lock.
    launched.store(true, std::memory_order_release);
    LOG_DEBUG("Launched.");
    return true;
}

void NM::Terminate()
{
    std::shared_ptr<Core::WorkLoop> loop;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!launched.load()) {
            return;
        }
        // Cleared first, so a running probe sees it at its next 100 ms round or before recording,
        // and gives up.
        launched.store(false, std::memory_order_release);
        delegate = nullptr;
        LOG_DEBUG("Terminating...");
        nodes.clear();
        accounts.clear();
        // Moved out under the lock so prober is null for any later reader, while the loop itself
        // is stopped after the lock is released.
        loop = std::move(prober);
    }
    // Outside the lock: running probes take it to read and record.
    if (loop) {
        loop->CancelAll();
        loop->Terminate(true);
    }
    LOG_DEBUG("Terminated.");
}

NM::Delegate* NM::GetDelegate()
{
    std::lock_guard<std::mutex> guard(lock);
    return delegate;
}

// Caller must hold lock; operator[] creates the record on first use, and nid is kept equal to the
// key.
NM::Node& NM::NodeRecord(const std::string& nodeId)
{
    Node& node = nodes[nodeId];
    node.nid = nodeId;
    return node;
}

std::string NM::AccountEmail(const std::string& accountId)
{
    std::lock_guard<std::mutex> guard(lock);
    // operator[] inserts an empty entry for an unknown id, which then reads as an empty email.
    return accounts[accountId];
}

void NM::SetAccountEmail(const std::string& accountId, const std::string& email)
{
    std::lock_guard<std::mutex> guard(lock);
    accounts[accountId] = email;
}

bool NM::GetNodeInfo(const std::string& nodeId, Json::Value& out)
{
    if (!ObjectArgument(out)) return false;
    Delegate* d = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (!launched.load()) return false;
    d = delegate;
    auto it = nodes.find(nodeId);
    if (it == nodes.end()) {
        LOG_ERROR("Unable to find node #%s", nodeId.c_str());
        return false;
    }
    const Node& node = it->second;
    // A node known only from addresses or invites has no status yet; it reports success with an
    // empty object.
    if (node.status.empty()) {
        return true;
    }
    // The own node reports its stored eip flag; other nodes report whether they are reachable.
    const bool own = d && d->GetNodeId() == nodeId;
    out["nid"] = node.nid;
    out["name"] = node.comp_name;
    out["st"] = node.status;
    out["eip"] = own ? node.eip : node.IsReachable();
    if (!node.owner.empty()) {
        out["email"] = node.owner;
    }
    Json::Value devs(Json::objectValue);
    for (const auto& [id, device] : node.devices) {
        // Own-account nodes list every device not marked "off"; nodes of other accounts list only
        // devices that carry an invite.
        if (node.owner.empty()) {
            if (JsonRead::Text(JsonRead::Get(device, "st")) != "off") devs[id] = device;
        } else if (node.invitesByDevice.count(id)) {
            devs[id] = device;
        }
    }
    out["devs"] = devs;
    return true;
}

bool NM::GetDeviceInfo(const std::string& nodeId, const std::string& deviceId, Json::Value& out)
{
    if (!ObjectArgument(out)) return false;
    std::lock_guard<std::mutex> guard(lock);
    if (!launched.load()) return false;
    auto it = nodes.find(nodeId);
    if (it == nodes.end()) {
        LOG_ERROR("Unable to find node #%s", nodeId.c_str());
        return false;
    }
    auto device = it->second.devices.find(deviceId);
    if (device == it->second.devices.end()) {
        LOG_ERROR("Device '%s' at node #%s was not found", deviceId.c_str(), nodeId.c_str());
        return false;
    }
    out = device->second;
    return true;
}

bool NM::GetInviteInfo(const std::string& nodeId, const std::string& deviceId, Json::Value& out)
{
    if (!ObjectArgument(out)) return false;
    std::lock_guard<std::mutex> guard(lock);
    if (!launched.load()) return false;
    auto it = nodes.find(nodeId);
    if (it == nodes.end()) {
        LOG_ERROR("Unable to find node #%s", nodeId.c_str());
        return false;
    }
    auto device = it->second.invitesByDevice.find(deviceId);
    if (device == it->second.invitesByDevice.end()) {
        LOG_ERROR("Device '%s' at node #%s was not found", deviceId.c_str(), nodeId.c_str());
        return false;
    }
    for (const auto& inviteId : device->second) {
        auto invite = invites.find(inviteId);
        // An invite id with no stored body reads as an empty object.
        out[inviteId] = invite == invites.end() ? Json::Value(Json::objectValue) : invite->second;
    }
    return true;
}

bool NM::GetConnectionInfo(const std::string& nodeId, const std::string& deviceId, Json::Value& out)
{
    if (!ObjectArgument(out)) return false;
    std::lock_guard<std::mutex> guard(lock);
    if (!launched.load()) return false;
    auto it = nodes.find(nodeId);
    if (it == nodes.end()) {
        LOG_ERROR("Unable to find node #%s", nodeId.c_str());
        return false;
    }
    // A node's connections are keyed by device id, while the manager-wide connections map is keyed
    // by connection id.
    auto conn = it->second.connections.find(deviceId);
    if (conn == it->second.connections.end()) {
        LOG_ERROR("Connection for device '%s' at node #%s was not found", deviceId.c_str(), nodeId.c_str());
        return false;
    }
    out = conn->second;
    return true;
}

std::set<std::string> NM::GetConnectionIds()
{
    std::lock_guard<std::mutex> guard(lock);
    std::set<std::string> ids;
    for (const auto& entry : connections) ids.insert(entry.first);
    return ids;
}

bool NM::FindConnection(const std::string& connectionId, std::string& serverNodeId, std::string& deviceId)
{
    std::lock_guard<std::mutex> guard(lock);
    // Each connection id maps to its server node and its device.
    auto it = connections.find(connectionId);
    if (it == connections.end()) {
        return false;
    }
    serverNodeId = it->second.first;
    deviceId = it->second.second;
    return true;
}

bool NM::IsNodeVisible(const std::string& nodeId, bool* hasEndpoints)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = nodes.find(nodeId);
    if (it == nodes.end()) {
        if (hasEndpoints) *hasEndpoints = false;
        return false;
    }
    if (hasEndpoints) *hasEndpoints = !it->second.endpoints.empty();
    return it->second.IsReachable();
}

bool NM::IsOwnAccountNode(const std::string& nodeId)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = nodes.find(nodeId);
    // An empty owner marks a node of this account.
    return it != nodes.end() && it->second.owner.empty();
}

Json::Value NM::GetNodeAddresses(const std::string& nodeId)
{
    Json::Value list(Json::arrayValue);
    std::lock_guard<std::mutex> guard(lock);
    auto it = nodes.find(nodeId);
    if (it != nodes.end()) {
        for (const auto& endpoint : it->second.endpoints) list.append(endpoint.ToString());
    }
    return list;
}

std::unordered_set<std::string> NM::GetNodeIds()
{
    std::unordered_set<std::string> ids;
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& [id, node] : nodes) {
        // Own-account nodes, plus other accounts' nodes that still carry at least one invite.
        if (node.owner.empty() || !node.invitesByDevice.empty()) ids.insert(id);
    }
    return ids;
}

std::string NM::GetNodeStatus(const std::string& nodeId)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = nodes.find(nodeId);
    return it == nodes.end() ? std::string() : it->second.status;
}

bool NM::ProcessNetworkInterfaces(const std::string& nodeId, const Json::Value& description)
{
    Delegate* d = GetDelegate();
    // launched is read without the lock here; the delegate was already copied under it.
    if (!launched.load() || !d || !description.isObject()) {
        return false;
    }
    // Taken before any change so that only a real change of visibility is reported below.
    const bool wasVisible = IsNodeVisible(nodeId);
    const std::string own = d->GetNodeId();
    std::vector<Endpoint> toProbe;
    {
        std::lock_guard<std::mutex> guard(lock);
        Node& node = NodeRecord(nodeId);
        // Only members present in the description overwrite; absent ones keep their earlier
        // values.
        if (JsonRead::Has(description, "udp")) node.udp = JsonRead::Bool(JsonRead::Get(description, "udp"));
        if (JsonRead::Has(description, "eip")) node.eip = JsonRead::Bool(JsonRead::Get(description, "eip"));
        if (JsonRead::Has(description, "ssl_crt_no")) node.ssl_crt_no = JsonRead::Text(JsonRead::Get(description, "ssl_crt_no"));
        const Json::Value& addr = JsonRead::Get(description, "addr");
        // The own node's addresses are never probed.
        if (nodeId != own && addr.isObject()) {
            for (const auto& text : addr.getMemberNames()) {
                Endpoint endpoint;
                if (!Endpoint::Parse(text, endpoint)) {
                    continue;
                }
                // An address marked true is only queued; it joins endpoints after a probe confirms
                // the peer. One marked false is dropped at once.
                if (JsonRead::Bool(JsonRead::Get(addr, text))) {
                    toProbe.push_back(endpoint);
                } else {
                    node.endpoints.erase(endpoint);
                }
            }
        }
        for (const auto& endpoint : toProbe) {
            if (prober) {
                // Posted while lock is held, so Terminate cannot move prober out between the check
                // and the post; the probe captures this and runs on a prober thread.
                prober->Post([this, nodeId, endpoint] { ProbeEndpoint(nodeId, endpoint); });
            }
        }
    }
    const Json::Value& direct = JsonRead::Get(description, "direct");
    // The description's direct map, keyed by node id, sets this node's visible flag from the entry
    // for the own id.
    if (direct.isObject() && direct.isMember(own)) {
        std::lock_guard<std::mutex> guard(lock);
        NodeRecord(nodeId).visible = JsonRead::Bool(JsonRead::Get(direct, own));
    }
    const bool visible = IsNodeVisible(nodeId);
    // Queued probes have not run yet, so endpoints they confirm are reported by ProbeEndpoint, not
    // here.
    if (visible != wasVisible) {
        LOG_DEBUG("Node %s became %s.", nodeId.c_str(), visible ? "visible" : "invisible");
        d->NodesManagerUpdatedNodeVisibility(nodeId, visible, false);
    }
    return true;
}

// Keeps a stored copy of each invite current: a present member updates the copy and is returned,
// an absent one is answered from the copy. E.g. stored {nid:"7",st:"sent"} and incoming
// {st:"accepted"} return "accepted" for st and "7" for nid.
Json::Value NM::MergeInviteMember(const std::string& inviteId, const Json::Value& invite, const char* name)
{
    std::lock_guard<std::mutex> guard(lock);
    auto stored = invites.find(inviteId);
    if (JsonRead::Has(invite, name)) {
        if (stored == invites.end()) {
            // The first sighting stores the whole incoming invite, not just this member.
            invites[inviteId] = invite;
        } else {
            stored->second[name] = JsonRead::Get(invite, name);
        }
        return JsonRead::Get(invite, name);
    }
    if (stored == invites.end()) {
        return Json::Value();
    }
    return JsonRead::Get(stored->second, name);
}

// Caller must hold lock. An invite whose touid has no known account counts as addressed to an
// empty email.
bool NM::HasOwnInviteFor(const std::string& ownNodeId, const std::string& email)
{
    for (const auto& [id, invite] : invites) {
        if (JsonRead::Text(JsonRead::Get(invite, "nid")) != ownNodeId) continue;
        auto account = accounts.find(JsonRead::Text(JsonRead::Get(invite, "touid")));
        const std::string addressee = account == accounts.end() ? std::string() : account->second;
        if (addressee == email) return true;
    }
    return false;
}

void NM::UpdateAccounts(const Json::Value& account)
{
    Delegate* d = GetDelegate();
    if (!launched.load() || !d || !account.isObject()) {
        return;
    }
    const Json::Value& list = JsonRead::Get(account, "invites");
    if (!list.isObject()) {
        return;
    }
    const std::string own = d->GetNodeId();
    // Keyed per (node, device), so a later invite for the same pair overrides an earlier note.
    std::map<std::pair<std::string, std::string>, bool> notes; // (node, device) -> visible
    std::set<std::string> hidden;
    for (const auto& inviteId : list.getMemberNames()) {
        const Json::Value& invite = JsonRead::Get(list, inviteId);
        const std::string nid = JsonRead::Text(MergeInviteMember(inviteId, invite, "nid"));
        // An invite with no nid, neither incoming nor stored, is skipped and nothing is stored for
        // it.
        if (nid.empty()) {
            continue;
        }
        const std::string devid = JsonRead::Text(MergeInviteMember(inviteId, invite, "devid"));
        const std::string st = JsonRead::Text(MergeInviteMember(inviteId, invite, "st"));
        const std::string touid = JsonRead::Text(MergeInviteMember(inviteId, invite, "touid"));
        // AccountEmail, like MergeInviteMember, takes the lock itself, so both run before the
        // guard below; locking a std::mutex twice on one thread is undefined.
        const std::string addressee = AccountEmail(touid);

        std::lock_guard<std::mutex> guard(lock);
        Node& node = NodeRecord(nid);
        // Every status except "deleted" records the invite under its device; only "accepted" asks
        // for the device to be shown.
        if (st != "deleted") {
            node.invitesByDevice[devid].insert(inviteId);
            if (st == "accepted") notes[{nid, devid}] = true;
            continue;
        }
        auto byDevice = node.invitesByDevice.find(devid);
        if (byDevice != node.invitesByDevice.end()) {
            byDevice->second.erase(inviteId);
            if (byDevice->second.empty()) node.invitesByDevice.erase(byDevice);
        }
        invites.erase(inviteId);
        // A node of another account loses this device's connection and record; with no invites
        // left and no own invite to its owner, the node is hidden and its endpoints forgotten.
        if (!node.owner.empty()) {
            auto conn = node.connections.find(devid);
            if (conn != node.connections.end()) {
                connections.erase(JsonRead::Text(JsonRead::Get(conn->second, "cid")));
                node.connections.erase(conn);
            }
            node.devices.erase(devid);
            if (node.invitesByDevice.empty() && !HasOwnInviteFor(own, node.owner)) {
                node.endpoints.clear();
                node.visible = false;
                hidden.insert(nid);
            }
        } else if (nid == own && !HasOwnInviteFor(own, addressee)) {
            for (auto& [otherId, other] : nodes) {
                if (other.owner == addressee && !other.owner.empty() && other.invitesByDevice.empty()) {
                    other.endpoints.clear();
                    other.visible = false;
                    hidden.insert(otherId);
                }
            }
        }
        // A deleted invite ends in a note that disables reconnecting to the device.
        notes[{nid, devid}] = false;
    }
    // Delegate calls run only after the loop, with the lock released; the reconnect call takes the
    // device first and the node second.
    for (const auto& [pair, visible] : notes) {
        if (visible) {
            d->NodesManagerUpdatedDeviceVisibility(pair.first, pair.second, true);
        } else {
            d->NodesManagerDisablesDeviceReconnect(pair.second, pair.first);
        }
    }
    for (const auto& nid : hidden) {
        d->NodesManagerUpdatedNodeVisibility(nid, false, true);
    }
}

void NM::ProbeEndpoint(const std::string& nodeId, const Endpoint& endpoint)
{
    const std::string text = endpoint.ToString();
    const char* t = text.c_str();
    // Only the first resolved address is tried.
    auto addresses = Net::Tools::GetAddrInfoPtr(endpoint.address, std::to_string(endpoint.port));
    if (!addresses) {
        LOG_ERROR("Probe '%s': failed to resolve.", t);
        return;
    }
    const addrinfo* ai = addresses.get();
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
        const int e = errno;
        LOG_ERROR("Probe '%s': failed to allocate socket: %s (%d).", t, std::strerror(e), e);
        return;
    }
    LOG_DEBUG("Probe '%s': connecting...", t);
    // Non-blocking so the connect can be awaited in short polls that check launched between
    // rounds.
    Net::Tools::SetSocketBlocking(fd, false);
    int error = 0;
    bool connected = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    // EINPROGRESS is the normal start of a non-blocking connect; any other error ends the probe.
    if (!connected && errno != EINPROGRESS) {
        error = errno;
    }
    for (int round = 0; !connected && error == 0; ++round) {
        if (round >= kProbeRounds || !launched.load(std::memory_order_acquire)) {
            error = ETIMEDOUT;
            break;
        }
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, kProbeRoundMs);
        // EINTR uses up a round and simply polls again.
        if (n < 0 && errno != EINTR) {
            error = errno;
        } else if (n > 0) {
            socklen_t len = sizeof(error);
            // SO_ERROR carries the outcome of the pending connect once the socket is writable.
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
            connected = error == 0;
        }
    }
    if (!connected) {
        LOG_DEBUG("Probe '%s': failed to connect: %s (%d).", t, std::strerror(error), error);
        ::close(fd);
        return;
    }
    LOG_DEBUG("Probe '%s': connected.", t);
    std::string expectedSerial;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = nodes.find(nodeId);
        // Copied under the lock; the handshake below runs without it.
        if (it != nodes.end()) expectedSerial = it->second.ssl_crt_no;
    }
    // Back to blocking for the TLS exchange, which is given kProbeHandshakeMs.
    Net::Tools::SetSocketBlocking(fd, true);
    Delegate* d = GetDelegate();
    // Without a delegate or context the handshake is skipped and the endpoint is not recorded.
    SSL::Context context = d ? d->GetSSLContext() : nullptr;
    int64_t serial = 0;
    int64_t peerNode = 0;
    bool expected = false;
    if (context && SSL::ProbePeer(fd, context, serial, peerNode, kProbeHandshakeMs)) {
        LOG_INFO("Probe '%s': node id - %llu, cert serial - %llu.", t, static_cast<unsigned long long>(peerNode),
                 static_cast<unsigned long long>(serial));
        // Both ids are compared as decimal numbers; e.g. nodeId "1234" gives 1234, and a
        // non-numeric one gives 0.
        const uint64_t wantNode = JsonRead::UInt(Json::Value(nodeId));
        const uint64_t wantSerial = JsonRead::UInt(Json::Value(expectedSerial));
        expected = static_cast<uint64_t>(peerNode) == wantNode && static_cast<uint64_t>(serial) == wantSerial;
        if (!expected) {
            LOG_WARNING("Probe '%s': unexpected peer - node_id %s, cert_serial - %s.", t, nodeId.c_str(),
                        expectedSerial.c_str());
        }
    }
    ::close(fd);
    LOG_DEBUG("Probe '%s': disconnected.", t);
    // Only a peer showing the expected node and serial is recorded.
    if (!expected || !launched.load(std::memory_order_acquire)) {
        return;
    }
    bool hadEndpoints = false;
    // The state before the insert decides whether this probe is news.
    const bool wasVisible = IsNodeVisible(nodeId, &hadEndpoints);
    std::shared_ptr<Core::WorkLoop> sessionLoop;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = nodes.find(nodeId);
        // Rechecked under the lock: Terminate may have cleared nodes while the probe ran.
        if (it == nodes.end() || !launched.load()) {
            return; // the node went while we probed
        }
        it->second.endpoints.insert(endpoint);
    }
    // Already visible through an endpoint: a further endpoint changes nothing to report.
    if (wasVisible && hadEndpoints) {
        return;
    }
    LOG_DEBUG("Node %s became %s.", nodeId.c_str(), "visible");
    d = GetDelegate();
    if (d) sessionLoop = d->GetWorkLoop();
    if (sessionLoop) {
        // The notice runs on the session loop, not the prober thread, and fetches the delegate
        // again there, so after a Terminate it does nothing.
        sessionLoop->Post([this, nodeId] {
            if (Delegate* current = GetDelegate()) {
                current->NodesManagerUpdatedNodeVisibility(nodeId, true, true);
            }
        });
    }
}

std::string NM::DumpNodeInfo(const Node& node)
{
    // Reads the node without locking; the caller must keep it from changing while this runs.
    std::string out = "\nNode #" + node.nid + "\n";
    out += "\tcomp_name  : " + node.comp_name + "\n";
    out += "\tstatus     : " + node.status + "\n";
    out += "\texternal_ip: " + std::to_string(node.eip ? 1 : 0) + "\n";
    out += std::string("\tvisible    : ") + (node.visible ? "Visible" : "Unvisible") + "\n";
    out += std::string("\tudp_natt   : ") + (node.udp ? "Compatible" : "Uncompatible") + "\n";
    if (!node.devices.empty()) {
        out += "\tdevices    :\n";
        for (const auto& [id, device] : node.devices) {
            const Json::Value& info = JsonRead::Get(device, "info");
            out += "\t\t" + id + "\n";
            out += "\t\t\tkind       : " + JsonRead::Text(JsonRead::Get(info, "kind")) + "\n";
            out += "\t\t\tname       : " + JsonRead::Text(JsonRead::Get(info, "name")) + "\n";
            // The device's nick is printed as its description.
            out += "\t\t\tdescription: " + JsonRead::Text(JsonRead::Get(info, "nick")) + "\n";
            out += "\t\t\tstatus     : " + JsonRead::Text(JsonRead::Get(device, "st")) + "\n";
        }
    }
    if (!node.endpoints.empty()) {
        out += "\tendpoints  :\n";
        for (const auto& endpoint : node.endpoints) out += "\t\t" + endpoint.ToString() + "\n";
    }
    return out;
}

} // namespace tarnwick
