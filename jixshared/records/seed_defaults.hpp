// The defaults a new installation starts from, written once by the admin program's seed: the names of the reserved
// placement-tag bits, a project's metric alert policy and an entity's log and metric retention. Nothing else writes
// these defaults; the server and the other commands read and change the rows afterwards.
#pragma once

#include <cstdint>

#include "jixshared/db/client.hpp"
#include "jixshared/records/node_metrics_policy.hpp"

namespace jix::seed_defaults {

// Names the reserved placement-tag bits (1 "GPU", 2 "WAN", 4 "UPS"); a bit that already has a row keeps its name.
// A database failure is passed on as the client's DbError, unlogged.
void store_reserved_placement_tags(db::Tx& tx);

// True when the project has a metric policy row. Throws "Failed to check if project metric policy exists" (one
// task-log line) when the database fails.
bool metric_policy_exists_by_project_id(db::Tx& tx, std::uint64_t project_id);
// The default metric policy: warning at 60 %, critical at 80 % for cpu, memory, disk and network, each with 60 s
// warning and critical durations, 60 s warning recovery and 300 s critical recovery. A project without a policy row
// is evaluated with it.
NodeMetricsPolicy default_metric_policy();
// Inserts the default metric policy (default_metric_policy) as the project's row. Throws
// "Failed to store default metrics policy" (one task-log line) when the database fails, a policy already present
// included.
void store_default_metric_policy(db::Tx& tx, std::uint64_t project_id);

// Inserts the entity's default retention: phase 1 for 8 days, phase 2 for 35, logs and metrics deleted after 400.
// Throws "Failed to initialize retention defaults" (one task-log line) when the database fails.
void store_default_log_retention(db::Tx& tx, std::uint64_t entity_id);

}  // namespace jix::seed_defaults
