// Requests of one project that meet each other in the database, fired by many clients at once as a busy
// installation would: a request that met another (a deadlock) is run again on the same database connection, and its
// statements are answered at once, so no request waits out the bound of a statement.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "jixshared/auth/passwd.hpp"
#include "jixshared/db/pool.hpp"
#include "tests/e2e/api/tenant_fixture.hpp"
#include "tests/support/corvane_process.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/test_helpers.hpp"

namespace jix::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(ConflictRetry, RenamesAndCreationsInOneProjectAreAnsweredWithoutStalls) {
    create_latest_schema();
    Tenant tenant;
    {
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        tenant = add_tenant(tx, "retried", passwd::sha256("retried-password"));
        tx.commit();
    }
    auto server = CorvaneProcess::start({});

    // Every client creates clusters in the one project and renames each: the name checks of the creations and
    // renames lock the same index ranges and meet in deadlocks.
    constexpr int CLIENTS = 24;
    constexpr int CLUSTERS = 6;
    std::mutex mutex;
    std::vector<std::string> failures;
    auto longest = 0ms;
    std::latch ready(CLIENTS);
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([&, c] {
            const auto timed_call = [&](const char* method, json body) {
                body["_token"] = tenant.token;
                const auto started = std::chrono::steady_clock::now();
                json reply;
                try {
                    auto client = HttpClient::plain(server->port(), 60s);
                    reply = json::parse(
                        client.request(boost::beast::http::verb::post, std::string("/") + method, body.dump(), 60s)
                            .body());
                } catch (const std::exception& e) {
                    reply = {{"_error", {{"user_msg", std::string("no reply: ") + e.what()}}}};
                }
                const auto took =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
                const std::lock_guard lock(mutex);
                longest = std::max(longest, took);
                // A request that met others on every one of its tries is told to come again: an answer, soon.
                if (reply.value("_status", "") != "OK" && user_msg(reply) != UNAVAILABLE)
                    failures.push_back(fmt::format("{}: {}", method, reply.dump()));
                return reply;
            };
            ready.arrive_and_wait();
            for (int i = 0; i < CLUSTERS; ++i) {
                const auto created = timed_call("w_create_cluster", {{"cluster_name", fmt::format("c{}-{}", c, i)},
                                                                     {"cluster_descr", "busy"},
                                                                     {"node_cnt", 1},
                                                                     {"cluster_tz", "UTC"}});
                if (created.value("_status", "") != "OK") continue;  // told to come again: nothing to rename
                timed_call("w_update_cluster", {{"cluster_uuid", created.value("cluster_uuid", "")},
                                                {"cluster_name", fmt::format("r{}-{}", c, i)},
                                                {"cluster_descr", "busy"},
                                                {"cluster_tz", "UTC"}});
            }
        });
    }
    for (auto& client : clients) client.join();

    EXPECT_TRUE(failures.empty()) << json(failures).dump(1);
    // A statement left waiting for an answer that never comes holds its request for the whole statement bound (30 s).
    EXPECT_LT(longest, 10s) << longest.count() << " ms";
    const auto out = server->settled_stdout();
    EXPECT_EQ(out.find("did not answer in time"), std::string::npos) << out;
}

}  // namespace
}  // namespace jix::testing
