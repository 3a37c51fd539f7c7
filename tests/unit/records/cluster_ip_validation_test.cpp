/*
 * Tests validate_cluster_ip_config, which checks an optional cluster IP against the interfaces of
 * the cluster's nodes and returns a validity flag with a list of messages. A badly formed address
 * returns one form error and stops there. A well-formed address is checked against every node's
 * interface addresses: a match is reported as a duplicate, and a node with no interface sharing a
 * subnet is reported as outside. The cases show the order of the messages and how prefix lengths
 * are read.
 */
#include "jixshared/records/cluster_ip_validation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace jix {
namespace {

using ::testing::ElementsAre;

// The form error shared by every malformed address below.
const std::string BAD_IPV4 = "Cluster IP must be a valid IPv4 address.";

TEST(ValidateClusterIp, FormIsCheckedFirstAndEndsTheCheck) {
    struct Case {
        std::string ip;
        std::string error;
    };
    const Case cases[] = {
        {"", BAD_IPV4},
        {"   ", BAD_IPV4},
        {"\u3000", BAD_IPV4},
        {" 10.0.0.5", "Cluster IP must not contain leading/trailing whitespace."},
        {"10.0.0.5\u00A0", "Cluster IP must not contain leading/trailing whitespace."},
        {"10.0.0.256", BAD_IPV4},
        {"10.0.0", BAD_IPV4},
        {"010.0.0.5", BAD_IPV4},
        {"10.0.0.5.1", BAD_IPV4},
        {"10.0.0.+5", BAD_IPV4},
        {"10..0.5", BAD_IPV4},
    };
    // A node the address could never share a network with: the form error alone is reported.
    const std::vector<ClusterNodeInfo> nodes{{1, {{"192.168.1.2", 24}}}};
    for (const auto& c : cases) {
        const auto result = validate_cluster_ip_config(c.ip, nodes);
        EXPECT_FALSE(result.is_valid) << c.ip;
        EXPECT_THAT(result.errors, ElementsAre(c.error)) << c.ip;
    }
}

TEST(ValidateClusterIp, NoIpOrNoInterfacesIsValid) {
    // Without a cluster IP, nothing is checked.
    EXPECT_TRUE(validate_cluster_ip_config(std::nullopt, {{1, {{"192.168.1.2", 24}}}}).is_valid);
    const auto result = validate_cluster_ip_config("0.0.0.0", {});
    EXPECT_TRUE(result.is_valid);
    EXPECT_TRUE(result.errors.empty());
}

TEST(ValidateClusterIp, DuplicateThenFirstNodeOutsideTheSubnet) {
    const std::vector<ClusterNodeInfo> one{{7, {{"10.0.0.5", 24}}}};
    EXPECT_THAT(validate_cluster_ip_config("10.0.0.5", one).errors,
                ElementsAre("Cluster IP must not match an existing node IP (10.0.0.5 on node 7)."));

    const std::vector<ClusterNodeInfo> three{
        {7, {{"10.0.0.5", 24}}}, {8, {{"192.168.1.2", 24}}}, {9, {{"172.16.0.1", 24}}}};
    const auto result = validate_cluster_ip_config("10.0.0.5", three);
    EXPECT_FALSE(result.is_valid);
    // Node 9 is also outside the subnet, but only the first such node, node 8, is reported, after
    // the duplicate.
    EXPECT_THAT(result.errors, ElementsAre("Cluster IP must not match an existing node IP (10.0.0.5 on node 7).",
                                           "Cluster IP is not in a common subnet for node 8."));
}

TEST(ValidateClusterIp, PrefixRules) {
    struct Case {
        std::string cluster_ip;
        std::string iface_ip;
        std::uint8_t prefix;
        bool valid;
    };
    const Case cases[] = {
        {"10.0.0.5", "192.168.1.2", 0, true},  {"10.0.0.5", "10.0.0.200", 24, true},
        {"10.0.1.5", "10.0.0.200", 24, false}, {"10.0.0.5", "10.0.0.6", 32, false},
        {"10.0.0.6", "10.0.0.7", 33, false},   {"10.0.0.5", "not-an-ip", 0, false},
        {"10.0.0.5", "10.0.0.1", 31, false},   {"10.0.0.5", "10.0.0.4", 31, true},
    };
    for (const auto& c : cases) {
        const auto result = validate_cluster_ip_config(c.cluster_ip, {{3, {{c.iface_ip, c.prefix}}}});
        EXPECT_EQ(result.is_valid, c.valid) << c.cluster_ip << " vs " << c.iface_ip << "/" << int(c.prefix);
    }
    // One interface in the network is enough; interfaces that do not parse are skipped.
    EXPECT_TRUE(validate_cluster_ip_config("10.0.0.5", {{3, {{"junk", 24}, {"10.0.0.1", 24}}}}).is_valid);
}

}  // namespace
}  // namespace jix
