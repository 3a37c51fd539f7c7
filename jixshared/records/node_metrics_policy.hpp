// A project's alerting policy for node metrics (table `project_metric_policy`): per metric type a warning and a
// critical threshold in percent, how long a level's condition must last before the level is shown, and how long
// the samples must stay low before it is dropped. Rows are written by the admin program's seed; a project without
// one is evaluated with the seed's defaults.
#pragma once

#include <cstdint>

#include "jixshared/db/client.hpp"

namespace jix {

// The six values the evaluation of one metric type uses.
struct MetricThresholds {
    double warning_pct = 0;
    double critical_pct = 0;
    std::uint64_t warning_duration_sec = 0;
    std::uint64_t critical_duration_sec = 0;
    std::uint64_t warning_recovery_sec = 0;
    std::uint64_t critical_recovery_sec = 0;

    bool operator==(const MetricThresholds&) const = default;
};

struct NodeMetricsPolicy {
    MetricThresholds cpu;
    MetricThresholds mem;
    MetricThresholds disk;
    MetricThresholds net;

    bool operator==(const NodeMetricsPolicy&) const = default;

    // The fields of metric type 0 (CPU), 1 (memory), 2 (disk) or 3 (network); any other type reads the CPU's.
    const MetricThresholds& for_type(std::uint8_t metric_type) const noexcept;

    // A row of the 24 policy columns in table order (thresholds, then the sixteen times). A threshold is read as a
    // float or an integer, a time as an unsigned integer; the first column that cannot be read logs
    // "Failed to extract f64 field '<column>'" or "Failed to extract u64 field '<column>'" and throws "DB Error".
    static NodeMetricsPolicy from_row(const db::Row& row);
    // The project's policy (the first row), or the seed's default policy when the project has none; nothing is
    // written. Passes a database failure on as DbError, unlogged; from_row's error passes on.
    static NodeMetricsPolicy get_by_project_id(db::Tx& tx, std::uint64_t project_id);
};

}  // namespace jix
