/*
 * Builds the per-connection requests of the area benchmark workloads and checks their options.
 * `prepare_area_request` picks the workload's builder. It first reads the targets file when the
 * workload needs one and gives connection `index` line `index % count`. Each builder does its
 * set-up at once, captures what it needs and returns a closure. That closure opens one transaction
 * on the connection it is given, runs the record modules' statements, discards their results and
 * commits. Every failure is thrown as an exception for the runner to count.
 */
#include "bench/area_workloads.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "jixshared/auth/auth.hpp"
#include "jixshared/records/cluster.hpp"
#include "jixshared/records/cluster_container_config.hpp"
#include "jixshared/records/cluster_reboot_schedule.hpp"
#include "jixshared/records/container_registry.hpp"
#include "jixshared/records/node.hpp"
#include "jixshared/records/node_log.hpp"
#include "jixshared/records/node_metrics.hpp"
#include "jixshared/records/node_specs.hpp"
#include "jixshared/records/node_stats.hpp"
#include "jixshared/records/placement_tag.hpp"
#include "jixshared/records/profile.hpp"
#include "jixshared/records/unit.hpp"
#include "jixshared/records/unit2workload.hpp"
#include "jixshared/records/unit_env_variables.hpp"
#include "jixshared/records/unit_version.hpp"
#include "jixshared/records/unit_version_cmd.hpp"
#include "jixshared/records/unit_version_container.hpp"
#include "jixshared/records/unit_version_port.hpp"
#include "jixshared/records/unit_version_vm.hpp"
#include "jixshared/util/clock.hpp"

namespace bench {

namespace {

using nlohmann::json;

// Rows written per request to each of the two tables: 100 stats rows and 100 metrics rows.
constexpr std::size_t LINES_PER_CHUNK = 100;
// Passed as the width argument to both chart reads.
constexpr std::uint64_t WIDGET_WIDTH = 1200;

// Splits each line on whitespace and drops blank lines, so each kept line has at least one word.
// It throws when the file is unreadable or has no words, so `targets.size()` is never zero for the
// modulo in `prepare_area_request`.
std::vector<std::vector<std::string>> read_lines(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<std::vector<std::string>> lines;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        if (!words.empty()) lines.push_back(std::move(words));
    }
    if (lines.empty()) throw std::runtime_error(path + " is empty");
    return lines;
}

// Authentication as the server runs it for the body; the caller it finds.
jix::Auth authenticate(jix::db::Tx& tx, const json& body) {
    // `outcome.auth` is empty when the body's credentials match nothing; the throw makes that
    // request count as an error.
    auto outcome = jix::Auth::authenticate(tx, body);
    if (!outcome.auth) throw std::runtime_error("the credentials were refused");
    return *outcome.auth;
}

// The rows one chunk of 100 metrics lines gives a node, written as the ingestion writes them.
AreaRequest metrics_rows(std::uint64_t node_id) {
    // The time is taken inside the closure, so each request's rows carry that request's time
    // rather than the preparation time.
    return [node_id](jix::db::Connection& conn) {
        const std::int64_t now = jix::now_unix();
        std::vector<jix::NodeStatsBatchRow> stats(LINES_PER_CHUNK);
        std::vector<jix::NodeMetricsRow> metrics(LINES_PER_CHUNK);
        for (std::size_t i = 0; i < LINES_PER_CHUNK; ++i) {
            // All 100 rows of a request are identical, including the collected time.
            stats[i] = {.uptime = "3 days, 4:05",
                        .node_id = node_id,
                        .collected_tstamp = static_cast<std::uint64_t>(now),
                        .load_1 = 0.5,
                        .load_5 = 0.25,
                        .load_15 = 0.125,
                        .mem_used = 8'000'000'000,
                        .mem_fs_cache = 2'000'000'000,
                        .mem_free_excl_cache = 6'000'000'000,
                        .swap_used = 0};
            metrics[i] = {node_id, now, 50.0, 12.5};
        }
        // Both batches go in one transaction and are committed together.
        jix::db::Tx tx(conn);
        jix::NodeStats::insert_batch(tx, stats);
        jix::NodeMetrics::insert_batch(tx, metrics);
        tx.commit();
    };
}

// The same bytes as a log chunk, inserted raw as one segment of a file row of the node's own.
AreaRequest log_blob(jix::db::Connection& conn, std::uint64_t node_id, unsigned index, std::size_t chunk_bytes) {
    // The log file row is created at preparation time in its own committed transaction, so its id
    // exists before the timed loop. The name carries `index`, so each connection writes its own
    // file row.
    std::uint64_t log_file_id = 0;
    {
        jix::db::Tx tx(conn);
        log_file_id =
            jix::NodeLog::store_as_new(tx, node_id, "reference-" + std::to_string(index) + ".log", jix::LogType{1});
        tx.commit();
    }
    std::string bytes;
    while (bytes.size() < chunk_bytes) bytes += "Dec 14 12:00:00 node bench[4242]: a log line of some length\n";
    bytes.resize(chunk_bytes);
    // `offset` is per closure, so per connection. It is stored as `segment_index`, giving
    // successive requests 0, 100, 200 for 100-byte chunks.
    return [log_file_id, bytes = std::move(bytes), offset = std::uint64_t{0}](jix::db::Connection& conn) mutable {
        jix::db::Tx tx(conn);
        tx.exec("INSERT INTO log_segments (log_file_id, segment_index, segment_data) VALUES (?, ?, ?)", log_file_id,
                offset, jix::db::Blob(bytes));
        tx.commit();
        // Advanced only after a commit; a request that throws leaves the offset, so the next one
        // reuses it.
        offset += bytes.size();
    };
}

// One chart request of the browser for one node: authentication, the first node's data check, then the node's
// span and its buckets.
AreaRequest chart(bool cpu, const AreaOptions& options) {
    // The body holds only the token, which is all authentication is given here.
    const json body = {{"_token", options.token}};
    const std::vector<std::string> uuids = {options.node_uuid};
    // Parsed once at preparation; `area_options_problem` has already limited the text to "5m" or
    // "30d".
    const auto range = jix::TimeRange::from_str(options.range);
    return [body, uuids, range, cpu](jix::db::Connection& conn) {
        jix::db::Tx tx(conn);
        const auto auth = authenticate(tx, body);
        if (cpu) {
            // With no rows for the node the request throws, so an empty chart is counted as an
            // error rather than timed.
            if (!jix::NodeMetrics::has_any_metrics(tx, uuids.front(), auth.project_id))
                throw std::runtime_error("the node has no metrics");
            (void)jix::NodeMetrics::get_cluster_nodes_cpu_metrics(tx, uuids, range, WIDGET_WIDTH, auth.project_id);
        } else {
            if (!jix::NodeStats::has_any_stats(tx, uuids.front(), auth.project_id))
                throw std::runtime_error("the node has no statistics");
            (void)jix::NodeStats::get_cluster_nodes_memory_metrics(tx, uuids, range, WIDGET_WIDTH, auth.project_id);
        }
        tx.commit();
    };
}

// The reads of the manifest of one cluster in the order the server runs them: the project's profiles (with their
// assignments and workloads), each workload's links once, the project's units, each unit's versions, the tag
// catalogue and the registries; then, for every row whose key the cluster does not hold, its details, variables and
// ports. No document is built.
void manifest_reads(jix::db::Tx& tx, std::uint64_t project_id, std::uint64_t cluster_id,
                    const std::unordered_set<std::string>& known) {
    // The version tag of the profile's assignment to this cluster, matched later against each
    // version's tags.
    struct Assigned {
        std::uint64_t version_tag;
    };
    std::unordered_map<std::uint64_t, Assigned> assigned;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    std::vector<std::uint64_t> workloads;
    for (const auto& profile : jix::Profile::get_by_project_id(tx, project_id)) {
        const auto hit = std::ranges::find(profile.clusters, cluster_id, &jix::Profile2Cluster::cluster_id);
        // Profiles not assigned to this cluster add nothing.
        if (hit == profile.clusters.end()) continue;
        assigned.emplace(profile.profile_id, Assigned{hit->version_tag});
        for (const auto& workload : profile.workloads) {
            // `pairs` keeps one entry per profile and workload, duplicates included. `workloads`
            // is deduplicated by a linear search, so each workload's links are read once.
            pairs.emplace_back(workload.workload_id, profile.profile_id);
            if (std::ranges::find(workloads, workload.workload_id) == workloads.end())
                workloads.push_back(workload.workload_id);
        }
    }
    std::unordered_map<std::uint64_t, std::vector<std::string>> uuids_by_workload;
    std::unordered_set<std::string> wanted;
    for (const auto id : workloads) {
        for (auto& link : jix::Unit2Workload::get_unit_names_and_uuid_by_workload_id(tx, id)) {
            wanted.insert(link.unit_uuid);
            uuids_by_workload[id].push_back(std::move(link.unit_uuid));
        }
    }
    // All the project's units are read, then only those linked from a collected workload are
    // indexed.
    const auto units = jix::Unit::get_by_project_id(tx, project_id);
    // An ordered map, so the version reads run in ascending unit id order. The pointers stay valid
    // while `units` lives, which is the whole function.
    std::map<std::uint64_t, const jix::Unit*> by_id;
    std::unordered_map<std::string, const jix::Unit*> by_uuid;
    for (const auto& unit : units) {
        if (!wanted.contains(unit.unit_uuid)) continue;
        by_id.emplace(unit.unit_id, &unit);
        by_uuid.emplace(unit.unit_uuid, &unit);
    }
    std::unordered_map<std::uint64_t, std::vector<jix::UnitVersion>> versions;
    for (const auto& [id, unit] : by_id) versions.emplace(id, jix::UnitVersion::get_by_unit_id(tx, id));
    (void)jix::PlacementTag::get_all(tx);
    (void)jix::ContainerRegistry::get_by_project_id(tx, project_id);

    for (const auto& [workload_id, profile_id] : pairs) {
        // Cannot miss: every profile id in `pairs` was put into `assigned` in the same loop.
        const auto& assignment = assigned.at(profile_id);
        // `operator[]` gives an empty list for a workload with no links.
        for (const auto& uuid : uuids_by_workload[workload_id]) {
            const auto unit = by_uuid.find(uuid);
            if (unit == by_uuid.end()) continue;
            for (const auto& version : versions[unit->second->unit_id]) {
                // A version is read only when its tags share a bit with the assignment's tag. For
                // example, tag 0b01 against tags 0b10 gives 0 and the version is skipped.
                if ((assignment.version_tag & version.version_tags) == 0) continue;
                // Keys are "unit-uuid/version", for example "u1/3". With `--known none` the set is
                // empty and every matching version's details are read.
                if (known.contains(uuid + "/" + std::to_string(version.version))) continue;
                // Types 1, 2 and 3 each read their own details; any other type reads only
                // variables and ports.
                switch (unit->second->unit_type) {
                    case 1:
                        (void)jix::UnitVersionCmd::get_by_unit_version_id(tx, version.unit_version_id);
                        break;
                    case 2:
                        (void)jix::UnitVersionContainer::get_by_unit_version_id(tx, version.unit_version_id);
                        break;
                    case 3:
                        (void)jix::UnitVersionVM::get_by_unit_version_id(tx, version.unit_version_id);
                        break;
                    default:
                        break;
                }
                (void)jix::UnitEnvVariables::get_by_unit_version_id(tx, version.unit_version_id);
                (void)jix::UnitVersionPort::list_by_unit_version(tx, version.unit_version_id);
            }
        }
    }
}

// One c_get_cluster_units request of a cluster's node: authentication, the cluster's last-seen, the manifest's
// reads and the reboot decision.
AreaRequest manifest(const std::vector<std::string>& target, const AreaOptions& options) {
    // The target line is the cluster UUID then the node UUID.
    if (target.size() != 2) throw std::runtime_error("a manifest target is a cluster and a node UUID");
    json body = {{"_node", target[1]}, {"_cluster", target[0]}};
    std::unordered_set<std::string> known;
    // Only the first word of each known-file line is taken as a key. The file is read once per
    // connection at preparation.
    if (options.known == "all") {
        for (const auto& line : read_lines(options.known_file)) known.insert(line.front());
    }
    return [body = std::move(body), known = std::move(known)](jix::db::Connection& conn) {
        jix::db::Tx tx(conn);
        const auto auth = authenticate(tx, body);
        // A cluster id of 0 is used when authentication yields no cluster.
        jix::Cluster::update_last_seen_to_now_by_id(tx, auth.cluster_id.value_or(0));
        manifest_reads(tx, auth.project_id, auth.cluster_id.value_or(0), known);
        (void)jix::ClusterRebootSchedule::needs_reboot(tx, auth.cluster_id.value_or(0));
        tx.commit();
    };
}

// One list request of the browser: authentication, then the statements of w_get_project_clusters (the clusters,
// all their nodes, all the nodes' specifications, the images-on-shared flags) or of w_list_units (the units, their
// web access, their newest versions). No reply is built.
AreaRequest list(bool clusters, const AreaOptions& options) {
    const json body = {{"_token", options.token}};
    return [body, clusters](jix::db::Connection& conn) {
        jix::db::Tx tx(conn);
        const auto auth = authenticate(tx, body);
        if (clusters) {
            // One scope, built from the caller's project, serves the three scope reads.
            const auto scope = jix::ClusterScope::project(auth.project_id);
            // A project without clusters throws, so the list is never timed empty.
            if (jix::Cluster::get_by_project(tx, auth.project_id).empty())
                throw std::runtime_error("the project has no clusters");
            (void)jix::Node::get_nodes_by_scope(tx, scope);
            (void)jix::NodeSpecs::get_by_scope(tx, scope);
            (void)jix::ClusterContainerConfig::get_images_on_shared_by_scope(tx, scope);
        } else {
            if (jix::Unit::get_by_project_id(tx, auth.project_id).empty())
                throw std::runtime_error("the project has no units");
            (void)jix::UnitVersion::get_newest_raw_by_project_id(tx, auth.project_id);
        }
        tx.commit();
    };
}

}  // namespace

bool is_area_workload(std::string_view name) {
    return name == "metrics_rows" || name == "log_blob" || name == "chart_cpu" || name == "chart_memory" ||
           name == "manifest" || name == "cluster_list" || name == "unit_list";
}

// Checks run in order and the first failure is returned. For example, a manifest without
// `--targets` reports that before any `--known` problem. An empty string means the options
// suffice.
std::string area_options_problem(std::string_view name, const AreaOptions& options) {
    if ((name == "metrics_rows" || name == "log_blob" || name == "manifest") && options.targets_file.empty())
        return "the workload needs --targets";
    if (name == "log_blob" && options.chunk_bytes == 0) return "log_blob needs --chunk-bytes";
    if (name == "chart_cpu" || name == "chart_memory") {
        if (options.range != "5m" && options.range != "30d") return "a chart needs --range 5m or 30d";
        if (options.token.empty() || options.node_uuid.empty())
            return "a chart needs JIX_BENCH_TOKEN and JIX_BENCH_NODE";
    }
    if ((name == "cluster_list" || name == "unit_list") && options.token.empty()) return "a list needs JIX_BENCH_TOKEN";
    if (name == "manifest") {
        if (options.known != "none" && options.known != "all") return "manifest needs --known none or all";
        if (options.known == "all" && options.known_file.empty()) return "--known all needs --known-file";
    }
    return {};
}

AreaRequest prepare_area_request(std::string_view name, const AreaOptions& options, jix::db::Connection& conn,
                                 unsigned index) {
    // Charts and lists take everything from the options and never read the targets file.
    if (name == "chart_cpu" || name == "chart_memory") return chart(name == "chart_cpu", options);
    if (name == "cluster_list" || name == "unit_list") return list(name == "cluster_list", options);
    const auto targets = read_lines(options.targets_file);
    const auto& target = targets[index % targets.size()];
    if (name == "manifest") return manifest(target, options);
    // The first word must be a number; `std::stoull` throws otherwise, and the caller reports it
    // as a preparation failure.
    const std::uint64_t node_id = std::stoull(target.front());
    if (name == "metrics_rows") return metrics_rows(node_id);
    // Only `log_blob` reaches here among the names `is_area_workload` accepts.
    return log_blob(conn, node_id, index, options.chunk_bytes);
}

}  // namespace bench
