// The three-node write load: a MariaDB/Galera cluster of three nodes on loopback addresses, one corvane against each
// node, and one of three loads driven through the corvanes for a while:
//
//   own-units    per node `units` container-free units and `threads` client threads; each corvane writes only the
//                units of its own node: half the calls w_create_unit_new_version, half w_set_env_variables of two
//                variables on the newest version, each on a unit drawn at random, in a closed loop;
//   shared-unit  the same threads and mix, all on one unit, through all three corvanes at once;
//   agents       the fleet run's simulated node agents (fleet.py, seeded into this cluster), their clusters dealt out
//                to the three corvanes in turn;
//   ports        through node 0 only: `threads` x 2 clients add port rules at random ports to two container units,
//                `threads` / 2 make new versions of them (which copy the rules) and `threads` / 2 delete rules
//                that were added.
//
// Then it prints per method the count, p50/p99/max latency, the busy answers, the other errors and the requests
// that got no reply; the "BF lock wait long" lines the nodes' error logs gained during the load; and whether the
// three nodes hold the same rows (CHECKSUM TABLE of every table, once every node has applied every write).
// Run by bench/galera_load as root, never by ctest.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jixshared/auth/passwd.hpp"
#include "jixshared/db/client.hpp"
#include "jixshared/db/schema_versions.hpp"
#include "jixshared/records/seed_defaults.hpp"
#include "tests/e2e/api/tenant_fixture.hpp"
#include "tests/support/corvane_process.hpp"
#include "tests/support/loopback_galera.hpp"

namespace {

using namespace std::chrono_literals;
using jix::testing::CorvaneProcess;
using jix::testing::HttpClient;
using jix::testing::LoopbackGalera;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int NODES = LoopbackGalera::NODES;
constexpr const char* DATABASE = "jix";
constexpr const char* BUSY = "Service is temporarily unavailable. Please try again later";
// A request answered this late or later is counted apart: it waited out more than any lock should take.
constexpr double SLOW_MS = 5000;

struct Options {
    std::string load;
    std::filesystem::path dir;
    int seconds = 240;
    int threads = 8;  // client threads per node
    int units = 8;    // units per node (own-units)
    int agents = 3000;
    int deadline = 60;  // seconds a request may wait for its reply
    bool durable = false;
    std::string fleet_py;
};

std::atomic<bool> stop_requested{false};

extern "C" void on_stop_signal(int) {
    stop_requested = true;
}

void say(const std::string& text) {
    std::cout << "galera_load: " << text << std::endl;
}

// ---- the cluster, its tenant and one corvane per node

struct Setup {
    std::unique_ptr<LoopbackGalera> cluster;
    jix::testing::Tenant tenant;
    jix::testing::TenantRegistries registries;
    std::vector<std::unique_ptr<CorvaneProcess>> servers;
};

// Writes the process ids of the nodes and the corvanes to `dir`/pids, one a line with its program's name, so that
// the script can stop what this process leaves behind if it is killed.
void write_pids(const Setup& setup, const std::filesystem::path& dir) {
    std::ofstream out(dir / "pids");
    for (int i = 0; i < NODES; ++i) out << setup.cluster->pid(i) << " mariadbd\n";
    for (const auto& server : setup.servers) out << server->pid() << " corvane\n";
}

Setup set_up(const Options& options) {
    Setup setup;
    say("forming a three-node cluster under " + options.dir.string());
    setup.cluster = LoopbackGalera::start(options.dir);
    if (options.durable) {
        // A management node's commits: flushed to disk at each commit, with MariaDB's default redo log, instead of
        // the test cluster's faster settings. Both are set per node and take effect at once.
        for (int i = 0; i < NODES; ++i) {
            auto conn = setup.cluster->connect(i, "");
            conn.exec_text("SET GLOBAL innodb_flush_log_at_trx_commit = 1");
            conn.exec_text("SET GLOBAL innodb_log_file_size = 100663296");
        }
        say("the nodes flush their redo log at every commit (innodb_flush_log_at_trx_commit 1, 96 MiB redo log)");
    }
    setup.cluster->connect(0, "").exec_text(fmt::format("CREATE DATABASE {} CHARACTER SET utf8mb4", DATABASE));
    {
        auto conn = setup.cluster->connect(0, DATABASE);
        jix::db::Tx tx(conn);
        jix::schema_upgrade::create_or_upgrade(tx);
        setup.tenant = jix::testing::add_tenant(tx, "loader", jix::passwd::sha256("loader-password"));
        // The fleet's seed copies the tenant project's metric policy into the projects it adds.
        jix::seed_defaults::store_default_metric_policy(tx, setup.tenant.project.project_id);
        // The port rules go on container units, pulled from a registry of the project.
        setup.registries = jix::testing::add_registries(tx, setup.tenant);
        tx.commit();
    }
    for (int i = 0; i < NODES; ++i) {
        auto server = setup.cluster->corvane_options(i, DATABASE);
        server.max_con = 1000;
        setup.servers.push_back(CorvaneProcess::start(server));
        say(fmt::format("node {}: database {}, corvane on port {}", i, setup.cluster->address(i),
                        setup.servers.back()->port()));
    }
    write_pids(setup, options.dir);
    return setup;
}

// Stops the corvanes and copies what they and the nodes wrote into `dir`: their own directories go with them.
void stop_servers_keeping_logs(Setup& setup, const std::filesystem::path& dir) {
    std::error_code ec;
    for (std::size_t i = 0; i < setup.servers.size(); ++i) {
        auto& server = setup.servers[i];
        ::kill(server->pid(), SIGTERM);
        if (!server->wait_exit(10s)) ::kill(server->pid(), SIGKILL);
        server->wait_exit(60s);
        std::filesystem::copy_file(server->dir() / "stdout", dir / fmt::format("corvane-{}.log", i),
                                   std::filesystem::copy_options::overwrite_existing, ec);
        std::filesystem::copy_file(server->dir() / "stderr", dir / fmt::format("corvane-{}.err", i),
                                   std::filesystem::copy_options::overwrite_existing, ec);
    }
    setup.servers.clear();
    for (int i = 0; i < NODES; ++i)
        std::filesystem::copy_file(setup.cluster->error_log(i), dir / fmt::format("mysqld-{}.log", i),
                                   std::filesystem::copy_options::overwrite_existing, ec);
}

// ---- the writers (own-units, shared-unit, ports)

enum class Outcome : std::uint8_t { ok, busy, error, no_reply };
enum Method : std::uint8_t { NEW_VERSION, SET_VARIABLES, ADD_PORT, DELETE_PORT, METHOD_COUNT };
const char* const METHODS[METHOD_COUNT] = {"w_create_unit_new_version", "w_set_env_variables", "w_add_unit_port",
                                           "w_delete_unit_port"};

// One request as the client saw it.
struct Sample {
    std::uint32_t start_ms;  // since the load began
    float latency_ms;        // until the reply, or until the client gave up
    std::uint8_t node;
    std::uint8_t method;  // index into METHODS
    Outcome outcome;
};

// What one client thread saw: every request, and the texts of its errors and failed requests by method.
struct ThreadTally {
    std::vector<Sample> samples;
    std::map<std::string, std::uint64_t> texts;  // "method: text" -> count
};

// A unit of the tenant made through `port`: a command unit, or a container unit of the setup's registry.
std::string new_unit(std::uint16_t port, const Setup& setup, bool container = false) {
    auto client = HttpClient::plain(port);
    const auto unit =
        container ? jix::testing::create_unit(client, setup.tenant, 2, setup.registries.active.container_registry_uuid)
                  : jix::testing::create_unit(client, setup.tenant, 1);
    if (unit.empty()) throw std::runtime_error("a unit could not be created");
    return unit;
}

// A client's next request: the method and its body (without the token).
struct Request {
    Method method;
    json body;
};
using NextRequest = std::function<Request(std::mt19937&)>;
// Told of every reply answered OK, with the request that got it.
using OnAnswer = std::function<void(const Request&, const json&)>;

// The text an error is counted under: a port rule conflict by its code alone, as its details differ every time.
std::string error_key(const std::string& text) {
    const auto code = text.find("\"code\":\"");
    if (code == std::string::npos) return text;
    const auto start = code + 8;
    return text.substr(start, text.find('"', start) - start);
}

// One closed-loop client against `port` until `until` or a stop signal: it sends the next request once the last one
// is answered, on one keep-alive connection (a new one after a request that got no reply).
void client_loop(std::uint16_t port, int node, const NextRequest& next, const OnAnswer& on_answer,
                 const std::string& token, Clock::time_point begin, Clock::time_point until,
                 std::chrono::seconds deadline, unsigned seed, ThreadTally& tally) {
    std::mt19937 random(seed);
    std::optional<HttpClient> client;
    while (Clock::now() < until && !stop_requested) {
        if (!client) {
            try {
                client.emplace(HttpClient::plain(port, deadline));
            } catch (const std::exception& e) {
                ++tally.texts[std::string("connect: ") + e.what()];
                std::this_thread::sleep_for(100ms);
                continue;
            }
        }
        const auto request = next(random);
        const auto method = request.method;
        json body = request.body;
        body["_token"] = token;
        const auto start = Clock::now();
        Sample sample{static_cast<std::uint32_t>((start - begin) / 1ms), 0, static_cast<std::uint8_t>(node), method,
                      Outcome::ok};
        std::string text;
        try {
            const auto res = client->request(boost::beast::http::verb::post, std::string("/") + METHODS[method],
                                             body.dump(), deadline);
            const auto reply = json::parse(res.body(), nullptr, false);
            if (res.result_int() != 200) {
                sample.outcome = Outcome::error;
                text = fmt::format("HTTP {}", res.result_int());
            } else if (reply.is_discarded() || !reply.is_object()) {
                sample.outcome = Outcome::error;
                text = "a reply that is not JSON";
            } else if (reply.value("_status", "") != "OK") {
                text = jix::testing::user_msg(reply);
                sample.outcome = text == BUSY ? Outcome::busy : Outcome::error;
            } else if (on_answer) {
                on_answer(request, reply);
            }
        } catch (const std::exception& e) {
            sample.outcome = Outcome::no_reply;
            text = std::string("no reply: ") + e.what();
            client.reset();
        }
        sample.latency_ms = std::chrono::duration<float, std::milli>(Clock::now() - start).count();
        if (sample.outcome != Outcome::ok && sample.outcome != Outcome::busy)
            ++tally.texts[std::string(METHODS[method]) + ": " + error_key(text)];
        tally.samples.push_back(sample);
    }
}

struct WriteResult {
    std::vector<Sample> samples;
    std::map<std::string, std::uint64_t> texts;
    double seconds = 0;
};

// The clients of a load: each with its node and what it sends.
struct Client {
    int node;
    NextRequest next;
    OnAnswer on_answer;
};

// own-units and shared-unit: per node `threads` clients, each on a unit drawn at random among its node's ones (its
// own ones, or the one unit of all), half the calls a new version, half two variables of the newest version.
std::vector<Client> unit_writers(const Options& options, const Setup& setup) {
    std::vector<std::vector<std::string>> units(NODES);
    if (options.load == "own-units") {
        for (int i = 0; i < NODES; ++i)
            for (int u = 0; u < options.units; ++u)
                units[static_cast<std::size_t>(i)].push_back(
                    new_unit(setup.servers[static_cast<std::size_t>(i)]->port(), setup));
    } else {
        const auto unit = new_unit(setup.servers[0]->port(), setup);
        for (auto& list : units) list.push_back(unit);
    }
    std::vector<Client> clients;
    for (int i = 0; i < NODES; ++i) {
        for (int t = 0; t < options.threads; ++t) {
            // The values of each client are its own: its number and a serial.
            clients.push_back(
                {i,
                 [mine = units[static_cast<std::size_t>(i)], client = clients.size(),
                  serial = std::uint64_t{0}](std::mt19937& random) mutable {
                     Request request{static_cast<Method>(random() % 2), {{"unit_uuid", mine[random() % mine.size()]}}};
                     if (request.method == SET_VARIABLES) {
                         const auto value = fmt::format("{}-{}", client, ++serial);
                         request.body["variables"] = {{{"name", "LOAD_A"}, {"value", value}},
                                                      {{"name", "LOAD_B"}, {"value", value}}};
                     }
                     return request;
                 },
                 nullptr});
        }
    }
    return clients;
}

// ports: through node 0, two container units; twice `threads` clients add rules at random ports, half as many make
// new versions and as many delete rules that were added (one of the newest added, on its unit).
std::vector<Client> port_writers(const Options& options, const Setup& setup) {
    struct Added {
        std::mutex mutex;
        std::vector<std::pair<std::string, std::uint64_t>> rules;  // unit, rule id
    };
    auto added = std::make_shared<Added>();
    auto units = std::make_shared<std::vector<std::string>>();
    for (int u = 0; u < 2; ++u) units->push_back(new_unit(setup.servers[0]->port(), setup, true));
    std::vector<Client> clients;
    for (int t = 0; t < 2 * options.threads; ++t) {
        clients.push_back({0,
                           [units](std::mt19937& random) {
                               return Request{ADD_PORT,
                                              {{"unit_uuid", (*units)[random() % units->size()]},
                                               {"internal_port", 1 + random() % 65535},
                                               {"protocol", random() % 2 == 0 ? "TCP" : "UDP"},
                                               {"external_base_port", 1 + random() % 65535},
                                               {"stride", 1}}};
                           },
                           [added](const Request& request, const json& reply) {
                               std::lock_guard lock(added->mutex);
                               added->rules.emplace_back(request.body["unit_uuid"].get<std::string>(),
                                                         reply.value("id", std::uint64_t{0}));
                           }});
    }
    for (int t = 0; t < options.threads / 2; ++t) {
        clients.push_back({0,
                           [units](std::mt19937& random) {
                               return Request{NEW_VERSION, {{"unit_uuid", (*units)[random() % units->size()]}}};
                           },
                           nullptr});
    }
    for (int t = 0; t < options.threads / 2; ++t) {
        clients.push_back({0,
                           [added, units](std::mt19937& random) {
                               std::lock_guard lock(added->mutex);
                               if (added->rules.empty())
                                   return Request{DELETE_PORT, {{"unit_uuid", units->front()}, {"id", 0}}};
                               const auto n =
                                   added->rules.size() - 1 - random() % std::min<std::size_t>(added->rules.size(), 64);
                               const auto [unit, id] = added->rules[n];
                               added->rules.erase(added->rules.begin() + static_cast<std::ptrdiff_t>(n));
                               return Request{DELETE_PORT, {{"unit_uuid", unit}, {"id", id}}};
                           },
                           nullptr});
    }
    return clients;
}

WriteResult run_writers(const Options& options, const Setup& setup) {
    const auto clients = options.load == "ports" ? port_writers(options, setup) : unit_writers(options, setup);
    say(fmt::format("{} load: {} client threads for {} s", options.load, clients.size(), options.seconds));
    const auto begin = Clock::now();
    const auto until = begin + std::chrono::seconds(options.seconds);
    std::vector<ThreadTally> tallies(clients.size());
    std::vector<std::thread> threads;
    for (std::size_t n = 0; n < clients.size(); ++n) {
        const auto& c = clients[n];
        threads.emplace_back(client_loop, setup.servers[static_cast<std::size_t>(c.node)]->port(), c.node,
                             std::cref(c.next), std::cref(c.on_answer), std::cref(setup.tenant.token), begin, until,
                             std::chrono::seconds(options.deadline), static_cast<unsigned>(n + 1),
                             std::ref(tallies[n]));
    }
    for (auto& thread : threads) thread.join();
    WriteResult result;
    result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    for (auto& tally : tallies) {
        result.samples.insert(result.samples.end(), tally.samples.begin(), tally.samples.end());
        for (const auto& [text, count] : tally.texts) result.texts[text] += count;
    }
    return result;
}

double percentile(std::vector<float>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

void print_write_figures(const WriteResult& result, const std::filesystem::path& dir) {
    std::cout << fmt::format("\n{} requests in {:.0f} s: {:.0f} requests/s\n", result.samples.size(), result.seconds,
                             static_cast<double>(result.samples.size()) / result.seconds);
    std::cout << fmt::format("\n{:<28} {:>9} {:>9} {:>9} {:>9} {:>8} {:>7} {:>7} {:>7} {:>9}\n", "method", "requests",
                             "p50 ms", "p99 ms", "max ms", ">= 5 s", "busy", "busy %", "errors", "no reply");
    const auto row = [&](const std::string& label, auto&& wanted) {
        std::vector<float> answered;
        std::uint64_t count = 0, slow = 0, busy = 0, errors = 0, no_reply = 0;
        for (const auto& s : result.samples) {
            if (!wanted(s)) continue;
            ++count;
            if (s.outcome == Outcome::no_reply) {
                ++no_reply;
                continue;
            }
            answered.push_back(s.latency_ms);
            if (s.latency_ms >= SLOW_MS) ++slow;
            if (s.outcome == Outcome::busy) ++busy;
            if (s.outcome == Outcome::error) ++errors;
        }
        std::sort(answered.begin(), answered.end());
        const double busy_share = count == 0 ? 0 : 100.0 * static_cast<double>(busy) / static_cast<double>(count);
        std::cout << fmt::format("{:<28} {:>9} {:>9.1f} {:>9.1f} {:>9.1f} {:>8} {:>7} {:>7.2f} {:>7} {:>9}\n", label,
                                 count, percentile(answered, 50), percentile(answered, 99),
                                 answered.empty() ? 0.0 : answered.back(), slow, busy, busy_share, errors, no_reply);
    };
    for (std::uint8_t m = 0; m < METHOD_COUNT; ++m)
        if (std::ranges::any_of(result.samples, [m](const Sample& s) { return s.method == m; }))
            row(METHODS[m], [m](const Sample& s) { return s.method == m; });
    row("all", [](const Sample&) { return true; });
    for (std::uint8_t n = 0; n < NODES; ++n)
        row(fmt::format("  through node {}", n), [n](const Sample& s) { return s.node == n; });

    if (!result.texts.empty()) {
        std::cout << "\nerrors and requests without a reply, by text:\n";
        for (const auto& [text, count] : result.texts) std::cout << fmt::format("  {:>7}  {}\n", count, text);
    }

    // The slow requests grouped by when they were sent: a stall of the cluster shows as one group on every node.
    std::vector<Sample> slow;
    for (const auto& s : result.samples)
        if (s.latency_ms >= SLOW_MS || s.outcome == Outcome::no_reply) slow.push_back(s);
    std::sort(slow.begin(), slow.end(), [](const Sample& a, const Sample& b) { return a.start_ms < b.start_ms; });
    std::cout << fmt::format("\nrequests that took 5 s or more or got no reply, by when they were sent: {}\n",
                             slow.size());
    for (std::size_t first = 0; first < slow.size();) {
        std::size_t last = first;
        while (last + 1 < slow.size() && slow[last + 1].start_ms - slow[last].start_ms < 5000) ++last;
        std::uint64_t per_node[NODES] = {};
        std::uint64_t lost = 0;
        float longest = 0;
        for (std::size_t k = first; k <= last; ++k) {
            ++per_node[slow[k].node];
            if (slow[k].outcome == Outcome::no_reply) ++lost;
            longest = std::max(longest, slow[k].latency_ms);
        }
        std::cout << fmt::format(
            "  sent +{:.1f} s to +{:.1f} s: {} requests (nodes {}/{}/{}), {} without a reply, longest {:.1f} s\n",
            slow[first].start_ms / 1000.0, slow[last].start_ms / 1000.0, last - first + 1, per_node[0], per_node[1],
            per_node[2], lost, longest / 1000.0);
        first = last + 1;
    }

    // Per second of the run and per node: requests sent, and the longest of them, for a look at the stalls.
    std::ofstream timeline(dir / "timeline.txt");
    timeline << "second sent_node0 sent_node1 sent_node2 longest_ms\n";
    std::map<std::uint32_t, std::array<std::uint64_t, NODES + 1>> seconds;
    for (const auto& s : result.samples) {
        auto& slot = seconds[s.start_ms / 1000];
        ++slot[s.node];
        slot[NODES] = std::max<std::uint64_t>(slot[NODES], static_cast<std::uint64_t>(s.latency_ms));
    }
    for (const auto& [second, slot] : seconds)
        timeline << fmt::format("{} {} {} {} {}\n", second, slot[0], slot[1], slot[2], slot[3]);
}

// ---- the agents (fleet.py)

// Runs `args` with its standard output and error going to `log`; returns the process id.
pid_t spawn_logged(const std::vector<std::string>& args, const std::filesystem::path& log) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

// Waits for every process of `pids` to end; on a stop signal sends them SIGTERM. True when all exited with 0.
bool wait_all(const std::vector<pid_t>& pids) {
    bool all_ok = true;
    bool stopped = false;
    std::set<pid_t> running(pids.begin(), pids.end());
    while (!running.empty()) {
        for (auto it = running.begin(); it != running.end();) {
            int status = 0;
            if (::waitpid(*it, &status, WNOHANG) == *it) {
                all_ok = all_ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
                it = running.erase(it);
            } else {
                ++it;
            }
        }
        if (stop_requested && !stopped) {
            for (pid_t pid : running) ::kill(pid, SIGTERM);
            stopped = true;
        }
        std::this_thread::sleep_for(200ms);
    }
    return all_ok;
}

// Deals the fleet's clusters (and their nodes) out to the corvanes in turn: fleet-<i>.json for corvane i.
std::vector<int> split_fleet(const std::filesystem::path& dir) {
    const auto fleet = json::parse(std::ifstream(dir / "fleet.json"));
    std::vector<json> parts(NODES, fleet);
    std::vector<int> nodes(NODES, 0);
    for (auto& part : parts) {
        part["clusters"] = json::array();
        part["nodes"] = json::array();
    }
    std::map<std::string, std::size_t> part_of_cluster;
    for (const auto& c : fleet["clusters"]) {
        const auto k = static_cast<std::size_t>(c["j"].get<int>() % NODES);
        parts[k]["clusters"].push_back(c);
        part_of_cluster[c["cluster"].get<std::string>()] = k;
    }
    for (const auto& n : fleet["nodes"]) {
        const auto k = part_of_cluster.at(n["cluster"].get<std::string>());
        parts[k]["nodes"].push_back(n);
        ++nodes[k];
    }
    for (int i = 0; i < NODES; ++i)
        std::ofstream(dir / fmt::format("fleet-{}.json", i)) << parts[static_cast<std::size_t>(i)].dump();
    return nodes;
}

// fleet.py's call types and the methods they stand for.
const std::map<std::string, std::string> AGENT_CALLS = {{"known", "h_get_known_log_lengths"},
                                                        {"specs", "h_upload_node_specs"},
                                                        {"config", "h_get_current_node_config_files"},
                                                        {"log", "h_upload_node_log_chunk (log)"},
                                                        {"metrics", "h_upload_node_log_chunk (metrics)"},
                                                        {"manifest", "c_get_cluster_units"}};

void run_agents(const Options& options, const Setup& setup) {
    if (!std::filesystem::exists(options.fleet_py))
        throw std::runtime_error("no fleet generator at " + options.fleet_py);
    say(fmt::format("seeding a fleet of {} nodes", options.agents));
    const auto seed = spawn_logged({"python3", options.fleet_py, "seed", "--socket", setup.cluster->socket(0).string(),
                                    "--db", DATABASE, "--email", setup.tenant.email, "--nodes",
                                    std::to_string(options.agents), "--out", (options.dir / "fleet.json").string()},
                                   options.dir / "fleet-seed.log");
    if (!wait_all({seed})) throw std::runtime_error("fleet.py seed failed: see fleet-seed.log");
    const auto nodes = split_fleet(options.dir);

    // Agents start at random moments of the ramp and settle until the window: the window holds only steady load.
    constexpr int RAMP = 40, WARMUP = 60;
    say(fmt::format("agents: {} s of start-up, then a window of {} s", WARMUP, options.seconds));
    std::vector<pid_t> runs;
    for (int i = 0; i < NODES; ++i) {
        const auto out = options.dir / fmt::format("agents-{}", i);
        runs.push_back(spawn_logged({"python3",
                                     options.fleet_py,
                                     "run",
                                     "--host",
                                     "127.0.0.1",
                                     "--port",
                                     std::to_string(setup.servers[static_cast<std::size_t>(i)]->port()),
                                     "--fleet",
                                     (options.dir / fmt::format("fleet-{}.json", i)).string(),
                                     "--nodes",
                                     std::to_string(nodes[static_cast<std::size_t>(i)]),
                                     "--seconds",
                                     std::to_string(options.seconds),
                                     "--warmup",
                                     std::to_string(WARMUP),
                                     "--ramp",
                                     std::to_string(RAMP),
                                     "--procs",
                                     "2",
                                     "--timeout",
                                     std::to_string(options.deadline),
                                     "--out",
                                     out.string()},
                                    options.dir / fmt::format("agents-{}.log", i)));
    }
    const bool ran = wait_all(runs);

    std::cout << fmt::format("\nagents' calls scheduled in the {} s window, latency from the scheduled time\n",
                             options.seconds);
    std::cout << fmt::format("{:<6} {:<36} {:>9} {:>9} {:>9} {:>9} {:>7} {:>7} {:>9}\n", "node", "call", "requests",
                             "p50 ms", "p99 ms", "max ms", "busy", "errors", "no reply");
    for (int i = 0; i < NODES; ++i) {
        const auto path = options.dir / fmt::format("agents-{}", i) / "load.json";
        if (!std::filesystem::exists(path)) {
            std::cout << fmt::format("{:<6} no figures: see agents-{}.log\n", i, i);
            continue;
        }
        const auto load = json::parse(std::ifstream(path));
        for (const auto& [type, figures] : load["table"].items()) {
            std::uint64_t busy = 0, errors = 0, no_reply = 0;
            if (load["errors"].contains(type)) {
                for (const auto& [text, count] : load["errors"][type].items()) {
                    const auto n = count.get<std::uint64_t>();
                    if (text == std::string("ERR ") + BUSY)
                        busy += n;
                    else if (text.rfind("ERR ", 0) == 0 || text.rfind("HTTP ", 0) == 0 || text == "bad JSON reply")
                        errors += n;
                    else
                        no_reply += n;  // the deadline passed or the connection ended without a reply
                }
            }
            const auto number = [&](const char* key) {
                return figures[key].is_number() ? figures[key].get<double>() : 0.0;
            };
            const auto call = AGENT_CALLS.contains(type) ? AGENT_CALLS.at(type) : type;
            std::cout << fmt::format("{:<6} {:<36} {:>9} {:>9.1f} {:>9.1f} {:>9.1f} {:>7} {:>7} {:>9}\n", i, call,
                                     figures["requests"].get<std::uint64_t>(), number("p50"), number("p99"),
                                     number("max"), busy, errors, no_reply);
        }
        const auto& all = load["agents_all"];
        const auto figure = [&](const char* key) { return all[key].is_number() ? all[key].get<double>() : 0.0; };
        std::cout << fmt::format("{:<6} {:<36} {:>9} {:>9.1f} {:>9.1f} {:>9.1f} {:>25}\n", i, "all agent calls",
                                 all["requests"].get<std::uint64_t>(), figure("p50"), figure("p99"), figure("max"),
                                 fmt::format("{} failed", all["errors"].get<std::uint64_t>()));
        for (const auto& [type, texts] : load["errors_whole_run"].items())
            for (const auto& [text, count] : texts.items())
                std::cout << fmt::format("{:<6}   whole run, {}: {} x {}\n", i, type, count.get<std::uint64_t>(), text);
    }
    if (!ran) say("a fleet generator did not end cleanly: see agents-<node>.log");
}

// ---- the nodes' error logs and rows

std::vector<std::uintmax_t> log_sizes(const LoopbackGalera& cluster) {
    std::vector<std::uintmax_t> sizes;
    for (int i = 0; i < NODES; ++i) sizes.push_back(std::filesystem::file_size(cluster.error_log(i)));
    return sizes;
}

// Prints the "BF lock wait long" lines that node logs gained past `from`, and keeps them all in bf-lock-waits.txt.
void print_bf_lock_waits(const LoopbackGalera& cluster, const std::vector<std::uintmax_t>& from,
                         const std::filesystem::path& dir) {
    std::ofstream all(dir / "bf-lock-waits.txt");
    std::cout << "\n\"BF lock wait long\" lines in the nodes' error logs during the load:";
    for (int i = 0; i < NODES; ++i) {
        std::ifstream log(cluster.error_log(i));
        log.seekg(static_cast<std::streamoff>(from[static_cast<std::size_t>(i)]));
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);)
            if (line.find("BF lock wait long") != std::string::npos) lines.push_back(line);
        std::cout << fmt::format(" node {}: {};", i, lines.size());
        for (const auto& line : lines) all << "node " << i << ": " << line << "\n";
    }
    std::cout << "\n";
    std::ifstream kept(dir / "bf-lock-waits.txt");
    int shown = 0;
    for (std::string line; std::getline(kept, line) && shown < 10; ++shown) std::cout << "  " << line << "\n";
    if (shown == 10) std::cout << "  ... (all of them in bf-lock-waits.txt)\n";
}

// The node's count of committed writes (wsrep_last_committed): equal on all nodes once each applied the same.
std::string last_committed(jix::db::Connection& conn) {
    const auto rows = conn.query_params("SHOW GLOBAL STATUS LIKE 'wsrep_last_committed'", {});
    return rows.empty() ? "" : rows[0].get_string(1).value_or("");
}

// Waits until the three nodes report the same last committed write twice in a row, then compares the checksum of
// every table of the schema on the three. Prints the tables that differ.
void check_rows_agree(const LoopbackGalera& cluster) {
    std::vector<jix::db::Connection> conns;
    for (int i = 0; i < NODES; ++i) conns.push_back(cluster.connect(i, DATABASE));
    std::string agreed;
    for (int tries = 0; tries < 600; ++tries) {
        std::set<std::string> seen;
        for (auto& conn : conns) seen.insert(last_committed(conn));
        if (seen.size() == 1 && *seen.begin() == agreed) break;
        agreed = seen.size() == 1 ? *seen.begin() : "";
        std::this_thread::sleep_for(500ms);
    }
    if (agreed.empty()) std::cout << "\nthe nodes did not reach the same last committed write within 5 minutes\n";

    const jix::db::Param schema[] = {jix::db::param_of(std::string(DATABASE))};
    std::vector<std::string> tables;
    for (const auto& row : conns[0].query_params("SELECT table_name FROM information_schema.tables WHERE "
                                                 "table_schema = ? AND table_type = 'BASE TABLE' ORDER BY table_name",
                                                 schema))
        tables.push_back(row.get_string(0).value_or(""));
    std::vector<std::string> differ;
    for (const auto& table : tables) {
        // A table's name cannot be bound; these come from the server's own catalogue.
        const auto sql = fmt::format("CHECKSUM TABLE `{}`", table);
        std::set<std::string> sums;
        for (auto& conn : conns) {
            const auto checksum = conn.query_params(sql, {}).at(0).get_u64(1);
            sums.insert(checksum ? std::to_string(*checksum) : "NULL");
        }
        if (sums.size() != 1) differ.push_back(table);
    }
    std::cout << fmt::format("\nrows: the nodes {} (last committed write {}, {} tables compared by CHECKSUM TABLE)\n",
                             differ.empty() ? "agree on every table" : "DIFFER", agreed.empty() ? "-" : agreed,
                             tables.size());
    for (const auto& table : differ) std::cout << "  differs: " << table << "\n";
}

// ---- the corvanes' own words

// Counts, per corvane, the lines of its output that say a statement waited out its bound.
void print_server_timeouts(const std::filesystem::path& dir) {
    std::cout << "corvane lines \"The database server did not answer in time\":";
    for (int i = 0; i < NODES; ++i) {
        std::ifstream log(dir / fmt::format("corvane-{}.log", i));
        std::uint64_t count = 0;
        for (std::string line; std::getline(log, line);)
            if (line.find("The database server did not answer in time") != std::string::npos) ++count;
        std::cout << fmt::format(" node {}: {};", i, count);
    }
    std::cout << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{"The three-node write load: three corvanes on a loopback Galera cluster"};
    app.add_option("load", options.load, "own-units, shared-unit, agents or ports")
        ->required()
        ->check(CLI::IsMember({"own-units", "shared-unit", "agents", "ports"}));
    app.add_option("--dir", options.dir, "where the cluster and the run's files go")->required();
    app.add_option("--seconds", options.seconds, "length of the load (agents: of the window)");
    app.add_option("--threads", options.threads, "client threads per node");
    app.add_option("--units", options.units, "units per node (own-units)");
    app.add_option("--agents", options.agents, "simulated nodes (agents)");
    app.add_option("--deadline", options.deadline, "seconds a request waits for its reply");
    app.add_option("--fleet-py", options.fleet_py, "the fleet generator (agents)");
    app.add_flag("--durable", options.durable, "the nodes flush their redo log at every commit");
    CLI11_PARSE(app, argc, argv);

    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    std::optional<Setup> setup;
    int status = 0;
    try {
        std::filesystem::create_directories(options.dir);
        options.dir = std::filesystem::absolute(options.dir);
        setup.emplace(set_up(options));
        const auto logs_from = log_sizes(*setup->cluster);
        if (options.load == "agents") {
            run_agents(options, *setup);
        } else {
            print_write_figures(run_writers(options, *setup), options.dir);
        }
        print_bf_lock_waits(*setup->cluster, logs_from, options.dir);
        check_rows_agree(*setup->cluster);
    } catch (const std::exception& e) {
        std::cerr << "galera_load: " << e.what() << std::endl;
        status = 1;
    }
    if (setup) {
        stop_servers_keeping_logs(*setup, options.dir);
        print_server_timeouts(options.dir);
        say("stopping the cluster; the logs are kept in " + options.dir.string());
    }
    return status;
}
