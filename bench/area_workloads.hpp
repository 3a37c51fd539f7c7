// The database references of the area benchmarks (metrics ingestion, log upload, node charts, the cluster unit
// manifest, the cluster and unit lists): what one request of the server asks the database, sent straight to MariaDB
// through the server's own record modules and client, one transaction per request.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "jixshared/db/client.hpp"

namespace bench {

struct AreaOptions {
    std::string range;            // charts: the time range, "5m" or "30d"
    std::string known;            // manifest: "none" or "all" of the unit keys sent as known
    std::string targets_file;     // one line per connection (used in turn): a node id, or a cluster and a node UUID
    std::string known_file;       // manifest: the unit keys, one a line
    std::size_t chunk_bytes = 0;  // log_blob: the bytes of one insert
    std::string token;            // charts, lists: the user's session token
    std::string node_uuid;        // charts: the node drawn
};

// One request of a workload on the connection it was prepared for.
using AreaRequest = std::function<void(jix::db::Connection&)>;

// metrics_rows, log_blob, chart_cpu, chart_memory, manifest, cluster_list, unit_list.
bool is_area_workload(std::string_view name);

// Checks the options the workload needs; returns a reason when one is missing or wrong.
std::string area_options_problem(std::string_view name, const AreaOptions& options);

// Connection `index`'s request of the workload; any set-up it needs (a log file row) is done here, on `conn`,
// before the clock starts.
AreaRequest prepare_area_request(std::string_view name, const AreaOptions& options, jix::db::Connection& conn,
                                 unsigned index);

}  // namespace bench
