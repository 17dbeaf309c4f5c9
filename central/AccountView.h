#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <json/value.h>

#include "central/Store.h"

namespace tarnwick::Central {

// What one account may see of the world, in the "x_accs" form the nodes merge.
// Nodes of the own account are seen whole; nodes of other accounts only with
// the devices they invited the account to.
class AccountView {
public:
    struct Visibility {
        bool visible = false; // the viewer knows the node at all
        bool all = false;     // every device (own account)
        std::set<std::string> devs; // otherwise: the invited devices
    };
    static Visibility VisibleTo(Store& store, int64_t viewer, const Node& node);

    // The node's description; `devs` limits the devices when given.
    static Json::Value DescribeNode(const Node& node, const std::set<std::string>* devs);

    static Json::Value DescribeInvite(const Invite& invite);

    // The complete "x_accs" for a node of account `viewer`.
    static Json::Value Full(Store& store, int64_t viewer);

    // Keeps only the devices in `allowed` of a "devs" object.
    static Json::Value FilterDevs(const Json::Value& devs, const std::set<std::string>& allowed);
};

std::string IdText(int64_t id);

} // namespace tarnwick::Central
