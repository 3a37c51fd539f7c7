// The database part of the health check against a real server: each test gets a scratch database of its own in the
// state it needs (current, behind, ahead, without the tracking table), or a pool on a port where nothing listens.
#include "jixshared/health/node_health_check.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "jixshared/db/client.hpp"
#include "jixshared/db/pool.hpp"
#include "jixshared/db/schema_upgrade.hpp"
#include "jixshared/db/schema_versions.hpp"
#include "tests/support/corvane_process.hpp"
#include "tests/support/db_fixture.hpp"

namespace jix {
namespace {

using db::Connection;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// A database of its own next to the process's fresh one, dropped when the test ends, with a pool on it.
class HealthScratchDatabase {
public:
    HealthScratchDatabase() : name_(fmt::format("{}_h{}", testing::test_db_options().database, counter()++)) {
        server().exec_text(fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", name_));
        auto options = testing::test_server_options();
        options.database = name_;
        conn_.emplace(Connection::connect(options));
        // One connection: the check and the test's own look at the session see the same one.
        pool_ = std::make_unique<db::Pool>(options, db::PoolOptions{.max_size = 1});
    }
    ~HealthScratchDatabase() {
        pool_.reset();
        conn_.reset();
        try {
            server().exec_text(fmt::format("DROP DATABASE IF EXISTS `{}`", name_));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "could not drop " << name_ << ": " << e.what();
        }
    }
    HealthScratchDatabase(const HealthScratchDatabase&) = delete;
    HealthScratchDatabase& operator=(const HealthScratchDatabase&) = delete;

    Connection& conn() { return *conn_; }
    db::Pool& pool() { return *pool_; }

    void create_schema() {
        db::Tx tx(*conn_);
        schema_upgrade::create_or_upgrade(tx);
        tx.commit();
    }

    // SHOW STATUS statements run so far on the pool's connection (read with a SELECT, which does not count).
    std::uint64_t show_status_count() {
        auto lease = pool_->acquire();
        const auto rows = lease->query_params(
            "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'COM_SHOW_STATUS'", {});
        return std::stoull(rows.at(0).get_string(0).value());
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    static Connection server() { return Connection::connect(testing::test_server_options()); }

    std::string name_;
    std::optional<Connection> conn_;
    std::unique_ptr<db::Pool> pool_;
};

// The Galera values the server itself reports, "unknown" for those it does not.
std::map<std::string, std::string> reported_galera_values(Connection& conn) {
    std::map<std::string, std::string> values = {{"wsrep_cluster_status", "unknown"},
                                                 {"wsrep_local_state_comment", "unknown"},
                                                 {"wsrep_ready", "unknown"},
                                                 {"wsrep_connected", "unknown"}};
    for (const auto& row : conn.query_params("SHOW STATUS LIKE 'wsrep%'", {})) {
        const auto name = row.get_string(0).value();
        if (values.contains(name)) values[name] = row.get_string(1).value();
    }
    return values;
}

std::map<std::string, std::string> galera_values_of(const DBStatusInfo& status) {
    if (!status.galera) return {};
    return {{"wsrep_cluster_status", status.galera->cluster_status},
            {"wsrep_local_state_comment", status.galera->local_state},
            {"wsrep_ready", status.galera->ready},
            {"wsrep_connected", status.galera->connected}};
}

TEST(NodeHealthCheckDb, CurrentSchemaIsHealthyAndGaleraValuesAreRead) {
    HealthScratchDatabase scratch;
    scratch.create_schema();
    const std::uint64_t before = scratch.show_status_count();

    const DBStatusInfo status = NodeHealthCheck::check_db(scratch.pool());

    EXPECT_THAT(status.issues, IsEmpty());
    ASSERT_TRUE(status.version);
    EXPECT_EQ(status.version->version, SchemaUpgrade::get_latest_upgrade_version());
    EXPECT_THAT(status.version->pending_upgrades, IsEmpty());
    EXPECT_EQ(galera_values_of(status), reported_galera_values(scratch.conn()));
    // The status query ran once, on the checked connection, which went back to the pool.
    EXPECT_EQ(scratch.show_status_count(), before + 1);
}

TEST(NodeHealthCheckDb, SchemaBehindIsHealthyWithItsPendingVersions) {
    HealthScratchDatabase scratch;
    scratch.create_schema();
    // Unfinished rows never count: the database reads as version 16.
    scratch.conn().exec_text("UPDATE schema_upgrades SET end_tstamp = NULL WHERE upgrade_version > 16");

    const DBStatusInfo status = NodeHealthCheck::check_db(scratch.pool());

    EXPECT_THAT(status.issues, IsEmpty());
    ASSERT_TRUE(status.version);
    EXPECT_EQ(status.version->version, 16u);
    EXPECT_THAT(status.version->pending_upgrades, ElementsAre(17u, 18u));
}

TEST(NodeHealthCheckDb, EmptyTrackingTableIsVersionZeroWithEveryVersionPending) {
    HealthScratchDatabase scratch;
    {
        db::Tx tx(scratch.conn());
        SchemaUpgrade::init_table(tx);
        tx.commit();
    }

    const DBStatusInfo status = NodeHealthCheck::check_db(scratch.pool());

    EXPECT_THAT(status.issues, IsEmpty());
    ASSERT_TRUE(status.version);
    EXPECT_EQ(status.version->version, 0u);
    EXPECT_THAT(status.version->pending_upgrades, SizeIs(SchemaUpgrade::get_latest_upgrade_version()));
}

TEST(NodeHealthCheckDb, SchemaNewerThanThisProgramIsAnIssueButStillRead) {
    HealthScratchDatabase scratch;
    scratch.create_schema();
    scratch.conn().exec_text(
        "INSERT INTO schema_upgrades (upgrade_version, description, start_tstamp, end_tstamp) "
        "VALUES (19, 'from a newer program', 1700000000, 1700000001)");
    const std::uint64_t before = scratch.show_status_count();

    const DBStatusInfo status = NodeHealthCheck::check_db(scratch.pool());

    ASSERT_THAT(status.issues, SizeIs(1));
    EXPECT_THAT(status.issues[0], StartsWith("Version compatibility check failed: Database is at version 19 but "
                                             "this code only knows about versions up to 18."));
    ASSERT_TRUE(status.version);
    EXPECT_EQ(status.version->version, 19u);
    EXPECT_THAT(status.version->pending_upgrades, IsEmpty());
    EXPECT_EQ(scratch.show_status_count(), before + 1);
}

TEST(NodeHealthCheckDb, MissingTrackingTableIsAnIssueAndNothingMoreIsAsked) {
    HealthScratchDatabase scratch;
    const std::uint64_t before = scratch.show_status_count();

    const DBStatusInfo status = NodeHealthCheck::check_db(scratch.pool());

    ASSERT_THAT(status.issues, SizeIs(1));
    EXPECT_THAT(status.issues[0], StartsWith("Failed to ensure schema upgrades table: Table schema_upgrades does "
                                             "not exist."));
    EXPECT_FALSE(status.version);
    EXPECT_FALSE(status.galera);
    EXPECT_EQ(scratch.show_status_count(), before);
}

TEST(NodeHealthCheckDb, UnreachableServerIsTheOnlyIssue) {
    auto options = testing::test_db_options();
    options.host = "127.0.0.1";
    options.port = testing::free_port();  // nothing listens there
    options.unix_socket.clear();
    db::Pool pool(options);

    const DBStatusInfo status = NodeHealthCheck::check_db(pool);

    ASSERT_THAT(status.issues, SizeIs(1));
    EXPECT_THAT(status.issues[0], StartsWith("Database connection failed: ERROR "));
    EXPECT_THAT(status.issues[0], ::testing::Not(HasSubstr(options.password)));
    EXPECT_FALSE(status.version);

    // The probe's list carries it too (after the disk issues, if this host has any).
    const auto issues = NodeHealthCheck::health_check(pool);
    ASSERT_FALSE(issues.empty());
    EXPECT_EQ(issues.back(), status.issues[0]);
}

}  // namespace
}  // namespace jix
