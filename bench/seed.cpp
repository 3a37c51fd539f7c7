// bench_seed: the data the area benchmarks of bench/run need, written into the benchmark's database through the
// record modules the server itself uses (and, for the unit tables, plain INSERTs with bound values), all in the
// project of the seeded user:
//
//   agents    N clusters of one node each, the node agents that upload metrics and log chunks;
//   charts    one cluster of 4 nodes, each holding a month of per-minute rows in node_metrics and node_stats
//             ending now (the first node is the one the charts are drawn for, the others are only there);
//   manifest  C clusters of one node each, and 200 units (one version each, commands, containers and virtual
//             machines in turn, each with two variables and a port) over 20 workloads of 10 units, in 5 profiles of
//             4 workloads, every profile assigned to every one of those clusters.
//
//   bench_seed --host H [--port P] --user U --database D --email E [--agents 64] [--manifest-clusters 16]
//
// With --list-clusters N (and --list-nodes, --list-units) it writes instead, in a new project "lists" of the user's
// entity, the data of the list benchmark: N clusters of 10 nodes each, every node with its specifications, and
// 1000 units, every second one with a web access, each with three versions; and a user of that project
// (lists@bench.test) with a session token of its own.
//
// The password is read from JIX_BENCH_DB_PASSWORD. It prints what the load runs need, one item a line:
//   agent <cluster_uuid> <node_uuid> <node_id>
//   chart <node_uuid>
//   manifest <cluster_uuid> <node_uuid>
//   known <unit_uuid>/<version>
//   lists_token <session token>     (--list-clusters only)
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "jixshared/db/client.hpp"
#include "jixshared/records/cluster.hpp"
#include "jixshared/records/cluster_container_config.hpp"
#include "jixshared/records/cluster_reboot_schedule.hpp"
#include "jixshared/records/container_registry.hpp"
#include "jixshared/records/entity.hpp"
#include "jixshared/records/node.hpp"
#include "jixshared/records/node_metrics.hpp"
#include "jixshared/records/node_specs.hpp"
#include "jixshared/records/node_stats.hpp"
#include "jixshared/records/profile.hpp"
#include "jixshared/records/project.hpp"
#include "jixshared/records/unit2workload.hpp"
#include "jixshared/records/unit_web_access.hpp"
#include "jixshared/records/workload.hpp"
#include "jixshared/records/workload2profile.hpp"
#include "jixshared/util/clock.hpp"
#include "jixshared/util/random.hpp"

namespace {

constexpr unsigned CHART_NODES = 4;
constexpr std::int64_t MONTH_SECONDS = 30 * 86400;
constexpr unsigned UNITS = 200;
constexpr unsigned WORKLOADS = 20;
constexpr unsigned PROFILES = 5;

struct Args {
    jix::db::ConnectOptions db;
    std::string email;
    unsigned agents = 64;
    unsigned manifest_clusters = 16;
    unsigned list_clusters = 0;  // 0: no list data, the area data instead
    unsigned list_nodes = 10;
    unsigned list_units = 1000;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "bench_seed: %s\nusage: bench_seed --host H [--port P] --user U --database D --email E "
                 "[--agents N] [--manifest-clusters N] [--list-clusters N [--list-nodes 10] [--list-units 1000]]\n",
                 why);
    std::exit(2);
}

Args parse_args(int argc, char** argv) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view key = argv[i];
        if (i + 1 >= argc) usage("every option takes a value");
        const std::string value = argv[++i];
        if (key == "--host") {
            args.db.host = value;
        } else if (key == "--port") {
            args.db.port = static_cast<std::uint16_t>(std::stoul(value));
        } else if (key == "--user") {
            args.db.user = value;
        } else if (key == "--database") {
            args.db.database = value;
        } else if (key == "--email") {
            args.email = value;
        } else if (key == "--agents") {
            args.agents = static_cast<unsigned>(std::stoul(value));
        } else if (key == "--manifest-clusters") {
            args.manifest_clusters = static_cast<unsigned>(std::stoul(value));
        } else if (key == "--list-clusters") {
            args.list_clusters = static_cast<unsigned>(std::stoul(value));
        } else if (key == "--list-nodes") {
            args.list_nodes = static_cast<unsigned>(std::stoul(value));
        } else if (key == "--list-units") {
            args.list_units = static_cast<unsigned>(std::stoul(value));
        } else {
            usage("unknown option");
        }
    }
    if (args.db.host.empty() || args.db.user.empty() || args.db.database.empty() || args.email.empty())
        usage("host, user, database and email");
    if (const char* password = std::getenv("JIX_BENCH_DB_PASSWORD")) args.db.password = password;
    return args;
}

struct MadeCluster {
    std::string cluster_uuid;
    std::string node_uuid;
    std::uint64_t node_id = 0;
};

// A cluster of the project with `nodes` nodes and the default reboot schedule a new cluster gets.
std::vector<MadeCluster> add_cluster(jix::db::Tx& tx, std::uint64_t project_id, const std::string& name,
                                     unsigned nodes) {
    const std::string cluster_uuid = jix::random::uuid_v4();
    const auto cluster_id = jix::Cluster::store_as_new(tx, name, "benchmark", cluster_uuid, project_id, "UTC");
    jix::ClusterRebootSchedule::new_cluster_default(cluster_id, "UTC").store(tx);
    std::vector<MadeCluster> made;
    for (unsigned i = 0; i < nodes; ++i) {
        const auto node_id = jix::Node::store_as_new(tx, cluster_id, i);
        const auto uuid = tx.query_first("SELECT node_uuid FROM nodes WHERE node_id=?", node_id);
        made.push_back({cluster_uuid, uuid ? uuid->get_string(0).value_or("") : std::string(), node_id});
    }
    return made;
}

// A month of one row a minute for the node, ending now, committed in slices.
void add_month_of_rows(jix::db::Connection& conn, std::uint64_t node_id, std::int64_t now) {
    constexpr std::int64_t SLICE = 5000;
    for (std::int64_t first = now - MONTH_SECONDS; first <= now; first += 60 * SLICE) {
        std::vector<jix::NodeMetricsRow> metrics;
        std::vector<jix::NodeStatsBatchRow> stats;
        for (std::int64_t t = first; t < first + 60 * SLICE && t <= now; t += 60) {
            const double wave = static_cast<double>((t / 60) % 100);
            metrics.push_back({node_id, t, 40 + wave / 4, wave});
            stats.push_back({.uptime = "12 days",
                             .node_id = node_id,
                             .collected_tstamp = static_cast<std::uint64_t>(t),
                             .load_1 = wave / 50,
                             .load_5 = 1,
                             .load_15 = 0.5,
                             .mem_used = 8'000'000'000,
                             .mem_fs_cache = 2'000'000'000,
                             .mem_free_excl_cache = 6'000'000'000,
                             .swap_used = 0});
        }
        jix::db::Tx tx(conn);
        jix::NodeMetrics::insert_batch(tx, metrics);
        jix::NodeStats::insert_batch(tx, stats);
        tx.commit();
    }
}

void seed_manifest(jix::db::Tx& tx, std::uint64_t project_id, const std::vector<std::string>& cluster_uuids) {
    jix::ContainerRegistry registry{
        .container_registry_name = "bench-hub",
        .container_registry_id = 0,
        .container_registry_uuid = jix::random::uuid_v4(),
        .url = "https://hub.bench.test",
        .project_id = project_id,
        .user = "puller",
        .passwd = jix::random::uuid_v4(),
        .method = "basic",
        .is_active = true,
    };
    registry.store_as_new(tx);
    const std::uint64_t registry_id = tx.last_insert_id();

    std::vector<std::string> unit_uuids;
    for (unsigned i = 0; i < UNITS; ++i) {
        const std::uint64_t type = 1 + i % 3;
        const std::string uuid = jix::random::uuid_v4();
        const std::string name = "unit-" + std::to_string(i);
        tx.exec(
            "INSERT INTO units (unit_uuid, type, unit_name, unit_descr, cluster_cnt, node_cnt, project_id, run_as, "
            "scale, required_placement_tags, desired_placement_tags) VALUES (?, ?, ?, 'benchmark unit', ?, ?, ?, ?, "
            "0, 0, 0)",
            uuid, type, name, std::uint64_t{i % 2}, std::uint64_t{1 - i % 2}, project_id, std::string_view("svc"));
        const std::uint64_t unit_id = tx.last_insert_id();
        tx.exec("INSERT INTO unit_versions (unit_id, version, version_tags, frozen) VALUES (?, 1, 1, 0)", unit_id);
        const std::uint64_t version_id = tx.last_insert_id();
        switch (type) {
            case 1:
                tx.exec("INSERT INTO unit_version_cmds (unit_version_id, cmd) VALUES (?, ?)", version_id,
                        std::string_view("/usr/bin/service --serve"));
                break;
            case 2:
                tx.exec(
                    "INSERT INTO unit_version_containers (unit_version_id, image, mount_persistent, mount_shared, "
                    "container_registry_id, provision_mode) VALUES (?, ?, '/data', NULL, ?, 1)",
                    version_id, std::string_view("team/app:1"), registry_id);
                break;
            default:
                tx.exec(
                    "INSERT INTO unit_version_vm (unit_version_id, image, memory_gb, vcpus, upgrade_strategy, "
                    "sha256sum) VALUES (?, ?, 4, 2, 0, ?)",
                    version_id, std::string_view("https://images.bench.test/vm.qcow2"), std::string_view("abc"));
                break;
        }
        tx.exec(
            "INSERT INTO unit_env_variables (unit_version_id, variable_name, variable_value) VALUES (?, 'MODE', ?), "
            "(?, 'LEVEL', ?)",
            version_id, std::string_view("production"), version_id, std::string_view("3"));
        tx.exec(
            "INSERT INTO unit_version_ports (unit_version_id, internal_port, protocol, external_base_port, stride, "
            "created_tstamp, updated_tstamp) VALUES (?, 8080, 1, ?, 1, 0, 0)",
            version_id, std::uint64_t{30000 + i});
        unit_uuids.push_back(uuid);
        std::printf("known %s/1\n", uuid.c_str());
    }

    std::vector<std::string> workload_uuids;
    for (unsigned w = 0; w < WORKLOADS; ++w) {
        const auto workload =
            jix::Workload::create(tx, "workload-" + std::to_string(w), 1, "benchmark workload", project_id);
        const auto per = UNITS / WORKLOADS;
        const std::vector<std::string> units(unit_uuids.begin() + w * per, unit_uuids.begin() + (w + 1) * per);
        jix::Unit2Workload::assign_units_to_workload(tx, workload.workload_uuid, units, project_id);
        workload_uuids.push_back(workload.workload_uuid);
    }
    const std::size_t n = cluster_uuids.size();
    for (unsigned p = 0; p < PROFILES; ++p) {
        const auto profile = jix::Profile::create(tx, "profile-" + std::to_string(p), std::nullopt, project_id);
        const auto per = WORKLOADS / PROFILES;
        const std::vector<std::string> workloads(workload_uuids.begin() + p * per,
                                                 workload_uuids.begin() + (p + 1) * per);
        jix::Workload2Profile::assign_workloads_to_profile(tx, profile.profile_uuid, workloads, project_id);
        jix::Profile2Cluster::assign_to_clusters(tx, profile.profile_uuid, project_id, cluster_uuids,
                                                 std::vector<std::uint64_t>(n, 1), std::vector<std::uint64_t>(n, p),
                                                 std::vector<double>(n, 1.0), std::vector<double>(n, 1.0));
    }
}

// The list benchmark's project, its user and its rows; prints the user's session token.
void seed_lists(jix::db::Tx& tx, std::uint64_t entity_id, const Args& args) {
    auto project = jix::Project::make(jix::Entity::get_by_id(tx, entity_id), "lists", std::nullopt, std::nullopt);
    const std::uint64_t project_id = project.store_as_new(tx);
    // 128 letters and digits, the form of the tokens the server makes.
    std::string token;
    while (token.size() < 128) {
        for (const char c : jix::random::uuid_v4())
            if (c != '-') token += c;
    }
    token.resize(128);
    tx.exec(
        "INSERT INTO users (email, passwd, session_token, default_project_id, entity_id, is_admin) VALUES "
        "('lists@bench.test', 'not-a-hash', ?, ?, ?, 0)",
        token, project_id, entity_id);
    for (unsigned c = 0; c < args.list_clusters; ++c) {
        const std::string cluster_uuid = jix::random::uuid_v4();
        const auto cluster_id =
            jix::Cluster::store_as_new(tx, "list-" + std::to_string(c), "benchmark", cluster_uuid, project_id, "UTC");
        jix::ClusterContainerConfig::create(tx, cluster_id);
        for (unsigned n = 0; n < args.list_nodes; ++n) {
            const auto node_id = jix::Node::store_as_new(tx, cluster_id, n);
            jix::NodeSpecs specs;
            specs.serial_number = "SN" + std::to_string(node_id);
            specs.manufacturer = "Bench";
            specs.product_name = "Server";
            specs.cpu_vendor = "AuthenticAMD";
            specs.cpu_model = "EPYC";
            specs.cpu_cores = 32;
            specs.cpu_threads = 64;
            specs.cpu_max_frequency_mhz = 3500;
            specs.ram_total_kb = 268435456;
            specs.os_name = "Debian";
            specs.os_version = "12";
            specs.updated_tstamp = 1;
            specs.disks_summary = nlohmann::json::array({{{"device", "nvme0n1"}, {"capacity_bytes", 1000000000000}}});
            specs.networks_summary = nlohmann::json::array({{{"interface", "eth0"}, {"max_speed", 10000}}});
            specs.store_as_new(tx, node_id);
        }
    }
    for (unsigned u = 0; u < args.list_units; ++u) {
        tx.exec(
            "INSERT INTO units (unit_uuid, type, unit_name, unit_descr, cluster_cnt, node_cnt, project_id, run_as, "
            "scale, required_placement_tags, desired_placement_tags) VALUES (?, ?, ?, 'benchmark unit', 1, 1, ?, "
            "'svc', 0, 0, 0)",
            jix::random::uuid_v4(), std::uint64_t{1 + u % 3}, "list-unit-" + std::to_string(u), project_id);
        const std::uint64_t unit_id = tx.last_insert_id();
        for (std::uint64_t version = 1; version <= 3; ++version) {
            tx.exec("INSERT INTO unit_versions (unit_id, version, version_tags, frozen) VALUES (?, ?, ?, 0)", unit_id,
                    version, version == 3 ? 1 : 0);
        }
        if (u % 2 == 0) {
            jix::UnitWebAccess access;
            access.unit_id = unit_id;
            access.hostname = "unit" + std::to_string(u) + "\\.bench\\.test";
            access.node_balancing = true;
            access.internal_port = 8080;
            access.set(tx);
        }
    }
    std::printf("lists_token %s\n", token.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const Args args = parse_args(argc, argv);
    try {
        auto conn = jix::db::Connection::connect(args.db);
        std::uint64_t project_id = 0;
        std::vector<MadeCluster> chart_nodes;
        {
            jix::db::Tx tx(conn);
            const auto user =
                tx.query_first("SELECT default_project_id, entity_id FROM users WHERE email=?", args.email);
            if (!user) throw std::runtime_error("no user with that email");
            project_id = user->get_u64(0).value_or(0);
            if (args.list_clusters > 0) {
                seed_lists(tx, user->get_u64(1).value_or(0), args);
                tx.commit();
                return 0;
            }

            for (unsigned i = 0; i < args.agents; ++i) {
                const auto made = add_cluster(tx, project_id, "agents-" + std::to_string(i), 1).front();
                std::printf("agent %s %s %llu\n", made.cluster_uuid.c_str(), made.node_uuid.c_str(),
                            static_cast<unsigned long long>(made.node_id));
            }
            chart_nodes = add_cluster(tx, project_id, "charts", CHART_NODES);
            std::printf("chart %s\n", chart_nodes.front().node_uuid.c_str());

            std::vector<std::string> manifest_clusters;
            for (unsigned i = 0; i < args.manifest_clusters; ++i) {
                const auto made = add_cluster(tx, project_id, "units-" + std::to_string(i), 1).front();
                manifest_clusters.push_back(made.cluster_uuid);
                std::printf("manifest %s %s\n", made.cluster_uuid.c_str(), made.node_uuid.c_str());
            }
            seed_manifest(tx, project_id, manifest_clusters);
            tx.commit();
        }
        const std::int64_t now = jix::now_unix();
        for (const auto& node : chart_nodes) add_month_of_rows(conn, node.node_id, now);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_seed: %s\n", e.what());
        return 1;
    }
    return 0;
}
