/*
 * Serves node links on a single work loop. The public transport and administration methods post or
 * perform lambdas on that loop, and the Do and On methods run there, working on sessions and the
 * store. An attached link is checked against the stored node's certificate serial, greeted with
 * "hello", and given a login timer. A successful login merges the node's report, marks the node
 * online and answers with the account view. Later commands are dispatched by name and answered
 * with an error word. State changes go out as "inf_acc" differences to each logged-in session
 * whose account may see them, and MergeNodeReport checks and bounds a report before any of it is
 * applied.
 */
#include "central/Master.h"
#include "central/JsonText.h"

#include <set>


#include "central/AccountView.h"
#include "central/Authority.h"
#include "common/Core/Logging.h"

namespace tarnwick::Central {

namespace {

// Bounds on what a node may send: device count, address count, key length of devices and flags,
// and node name length.
constexpr size_t kMaxDevices = 512;
constexpr size_t kMaxAddresses = 64;
constexpr size_t kMaxKey = 256;
constexpr size_t kMaxName = 64;
// What one node's devices may take in the state, as JSON text.
constexpr size_t kMaxDevicesText = 1 << 20;

// Lenient boolean: absent or null false, numbers by value, booleans as they are.
bool Flag(const Json::Value& v) {
    if (v.isBool())
        return v.asBool();
    if (v.isIntegral())
        return v.asLargestInt() != 0;
    // Any other type, strings and doubles included, counts as false.
    return false;
}

// A non-string gives empty text, so callers test for emptiness.
std::string Text(const Json::Value& v) { return v.isString() ? v.asString() : std::string(); }

// A node, account or invite id as the nodes send it: decimal text or a number.
int64_t ParseId(const Json::Value& v) {
    // A positive integer is kept as it is; zero or a negative value gives 0, which callers treat
    // as no id.
    if (v.isIntegral())
        return v.asLargestInt() > 0 ? v.asLargestInt() : 0;
    if (!v.isString())
        return 0;
    const std::string s = v.asString();
    // At most 18 digits keeps stoll inside the int64 range; "42" gives 42, while "-5" or "4x" give
    // 0.
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stoll(s);
}

// Merges a flag map into target on a copy, so target stays unchanged when false is returned. A
// full report replaces target, and keys target had that the report lacks are reported false;
// otherwise the report overlays target. Without keepFalse a false value deletes the key. Example:
// target {a:true,b:true} with full report {a:0} gives next {} and change {a:false,b:false}.
bool MergeFlags(Json::Value& target, const Json::Value& report, bool full, Json::Value& change, size_t bound,
                bool keepFalse) {
    if (!report.isObject() || report.size() > bound)
        return false;
    Json::Value next = full ? Json::Value(Json::objectValue) : target;
    for (const auto& key : report.getMemberNames()) {
        const Json::Value& v = report[key];
        // Only booleans and integers are accepted; a single string value fails the whole merge.
        if (key.size() > kMaxKey || !(v.isBool() || v.isIntegral()))
            return false;
        if (Flag(v) || keepFalse)
            next[key] = Flag(v);
        else
            next.removeMember(key);
        change[key] = Flag(v);
    }
    if (full)
        for (const auto& key : target.getMemberNames())
            if (!next.isMember(key))
                change[key] = false;
    // Checked again after merging, because a difference can grow target past the bound even when
    // the report itself fits.
    if (next.size() > bound)
        return false;
    target = std::move(next);
    return true;
}

} // namespace

bool MergeNodeReport(Node& node, const Json::Value& xnode, Json::Value& change) {
    // change is reset first, so a null node report leaves it as an empty object.
    change = Json::Value(Json::objectValue);
    if (!xnode.isObject())
        return false;
    // "diff" true marks a difference report; absent or false means a full replacement.
    const bool full = !Flag(xnode["diff"]);
    const Json::Value& n = xnode["node"];
    if (n.isNull())
        return true;
    if (!n.isObject())
        return false;
    // Everything is applied to a copy and moved into node only at the end, so a failure part-way
    // through leaves node as it was.
    Node next = node;
    if (n.isMember("devs")) {
        const Json::Value& devs = n["devs"];
        if (!devs.isObject() || devs.size() > kMaxDevices)
            return false;
        // A full report starts from empty, so devices it no longer lists are dropped.
        Json::Value merged = full ? Json::Value(Json::objectValue) : node.devs;
        Json::Value& devChange = change["devs"] = Json::Value(Json::objectValue);
        for (const auto& id : devs.getMemberNames()) {
            const Json::Value& d = devs[id];
            if (id.empty() || id.size() > kMaxKey || !d.isObject())
                return false;
            // A device whose "st" is "del" is removed and announced only as {st:"del"}; any other
            // device object replaces the stored one whole.
            if (Text(d["st"]) == "del") {
                merged.removeMember(id);
                devChange[id] = Json::Value(Json::objectValue);
                devChange[id]["st"] = "del";
            } else {
                merged[id] = d;
                devChange[id] = d;
            }
        }
        // Example: stored devices d1 and d2 with a full report of only d1 gives merged {d1}, and
        // d2 is announced as {st:"del"}.
        if (full)
            for (const auto& id : node.devs.getMemberNames())
                if (!merged.isMember(id)) {
                    devChange[id] = Json::Value(Json::objectValue);
                    devChange[id]["st"] = "del";
                }
        // The count is checked again because a difference can add to the stored devices; the text
        // size caps one node's devices at 1 MiB.
        if (merged.size() > kMaxDevices)
            return false;
        if (CompactText(merged).size() > kMaxDevicesText)
            return false;
        next.devs = std::move(merged);
        if (devChange.empty())
            change.removeMember("devs");
    }
    if (n.isMember("addr")) {
        Json::Value addrChange(Json::objectValue);
        if (!MergeFlags(next.addr, n["addr"], full, addrChange, kMaxAddresses, false))
            return false;
        if (!addrChange.empty())
            change["addr"] = addrChange;
    }
    if (n.isMember("direct")) {
        Json::Value directChange(Json::objectValue);
        // Direct flags keep false values, and their change is recorded even when empty, unlike
        // addresses.
        if (!MergeFlags(next.direct, n["direct"], full, directChange, kMaxDevices, true))
            return false;
        change["direct"] = directChange;
    }
    // Null counts as false; the key's first letter selects the udp or eip field.
    for (const char* key : {"udp", "eip"}) {
        if (!n.isMember(key))
            continue;
        if (!(n[key].isBool() || n[key].isIntegral() || n[key].isNull()))
            return false;
        bool v = Flag(n[key]);
        (key[0] == 'u' ? next.udp : next.eip) = v;
        change[key] = v;
    }
    node = std::move(next);
    return true;
}

Master::Master(Store& store, const Authority* authority, Options options)
    : store(store), authority(authority), options(std::move(options)) {}

Master::~Master() { Terminate(); }

// A second call returns early, so only one loop is ever created.
void Master::Launch() {
    if (loop)
        return;
    loop = Core::WorkLoop::Create("central:master");
    loop->Launch(1);
}

// Links are closed and timers cancelled on the loop itself before it stops, so no handler runs
// while sessions are cleared.
void Master::Terminate() {
    if (!loop || !loop->IsActive())
        return;
    loop->Perform([this] {
        for (auto& [id, s] : sessions) {
            if (s.loginTimer)
                loop->Cancel(s.loginTimer);
            s.link->Close();
        }
        sessions.clear();
    });
    loop->Terminate(true);
}

void Master::Attach(uint64_t id, NodeLink::Ptr link, int64_t nid, const std::string& serial) {
    // When there is no loop or the post is refused, the link is closed at once instead of being
    // left without a session.
    if (!loop || !loop->Post([this, id, link, nid, serial] { DoAttach(id, link, nid, serial); }))
        link->Close();
}

void Master::OnMessage(uint64_t linkId, const std::string& cmd, const std::string& tag, const Json::Value& packet) {
    if (loop)
        loop->Post([this, linkId, cmd, tag, packet] { DoMessage(linkId, cmd, tag, packet); });
}

void Master::OnFailure(uint64_t linkId, int error) {
    if (loop)
        loop->Post([this, linkId, error] { DoFailure(linkId, error); });
}

Master::Session* Master::Find(uint64_t id) {
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : &it->second;
}

// Linear scan that returns the first session for nid; DoAttach keeps only the newest link of each
// node.
Master::Session* Master::FindNode(int64_t nid) {
    for (auto& [id, s] : sessions)
        if (s.nid == nid)
            return &s;
    return nullptr;
}

// Tags look like "central-<nid>-<n>", with a counter per session that starts at 0.
std::string Master::NextTag(Session& s) { return "central-" + IdText(s.nid) + "-" + std::to_string(s.tagCounter++); }

void Master::SendTo(Session& s, Json::Value packet) {
    packet["tag"] = NextTag(s);
    s.link->Send(packet);
}

// Closes the link but keeps the session entry; callers erase or drop it.
void Master::Goodbye(Session& s, const std::string& reason) {
    Json::Value bye(Json::objectValue);
    bye["cmd"] = "goodbye";
    bye["reason"] = reason;
    SendTo(s, bye);
    s.link->Close();
}

void Master::DoAttach(uint64_t id, NodeLink::Ptr link, int64_t nid, const std::string& serial) {
    // The map entry is created before the check; a refused link is erased again.
    Session& s = sessions[id];
    s.id = id;
    s.link = std::move(link);
    s.nid = nid;
    s.peer = s.link->Peer();
    auto node = store.GetNode(nid);
    // A node the store does not know, or whose stored serial differs from the one the link
    // presented, is refused.
    if (!node || node->serial != serial) {
        LOG_WARNING("Node #%lld from %s: %s", static_cast<long long>(nid), s.peer.c_str(),
                    node ? "certificate was replaced" : "no such node");
        Goodbye(s, node ? "bad_certificate" : "node_deleted");
        sessions.erase(id);
        return;
    }
    s.uid = node->uid;
    // A node that reconnects before its old link timed out: the old one is stale.
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (it->first != id && it->second.nid == nid) {
            LOG_INFO("Node #%lld reconnected from %s; dropping its link from %s", static_cast<long long>(nid),
                     s.peer.c_str(), it->second.peer.c_str());
            if (it->second.loginTimer)
                loop->Cancel(it->second.loginTimer);
            it->second.link->Close();
            it = sessions.erase(it);
        } else {
            ++it;
        }
    }
    LOG_INFO("Node #%lld connected from %s", static_cast<long long>(nid), s.peer.c_str());
    s.link->SetPingInterval(options.pingSeconds);
    Json::Value hello(Json::objectValue);
    hello["cmd"] = "hello";
    hello["proto"] = 3;
    hello["ping"] = options.pingSeconds;
    SendTo(s, hello);
    // Looks the session up by id because it may be gone by then; loginTimer is cleared before Drop
    // so Drop does not cancel the timer that is running.
    s.loginTimer = loop->PostDelayed(options.loginTimeoutMs, [this, id] {
        Session* late = Find(id);
        if (late && !late->logged) {
            LOG_WARNING("Node #%lld did not log in in time; closing %s", static_cast<long long>(late->nid),
                        late->peer.c_str());
            late->loginTimer = 0;
            Drop(*late, true);
        }
    });
}

void Master::DoFailure(uint64_t id, int error) {
    Session* s = Find(id);
    if (!s)
        return;
    LOG_INFO("Link of node #%lld (%s) closed with %d", static_cast<long long>(s->nid), s->peer.c_str(), error);
    Drop(*s, true);
}

// nid is copied before the erase, which invalidates s. The node goes "off" only when goOff is set,
// no other session of that nid remains and it is not already off; then the other nodes hear st
// "off".
void Master::Drop(Session& s, bool goOff) {
    if (s.loginTimer)
        loop->Cancel(s.loginTimer);
    s.link->Close();
    const int64_t nid = s.nid;
    sessions.erase(s.id);
    if (!goOff || FindNode(nid))
        return;
    auto node = store.GetNode(nid);
    if (!node || node->st == "off")
        return;
    store.SetNodeState(nid, "off");
    node->st = "off";
    Json::Value change(Json::objectValue);
    change["st"] = "off";
    NotifyNode(*node, change, nid);
}

void Master::DoMessage(uint64_t id, const std::string& cmd, const std::string& tag, const Json::Value& packet) {
    Session* s = Find(id);
    if (!s)
        return;
    // Answers to what we sent carry "err"; nothing waits for them.
    if (packet.isMember("err") && !packet["err"].isNull())
        return;
    Json::Value out(Json::objectValue);
    std::string err;
    // Ping is answered even before login.
    if (cmd == "ping") {
        err = "OK";
    } else if (cmd == "login") {
        err = OnLogin(*s, packet, out);
    } else if (!s->logged) {
        err = "not_logged_in";
    } else if (cmd == "inf_nod") {
        err = OnInfNod(*s, packet);
    } else if (cmd == "get_new_certificate") {
        err = OnNewCertificate(*s, packet, out);
    } else if (cmd == "invite_add") {
        err = OnInviteAdd(*s, packet, out);
    } else if (cmd == "invite_del") {
        err = OnInviteDel(*s, packet, out);
    } else if (cmd == "invite_accept") {
        err = OnInviteAccept(*s, packet, out);
    } else if (cmd == "node_set_name") {
        err = OnSetName(*s, packet, out);
    } else if (cmd == "node_logout") {
        err = OnNodeLogout(*s, packet, out);
        return; // answered inside, before the node goes
    } else if (cmd == "goodbye") {
        // Answered before Drop, because Drop erases the session s points to.
        s->link->Respond(cmd, tag, "OK", out);
        Drop(*s, true);
        return;
    } else if (cmd == "conn_info" || cmd == "chan_info" || cmd == "conn_udp_addr") {
        err = "OK"; // reports about connections this server does not broker yet
    } else {
        err = "not_supported";
    }
    if (cmd == "login" && err == "OK")
        return; // answered inside, before the others hear of it
    s->link->Respond(cmd, tag, err, out);
}

std::string Master::OnLogin(Session& s, const Json::Value& p, Json::Value& out) {
    // Only protocol 3 is accepted, the same version the hello announces.
    if (!p["proto"].isIntegral() || p["proto"].asLargestInt() != 3) {
        LOG_WARNING("Node #%lld speaks protocol %s", static_cast<long long>(s.nid), p["proto"].toStyledString().c_str());
        return "unsupported_protocol";
    }
    auto node = store.GetNode(s.nid);
    auto account = store.GetAccount(s.uid);
    if (!node || !account)
        return "bad_certificate";
    // A differing hardware id is only logged; the login goes on.
    if (!Text(p["hid"]).empty() && Text(p["hid"]) != node->hid)
        LOG_WARNING("Node #%lld logs in with hardware id '%s', enrolled as '%s'", static_cast<long long>(s.nid),
                    Text(p["hid"]).c_str(), node->hid.c_str());
    Json::Value change;
    // A malformed report is only logged; MergeNodeReport leaves node unchanged then, so the stored
    // info is saved back as it was.
    if (!MergeNodeReport(*node, p["x_node"], change))
        LOG_WARNING("Node #%lld sent a malformed node report at login", static_cast<long long>(s.nid));
    node->st = "onl";
    store.SaveNodeInfo(*node);
    store.SetNodeState(s.nid, "onl");
    s.logged = true;
    if (s.loginTimer)
        loop->Cancel(s.loginTimer);

    out["nid"] = IdText(s.nid);
    out["server"] = options.serverName;
    Json::Value& banners = out["x_banners"] = Json::Value(Json::objectValue);
    banners["diff"] = false;
    banners["banners"] = store.Banners();
    out["x_accs"] = AccountView::Full(store, s.uid);
    LOG_INFO("Node #%lld ('%s' of '%s') logged in", static_cast<long long>(s.nid), node->name.c_str(),
             account->email.c_str());
    // The login answer uses the packet's own tag and goes out before the other nodes hear of this
    // node; DoMessage then skips its reply for an OK login.
    s.link->Respond("login", Text(p["tag"]), "OK", out);
    NotifyNode(*node, AccountView::DescribeNode(*node, nullptr), s.nid);
    return "OK";
}

std::string Master::OnInfNod(Session& s, const Json::Value& p) {
    auto node = store.GetNode(s.nid);
    if (!node)
        return "error";
    Json::Value change;
    // A bad report is refused before anything is saved.
    if (!MergeNodeReport(*node, p["x_node"], change)) {
        LOG_WARNING("Node #%lld sent a malformed node report", static_cast<long long>(s.nid));
        return "bad_request";
    }
    store.SaveNodeInfo(*node);
    // The info is saved even when nothing changed, but others are notified only of real changes.
    if (!change.empty())
        NotifyNode(*node, change, s.nid);
    return "OK";
}

std::string Master::OnNewCertificate(Session& s, const Json::Value& p, Json::Value& out) {
    if (!authority)
        return "error";
    const std::string csr = Text(p["csr"]);
    // The serial is stored as decimal text and compared by DoAttach on later connects; an empty
    // csr gives "bad_csr" without calling the authority.
    int64_t serial = Authority::NewSerial();
    std::string cert = csr.empty() ? std::string() : authority->IssueNode(csr, s.nid, serial, options.certificateDays);
    if (cert.empty())
        return "bad_csr";
    if (!store.SetNodeSerial(s.nid, std::to_string(serial)))
        return "error";
    LOG_INFO("Node #%lld got a new certificate (serial %lld)", static_cast<long long>(s.nid),
             static_cast<long long>(serial));
    out["certificate"] = cert;
    // The node is read back so the notice carries the serial as stored.
    if (auto node = store.GetNode(s.nid)) {
        Json::Value change(Json::objectValue);
        change["ssl_crt_no"] = node->serial;
        NotifyNode(*node, change, s.nid);
    }
    return "OK";
}

std::string Master::OnInviteAdd(Session& s, const Json::Value& p, Json::Value& out) {
    const Json::Value& i3 = p["invite3"];
    if (!i3.isObject())
        return "bad_request";
    int64_t nid = ParseId(i3["nid"]);
    const std::string devid = Text(i3["devid"]);
    const std::string to = Text(i3["to"]);
    if (!nid || devid.empty() || devid.size() > kMaxKey || to.empty())
        return "bad_request";
    auto node = store.GetNode(nid);
    // Only the account owning the node may offer its devices.
    if (!node || node->uid != s.uid)
        return "access_denied";
    auto addressee = store.FindAccount(to);
    if (!addressee)
        return "user_not_found";
    if (addressee->uid == s.uid)
        return "self_invite";
    bool existed = false;
    auto invid = store.AddInvite(nid, devid, addressee->uid, existed);
    if (!invid)
        return "error";
    out["invid"] = IdText(*invid);
    // An invite the store reports as already existing still returns its id, but nobody is
    // notified.
    if (existed)
        return "already_exists";
    LOG_INFO("Invite #%lld: '%s' of node #%lld offered to '%s'", static_cast<long long>(*invid), devid.c_str(),
             static_cast<long long>(nid), addressee->email.c_str());
    if (auto inv = store.GetInvite(*invid))
        NotifyInvite(*inv, inv->st);
    return "OK";
}

std::string Master::OnInviteDel(Session& s, const Json::Value& p, Json::Value& out) {
    auto inv = store.GetInvite(ParseId(p["invid"]));
    if (!inv)
        return "invite_not_found";
    // Both the owner and the addressee may delete an invite.
    if (inv->owner != s.uid && inv->touid != s.uid)
        return "access_denied";
    if (!store.DeleteInvite(inv->invid))
        return "error";
    out["invid"] = IdText(inv->invid);
    LOG_INFO("Invite #%lld deleted", static_cast<long long>(inv->invid));
    // Uses the copy read before deletion, since the store no longer has it.
    NotifyInvite(*inv, "deleted");
    return "OK";
}

std::string Master::OnInviteAccept(Session& s, const Json::Value& p, Json::Value& out) {
    auto inv = store.GetInvite(ParseId(p["invid"]));
    if (!inv)
        return "invite_not_found";
    // Only the addressee may accept.
    if (inv->touid != s.uid)
        return "access_denied";
    if (!store.SetInviteState(inv->invid, "accepted"))
        return "error";
    inv->st = "accepted";
    out["invid"] = IdText(inv->invid);
    NotifyInvite(*inv, "accepted");
    return "OK";
}

std::string Master::OnSetName(Session& s, const Json::Value& p, Json::Value& out) {
    // The node defaults to the caller's own; any node of the same account may be named.
    int64_t nid = p.isMember("nid") ? ParseId(p["nid"]) : s.nid;
    const std::string name = Text(p["name"]);
    if (name.empty() || name.size() > kMaxName)
        return "bad_name";
    auto node = store.GetNode(nid);
    if (!node || node->uid != s.uid)
        return "access_denied";
    if (store.NameTaken(s.uid, name, nid))
        return "name_exist";
    if (!store.SetNodeName(nid, name))
        return "error";
    node->name = name;
    out["nid"] = IdText(nid);
    out["name"] = name;
    Json::Value change(Json::objectValue);
    change["name"] = name;
    // Passing 0 as the exception lets the renamed node's own session hear the change too.
    NotifyNode(*node, change, 0);
    return "OK";
}

std::string Master::OnNodeLogout(Session& s, const Json::Value& p, Json::Value& out) {
    // Answered before removal, because removing the caller's own node closes and erases its
    // session, which s refers to.
    int64_t nid = p.isMember("nid") ? ParseId(p["nid"]) : s.nid;
    auto node = store.GetNode(nid);
    const std::string tag = Text(p["tag"]);
    if (!node || node->uid != s.uid) {
        s.link->Respond("node_logout", tag, "access_denied", out);
        return "access_denied";
    }
    out["nid"] = IdText(nid);
    s.link->Respond("node_logout", tag, "OK", out);
    DoRemoveNode(nid, "node_logout");
    return "OK";
}

// Visibility is computed once per account and cached in seen; the owner's email is loaded once and
// only for other accounts' sessions.
void Master::NotifyNode(const Node& subject, const Json::Value& change, int64_t except) {
    if (change.empty())
        return;
    std::string ownerEmail;
    std::map<int64_t, AccountView::Visibility> seen;
    for (auto& [id, s] : sessions) {
        if (!s.logged || s.nid == except)
            continue;
        auto it = seen.find(s.uid);
        if (it == seen.end())
            it = seen.emplace(s.uid, AccountView::VisibleTo(store, s.uid, subject)).first;
        const auto& vis = it->second;
        if (!vis.visible)
            continue;
        Json::Value nodeChange = change;
        // Example: devices d1 and d2 changed, and the account sees only d1, so only d1 goes out;
        // if the change held only d2, that session gets nothing.
        if (!vis.all && change.isMember("devs")) {
            nodeChange["devs"] = AccountView::FilterDevs(change["devs"], vis.devs);
            if (nodeChange["devs"].empty())
                nodeChange.removeMember("devs");
            if (nodeChange.empty())
                continue;
        }
        Json::Value x(Json::objectValue);
        x["diff"] = true;
        Json::Value& acc = x["accs"][IdText(subject.uid)];
        if (subject.uid != s.uid) {
            if (ownerEmail.empty())
                if (auto a = store.GetAccount(subject.uid))
                    ownerEmail = a->email;
            acc["email"] = ownerEmail;
        }
        acc["nodes"][IdText(subject.nid)] = nodeChange;
        Json::Value msg(Json::objectValue);
        msg["cmd"] = "inf_acc";
        msg["x_accs"] = x;
        SendTo(s, msg);
    }
}

// Only the sessions of the owner and the addressee hear of it. The owner learns the addressee's
// email; the addressee learns the owner's email and, unless deleted, the node limited to the
// devices it may see.
void Master::NotifyInvite(const Invite& invite, const std::string& st) {
    Json::Value inv = AccountView::DescribeInvite(invite);
    inv["st"] = st;
    auto owner = store.GetAccount(invite.owner);
    auto addressee = store.GetAccount(invite.touid);
    std::optional<Node> node;
    if (st != "deleted")
        node = store.GetNode(invite.nid);
    for (auto& [id, s] : sessions) {
        if (!s.logged || (s.uid != invite.owner && s.uid != invite.touid))
            continue;
        Json::Value x(Json::objectValue);
        x["diff"] = true;
        Json::Value& acc = x["accs"][IdText(invite.owner)];
        if (s.uid == invite.owner) {
            x["accs"][IdText(invite.touid)]["email"] = addressee ? addressee->email : std::string();
        } else {
            acc["email"] = owner ? owner->email : std::string();
            if (node) {
                auto vis = AccountView::VisibleTo(store, s.uid, *node);
                acc["nodes"][IdText(node->nid)] = AccountView::DescribeNode(*node, &vis.devs);
            }
        }
        acc["invites"][IdText(invite.invid)] = inv;
        Json::Value msg(Json::objectValue);
        msg["cmd"] = "inf_acc";
        msg["x_accs"] = x;
        SendTo(s, msg);
    }
}

// The node's invites are read before deletion so they can be announced as deleted. The node's own
// session gets a goodbye and is erased without Drop, so no "off" state goes out.
bool Master::DoRemoveNode(int64_t nid, const std::string& reason) {
    auto node = store.GetNode(nid);
    if (!node)
        return false;
    auto invites = store.InvitesOfNode(nid);
    if (!store.DeleteNode(nid))
        return false;
    LOG_INFO("Node #%lld removed (%s)", static_cast<long long>(nid), reason.c_str());
    if (Session* gone = FindNode(nid)) {
        Goodbye(*gone, reason);
        if (gone->loginTimer)
            loop->Cancel(gone->loginTimer);
        sessions.erase(gone->id);
    }
    auto owner = store.GetAccount(node->uid);
    for (auto& [id, s] : sessions) {
        if (!s.logged)
            continue;
        Json::Value x(Json::objectValue);
        x["diff"] = true;
        Json::Value& acc = x["accs"][IdText(node->uid)];
        // Only the owner's sessions and the addressees of the node's invites hear of the removal.
        bool sees = s.uid == node->uid;
        for (const auto& inv : invites) {
            if (s.uid == node->uid || inv.touid == s.uid) {
                Json::Value d = AccountView::DescribeInvite(inv);
                d["st"] = "deleted";
                acc["invites"][IdText(inv.invid)] = d;
                sees = true;
            }
        }
        if (!sees)
            continue;
        if (s.uid != node->uid)
            acc["email"] = owner ? owner->email : std::string();
        acc["nodes"][IdText(nid)]["st"] = "del";
        Json::Value msg(Json::objectValue);
        msg["cmd"] = "inf_acc";
        msg["x_accs"] = x;
        SendTo(s, msg);
    }
    return true;
}

// out is captured by reference, relying on Perform to wait until the lambda has run.
Json::Value Master::Status() {
    Json::Value out(Json::arrayValue);
    if (!loop)
        return out;
    loop->Perform([&] {
        for (auto& [id, s] : sessions) {
            Json::Value e(Json::objectValue);
            e["nid"] = IdText(s.nid);
            e["peer"] = s.peer;
            e["logged"] = s.logged;
            if (auto node = store.GetNode(s.nid)) {
                e["name"] = node->name;
                e["devs"] = node->devs;
                if (auto a = store.GetAccount(node->uid))
                    e["email"] = a->email;
            }
            out.append(e);
        }
    });
    return out;
}

bool Master::Kick(int64_t nid, const std::string& reason) {
    bool found = false;
    if (!loop)
        return false;
    loop->Perform([&] {
        Session* s = FindNode(nid);
        if (!s)
            return;
        found = true;
        LOG_INFO("Kicking node #%lld (%s)", static_cast<long long>(nid), reason.c_str());
        Goodbye(*s, reason);
        // Drop also marks the node off and tells the others, unless it has another link.
        Drop(*s, true);
    });
    return found;
}

// The whole banner list is sent (diff false) to each logged-in session; SendTo takes its own copy
// and adds a fresh tag each time.
void Master::PushBanners() {
    if (!loop)
        return;
    loop->Perform([&] {
        Json::Value msg(Json::objectValue);
        msg["cmd"] = "banner";
        msg["x_banners"]["diff"] = false;
        msg["x_banners"]["banners"] = store.Banners();
        for (auto& [id, s] : sessions)
            if (s.logged)
                SendTo(s, msg);
    });
}

// Without a loop only the store is changed, and nobody is told.
bool Master::RemoveNode(int64_t nid, const std::string& reason) {
    if (!loop)
        return store.DeleteNode(nid);
    bool done = false;
    loop->Perform([&] { done = DoRemoveNode(nid, reason); });
    return done;
}

} // namespace tarnwick::Central
