// What a session sends to the central server on its "Master" link: the login,
// the difference reports, connection and channel news, certificate renewal,
// invitations and the GUI's forwarded commands.
#include <sys/utsname.h>

#include <cstring>
#include <mutex>
#include <strings.h>

#include "common/Core/Logging.h"
#include "common/Core/SystemInfo.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"
#include "common/JSON/Requests.h"
#include "common/SSL/Certificate.h"
#include "common/SSL/Identity.h"
#include "service/session/JsonRead.h"
#include "service/session/SessionImpl.h"

namespace tarnwick {

namespace {

// Half an hour: how long to wait before VerifyIdentityExpiration runs again after a renewal that
// could not be requested or was rejected.
constexpr int64_t kRecheckAfterFailedRenewalMs = 1800000;
// Seconds to wait before a fresh connect to Master after a passing login refusal.
constexpr int64_t kRetryDelaySeconds = 3;

// Guards the stored upgrade handler. SetSoftwareUpgradeHandler writes it under this lock, and
// OnLoginFailed copies it under this lock.
std::mutex upgradeLock;
std::function<void()>& UpgradeHandler()
{
    // A function-local heap object does not depend on the order in which statics are built or torn
    // down.
    static std::function<void()>* handler = new std::function<void()>; // used until process end
    return *handler;
}

int OsBits()
{
    // A 64-bit build needs no further check. A 32-bit build asks the kernel, so a 32-bit service
    // on a kernel whose machine name is "x86_64" still reports 64.
    if (sizeof(void*) == 8) return 64;
    struct utsname name {};
    if (::uname(&name) == 0 && std::strstr(name.machine, "64")) return 64;
    return 32;
}

// Refusals of the login after which the node is no longer a member of the
// account: only these hand the logout (and so the identity's removal) on.
bool EndsMembership(const std::string& err)
{
    // Each word is matched whole and without regard to case: "Node_Deleted" ends membership,
    // "node_deleted_now" does not.
    static const char* const words[] = {"bad_certificate", "node_deleted",  "account_deleted", "account_blocked",
                                        "user_not_found",  "access_denied", "permission_denied"};
    for (const char* word : words) {
        if (::strcasecmp(err.c_str(), word) == 0) return true;
    }
    return false;
}

Json::Value NodeDiff(const Json::Value& node)
{
    // Every difference report except SendConnectionDiff goes through this wrapper, which flags the
    // record as a diff inside an "inf_nod" packet.
    Json::Value packet(Json::objectValue);
    packet["cmd"] = "inf_nod";
    packet["x_node"]["diff"] = true;
    packet["x_node"]["node"] = node;
    return packet;
}

// Null, or an object with no members, counts as empty. An empty array or any scalar does not.
bool IsEmptyRecord(const Json::Value& v) { return v.isNull() || (v.isObject() && v.empty()); }

void DropEmptyAddr(Json::Value& record)
{
    // jsoncpp's empty() is true for null and for an array or object with no elements, so an "addr"
    // holding "" stays. Removing an empty "addr" first lets a record that held only that member
    // count as empty and go unsent.
    if (record.isObject() && record.isMember("addr") && record["addr"].empty()) record.removeMember("addr");
}

} // namespace

void SessionImpl::SetSoftwareUpgradeHandler(std::function<void()> handler)
{
    // This replaces the handler for every session in the process. It is read only when a login is
    // refused with "unsupported_protocol".
    std::lock_guard<std::mutex> guard(upgradeLock);
    UpgradeHandler() = std::move(handler);
}

// ---- login ----

void SessionImpl::SendLogin()
{
    const std::string cert = user->GetCertificate();
    std::string hid;
    // The hardware id carried in the certificate's description field wins. The machine id is used
    // only when that field is missing or empty.
    if (!SSL::GetCertificateSubjectField(cert, "description", hid) || hid.empty()) {
        hid = Core::System::GetMachineId();
    }
    auto link = GetMaster();
    // Without a Master link nothing is sent, and the fix flags keep their values.
    if (!link) return;
    // The three fix flags are cleared each time a login is actually sent.
    fixDevices = false;
    fixInterfaces = false;
    fixMappings = false;

    Json::Value packet(Json::objectValue);
    packet["cmd"] = "login";
    packet["email"] = user->GetEmail();
    packet["hid"] = hid;
    packet["app_ver"] = GetServiceVersion();
    packet["os"]["name"] = Core::System::GetOSFamily();
    packet["os"]["ver"] = Core::System::GetOSVersion();
    packet["os"]["bits"] = OsBits();
    packet["proto"] = 3;
    packet["supported"] = Json::Value(Json::arrayValue);
    packet["supported"].append("chat2");
    packet["x_node"] = MakeNodeInfo();

    // Both callbacks hold only a weak reference, so an answer that arrives after the session is
    // gone is dropped.
    std::weak_ptr<SessionImpl> weak = weak_from_this();
    link->Request(
        packet,
        [weak](const Json::Value& answer) {
            if (auto self = weak.lock()) self->Activate(answer);
        },
        [weak](const std::string& err, const Json::Value&) {
            if (auto self = weak.lock()) self->OnLoginFailed(err);
        });
}

void SessionImpl::OnLoginFailed(const std::string& err)
{
    LOG_ERROR("Failed to login: %s", err.c_str());
    // A dead transport, or a session with no work loop, stops at the log line: nothing below,
    // neither logout nor retry, is started.
    if (err == JSON::kErrTransportDead || !workLoop) return;
    std::weak_ptr<SessionImpl> weak = weak_from_this();
    if (err == "unsupported_protocol") {
        workLoop->Post([weak, err] {
            auto self = weak.lock();
            if (!self) return;
            // The handler is copied under the lock and called outside it, so a handler that calls
            // SetSoftwareUpgradeHandler itself cannot deadlock on the non-recursive mutex.
            std::function<void()> handler;
            {
                std::lock_guard<std::mutex> guard(upgradeLock);
                handler = UpgradeHandler();
            }
            if (handler) handler();
            // After the process-wide handler has run, control is told of the upgrade, and the
            // session logs out with the same error text.
            self->control.NotifySoftwareUpgrade();
            self->NotifyLogout(err);
        });
    } else if (EndsMembership(err)) {
        // Only the refusals listed in EndsMembership lead to NotifyLogout here.
        workLoop->Post([weak, err] {
            if (auto self = weak.lock()) self->NotifyLogout(err);
        });
    } else {
        // A passing refusal (a busy or failing server) keeps the identity: try again as after a lost link.
        LOG_WARNING("Login of Session '%s' was refused with '%s'; the node stays enrolled and will retry.",
                    user->GetEmail().c_str(), err.c_str());
        workLoop->Post([weak] {
            auto self = weak.lock();
            // A session that is already terminating is not reconnected.
            if (!self || self->terminating) return;
            // Both status flags are cleared before Deactivate, and a new connect is then planned 3
            // seconds later.
            self->SetStatusFlag(SERVER_LOGGED, false);
            self->SetStatusFlag(SERVER_CONNECTED, false);
            self->Deactivate();
            self->ScheduleConnectToMaster(kRetryDelaySeconds);
        });
    }
}

// ---- difference reports ----

void SessionImpl::SendDevicesDiff(const std::set<std::string>* removed, const DeviceList* added)
{
    Json::Value devs(Json::objectValue);
    MakeDevlistInfo(removed, devs, added, false);
    LOG_DEBUG("Sending 'list_dev' to Master with %d devices.", static_cast<int>(devs.size()));
    auto link = GetMaster();
    if (!IsEmptyRecord(devs) && link) {
        Json::Value node(Json::objectValue);
        node["devs"] = devs;
        link->Request(NodeDiff(node), nullptr, nullptr);
    } else {
        LOG_WARNING("no connection to Master or empty delta");
    }
    // Control is notified of the device list whether or not a diff was sent.
    control.NotifyListDevs(GetNodeId());
}

void SessionImpl::SendInterfacesDiff(const std::vector<LocalAddress>* removed, const std::vector<LocalAddress>* added,
                                     std::optional<bool> udp)
{
    Json::Value record(Json::objectValue);
    MakeIflistInfo(added, removed, record, udp);
    // The count is taken before DropEmptyAddr, so an empty address member is still counted.
    LOG_INFO("Sending interfaces diff to Master (%d interfaces; UDP NAT-T is %s)", static_cast<int>(record.size()),
             udp ? (*udp ? "compatible" : "incompatible") : "unspecified");
    DropEmptyAddr(record);
    auto link = GetMaster();
    if (!IsEmptyRecord(record) && link) {
        link->Request(NodeDiff(record), nullptr, nullptr);
    } else {
        LOG_WARNING("no connection to Master or empty delta");
    }
}

void SessionImpl::SendMappingsDiff(const std::set<MappedEndpoint>* removed, const std::set<MappedEndpoint>* added)
{
    Json::Value record(Json::objectValue);
    // The argument order differs from MakeIflistInfo: here the removed set comes first.
    MakeMappingsInfo(removed, record, added);
    DropEmptyAddr(record);
    LOG_INFO("Sending mappings diff to Master (%d mappings)", static_cast<int>(record.size()));
    auto link = GetMaster();
    if (!IsEmptyRecord(record) && link) {
        link->Request(NodeDiff(record), nullptr, nullptr);
    } else {
        LOG_WARNING("no connection to Master or empty delta");
    }
}

void SessionImpl::SendConnectionDiff(const std::string& connectionId, const std::string& zip)
{
    LOG_INFO("Sending connection diff to Master (id %s, zip '%s')", connectionId.c_str(), zip.c_str());
    auto link = GetMaster();
    // Unlike the other reports, there is no emptiness check, so an empty zip is still sent.
    if (!link) return;
    Json::Value packet(Json::objectValue);
    packet["cmd"] = "inf_nod";
    packet["x_node"]["diff"] = true;
    // The connection id becomes a member name, e.g. "c1" with zip "abc" gives
    // {"conns":{"c1":{"zip":"abc"}}}.
    packet["x_node"]["conns"][connectionId]["zip"] = zip;
    link->Request(packet, nullptr, nullptr);
}

void SessionImpl::SendInfoNodeVisible(const std::map<std::string, bool>& visibility)
{
    // The result is sent whatever its size, because no emptiness check is made.
    const Json::Value direct = MakeDirectInfo(visibility);
    LOG_INFO("Sending direct diff to Master (%d entriess)", static_cast<int>(direct.size()));
    auto link = GetMaster();
    if (!link) return;
    Json::Value node(Json::objectValue);
    node["direct"] = direct;
    link->Request(NodeDiff(node), nullptr, nullptr);
}

// ---- connection and channel news ----

void SessionImpl::SendConnUdpAddr(const std::string& connectionId, const std::string& address, uint16_t port)
{
    auto link = GetMaster();
    if (!link) return;
    Json::Value packet(Json::objectValue);
    packet["cmd"] = "conn_udp_addr";
    packet["cid"] = connectionId;
    packet["udp_addr"] = address + ":" + std::to_string(port);
    link->Request(packet, nullptr,
                  [](const std::string& err, const Json::Value&) { LOG_ERROR("Failed to 'udp_addr': %s", err.c_str()); });
}

void SessionImpl::SendConnInfo(const std::string& reason, const std::string& st, const std::string& connectionId,
                               const std::string& phase, int64_t durationSeconds)
{
    auto link = GetMaster();
    if (!link) return;
    Json::Value packet(Json::objectValue);
    packet["cmd"] = "conn_info";
    packet["cid"] = connectionId;
    packet["st"] = st;
    packet["phase"] = phase;
    packet["reason"] = reason;
    // Only positive durations are sent; zero or a negative value leaves "duration" out.
    if (durationSeconds > 0) {
        // Only the low 32 bits are kept to fit Json::UInt: 4294967301 seconds would go out as 5.
        packet["duration"] = static_cast<Json::UInt>(static_cast<uint64_t>(durationSeconds) & 0xFFFFFFFFu);
    }
    link->Request(packet, nullptr, [](const std::string& err, const Json::Value&) {
        LOG_ERROR("Failed to 'connection_info': %s", err.c_str());
    });
}

void SessionImpl::SendChanInfo(const std::string& phase, const std::string& st, const std::string& channelId,
                               const std::string& tcpAddr)
{
    auto link = GetMaster();
    if (!link) return;
    Json::Value packet(Json::objectValue);
    packet["cmd"] = "chan_info";
    packet["chid"] = channelId;
    packet["st"] = st;
    packet["phase"] = phase;
    // An empty TCP address leaves the member out rather than sending an empty string.
    if (!tcpAddr.empty()) packet["tcp_addr"] = tcpAddr;
    link->Request(packet, nullptr, [](const std::string& err, const Json::Value&) {
        LOG_ERROR("Failed to 'connection_info': %s", err.c_str());
    });
}

// ---- certificate renewal ----

void SessionImpl::RequestNewCertificate()
{
    // The CSR and the packet carry the machine id, not the certificate's description field that
    // SendLogin prefers.
    const std::string hid = Core::System::GetMachineId();
    std::string request, key;
    // The private key made here is not put in the packet. It is paired with the returned
    // certificate in OnNewCertificate.
    SSL::GenerateCSR("_", hid, request, key);
    std::weak_ptr<SessionImpl> weak = weak_from_this();
    // Shared by both failure paths. If the session still exists and is activated,
    // VerifyIdentityExpiration runs again after 30 minutes; otherwise nothing is planned.
    auto recheckLater = [weak] {
        auto self = weak.lock();
        if (!self || !self->activated) return;
        // The timer keeps only its own weak reference, so a pending timer does not keep the
        // session alive.
        std::weak_ptr<SessionImpl> again = self;
        self->PostSessionTimer(kRecheckAfterFailedRenewalMs, [again] {
            if (auto s = again.lock()) s->VerifyIdentityExpiration();
        });
    };
    // A missing request or key counts as failure, so nothing is sent without a key to pair with
    // the answer.
    if (request.empty() || key.empty()) {
        LOG_ERROR("Failed to make a certificate request for Session '%s'", user->GetEmail().c_str());
        recheckLater();
        return;
    }
    Json::Value packet(Json::objectValue);
    packet["cmd"] = "get_new_certificate";
    packet["email"] = user->GetEmail();
    packet["hid"] = hid;
    packet["csr"] = request;
    JSON::SendRequest(
        GetMaster(),
        [weak, key](const Json::Value& answer) {
            if (auto self = weak.lock()) self->OnNewCertificate(answer, key);
        },
        [recheckLater](const std::string& err, const Json::Value&) {
            LOG_ERROR("Failed to 'get_new_certificate': %s", err.c_str());
            recheckLater();
        },
        packet, "master");
}

void SessionImpl::OnNewCertificate(const Json::Value& answer, const std::string& key)
{
    // The stored identity is the certificate text followed directly by the private key.
    const std::string ident = JsonRead::Text(JsonRead::Get(answer, "certificate")) + key;
    // Checked before it replaces the stored identity: a bad answer must not cost the node its membership.
    SSL::Identity identity;
    identity.certificate = JsonRead::Text(JsonRead::Get(answer, "certificate"));
    identity.key = key;
    // An answer without a certificate is refused before validation is attempted.
    if (identity.certificate.empty() || !SSL::ValidateIdentity(identity)) {
        LOG_ERROR("The new certificate of Session '%s' is not valid; the current identity stays.",
                  user->GetEmail().c_str());
        std::weak_ptr<SessionImpl> weak = weak_from_this();
        // The recheck is planned only while activated, as in RequestNewCertificate.
        if (activated) {
            PostSessionTimer(kRecheckAfterFailedRenewalMs, [weak] {
                if (auto self = weak.lock()) self->VerifyIdentityExpiration();
            });
        }
        return;
    }
    user->SetCertificate(ident);
    // Activity is true when any connection exists or control has clients.
    user->SetActivity(!connections.GetConnectionIds().empty() || control.HasClients());
    // Save runs before SetupIdentity, so the stored record already holds the new identity when the
    // session starts using it.
    user->Save();
    SetupIdentity(ident);
    // The next renewal is planned from the new certificate.
    if (activated) VerifyIdentityExpiration();
}

// ---- invitations and forwarded commands ----

void SessionImpl::SendInviteAdd(const std::string& to, const std::string& deviceId)
{
    Json::Value packet(Json::objectValue);
    packet["cmd"] = "invite_add";
    packet["invite3"]["nid"] = GetNodeId();
    packet["invite3"]["devid"] = deviceId;
    packet["invite3"]["to"] = to;
    // No answer or error handler is given, so the outcome is not observed here.
    JSON::SendRequest(GetMaster(), nullptr, nullptr, packet, "master");
}

bool SessionImpl::RequestsMaster(const char* who, const Json::Value& packet, AckHandler ack, ResponseHandler answer,
                                 ErrorHandler error)
{
    // The cmd and tag values are read only for the log lines; the packet is forwarded unchanged.
    const std::string cmd = JSON::AsText(JsonRead::Get(packet, "cmd"));
    const std::string tag = JSON::AsText(JsonRead::Get(packet, "tag"));
    if (std::strcmp(who, "Chat") == 0) {
        LOG_INFO("Chat sends '%s {%s}' command to Master Server.", cmd.c_str(), tag.c_str());
    } else {
        LOG_INFO("%s want's to forward '%s {%s}' command to Master Server.", who, cmd.c_str(), tag.c_str());
    }
    auto link = GetMaster();
    // On false, none of the handlers is called or kept, so the caller must deal with the refusal
    // itself.
    if (!activated || !link) {
        LOG_WARNING("There is no connection to Master or we're inactive.");
        return false;
    }
    link->RequestWithAck(packet, std::move(ack), std::move(answer), std::move(error));
    return true;
}

} // namespace tarnwick
