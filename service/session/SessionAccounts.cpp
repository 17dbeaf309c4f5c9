// Merging the central server's account information ("x_accs") into the
// nodes manager, the account's settings and the session's tables.
#include "common/Core/Logging.h"
#include "service/session/JsonRead.h"
#include "service/session/SessionImpl.h"

namespace tarnwick {

// Order matters here: "uid" fixes which account counts as the session's own, all e-mails are
// stored before any node is merged, and then each account's nodes, invites and connections are
// merged in turn. The user's settings are written only when their JSON text differs from the
// snapshot taken above.
void SessionImpl::UpdateAccounts(const Json::Value& xAccs)
{
    // Input that is not an object is dropped before auto-reconnect starts and before anything is
    // read.
    if (!xAccs.isObject()) {
        return;
    }
    // A "diff" packet that arrives while `activated` is false is dropped with only a warning.
    if (JsonRead::Bool(JsonRead::Get(xAccs, "diff")) && !activated) {
        LOG_WARNING("diff before login");
        return;
    }
    // Account information is what brings other nodes' devices back: reconnection runs from here on.
    LaunchAutoReconnect();
    // Invitations, e-mail and user id must survive a restart: save whatever changed.
    const std::string before = JsonRead::Compact(user->ToJson());

    // The "uid" from the packet replaces the stored user id. Without it, the stored id decides
    // which account's nodes get an empty owner below.
    std::string ownAccount;
    if (JsonRead::Has(xAccs, "uid")) {
        ownAccount = JsonRead::Text(JsonRead::Get(xAccs, "uid"));
        user->SetIdUser(ownAccount);
    } else {
        ownAccount = user->GetIdUser();
    }
    const Json::Value& accs = JsonRead::Get(xAccs, "accs");
    if (!accs.isObject()) {
        return;
    }
    // Every account's e-mail is stored in this first pass, so the owner and addressee lookups in
    // the next loop also find accounts listed after the one being merged.
    const std::vector<std::string> accountIds = accs.getMemberNames();
    for (const auto& id : accountIds) {
        const Json::Value& account = accs[id];
        if (JsonRead::Has(account, "email")) {
            nodesManager.SetAccountEmail(id, JsonRead::Text(JsonRead::Get(account, "email")));
        }
    }
    const Json::Value& mine = JsonRead::Get(accs, ownAccount);
    if (JsonRead::Has(mine, "email")) {
        user->SetEmail(JsonRead::Text(JsonRead::Get(mine, "email")));
    }
    if (JsonRead::Has(mine, "lvl")) {
        level = static_cast<int>(JsonRead::Int(JsonRead::Get(mine, "lvl")));
    }

    const std::string own = GetNodeId();
    for (const auto& accountId : accountIds) {
        const Json::Value& account = accs[accountId];
        if (!account.isObject()) {
            continue;
        }
        // The session's own account gets an empty owner. AccountEmail adds an empty entry for an
        // unknown id, so a node of an account with no known e-mail also ends up with an empty
        // owner.
        const std::string owner = accountId == ownAccount ? std::string() : nodesManager.AccountEmail(accountId);

        const Json::Value& nodes = JsonRead::Get(account, "nodes");
        if (nodes.isObject()) {
            for (const auto& nid : nodes.getMemberNames()) {
                // Nodes are merged before this account's invites, so MergeNode has already filled
                // offlineDevices for this node's offline devices when the invite loop looks them
                // up.
                MergeNode(nodes[nid], nid, owner);
                control.NotifyListDevs(nid);
            }
        }

        const Json::Value& invites = JsonRead::Get(account, "invites");
        if (invites.isObject()) {
            // Every node named by an invite is collected here. Each one gets a single device-list
            // notice, sent after the nodes manager has taken in the whole invites object.
            std::set<std::string> touched;
            for (const auto& inviteId : invites.getMemberNames()) {
                const Json::Value& invite = invites[inviteId];
                const std::string nid = JsonRead::Text(nodesManager.MergeInviteMember(inviteId, invite, "nid"));
                // An invite whose merged "nid" is empty is skipped entirely and touches no table.
                if (nid.empty()) {
                    continue;
                }
                touched.insert(nid);
                // Only invites for this node's own devices reach serverInvites, offlineDevices and
                // the user's settings. Invites of other nodes get to the nodes manager only
                // through UpdateAccounts below.
                if (nid != own) {
                    continue;
                }
                const std::string devid = JsonRead::Text(nodesManager.MergeInviteMember(inviteId, invite, "devid"));
                const std::string touid = JsonRead::Text(nodesManager.MergeInviteMember(inviteId, invite, "touid"));
                const std::string st = JsonRead::Text(nodesManager.MergeInviteMember(inviteId, invite, "st"));
                const std::string addressee = nodesManager.AccountEmail(touid);
                // The map is keyed by device id, then by addressee e-mail. operator[] creates an
                // empty map for the device even when the invite is a deletion.
                auto& byAddressee = serverInvites[devid];
                // A deleted invite drops only that addressee. When the device has no addressees
                // left, its offline-device record goes as well.
                if (st == "deleted") {
                    byAddressee.erase(addressee);
                    if (byAddressee.empty()) {
                        offlineDevices.erase(devid);
                    }
                    user->RemoveInvite(devid, addressee);
                } else {
                    // Any other status overwrites the stored (invite id, status). If the device is
                    // offline and not attached locally, the invite is also appended to that
                    // record's "invites" array, which is created when missing.
                    byAddressee[addressee] = {inviteId, st};
                    auto offline = offlineDevices.find(devid);
                    if (offline != offlineDevices.end()) {
                        Json::Value& list = offline->second["invites"];
                        if (!list.isArray()) list = Json::Value(Json::arrayValue);
                        Json::Value item(Json::objectValue);
                        item["invid"] = inviteId;
                        item["to"] = addressee;
                        item["st"] = st;
                        list.append(item);
                    }
                    user->AddInvite(devid, addressee);
                }
            }
            nodesManager.UpdateAccounts(account);
            for (const auto& nid : touched) {
                control.NotifyListDevs(nid);
            }
        }

        const Json::Value& conns = JsonRead::Get(account, "conns");
        // Connection records are merged only while the nodes manager is launched.
        if (conns.isObject() && nodesManager.IsLaunched()) {
            // This set holds the (server node, device) pairs whose connection was deleted and
            // whose client was not this node. Each pair is reported visible once, after the loop.
            std::set<std::pair<std::string, std::string>> freed;
            for (const auto& cid : conns.getMemberNames()) {
                const Json::Value& conn = conns[cid];
                std::string st = JsonRead::Text(JsonRead::Get(conn, "st"));
                std::string serverNode, devid;
                // A connection id already indexed keeps its stored server node and device. Only an
                // unknown id takes them from the packet's "nid_server" and "devid".
                if (!nodesManager.FindConnection(cid, serverNode, devid)) {
                    serverNode = JsonRead::Text(JsonRead::Get(conn, "nid_server"));
                    devid = JsonRead::Text(JsonRead::Get(conn, "devid"));
                }
                bool restore = false;
                {
                    // The nodes manager's lock covers the record and the connection index. It is
                    // released before the delegate call below.
                    std::lock_guard<std::mutex> guard(nodesManager.lock);
                    auto& record = nodesManager.NodeRecord(serverNode);
                    // `known` decides between a full record and a partial update. operator[] on
                    // the next line creates an empty entry in either case.
                    const bool known = record.connections.count(devid) != 0;
                    Json::Value& entry = record.connections[devid];
                    if (st != "deleted") {
                        nodesManager.connections[cid] = {serverNode, devid};
                        if (!known) {
                            // A new record is the packet plus "cid". "uid_client" is replaced by
                            // "email_client", taken from the account table or else from the owner
                            // of the "nid_client" node. Example: uid_client "u7" with
                            // accounts["u7"] = "a@b" gives email_client "a@b".
                            entry = conn.isObject() ? conn : Json::Value(Json::objectValue);
                            entry["cid"] = cid;
                            std::string clientEmail;
                            const std::string uid = JsonRead::Text(JsonRead::Get(entry, "uid_client"));
                            if (!uid.empty()) {
                                entry.removeMember("uid_client");
                                auto account = nodesManager.accounts.find(uid);
                                if (account != nodesManager.accounts.end()) clientEmail = account->second;
                            }
                            const std::string client = JsonRead::Text(JsonRead::Get(entry, "nid_client"));
                            if (clientEmail.empty() && !client.empty()) {
                                auto node = nodesManager.nodes.find(client);
                                if (node != nodesManager.nodes.end()) clientEmail = node->second.owner;
                            }
                            if (!clientEmail.empty()) entry["email_client"] = clientEmail;
                        } else {
                            // For a connection already known, only these four members are taken
                            // from the packet.
                            for (const char* member : {"st", "link", "redid", "zip"}) {
                                if (JsonRead::Has(conn, member)) entry[member] = JsonRead::Get(conn, member);
                            }
                        }
                        // The status reported is the stored one, which holds the packet's "st"
                        // whenever the packet carried it. "restore" always comes from the stored
                        // record.
                        if (JsonRead::Has(entry, "st")) st = JsonRead::Text(JsonRead::Get(entry, "st"));
                        restore = JsonRead::Bool(JsonRead::Get(entry, "restore"));
                    } else {
                        // On deletion, "restore" is read from the record before the record is
                        // erased. The device is marked freed unless this node was the connection's
                        // client.
                        if (JsonRead::Text(JsonRead::Get(entry, "nid_client")) != own) {
                            freed.insert({serverNode, devid});
                        }
                        restore = JsonRead::Bool(JsonRead::Get(entry, "restore"));
                        nodesManager.connections.erase(cid);
                        record.connections.erase(devid);
                    }
                }
                // Every connection in the packet is reported, deleted ones with st "deleted".
                NodesManagerUpdatedConnectionStatus(cid, serverNode, devid, st, restore);
            }
            for (const auto& [serverNode, devid] : freed) {
                NodesManagerUpdatedDeviceVisibility(serverNode, devid, true);
            }
        }
    }

    // The compact JSON before and after is compared, so a packet that changes nothing causes no
    // write.
    if (JsonRead::Compact(user->ToJson()) != before) {
        user->Save();
    }
}

// Under the lock, this updates the node's record and collects the connections lost, the device
// visibility changes and any status change. These are reported only after the lock is released.
// Interfaces are then processed even when the manager is not launched, and for the session's own
// node the name and offline devices are updated.
void SessionImpl::MergeNode(const Json::Value& node, const std::string& nid, const std::string& owner)
{
    const std::string own = GetNodeId();
    const bool isOwn = nid == own;
    const Json::Value& devs = JsonRead::Get(node, "devs");

    if (nodesManager.IsLaunched()) {
        std::map<std::string, Json::Value> lost; // cid -> connection record
        std::map<std::string, bool> notes;       // device id -> visible
        bool statusChanged = false;
        std::string status;
        {
            std::lock_guard<std::mutex> guard(nodesManager.lock);
            // NodeRecord creates a missing node. The owner is overwritten on every merge.
            auto& record = nodesManager.NodeRecord(nid);
            record.owner = owner;
            if (JsonRead::Has(node, "st")) {
                const std::string st = JsonRead::Text(JsonRead::Get(node, "st"));
                // statusChanged is set only on a real change, so repeating the same "st" sends no
                // status notice.
                if (st != record.status) {
                    record.status = st;
                    statusChanged = true;
                }
            }
            if (JsonRead::Has(node, "name")) {
                record.comp_name = JsonRead::Text(JsonRead::Get(node, "name"));
            }
            status = record.status;
            // Any status other than "onl", including an empty one, ends the node's links.
            // Connections in either direction between this node and that node are collected by
            // cid, every device is marked "off", and the endpoints, connections and flags are
            // cleared. "del" also forgets the invites.
            if (status != "onl") {
                auto ownRecord = nodesManager.nodes.find(own);
                if (ownRecord != nodesManager.nodes.end()) {
                    for (const auto& [devid, conn] : ownRecord->second.connections) {
                        if (JsonRead::Text(JsonRead::Get(conn, "nid_client")) == nid) {
                            lost[JsonRead::Text(JsonRead::Get(conn, "cid"))] = conn;
                        }
                    }
                }
                for (const auto& [devid, conn] : record.connections) {
                    if (JsonRead::Text(JsonRead::Get(conn, "nid_client")) == own) {
                        lost[JsonRead::Text(JsonRead::Get(conn, "cid"))] = conn;
                    }
                }
                for (auto& [devid, device] : record.devices) {
                    if (!device.isObject()) device = Json::Value(Json::objectValue);
                    device["st"] = "off";
                    notes[devid] = false;
                }
                record.endpoints.clear();
                record.connections.clear();
                record.udp = false;
                record.visible = false;
                if (status == "del") {
                    record.invitesByDevice.clear();
                }
            }
            // Devices are merged when the node is online, or offline but owned by another account.
            // An offline node of the own account has its device map cleared. Example: own node
            // "off" leaves no devices, while a shared node "off" keeps them.
            if (status == "onl" || (status == "off" && !owner.empty())) {
                if (devs.isObject()) {
                    for (const auto& devid : devs.getMemberNames()) {
                        const Json::Value& device = devs[devid];
                        const std::string st = JsonRead::Text(JsonRead::Get(device, "st"));
                        // An entry carrying "info" replaces the device. Without it, only "st" of
                        // an existing device is updated, yet the device is still reported visible.
                        // Statuses other than onl, off and del are ignored.
                        if (st == "onl" || st == "off") {
                            if (JsonRead::Has(device, "info")) {
                                record.devices[devid] = device;
                            } else {
                                auto existing = record.devices.find(devid);
                                if (existing != record.devices.end()) existing->second["st"] = st;
                            }
                            // This overrides the false note set above. For an offline shared node,
                            // a device listed as "off" ends up reported visible.
                            notes[devid] = true;
                        } else if (st == "del") {
                            record.devices.erase(devid);
                            notes[devid] = false;
                        }
                    }
                }
                LOG_DEBUG("%s", Session::NodesManager::DumpNodeInfo(record).c_str());
            } else {
                record.devices.clear();
            }
        }
        // Notices are sent outside the lock in this order: lost connections as "deleted", then
        // device visibility, then node status.
        for (const auto& [cid, conn] : lost) {
            NodesManagerUpdatedConnectionStatus(cid, JsonRead::Text(JsonRead::Get(conn, "nid_server")),
                                                JsonRead::Text(JsonRead::Get(conn, "devid")), "deleted",
                                                JsonRead::Bool(JsonRead::Get(conn, "restore")));
        }
        for (const auto& [devid, visible] : notes) {
            NodesManagerUpdatedDeviceVisibility(nid, devid, visible);
        }
        if (statusChanged) {
            NodesManagerUpdatedNodeStatus(nid, status);
        }
    }

    // This runs whether or not the manager is launched and whatever the node's status.
    nodesManager.ProcessNetworkInterfaces(nid, node);

    if (isOwn) {
        const std::string name = JsonRead::Text(JsonRead::Get(node, "name"));
        if (!name.empty() && name != user->GetNodeName()) {
            user->SetNodeName(name);
            user->Save();
            control.NotifyNodeInfo();
        }
        if (devs.isObject()) {
            for (const auto& devid : devs.getMemberNames()) {
                const Json::Value& device = devs[devid];
                // An own-account device reported "off" that is not in localDevices is kept as an
                // offline record. Invites for it are later appended to that record.
                if (JsonRead::Text(JsonRead::Get(device, "st")) == "off" && localDevices.count(devid) == 0) {
                    offlineDevices[devid] = device;
                }
            }
        }
    }
}

} // namespace tarnwick
