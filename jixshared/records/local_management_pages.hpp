// The local management page of a workload: a link (an https URL) with a priority that the node configuration
// document lists for the nodes of clusters where local management pages are enabled. Stored on the workload's own
// row (columns `lmp_url` and `lmp_priority` of `workloads`); this is the value both are read into.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace jix {

struct WorkloadLmpConfig {
    std::string url{};
    std::uint64_t priority = 0;

    bool operator==(const WorkloadLmpConfig&) const = default;

    // {"priority", "url"}.
    nlohmann::json to_json() const { return {{"url", url}, {"priority", priority}}; }
};

}  // namespace jix
