// The server outlives a restart of its database: a MariaDB server of this test's own (never the suite's shared one)
// is stopped and started again under a steady load of browser and node-agent requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

namespace {

namespace http = boost::beast::http;
using jix::testing::CorvaneOptions;
using jix::testing::CorvaneProcess;
using jix::testing::HttpClient;
using jix::testing::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string UNAVAILABLE = "Service is temporarily unavailable. Please try again later";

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
    auto client = HttpClient::plain(server->port());
    const json created = jix::testing::call(client, "w_create_cluster",
                                            {{"_token", tenant.token},
                                             {"cluster_name", "restart"},
                                             {"cluster_descr", ""},
                                             {"node_cnt", 1},
                                             {"cluster_tz", "UTC"}});
    const std::string cluster_uuid = created.value("cluster_uuid", "");
    ASSERT_EQ(cluster_uuid.size(), 36u) << created.dump();
    const std::string node_uuid = jix::random::uuid_v4();
    {
        auto lease = setup.acquire();
        jix::db::Tx tx(*lease);
        tx.exec(
            "INSERT INTO nodes (node_uuid, cluster_id, node_name, frontend_ips, backend_ips, node_index, node_descr, "
            "is_storage_server, placement_tag_mask, last_seen_tstamp) SELECT ?, cluster_id, 'node', '', '', 0, '', 0, "
            "0, 0 FROM clusters WHERE cluster_uuid=?",
            node_uuid, cluster_uuid);
        tx.commit();
    }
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

}  // namespace
