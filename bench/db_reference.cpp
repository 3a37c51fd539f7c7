// bench_db_reference: the database's own limit for the load runs of bench/run. It sends the statements that one
// request of the server runs (same SQL text, same client library, one transaction per request) straight to MariaDB
// over a number of connections, one thread per connection, and prints requests per second and latency percentiles.
//
//   bench_db_reference --workload ver|is_admin --host H [--port P] --user U --database D
//                      [--connections 64] [--seconds 10]
//
// The workloads of the area benchmarks (bench/area_workloads.hpp) take more options: metrics_rows, log_blob
// (--targets FILE, --chunk-bytes N), chart_cpu, chart_memory (--range 5m|30d; the node's UUID in JIX_BENCH_NODE and
// the token in JIX_BENCH_TOKEN), manifest (--targets FILE, --known none|all, --known-file FILE) and cluster_list,
// unit_list (the token in JIX_BENCH_TOKEN).
//
// The password is read from JIX_BENCH_DB_PASSWORD and, for is_admin, the user's session token from JIX_BENCH_TOKEN,
// so neither shows in a process list. The last line of the output is machine-readable:
//   workload=ver connections=64 seconds=10.00 requests=N errors=0 rps=R p50_ms=A p90_ms=B p99_ms=C
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/area_workloads.hpp"
#include "jixshared/db/client.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/util/clock.hpp"

namespace {

using Clock = std::chrono::steady_clock;

enum class Workload { ver, is_admin, area };

struct Args {
    Workload workload = Workload::ver;
    jix::db::ConnectOptions db;
    unsigned connections = 64;
    double seconds = 10;
    std::string token;
    std::string name = "ver";
    bench::AreaOptions area;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "bench_db_reference: %s\nusage: bench_db_reference --workload ver|is_admin --host H [--port P] "
                 "--user U --database D [--connections N] [--seconds S]\n",
                 why);
    std::exit(2);
}

Args parse_args(int argc, char** argv) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view key = argv[i];
        if (i + 1 >= argc) usage("every option takes a value");
        const std::string value = argv[++i];
        if (key == "--workload") {
            if (value == "ver") {
                args.workload = Workload::ver;
            } else if (value == "is_admin") {
                args.workload = Workload::is_admin;
            } else if (bench::is_area_workload(value)) {
                args.workload = Workload::area;
            } else {
                usage("unknown workload");
            }
            args.name = value;
        } else if (key == "--host") {
            args.db.host = value;
        } else if (key == "--port") {
            args.db.port = static_cast<std::uint16_t>(std::stoul(value));
        } else if (key == "--user") {
            args.db.user = value;
        } else if (key == "--database") {
            args.db.database = value;
        } else if (key == "--connections") {
            args.connections = static_cast<unsigned>(std::stoul(value));
        } else if (key == "--seconds") {
            args.seconds = std::stod(value);
        } else if (key == "--range") {
            args.area.range = value;
        } else if (key == "--known") {
            args.area.known = value;
        } else if (key == "--targets") {
            args.area.targets_file = value;
        } else if (key == "--known-file") {
            args.area.known_file = value;
        } else if (key == "--chunk-bytes") {
            args.area.chunk_bytes = std::stoul(value);
        } else {
            usage("unknown option");
        }
    }
    if (args.db.host.empty() || args.db.user.empty() || args.db.database.empty()) usage("host, user and database");
    if (args.connections == 0 || args.seconds <= 0) usage("connections and seconds must be positive");
    if (const char* password = std::getenv("JIX_BENCH_DB_PASSWORD")) args.db.password = password;
    if (args.workload == Workload::is_admin) {
        const char* token = std::getenv("JIX_BENCH_TOKEN");
        if (token == nullptr || *token == '\0') usage("is_admin needs the session token in JIX_BENCH_TOKEN");
        args.token = token;
    }
    if (args.workload == Workload::area) {
        if (const char* token = std::getenv("JIX_BENCH_TOKEN")) args.area.token = token;
        if (const char* node = std::getenv("JIX_BENCH_NODE")) args.area.node_uuid = node;
        if (const auto problem = bench::area_options_problem(args.name, args.area); !problem.empty())
            usage(problem.c_str());
    }
    return args;
}

// What the server runs for POST /_ver with an empty body: no credentials, so authentication asks the database
// nothing; the handler reads one setting.
void run_ver(jix::db::Connection& conn) {
    jix::db::Tx tx(conn);
    const auto row = tx.query_first("SELECT s.v FROM settings s WHERE s.k=?", std::string_view("login_msg"));
    (void)row;
    tx.commit();
}

// What the server runs for POST /w_get_is_admin with {"_token": ...}: the token is tried as an access token, then
// found as the user's session token, then the handler reads the admin flag.
void run_is_admin(jix::db::Connection& conn, const std::string& token) {
    jix::db::Tx tx(conn);
    const auto access = tx.query(
        "SELECT a.user_id, u.email, u.entity_id, a.project_id FROM users u, access_tokens a, users2projects u2p "
        "WHERE a.user_id=u.user_id AND a.token=? AND a.expire >= ? AND u2p.user_id=a.user_id "
        "AND u2p.project_id=a.project_id",
        token, jix::now_unix());
    (void)access;
    const auto users =
        tx.query("SELECT user_id, email, entity_id, default_project_id FROM users WHERE session_token=?", token);
    if (users.size() != 1) throw std::runtime_error("the session token names no user");
    const std::uint64_t user_id = users.front().get_u64(0).value_or(0);
    const auto admin = tx.query_first("SELECT is_admin FROM users WHERE user_id=?", user_id);
    (void)admin;
    tx.commit();
}

struct ThreadResult {
    std::vector<double> latencies_ms;
    std::uint64_t errors = 0;
    std::string failure;
};

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    const Args args = parse_args(argc, argv);

    // Every connection is opened before the clock starts, so the figures hold the steady state only.
    std::vector<jix::db::Connection> conns;
    conns.reserve(args.connections);
    try {
        // Transactions are opened as the server's pool opens them: by their first statement.
        for (unsigned i = 0; i < args.connections; ++i) {
            conns.push_back(jix::db::Connection::connect(args.db));
            conns.back().open_transactions_implicitly();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_db_reference: cannot connect: %s\n", e.what());
        return 1;
    }
    std::vector<bench::AreaRequest> area_requests(args.connections);
    try {
        if (args.workload == Workload::area) {
            for (unsigned i = 0; i < args.connections; ++i)
                area_requests[i] = bench::prepare_area_request(args.name, args.area, conns[i], i);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_db_reference: cannot prepare %s: %s\n", args.name.c_str(), e.what());
        return 1;
    }

    std::vector<ThreadResult> results(args.connections);
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < args.connections; ++i) {
        threads.emplace_back([&, i] {
            auto& conn = conns[i];
            auto& result = results[i];
            result.latencies_ms.reserve(1 << 16);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            while (!stop.load(std::memory_order_relaxed)) {
                const auto start = Clock::now();
                try {
                    if (args.workload == Workload::ver) {
                        run_ver(conn);
                    } else if (args.workload == Workload::area) {
                        // The lines the record modules log go into a request's log, as in the server, and are
                        // dropped with it.
                        jix::task_log::LogStruct log;
                        const jix::task_log::Scope scope(log);
                        area_requests[i](conn);
                    } else {
                        run_is_admin(conn, args.token);
                    }
                } catch (const std::exception& e) {
                    ++result.errors;
                    if (result.failure.empty()) result.failure = e.what();
                    if (conn.broken()) return;
                    continue;
                }
                const std::chrono::duration<double, std::milli> took = Clock::now() - start;
                result.latencies_ms.push_back(took.count());
            }
        });
    }

    const auto start = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(args.seconds));
    stop.store(true);
    for (auto& t : threads) t.join();
    const std::chrono::duration<double> elapsed = Clock::now() - start;

    std::vector<double> all;
    std::uint64_t errors = 0;
    for (const auto& r : results) {
        all.insert(all.end(), r.latencies_ms.begin(), r.latencies_ms.end());
        errors += r.errors;
        if (!r.failure.empty() && errors == r.errors) std::fprintf(stderr, "first error: %s\n", r.failure.c_str());
    }
    std::sort(all.begin(), all.end());
    const double rps = static_cast<double>(all.size()) / elapsed.count();
    std::printf(
        "workload=%s connections=%u seconds=%.2f requests=%zu errors=%llu rps=%.1f p50_ms=%.3f p90_ms=%.3f "
        "p99_ms=%.3f\n",
        args.name.c_str(), args.connections, elapsed.count(), all.size(), static_cast<unsigned long long>(errors), rps,
        percentile(all, 0.50), percentile(all, 0.90), percentile(all, 0.99));
    return errors == 0 ? 0 : 1;
}
