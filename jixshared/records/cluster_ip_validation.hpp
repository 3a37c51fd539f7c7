// The check that decides whether an address may serve as a cluster's IP, given the interfaces its nodes have
// reported: a well-formed IPv4 address, not already held by a node, and inside a network every node is attached to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jix {

struct NodeInterfaceInfo {
    std::string ip;  // as stored; need not be a valid address
    std::uint8_t cidr_prefix = 0;

    bool operator==(const NodeInterfaceInfo&) const = default;
};

struct ClusterNodeInfo {
    std::uint64_t node_id = 0;
    std::vector<NodeInterfaceInfo> interfaces;

    bool operator==(const ClusterNodeInfo&) const = default;
};

struct ClusterIpValidationResult {
    // The messages in the order found: at most the duplicate message, then the subnet message.
    std::vector<std::string> errors;
    bool is_valid = true;  // exactly when errors is empty
};

// Checks `cluster_ip` against `nodes` (in the order given; ClusterNetwork lists them by ascending node id). No IP is
// valid. A text that is empty after trimming, or not four decimal octets without leading zeros, gives "Cluster IP
// must be a valid IPv4 address."; leading or trailing white space gives "Cluster IP must not contain
// leading/trailing whitespace."; either ends the check. Then the first interface holding the same text adds "Cluster
// IP must not match an existing node IP (<ip> on node <id>).", and the first node with no interface in the IP's
// network adds "Cluster IP is not in a common subnet for node <id>.". Never fails.
ClusterIpValidationResult validate_cluster_ip_config(const std::optional<std::string>& cluster_ip,
                                                     const std::vector<ClusterNodeInfo>& nodes);

// The address as a 32-bit number (first octet most significant) when `text` is exactly four decimal octets 0-255
// separated by dots, without signs, blanks or leading zeros; nullopt otherwise.
std::optional<std::uint32_t> parse_ipv4_strict(std::string_view text);

}  // namespace jix
