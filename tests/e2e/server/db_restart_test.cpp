// The server outlives a restart of its database: a MariaDB server of this test's own (never the suite's shared one)
// is stopped and started again under a steady load of browser and node-agent requests. And it outlives a database
// that stops answering (its process frozen, or a global read lock held as a backup takes it): every request is
// answered within the server's bounds, and once the database answers again nothing is left behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "jixshared/auth/passwd.hpp"
#include "jixshared/db/client.hpp"
#include "jixshared/db/pool.hpp"
#include "jixshared/db/schema_versions.hpp"
#include "jixshared/util/random.hpp"
#include "tests/e2e/api/tenant_fixture.hpp"
#include "tests/support/corvane_process.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/test_helpers.hpp"

namespace {

namespace http = boost::beast::http;
using jix::testing::CorvaneOptions;
using jix::testing::CorvaneProcess;
using jix::testing::HttpClient;
using jix::testing::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

using jix::testing::UNAVAILABLE;

// True when something accepts TCP connections on `ip` port 3306.
bool address_taken(const std::string& ip) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(3306);
    ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
}

// A database server of the test's own, in a temporary directory, on port 3306 of a loopback address nothing else
// uses (scripts/test-db does the work). Stopped when the object goes.
class PrivateDbServer {
public:
    PrivateDbServer() {
        std::mt19937 pick(std::random_device{}());
        for (int attempt = 0; attempt < 20 && host_.empty(); ++attempt) {
            const std::string ip = "127.0.0." + std::to_string(2 + pick() % 250);
            // Another build may take the address between the check and the start: then the start fails.
            if (!address_taken(ip) && test_db("start", ip) == 0) host_ = ip;
        }
        if (host_.empty()) throw std::runtime_error("no loopback address for a private database server");
    }
    ~PrivateDbServer() { stop(); }
    PrivateDbServer(const PrivateDbServer&) = delete;
    PrivateDbServer& operator=(const PrivateDbServer&) = delete;

    void start() {
        if (test_db("start", host_) != 0) throw std::runtime_error("the private database server did not start");
    }
    void stop() { test_db("stop", host_); }
    const std::string& host() const noexcept { return host_; }
    // The server's process id (scripts/test-db keeps it in mysqld.pid), or -1 when it cannot be read.
    pid_t pid() const {
        std::ifstream file(dir_.path() / "mysqld.pid");
        long pid = -1;
        file >> pid;
        return file ? static_cast<pid_t>(pid) : -1;
    }

    // The test account on this server, with `database` selected (none when empty).
    jix::db::ConnectOptions options(const std::string& database) const {
        auto o = jix::testing::test_server_options();
        o.host = host_;
        o.port = 3306;
        o.database = database;
        return o;
    }

private:
    int test_db(const char* command, const std::string& ip) const {
        return jix::testing::run_program({"env", "JIX_TEST_DB_HOST=" + ip, "JIX_TEST_DB_PORT=3306",
                                          std::string(JIX_SOURCE_DIR) + "/scripts/test-db", command,
                                          dir_.path().string()});
    }

    TempDir dir_;
    std::string host_;
};

enum class Outcome { ok, unavailable, other };

// One client of the load: a keep-alive connection, opened again whenever the server dropped it.
class Caller {
public:
    explicit Caller(std::uint16_t port) : port_(port) {}

    Outcome call(const std::string& method, const json& body) {
        try {
            if (!client_) client_.emplace(HttpClient::plain(port_));
            const auto res = client_->request(http::verb::post, "/" + method, body.dump());
            const json reply = json::parse(res.body());
            if (reply.value("_status", "") == "OK") return Outcome::ok;
            if (jix::testing::user_msg(reply) == UNAVAILABLE) return Outcome::unavailable;
            last_other_ = method + ": " + res.body();
        } catch (const std::exception& e) {
            client_.reset();
            last_other_ = method + ": " + e.what();
        }
        return Outcome::other;
    }
    const std::string& last_other() const noexcept { return last_other_; }

private:
    std::uint16_t port_;
    std::optional<HttpClient> client_;
    std::string last_other_;
};

// A cluster made over HTTP by the tenant with `token`, and a node of it stored straight into the database behind
// `pool` (no agent has registered it): their UUIDs go to `cluster_uuid` and `node_uuid`.
void add_cluster_with_node(std::uint16_t port, const std::string& token, const std::string& name, jix::db::Pool& pool,
                           std::string& cluster_uuid, std::string& node_uuid) {
    auto client = HttpClient::plain(port);
    const json created = jix::testing::call(
        client, "w_create_cluster",
        {{"_token", token}, {"cluster_name", name}, {"cluster_descr", ""}, {"node_cnt", 1}, {"cluster_tz", "UTC"}});
    cluster_uuid = created.value("cluster_uuid", "");
    ASSERT_EQ(cluster_uuid.size(), 36u) << created.dump();
    node_uuid = jix::random::uuid_v4();
    auto lease = pool.acquire();
    jix::db::Tx tx(*lease);
    tx.exec(
        "INSERT INTO nodes (node_uuid, cluster_id, node_name, frontend_ips, backend_ips, node_index, node_descr, "
        "is_storage_server, placement_tag_mask, last_seen_tstamp) SELECT ?, cluster_id, 'node', '', '', 0, '', 0, "
        "0, 0 FROM clusters WHERE cluster_uuid=?",
        node_uuid, cluster_uuid);
    tx.commit();
}

TEST(DatabaseRestart, RequestsGetTheEnvelopeWhileDownAndSucceedOnceBack) {
    PrivateDbServer db;
    const std::string database = "jix_restart";
    {
        auto conn = jix::db::Connection::connect(db.options(""));
        conn.exec_text("CREATE DATABASE " + database);
    }
    jix::db::Pool setup(db.options(database));
    jix::testing::Tenant tenant;
    {
        auto lease = setup.acquire();
        jix::db::Tx tx(*lease);
        jix::schema_upgrade::create_or_upgrade(tx);
        tenant = jix::testing::add_tenant(tx, "restart", jix::passwd::sha256("restart-test-password"));
        tx.commit();
    }
    CorvaneOptions options;
    options.db_host = db.host();
    options.db_name = database;
    auto server = CorvaneProcess::start(options);

    // A browser request with a session token and a node agent's request, on a cluster and node of the tenant.
    std::string cluster_uuid, node_uuid;
    ASSERT_NO_FATAL_FAILURE(
        add_cluster_with_node(server->port(), tenant.token, "restart", setup, cluster_uuid, node_uuid));
    const std::vector<std::pair<std::string, json>> requests = {
        {"w_get_cluster_by_uuid", {{"_token", tenant.token}, {"cluster_uuid", cluster_uuid}}},
        {"c_get_cluster_cfg", {{"_node", node_uuid}, {"_cluster", cluster_uuid}}},
    };

    // Several clients at once, so the pool holds several connections when the server goes away.
    constexpr int CLIENTS = 6;
    std::vector<Caller> callers;
    for (int i = 0; i < CLIENTS; ++i) callers.emplace_back(server->port());
    // Runs `rounds` of both requests on every client in parallel; `seen(client, outcome)` is called for each reply.
    const auto run_load = [&](int rounds, const std::function<bool(int, Outcome)>& seen) {
        std::vector<std::thread> threads;
        for (int c = 0; c < CLIENTS; ++c) {
            threads.emplace_back([&, c] {
                for (int r = 0; r < rounds; ++r)
                    for (const auto& [method, body] : requests)
                        if (!seen(c, callers[c].call(method, body))) return;
            });
        }
        for (auto& t : threads) t.join();
    };

    // A steady load of its own all along, whatever it is answered: the server must serve through the restart.
    std::atomic<bool> load_on{true};
    std::thread steady([&] {
        Caller caller(server->port());
        while (load_on)
            for (const auto& [method, body] : requests) caller.call(method, body);
    });

    std::atomic<int> failed{0};
    run_load(3, [&](int c, Outcome o) {
        if (o != Outcome::ok) {
            failed++;
            ADD_FAILURE() << callers[c].last_other();
        }
        return true;
    });
    EXPECT_EQ(failed, 0);

    db.stop();
    std::atomic<int> unavailable{0};
    run_load(3, [&](int c, Outcome o) {
        if (o == Outcome::unavailable) {
            unavailable++;
        } else {
            ADD_FAILURE() << "while the database is down: " << callers[c].last_other();
        }
        return true;
    });
    EXPECT_EQ(unavailable, CLIENTS * 3 * 2);

    db.start();
    // Until a client's first success a few replies may fail; from then on none does.
    std::atomic<int> before_first_success{0};
    std::vector<int> successes(CLIENTS, 0);
    run_load(20, [&](int c, Outcome o) {
        if (o == Outcome::ok) {
            ++successes[c];
        } else if (successes[c] == 0) {
            before_first_success++;
        } else {
            ADD_FAILURE() << "after a success: " << callers[c].last_other();
        }
        return successes[c] < 6;
    });
    EXPECT_LE(before_first_success, 5);
    for (int c = 0; c < CLIENTS; ++c) EXPECT_EQ(successes[c], 6) << c;

    load_on = false;
    steady.join();
    EXPECT_FALSE(server->wait_exit(0ms).has_value()) << server->stderr_text();
    EXPECT_NE(server->stdout_text().find("rejected due to DB error"), std::string::npos);
}

// The bounds the stall tests run with: the statement timeout shortened for the test (the lock waits become 2 s), the
// pool's acquire timeout as in production.
constexpr auto STATEMENT_BOUND = 3s;
constexpr auto LOCK_WAIT_BOUND = 2s;
constexpr auto ACQUIRE_BOUND = 10s;
// Room for a loaded machine on top of a bound.
constexpr auto MARGIN = 3s;

using Clock = std::chrono::steady_clock;

// One reply of a stall test and how long it took.
struct Timed {
    json reply;
    unsigned status = 0;
    Clock::duration took{};
    std::string failure;  // no reply at all
    bool ok() const { return reply.value("_status", "") == "OK"; }
};

Timed timed_request(std::uint16_t port, http::verb verb, const std::string& target, const std::string& body) {
    Timed t;
    const auto start = Clock::now();
    try {
        auto client = HttpClient::plain(port, 60s);
        const auto res = client.request(verb, target, body, 60s);
        t.status = res.result_int();
        t.reply = json::parse(res.body(), nullptr, false);
    } catch (const std::exception& e) {
        t.failure = e.what();
    }
    t.took = Clock::now() - start;
    return t;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A database server of the tests' own with a tenant, a cluster and a node, and a corvane on it whose statement
// timeout is shortened to STATEMENT_BOUND (test-only environment knob).
class DatabaseStall : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        db_ = new PrivateDbServer();
        {
            auto conn = jix::db::Connection::connect(db_->options(""));
            conn.exec_text("CREATE DATABASE " + DATABASE);
        }
        jix::db::Pool setup(db_->options(DATABASE));
        auto lease = setup.acquire();
        jix::db::Tx tx(*lease);
        jix::schema_upgrade::create_or_upgrade(tx);
        tenant_ = jix::testing::add_tenant(tx, "stall", jix::passwd::sha256("stall-test-password"));
        tx.commit();
    }
    static void TearDownTestSuite() {
        delete db_;
        db_ = nullptr;
    }

    void SetUp() override {
        CorvaneOptions options;
        options.db_host = db_->host();
        options.db_name = DATABASE;
        options.env = {"JIX_TEST_STATEMENT_TIMEOUT_MS=" +
                       std::to_string(std::chrono::milliseconds(STATEMENT_BOUND).count())};
        server_ = CorvaneProcess::start(options);
        jix::db::Pool setup(db_->options(DATABASE));
        ASSERT_NO_FATAL_FAILURE(
            add_cluster_with_node(server_->port(), tenant_.token, "stall", setup, cluster_uuid_, node_uuid_));
    }

    // A browser read with a session token, a node agent's write (it stamps the node as seen first) and `_ver`, in
    // turn for `count` requests.
    std::pair<std::string, json> mixed(int i) const {
        switch (i % 3) {
            case 0:
                return {"w_get_cluster_by_uuid", {{"_token", tenant_.token}, {"cluster_uuid", cluster_uuid_}}};
            case 1:
                return {"h_get_known_log_lengths",
                        {{"_node", node_uuid_},
                         {"_cluster", cluster_uuid_},
                         {"filenames", json::array({"syslog"})},
                         {"log_type", 0}}};
            default:
                return {"_ver", json::object()};
        }
    }

    // `count` mixed requests at once, each on a connection of its own.
    std::vector<Timed> mixed_load(int count) const {
        std::vector<Timed> results(count);
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([&, i] {
                const auto [method, body] = mixed(i);
                results[i] = timed_request(server_->port(), http::verb::post, "/" + method, body.dump());
            });
        }
        for (auto& t : threads) t.join();
        return results;
    }

    // Once the database answers again: every one of as many parallel requests as there are turns succeeds at once
    // (no turn or connection is left held), and the database soon holds no transaction (none left open).
    void expect_recovered() {
        const auto after = mixed_load(40);
        for (std::size_t i = 0; i < after.size(); ++i) {
            EXPECT_TRUE(after[i].ok()) << i << ": " << after[i].reply.dump() << after[i].failure;
            EXPECT_LT(after[i].took, ACQUIRE_BOUND) << i;
        }
        // The server renews what INNODB_TRX shows only after 0.1 s without a read: the looks are further apart.
        auto conn = jix::db::Connection::connect(db_->options(""));
        std::uint64_t open = 1;
        for (const auto until = Clock::now() + 15s; open != 0 && Clock::now() < until;
             std::this_thread::sleep_for(250ms)) {
            const auto rows = conn.query_params("SELECT COUNT(*) FROM information_schema.innodb_trx", {});
            open = rows.front().get_u64(0).value_or(1);
        }
        EXPECT_EQ(open, 0u) << "transactions left open";
        EXPECT_FALSE(server_->wait_exit(0ms).has_value()) << server_->stderr_text();
    }

    static inline const std::string DATABASE = "jix_stall";
    static inline PrivateDbServer* db_ = nullptr;
    static inline jix::testing::Tenant tenant_;
    std::unique_ptr<CorvaneProcess> server_;
    std::string cluster_uuid_;
    std::string node_uuid_;
};

TEST_F(DatabaseStall, FrozenDatabaseServerAnswersEveryRequestWithinTheBounds) {
    // Warm: the pool holds its connections when the database freezes.
    for (const auto& warm : mixed_load(40)) ASSERT_TRUE(warm.ok()) << warm.reply.dump() << warm.failure;

    const pid_t pid = db_->pid();
    if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) GTEST_SKIP() << "the test's database server cannot be stopped (SIGSTOP)";
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{pid};
    // The stop takes effect thread by thread: a server thread already running would answer a few more statements.
    ASSERT_TRUE(jix::testing::wait_until_stopped(pid, 10s)) << "the database server's threads did not all stop";

    // 40 requests reach the frozen database (more than the server's 32 turns); a moment later a `_ver` and the
    // health probe arrive, when every turn is held.
    std::vector<Timed> load;
    Timed late_ver;
    Timed probe;
    std::thread loader([&] { load = mixed_load(40); });
    std::this_thread::sleep_for(500ms);
    std::thread ver([&] { late_ver = timed_request(server_->port(), http::verb::post, "/_ver", "{}"); });
    probe = timed_request(server_->port(), http::verb::get, "/_alive", "");
    ver.join();
    loader.join();

    // The probe: 503 within 10 s whatever the database does.
    EXPECT_EQ(probe.status, 503u) << probe.failure;
    EXPECT_LT(probe.took, 10s) << seconds(probe.took);
    // Every request is answered (none succeeds, none hangs): those at the database after the statement bound, the
    // others once the wait for a turn and a connection reached the acquire timeout.
    for (std::size_t i = 0; i < load.size(); ++i) {
        SCOPED_TRACE(mixed(static_cast<int>(i)).first + " #" + std::to_string(i));
        EXPECT_TRUE(load[i].failure.empty()) << load[i].failure;
        EXPECT_FALSE(load[i].ok()) << load[i].reply.dump();
        EXPECT_GE(load[i].took, STATEMENT_BOUND - 500ms) << seconds(load[i].took);
        EXPECT_LT(load[i].took, STATEMENT_BOUND + ACQUIRE_BOUND + MARGIN) << seconds(load[i].took);
    }
    EXPECT_TRUE(late_ver.failure.empty()) << late_ver.failure;
    EXPECT_FALSE(late_ver.ok()) << late_ver.reply.dump();
    EXPECT_LT(late_ver.took, ACQUIRE_BOUND + MARGIN) << seconds(late_ver.took);

    ::kill(pid, SIGCONT);
    expect_recovered();
    EXPECT_NE(server_->stdout_text().find("rejected due to DB error"), std::string::npos);
}

TEST_F(DatabaseStall, GlobalReadLockFailsWritesAfterTheLockWaitAndLeavesReadsServed) {
    auto holder = jix::db::Connection::connect(db_->options(DATABASE));
    holder.exec_text("FLUSH TABLES WITH READ LOCK");

    std::vector<Timed> load;
    Timed ver;
    std::thread loader([&] { load = mixed_load(40); });
    std::this_thread::sleep_for(500ms);
    ver = timed_request(server_->port(), http::verb::post, "/_ver", "{}");
    loader.join();

    // A read is served while writers wait for the lock: at worst after a turn comes free.
    EXPECT_TRUE(ver.ok()) << ver.reply.dump() << ver.failure;
    EXPECT_LT(ver.took, ACQUIRE_BOUND) << seconds(ver.took);
    for (std::size_t i = 0; i < load.size(); ++i) {
        const auto method = mixed(static_cast<int>(i)).first;
        SCOPED_TRACE(method + " #" + std::to_string(i));
        EXPECT_TRUE(load[i].failure.empty()) << load[i].failure;
        EXPECT_LT(load[i].took, 2 * LOCK_WAIT_BOUND + MARGIN) << seconds(load[i].took);
        if (method == "h_get_known_log_lengths") {
            // The write waited for the lock and failed with the server's lock wait error.
            EXPECT_FALSE(load[i].ok()) << load[i].reply.dump();
            EXPECT_GE(load[i].took, LOCK_WAIT_BOUND - 500ms) << seconds(load[i].took);
        } else {
            EXPECT_TRUE(load[i].ok()) << load[i].reply.dump();
        }
    }

    holder.exec_text("UNLOCK TABLES");
    expect_recovered();
}

}  // namespace
