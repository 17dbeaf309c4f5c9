#include "central/AccountView.h"

#include <map>

namespace tarnwick::Central {

std::string IdText(int64_t id) { return std::to_string(id); }

AccountView::Visibility AccountView::VisibleTo(Store& store, int64_t viewer, const Node& node) {
    Visibility v;
    if (node.uid == viewer) {
        v.visible = v.all = true;
        return v;
    }
    for (const auto& inv : store.InvitesOfNode(node.nid)) {
        if (inv.touid == viewer) {
            v.visible = true;
            v.devs.insert(inv.devid);
        }
    }
    return v;
}

Json::Value AccountView::FilterDevs(const Json::Value& devs, const std::set<std::string>& allowed) {
    Json::Value out(Json::objectValue);
    if (!devs.isObject())
        return out;
    for (const auto& name : devs.getMemberNames())
        if (allowed.count(name))
            out[name] = devs[name];
    return out;
}

Json::Value AccountView::DescribeNode(const Node& node, const std::set<std::string>* devs) {
    Json::Value d(Json::objectValue);
    d["st"] = node.st;
    d["name"] = node.name;
    d["devs"] = devs ? FilterDevs(node.devs, *devs) : node.devs;
    d["ssl_crt_no"] = node.serial;
    d["udp"] = node.udp;
    d["eip"] = node.eip;
    d["addr"] = node.addr;
    d["direct"] = node.direct;
    return d;
}

Json::Value AccountView::DescribeInvite(const Invite& invite) {
    Json::Value d(Json::objectValue);
    d["nid"] = IdText(invite.nid);
    d["devid"] = invite.devid;
    d["touid"] = IdText(invite.touid);
    d["st"] = invite.st;
    return d;
}

Json::Value AccountView::Full(Store& store, int64_t viewer) {
    Json::Value x(Json::objectValue);
    x["diff"] = false;
    x["uid"] = IdText(viewer);
    Json::Value& accs = x["accs"] = Json::Value(Json::objectValue);

    std::map<int64_t, std::string> emails;
    auto email = [&](int64_t uid) -> const std::string& {
        auto it = emails.find(uid);
        if (it == emails.end()) {
            auto acc = store.GetAccount(uid);
            it = emails.emplace(uid, acc ? acc->email : std::string()).first;
        }
        return it->second;
    };
    auto account = [&](int64_t uid) -> Json::Value& {
        Json::Value& a = accs[IdText(uid)];
        if (a.isNull()) {
            a = Json::Value(Json::objectValue);
            a["email"] = email(uid);
            a["nodes"] = Json::Value(Json::objectValue);
            a["invites"] = Json::Value(Json::objectValue);
        }
        return a;
    };

    Json::Value& own = account(viewer);
    if (auto acc = store.GetAccount(viewer))
        own["lvl"] = acc->level;
    for (const auto& node : store.NodesOfAccount(viewer))
        own["nodes"][IdText(node.nid)] = DescribeNode(node, nullptr);

    // Other accounts' nodes: each once, with every device offered to the viewer.
    std::map<int64_t, std::set<std::string>> offered;
    for (const auto& inv : store.InvitesOfAccount(viewer)) {
        account(inv.owner)["invites"][IdText(inv.invid)] = DescribeInvite(inv);
        if (inv.owner != viewer)
            offered[inv.nid].insert(inv.devid);
        else if (inv.touid != viewer)
            account(inv.touid); // so the node can name the addressee
    }
    for (const auto& [nid, devs] : offered) {
        auto node = store.GetNode(nid);
        if (node)
            account(node->uid)["nodes"][IdText(nid)] = DescribeNode(*node, &devs);
    }
    return x;
}

} // namespace tarnwick::Central
