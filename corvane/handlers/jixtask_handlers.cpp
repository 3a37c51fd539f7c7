#include "corvane/handlers/jixtask_handlers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace corvane {

using nlohmann::json;

std::vector<std::string> JixTaskHandlers::known_unit_keys(const json& body) {
    std::vector<std::string> keys;
    if (!body.is_object()) return keys;
    const auto it = body.find("known_units");
    if (it == body.end() || !it->is_array()) return keys;
    for (const auto& element : *it) {
        if (element.is_string()) keys.push_back(element.get<std::string>());
    }
    return keys;
}

std::string JixTaskHandlers::unit_version_key(std::string_view unit_uuid, std::uint64_t version) {
    return fmt::format("{}/{}", unit_uuid, version);
}

std::uint64_t JixTaskHandlers::instance_count(double factor, std::uint64_t count) {
    const double wanted = std::ceil(factor * static_cast<double>(count));
    // 2^64: the first double above every unsigned 64-bit number.
    constexpr double BEYOND_U64 = 18446744073709551616.0;
    if (!(wanted > 0)) return 0;  // negative, zero and NaN
    if (wanted >= BEYOND_U64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(wanted);
}

ManifestCounts JixTaskHandlers::counts_of(const ClusterUnitManifestRow& row) {
    const double node_factor = row.scale ? 1.0 : row.node_scale;
    const double cluster_factor = row.scale ? 1.0 : row.cluster_scale;
    ManifestCounts counts{.per_node_cnt = instance_count(node_factor, row.node_cnt),
                          .per_cluster_cnt = instance_count(cluster_factor, row.cluster_cnt)};
    if (counts.per_node_cnt != 0 && counts.per_cluster_cnt != 0) {
        counts.per_node_cnt = 0;
        counts.per_node_dropped = true;
    }
    return counts;
}

void JixTaskHandlers::sort_rows(std::vector<ClusterUnitManifestRow>& rows) {
    // std::string compares as unsigned bytes (char_traits<char>::lt), a prefix before its extensions.
    std::ranges::stable_sort(rows, [](const ClusterUnitManifestRow& a, const ClusterUnitManifestRow& b) {
        if (const int c = a.unit_uuid.compare(b.unit_uuid); c != 0) return c < 0;
        return a.priority < b.priority;
    });
}

json JixTaskHandlers::env_vars_to_manifest_json(const std::vector<std::pair<std::string, std::string>>& vars) {
    if (vars.empty()) return nullptr;
    json object = json::object();
    for (const auto& [name, value] : vars) object[name] = value;
    return object;
}

}  // namespace corvane
