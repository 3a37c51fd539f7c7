// The running state of one metric of one node (table `metric_accumulators`): the level the node shows and since
// when its samples have been below the warning threshold (green), at or above it (yellow) and in a critical episode
// (red). One row per node and metric type, created with the node's first evaluated sample, never deleted.
#pragma once

#include <cstdint>
#include <optional>

#include "jixshared/db/client.hpp"

namespace jix {

// A node's level, ordered: the cluster counts take the highest per node. Stored as its number.
enum class MetricLevel : std::uint8_t { Normal = 0, Warning = 1, Critical = 2 };

// "Normal", "Warning" or "Critical".
const char* metric_level_name(MetricLevel level) noexcept;

struct MetricAccumulator {
    std::uint64_t node_id = 0;
    std::uint8_t metric_type = 0;  // 0 CPU, 1 memory, 2 disk, 3 network
    MetricLevel state = MetricLevel::Normal;
    // Unix seconds; absent is stored as 0.
    std::optional<std::int64_t> t_green = std::nullopt;
    std::optional<std::int64_t> t_yellow = std::nullopt;
    std::optional<std::int64_t> t_red = std::nullopt;

    bool operator==(const MetricAccumulator&) const = default;

    // The node's accumulator of that type (the first row), or nullopt. With `lock` the row is read as it is now
    // and locked until the transaction ends, so a concurrent evaluation of the same node waits and then sees this
    // one's result. Throws "Failed to read metric accumulator" (one task-log line).
    static std::optional<MetricAccumulator> get_by_node_id_and_metric_type(db::Tx& tx, std::uint64_t node_id,
                                                                           std::uint8_t metric_type, bool lock = false);
    // The node's accumulator of that type as it is now, locked until the transaction ends; a node without one gets
    // a new row (Normal, no times), which is returned. Unlike the locking get, a missing row is inserted before it is
    // looked for: a locking read of a key that is not there locks the gap around it, and the first samples of two
    // new nodes whose rows fall into one gap would then each wait for the other's insert (a deadlock that rolls one
    // request back). A row committed after the plain look-up (by an earlier request of the same node) is
    // found after the insert; it is the node's accumulator and the new row goes again. Throws "Failed to read
    // metric accumulator" or store_as_new's error (one task-log line).
    static MetricAccumulator lock_or_create(db::Tx& tx, std::uint64_t node_id, std::uint8_t metric_type);
    // Inserts the accumulator as a new row. Throws "Failed to create metric accumulator" (one task-log line, with
    // the database's error).
    void store_as_new(db::Tx& tx) const;
    // Writes the accumulator over the node's row of its type, inserting one when there is none. A row that already
    // holds these values counts as existing. Throws "Failed to update metric accumulator" (one task-log line) or
    // store_as_new's error.
    void store(db::Tx& tx) const;
};

}  // namespace jix
