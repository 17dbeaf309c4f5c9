#pragma once
#include <memory>
#include <string>

#include <json/value.h>

namespace tarnwick::Central {

// One node's live link as the master sees it; the transport behind it is the
// listener's business.
class NodeLink {
public:
    using Ptr = std::shared_ptr<NodeLink>;
    virtual ~NodeLink() = default;
    // A command to the node that expects no answer handling here.
    virtual bool Send(const Json::Value& packet) = 0;
    // The answer to a node's request.
    virtual void Respond(const std::string& cmd, const std::string& tag, const std::string& err,
                         const Json::Value& members) = 0;
    // Drops the link; no failure report follows.
    virtual void Close() = 0;
    virtual std::string Peer() const = 0;
    // Keep-alive of the link itself (empty frames), in seconds.
    virtual void SetPingInterval(int seconds) = 0;
};

} // namespace tarnwick::Central
