// The central server's commands on the "Master" link: one handler each, run
// on the session's work loop, answering with a word or later.
#include <arpa/inet.h>

#include <map>
#include <optional>

#include "common/Core/Logging.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"
#include "common/Net/Tools.h"
#include "service/protocol/Schemas.h"
#include "service/session/JsonRead.h"
#include "service/session/SessionImpl.h"

namespace tarnwick {

using Answer = std::optional<std::string>;

namespace {

// Delay in milliseconds before ConnStop closes the connection of a device shared from this node:
// 10000 ms is 10 s.
constexpr int64_t kDelayedCloseMs = 10000;

std::string Text(const Json::Value& packet, const char* name) { return JsonRead::Text(JsonRead::Get(packet, name)); }

// A decimal port 1..65535 and nothing else.
bool ParsePort(const std::string& text, uint16_t& port)
{
    // Example: "8080" gives 8080, while "0", "65536", "+80" and "" are rejected. The
    // five-character limit keeps value at most 99999, so the unsigned arithmetic cannot overflow.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

} // namespace

// Each handler returns the word OnMasterCommand sends back as the answer, or nullopt when the
// handler answers the server itself or sends no answer.
struct SessionCommandTable {
    using Handler = Answer (*)(SessionImpl&, const Json::Value&);

    static const std::map<std::string, Handler>& Table()
    {
        // This function-local static is built once, on first use. The accept and tcp variants
        // share one handler and differ only in the outgoing flag.
        static const std::map<std::string, Handler> table = {
            {"hello", &Hello},
            {"goodbye", &Goodbye},
            {"conn_accept", [](SessionImpl& s, const Json::Value& p) { return Connect(s, p, false); }},
            {"conn_tcp", [](SessionImpl& s, const Json::Value& p) { return Connect(s, p, true); }},
            {"conn_udp", &ConnUdp},
            {"conn_share", &ConnShare},
            {"conn_add_remote", &ConnAddRemote},
            {"conn_stop", &ConnStop},
            {"chan_accept", [](SessionImpl& s, const Json::Value& p) { return ConnectChannel(s, p, false); }},
            {"chan_tcp", [](SessionImpl& s, const Json::Value& p) { return ConnectChannel(s, p, true); }},
            {"chan_stop", &ChanStop},
            {"chan_use", &ChanUse},
            {"banner", &Banner},
            {"inf_acc", &InfAcc},
            {"ping", [](SessionImpl&, const Json::Value&) -> Answer { return "OK"; }},
        };
        return table;
    }

    // The user's settings are saved on every call, including for commands later refused.
    static void MarkActive(SessionImpl& s)
    {
        s.user->SetActivity(true);
        s.user->Save();
    }

    // A connection that names this node as the server of a device the user locked.
    static bool Locked(SessionImpl& s, const std::string& nidServer, const std::string& deviceId)
    {
        // A lock matters only when this node is the connection's server. As a client, the same
        // device id is never refused.
        if (nidServer == s.GetNodeId() && s.user->IsDeviceLocked(deviceId)) {
            LOG_ERROR("Device is locked '%s'", deviceId.c_str());
            return true;
        }
        return false;
    }

    static Answer Hello(SessionImpl& s, const Json::Value& p)
    {
        protocolv3::has_errors(p, protocolv3::HelloSchema());
        auto link = s.GetMaster();
        // The ping interval is applied only when a master link exists. Hello has no answer:
        // sending the login is the reply.
        if (JsonRead::Has(p, "ping") && link) link->SetPingInterval(JsonRead::Int(JsonRead::Get(p, "ping")), true);
        if (JsonRead::Has(p, "proto")) LOG_DEBUG("supported protocols: %s", Text(p, "proto").c_str());
        s.SendLogin();
        return std::nullopt;
    }

    static Answer Goodbye(SessionImpl& s, const Json::Value& p)
    {
        protocolv3::has_errors(p, protocolv3::GoodbyeSchema());
        const std::string reason = Text(p, "reason");
        // Logout runs later on the work loop, after this handler returns. The weak pointer skips
        // it if the session is gone by then.
        std::weak_ptr<SessionImpl> weak = s.weak_from_this();
        s.workLoop->Post([weak, reason] {
            if (auto self = weak.lock()) self->NotifyLogout(reason);
        });
        return std::nullopt;
    }

    static Answer Connect(SessionImpl& s, const Json::Value& p, bool outgoing)
    {
        const std::string cid = Text(p, "cid");
        const std::string devid = Text(p, "devid");
        const std::string nidClient = Text(p, "nid_client");
        const std::string nidServer = Text(p, "nid_server");
        const std::string redid = Text(p, "redid");
        MarkActive(s);
        // The lock is checked before registration, so a refused connection leaves nothing
        // registered with the connector.
        if (Locked(s, nidServer, devid)) return "access_denied";
        if (!s.connector.RegisterConnection(p, cid)) {
            LOG_ERROR("Unable to register connection '%s'", cid.c_str());
            return "error";
        }
        if (outgoing) {
            Json::Value list(Json::arrayValue);
            // The peer is the node at the other end: the client when this node serves, otherwise
            // the server. With a "redid", known addresses are skipped and only "tcp_addr" entries
            // are used.
            if (redid.empty()) {
                const std::string peer = nidServer == s.GetNodeId() ? nidClient : nidServer;
                list = s.nodesManager.GetNodeAddresses(peer);
            }
            const Json::Value& extra = JsonRead::Get(p, "tcp_addr");
            if (extra.isArray()) {
                for (const auto& a : extra) list.append(JsonRead::Text(a));
            }
            if (!s.connector.ConnectWithTCP(cid, list, redid)) return "tcp_error";
        }
        return "OK";
    }

    static Answer ConnectChannel(SessionImpl& s, const Json::Value& p, bool outgoing)
    {
        const std::string chid = Text(p, "chid");
        const std::string peer = Text(p, "peer_nid");
        const std::string redid = Text(p, "redid");
        MarkActive(s);
        if (peer == s.GetNodeId()) return "bad_node";
        if (!s.connector.RegisterChannel(chid, p)) {
            LOG_ERROR("Unable to register channel '%s'", chid.c_str());
            return "error";
        }
        if (outgoing) {
            Json::Value list(Json::arrayValue);
            if (redid.empty()) list = s.nodesManager.GetNodeAddresses(peer);
            // Duplicates are removed while keeping first-seen order. Example: known ["a","b"] with
            // tcp_addr ["b","c"] gives ["a","b","c"].
            std::set<std::string> seen;
            Json::Value unique(Json::arrayValue);
            for (const auto& a : list) {
                if (seen.insert(JsonRead::Text(a)).second) unique.append(JsonRead::Text(a));
            }
            const Json::Value& extra = JsonRead::Get(p, "tcp_addr");
            if (extra.isArray()) {
                for (const auto& a : extra) {
                    if (seen.insert(JsonRead::Text(a)).second) unique.append(JsonRead::Text(a));
                }
            }
            if (!s.connector.ConnectWithTCP(chid, unique, redid)) return "tcp_error";
        }
        return "OK";
    }

    static Answer ConnUdp(SessionImpl& s, const Json::Value& p)
    {
        const std::string cid = Text(p, "cid");
        const std::string devid = Text(p, "devid");
        const std::string nidServer = Text(p, "nid_server");
        const std::string phase = Text(p, "phase");
        // A packet without "udp_addr" is the first step: it registers the connection and answers
        // OK at once. A failed UDP preparation is therefore reported through SendConnInfo rather
        // than as the answer.
        const bool second = JsonRead::Has(p, "udp_addr");
        if (Locked(s, nidServer, devid)) return "access_denied";
        if (!second) {
            if (s.localUdpAddress == 0) {
                LOG_WARNING("Won't perform any UDP connections untill local UDP address will be defined by Net::Info.");
                return "error";
            }
            if (!s.connector.RegisterConnection(p, cid)) {
                LOG_ERROR("Unable to register connection '%s'", cid.c_str());
                return "error";
            }
            LOG_DEBUG("Performing connect with peer connection '%s' with UDP", cid.c_str());
            s.RespondToMaster(p, "OK");
            if (!s.connector.PrepareUDP(cid, s.localUdpAddress)) {
                LOG_ERROR("Failed to prepare UDP for connection '%s'", cid.c_str());
                s.SendConnInfo("tcp_error", "disconnected", cid, phase, 0);
            }
            return std::nullopt;
        }
        std::string host, portText;
        in_addr address{};
        uint16_t port = 0;
        // Only a dotted IPv4 host with a port accepted by ParsePort passes. s_addr is handed on in
        // network order.
        if (!Net::Tools::SplitHostPort(Text(p, "udp_addr"), host, portText) ||
            ::inet_pton(AF_INET, host.c_str(), &address) != 1 || !ParsePort(portText, port)) {
            LOG_ERROR("Bad addresses in packet: '%s'", JsonRead::Compact(p).c_str());
            return "error";
        }
        if (!s.connector.ConnectWithUDP(port, cid, address.s_addr)) {
            LOG_ERROR("Connector's ConnectWithUDP failed");
            return "error";
        }
        return "OK";
    }

    // Steps shared by "conn_share" and "conn_add_remote"; an answer when they end the command.
    static Answer Prepare(SessionImpl& s, const Json::Value& p, std::string& devid, std::string& nidServer)
    {
        const std::string cid = Text(p, "cid");
        MarkActive(s);
        Json::Value info(Json::objectValue);
        // The connection must already be known to the device connections; its stored device and
        // server node are what the lock check uses.
        if (!s.connections.GetConnectionInfo(cid, info)) return "no_connection_id";
        devid = Text(info, "devid");
        nidServer = Text(info, "nid_server");
        if (Locked(s, nidServer, devid)) return "access_denied";
        return std::nullopt;
    }

    static Answer ConnShare(SessionImpl& s, const Json::Value& p)
    {
        const std::string cid = Text(p, "cid");
        std::string devid, nidServer;
        if (Answer early = Prepare(s, p, devid, nidServer)) return early;
        auto it = s.localDevices.find(devid);
        // The device must be attached to this session with a non-null entry.
        if (it == s.localDevices.end() || !it->second) return "no_device_id";
        const auto self = s.InfoPtr();
        const auto before = SessionImpl::GetDeviceOwner(devid);
        // `ours` records whether this session owned the device before the claim, so a failed start
        // does not clear an ownership it already held.
        const bool ours = before && before->GetNodeId() == self->GetNodeId();
        if (!SessionImpl::SetDeviceOwner(self, devid)) {
            LOG_ERROR("Failed to claim device '%s'", devid.c_str());
            return "no_device_id";
        }
        if (s.connections.StartDeviceServer(cid, it->second) == Session::DeviceConnections::kStarted) {
            // The claim stays while the device is served.
            LOG_DEBUG("USB Device Server for connection #%s started", cid.c_str());
            return std::nullopt;
        }
        // A failed start gives back a claim made for it, not one held for a running connection.
        if (!ours) SessionImpl::ClearDeviceOwner(devid);
        return "no_connection_id";
    }

    static Answer ConnAddRemote(SessionImpl& s, const Json::Value& p)
    {
        const std::string cid = Text(p, "cid");
        std::string devid, nidServer;
        if (Answer early = Prepare(s, p, devid, nidServer)) return early;
        const int result = s.connections.StartDeviceClient(cid);
        if (result == Session::DeviceConnections::kStarted) {
            LOG_DEBUG("USB Device Client for connection #%s started", cid.c_str());
            return std::nullopt;
        }
        // Any result other than started or busy answers "no_connection_id".
        return result == Session::DeviceConnections::kBusy ? "device_busy" : "no_connection_id";
    }

    static Answer ConnStop(SessionImpl& s, const Json::Value& p)
    {
        const std::string cid = Text(p, "cid");
        const std::string reason = Text(p, "reason");
        const std::string phase = Text(p, "phase");
        Json::Value info(Json::objectValue);
        std::string stored;
        // There are three cases: a running connection is closed, one still being set up is
        // cancelled in the connector, and an unknown one is reported "aborted". Every case answers
        // OK, and a phase mismatch is only logged.
        if (s.connections.GetConnectionInfo(cid, info)) {
            const std::string devid = Text(info, "devid");
            const std::string nidServer = Text(info, "nid_server");
            stored = Text(info, "phase");
            if (!phase.empty() && phase != stored) {
                LOG_WARNING("bad connection phase (expected %s, got %s)", stored.c_str(), phase.c_str());
            }
            // A stop with reason "disconnect" also turns off auto-reconnect for that device on
            // that server node.
            if (reason == "disconnect") s.DisableAutoReconnect(devid, nidServer);
            // Closing happens at once unless this node serves the device and it has no virtual
            // COM-port name. In that case it waits kDelayedCloseMs, and the weak pointer drops the
            // close if the session has ended.
            if (nidServer != s.GetNodeId() || !s.user->GetComportVirtualName(nidServer, devid).empty()) {
                s.connections.Close(cid);
            } else {
                // A shared USB device: the user's side lets go first.
                std::weak_ptr<SessionImpl> weak = s.weak_from_this();
                s.PostSessionTimer(kDelayedCloseMs, [weak, cid] {
                    if (auto self = weak.lock()) self->connections.Close(cid);
                });
            }
        } else if (s.connector.GetPhase(cid, stored)) {
            if (!phase.empty() && phase != stored) {
                LOG_WARNING("bad connection phase (expected %s, got %s)", stored.c_str(), phase.c_str());
            }
            s.connector.Cancel(cid);
        } else {
            s.SendConnInfo(reason, "aborted", cid, phase, 0);
        }
        return "OK";
    }

    static Answer ChanStop(SessionImpl& s, const Json::Value& p)
    {
        const std::string chid = Text(p, "chid");
        const std::string phase = Text(p, "phase");
        std::string stored;
        if (s.connector.GetPhase(chid, stored)) {
            // Unlike ConnStop, an empty phase here is also compared, so it is logged as a
            // mismatch.
            if (phase != stored) {
                LOG_WARNING("bad channel phase (expected '%s', got '%s')", stored.c_str(), phase.c_str());
            }
            s.connector.Cancel(chid);
        } else {
            s.SendChanInfo(phase, "aborted", chid, "");
        }
        return "OK";
    }

    static Answer ChanUse(SessionImpl& s, const Json::Value& p)
    {
        return s.connector.UseChannel(p) ? "OK" : "error";
    }

    static Answer Banner(SessionImpl& s, const Json::Value& p)
    {
        s.UpdateBanners(JsonRead::Get(p, "x_banners"));
        return std::nullopt;
    }

    static Answer InfAcc(SessionImpl& s, const Json::Value& p)
    {
        s.UpdateAccounts(JsonRead::Get(p, "x_accs"));
        return std::nullopt;
    }
};

void SessionImpl::OnMasterCommand(const std::string& cmd, const std::string& tag, const Json::Value& packet)
{
    // While terminating, commands are dropped without any answer.
    if (terminating) {
        LOG_INFO("terminating: ignoring incoming command: %s", cmd.c_str());
        return;
    }
    // A packet whose "err" member is present and not null is dropped without an answer.
    if (JsonRead::Has(packet, "err") && !JsonRead::Get(packet, "err").isNull()) {
        LOG_WARNING("Got packet with 'error' field. Most likely it's an answer to a command issued before daemon had "
                    "reconnected to master.");
        return;
    }
    // A non-object packet is replaced by an empty object so "cmd" and "tag" can be added. Handlers
    // and RespondToMaster read both from this copy.
    Json::Value request = packet.isObject() ? packet : Json::Value(Json::objectValue);
    request["cmd"] = cmd;
    request["tag"] = tag;
    const auto& table = SessionCommandTable::Table();
    auto it = table.find(cmd);
    if (it == table.end()) {
        // An unknown command still gets an answer, "not_supported".
        RespondToMaster(request, "not_supported");
        return;
    }
    if (Answer answer = it->second(*this, request)) RespondToMaster(request, *answer);
}

void SessionImpl::RespondToMaster(const Json::Value& request, const std::string& err)
{
    // Without a master link, the answer is silently dropped.
    auto link = GetMaster();
    if (!link) return;
    Json::Value payload(Json::objectValue);
    // The answer carries the request's "cid", or else its "chid", so the server can match it to
    // the connection or channel.
    if (JsonRead::Has(request, "cid")) {
        payload["cid"] = JsonRead::Get(request, "cid");
    } else if (JsonRead::Has(request, "chid")) {
        payload["chid"] = JsonRead::Get(request, "chid");
    }
    link->Respond(JsonRead::Text(JsonRead::Get(request, "cmd")), JsonRead::Text(JsonRead::Get(request, "tag")), err,
                  payload);
}

} // namespace tarnwick
