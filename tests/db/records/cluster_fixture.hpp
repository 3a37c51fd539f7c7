// The fixture of the cluster record tests: the tenancy fixture plus a helper that creates a cluster with everything
// a new cluster gets (reboot schedule, nodes, note, container configuration, default web access), in the order the
// creating method uses, and small helpers to read or poke rows the records do not expose.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/db/records/tenancy_fixture.hpp"

namespace jix::testing {

struct TestCluster {
    std::uint64_t cluster_id = 0;
    std::string cluster_uuid;
    std::vector<std::uint64_t> node_ids;  // by node_index
};

class ClusterTest : public TenancyTest {
protected:
    // A new project of a new entity.
    Project add_tenant(std::string_view name);
    // A cluster of `project` with `node_count` nodes and all its related rows, created as a new cluster is.
    TestCluster add_cluster(const Project& project, std::string_view name, unsigned node_count = 0,
                            std::string_view tz = "UTC");
    // The node's UUID.
    std::string node_uuid(std::uint64_t node_id);
    // How many rows `sql` (a SELECT COUNT(*) with one id parameter) counts.
    std::uint64_t count(std::string_view sql, std::uint64_t id);
};

}  // namespace jix::testing
