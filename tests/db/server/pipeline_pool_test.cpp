// The request pipeline's use of the pool against a real server: pooled connections whose sessions were ended
// behind their back (as a database restart ends them) cost the request nothing.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/server/protocol.hpp"
#include "jixshared/db/client.hpp"
#include "jixshared/db/pool.hpp"
#include "tests/support/db_fixture.hpp"

namespace {

using jix::db::Connection;
using jix::db::Lease;
using jix::db::Pool;
using jix::db::PoolOptions;

TEST(ApiPipelinePool, DeadPooledConnectionsAreRetiredAndTheRequestServed) {
    Pool pool(jix::testing::test_db_options(), PoolOptions{.max_size = 3});
    std::vector<std::uint64_t> killed;
    {
        std::vector<Lease> leases;
        for (int i = 0; i < 3; ++i) leases.push_back(pool.acquire());
        for (const auto& lease : leases) killed.push_back(lease->connection_id());
    }
    ASSERT_EQ(pool.idle(), 3u);  // checked again only after 30 s idle: handed out unchecked
    auto killer = Connection::connect(jix::testing::test_db_options());
    for (const auto id : killed) killer.exec_text("KILL CONNECTION " + std::to_string(id));

    const auto cfg = std::make_shared<const jix::JixCfg>();
    // An unknown "_" name needs no caller and no schema: its answer shows that a transaction was started.
    const auto res = corvane::protocol::handle_api("/_x", "", {}, pool, cfg);
    EXPECT_EQ(res.body(), corvane::protocol::mk_error("Not yet implemented", false).body());
    EXPECT_EQ(pool.size(), 1u);
    const auto lease = pool.acquire();
    EXPECT_EQ(std::count(killed.begin(), killed.end(), lease->connection_id()), 0);
}

}  // namespace
