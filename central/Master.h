#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "central/NodeLink.h"
#include "central/Store.h"
#include "common/Core/WorkLoop.h"

namespace tarnwick::Central {

class Authority;

// The nodes' side of the server: every node link's commands, the account
// information the nodes see and the differences pushed when it changes. All of
// it runs on one work loop, so the links' state needs no lock.
class Master {
public:
    struct Options {
        int pingSeconds = 20;
        int64_t loginTimeoutMs = 30000;
        int certificateDays = 365;
        std::string serverName = "velmora-central";
    };

    Master(Store& store, const Authority* authority, Options options);
    ~Master();

    void Launch();
    void Terminate();
    const Core::WorkLoop::Ptr& Loop() const { return loop; }

    // Transport side; each may be called from any thread.
    uint64_t NewLinkId() { return nextId.fetch_add(1); }
    void Attach(uint64_t linkId, NodeLink::Ptr link, int64_t nid, const std::string& serial);
    void OnMessage(uint64_t linkId, const std::string& cmd, const std::string& tag, const Json::Value& packet);
    void OnFailure(uint64_t linkId, int error);

    // Administration; each waits for the loop.
    Json::Value Status();
    bool Kick(int64_t nid, const std::string& reason);
    void PushBanners();
    // Removes a node from the state and tells everyone who saw it.
    bool RemoveNode(int64_t nid, const std::string& reason);

private:
    struct Session {
        uint64_t id = 0;
        NodeLink::Ptr link;
        int64_t nid = 0;
        int64_t uid = 0;
        bool logged = false;
        uint64_t loginTimer = 0;
        std::string peer;
        uint64_t tagCounter = 0;
    };

    void DoAttach(uint64_t id, NodeLink::Ptr link, int64_t nid, const std::string& serial);
    void DoMessage(uint64_t id, const std::string& cmd, const std::string& tag, const Json::Value& packet);
    void DoFailure(uint64_t id, int error);
    void Drop(Session& s, bool goOff);
    Session* Find(uint64_t id);
    Session* FindNode(int64_t nid);
    std::string NextTag(Session& s);
    void SendTo(Session& s, Json::Value packet);
    void Goodbye(Session& s, const std::string& reason);

    // Handlers answer with an error word ("" for none sent) and members.
    std::string OnLogin(Session& s, const Json::Value& p, Json::Value& out);
    std::string OnInfNod(Session& s, const Json::Value& p);
    std::string OnNewCertificate(Session& s, const Json::Value& p, Json::Value& out);
    std::string OnInviteAdd(Session& s, const Json::Value& p, Json::Value& out);
    std::string OnInviteDel(Session& s, const Json::Value& p, Json::Value& out);
    std::string OnInviteAccept(Session& s, const Json::Value& p, Json::Value& out);
    std::string OnSetName(Session& s, const Json::Value& p, Json::Value& out);
    std::string OnNodeLogout(Session& s, const Json::Value& p, Json::Value& out);

    // Sends an "inf_acc" difference about `subject` to every logged-in node
    // that may see it, except `except`.
    void NotifyNode(const Node& subject, const Json::Value& change, int64_t except);
    void NotifyInvite(const Invite& invite, const std::string& st);
    bool DoRemoveNode(int64_t nid, const std::string& reason);

    Store& store;
    const Authority* authority;
    Options options;
    Core::WorkLoop::Ptr loop;
    std::atomic<uint64_t> nextId{1};
    std::map<uint64_t, Session> sessions;
};

// Applies a node's "x_node" report to its record. `change` receives what
// others should learn (the node members that changed, in the "x_accs" form).
// False when the report is malformed or over the bounds.
bool MergeNodeReport(Node& node, const Json::Value& xnode, Json::Value& change);

} // namespace tarnwick::Central
