/*
 * Keeps one database per test process: a gtest global environment creates it under a random name
 * before the first test, runs every registered hook on a fresh connection to it, then opens the
 * shared pool, and after the last test drops the pool and the database. The name and the pool live
 * in a function-local static State, so test_db_options() and test_pool() throw until set-up has
 * succeeded. Hooks are collected by FreshDatabaseHook constructors during static initialisation,
 * before SetUp runs them.
 */
#include "tests/support/db_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "jixshared/util/random.hpp"

namespace jix::testing {
namespace {

// An unset variable and one set to an empty string both give the fallback: JIX_TEST_DB_PORT= still
// means "3306".
std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// A function-local static, so hook objects constructed in other files' static initialisers can
// push into it whatever order the translation units are initialised in.
std::vector<std::function<void(jix::db::Connection&)>>& hooks() {
    static std::vector<std::function<void(jix::db::Connection&)>> list;
    return list;
}

struct State {
    std::string database;
    std::shared_ptr<jix::db::Pool> pool;
};

State& state() {
    static State s;
    return s;
}

// Creates the process's database before the first test and drops it after the last one.
class FreshDatabaseEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        try {
            create();
        } catch (const std::exception& e) {
            // Turns any exception into a test failure instead of letting it leave SetUp.
            FAIL() << "could not set up the test database: " << e.what()
                   << " (is the test server running? scripts/test starts one)";
        }
    }

    void create() {
        // Made of our own pid and random digits only, so it may be written into the statement as a name.
        const std::string name =
            fmt::format("jix_t_{}_{:08x}", ::getpid(), static_cast<std::uint32_t>(jix::random::below(1ULL << 32)));
        auto server = jix::db::Connection::connect(test_server_options());
        server.exec_text(fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", name));
        // Recorded only after CREATE succeeded, so TearDown drops nothing after a failed creation,
        // and it must be set before test_db_options() below, which throws while it is empty.
        state().database = name;

        auto conn = jix::db::Connection::connect(test_db_options());
        for (const auto& hook : hooks()) hook(conn);
        // Opened after the hooks ran, on their own connection, so the pool only ever sees the
        // prepared database.
        state().pool = std::make_shared<jix::db::Pool>(test_db_options());
    }

    void TearDown() override {
        // Released first, so no pooled connection of the tests outlives the database.
        state().pool.reset();
        if (state().database.empty()) return;
        try {
            auto server = jix::db::Connection::connect(test_server_options());
            server.exec_text(fmt::format("DROP DATABASE IF EXISTS `{}`", state().database));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "could not drop test database " << state().database << ": " << e.what();
        }
        // Cleared even when the drop failed, so test_db_options() and test_pool() throw from here
        // on.
        state().database.clear();
    }
};

// Registered while the binary starts, before main() runs the tests.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new FreshDatabaseEnvironment);

}  // namespace

FreshDatabaseHook::FreshDatabaseHook(std::function<void(jix::db::Connection&)> hook) {
    hooks().push_back(std::move(hook));
}

jix::db::ConnectOptions test_server_options() {
    jix::db::ConnectOptions options;
    options.host = env_or("JIX_TEST_DB_HOST", "127.0.0.1");
    // std::stoul throws when the variable is not a number.
    options.port = static_cast<std::uint16_t>(std::stoul(env_or("JIX_TEST_DB_PORT", "3306")));
    options.user = env_or("JIX_TEST_DB_USER", "jix_test");
    options.password = env_or("JIX_TEST_DB_PASSWORD", "jix_test");
    return options;
}

jix::db::ConnectOptions test_db_options() {
    if (state().database.empty()) throw jix::Error("The test database is not set up (used outside a test?)");
    auto options = test_server_options();
    options.database = state().database;
    return options;
}

std::shared_ptr<jix::db::Pool> test_pool() {
    if (!state().pool) throw jix::Error("The test database is not set up (used outside a test?)");
    return state().pool;
}

void exec_on_test_db(const std::string& sql) {
    auto lease = test_pool()->acquire();
    jix::db::Tx tx(*lease);
    tx.exec_drop(sql);
    tx.commit();
}

}  // namespace jix::testing
