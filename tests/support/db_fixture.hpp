// The database every test of a db test binary runs against. Each test process gets a database of its own, created
// empty on start-up (plus whatever the registered hooks put in it) and dropped at exit, on the private server that
// scripts/test starts. The server is found through JIX_TEST_DB_HOST, JIX_TEST_DB_PORT, JIX_TEST_DB_USER and
// JIX_TEST_DB_PASSWORD (defaults 127.0.0.1, 3306, jix_test, jix_test).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "jixshared/db/client.hpp"
#include "jixshared/db/pool.hpp"

namespace jix::testing {

// The test server's address and account, with no database selected.
jix::db::ConnectOptions test_server_options();

// The test server with this process's fresh database selected. Valid once the test environment is set up (inside
// any test).
jix::db::ConnectOptions test_db_options();

// A pool on this process's database, shared by all tests of the process.
std::shared_ptr<jix::db::Pool> test_pool();

// Runs `sql` on this process's database in a transaction of its own and commits it.
void exec_on_test_db(const std::string& sql);

// Work done on every fresh database before the first test runs, given a connection to it (for instance: create
// the schema). Register one from any file of the test binary with a namespace-scope object:
//
//     static const jix::testing::FreshDatabaseHook create_schema{[](jix::db::Connection& conn) { ... }};
//
// Hooks run in an unspecified order; one that throws fails every test of the process.
class FreshDatabaseHook {
public:
    explicit FreshDatabaseHook(std::function<void(jix::db::Connection&)> hook);
};

}  // namespace jix::testing
