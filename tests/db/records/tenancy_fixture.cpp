/*
 * Prepares and releases the per-test database state of TenancyTest and seeds rows into it. SetUp
 * takes a pooled connection, brings the schema up in a transaction of its own that commits, and
 * then opens the test's transaction and the log scope. TearDown releases them in the reverse
 * order. The seeding helpers write through tx() and use seq_ to give each domain and email within
 * a test a different number.
 */
#include "tests/db/records/tenancy_fixture.hpp"

#include <fmt/format.h>

#include "jixshared/db/schema_versions.hpp"
#include "jixshared/util/random.hpp"
#include "tests/support/db_fixture.hpp"

namespace jix::testing {

void TenancyTest::SetUp() {
    lease_.emplace(test_pool()->acquire());
    {
        // The schema's DDL commits on its own; the test's transaction starts on the finished schema.
        db::Tx schema(**lease_);
        schema_upgrade::create_or_upgrade(schema);
        schema.commit();
    }
    tx_.emplace(**lease_);
    scope_.emplace(log_);
}

void TenancyTest::TearDown() {
    // Reverse of SetUp: the scope goes first, then the transaction, and the lease last, because
    // the transaction runs on the leased connection.
    scope_.reset();
    tx_.reset();
    lease_.reset();
}

Entity TenancyTest::add_entity(std::string_view name) {
    Entity entity{
        .entity_id = 0,
        .entity_name = std::string(name),
        .domain = fmt::format("{}-{}.example.com", name, ++seq_),
        .auth_method = 0,
        .entity_uuid = random::uuid_v4(),
    };
    tx().exec("INSERT INTO entities (entity_name, domain, auth_method, entity_uuid) VALUES (?, ?, ?, ?)",
              entity.entity_name, entity.domain, entity.auth_method, entity.entity_uuid);
    // The id comes from the insert just run, so nothing may write between the exec and this line.
    entity.entity_id = tx().last_insert_id();
    return entity;
}

Project TenancyTest::add_project(const Entity& entity, std::string_view name) {
    auto project = Project::make(entity, std::string(name), std::nullopt, std::nullopt);
    project.store_as_new(tx());
    return project;
}

std::uint64_t TenancyTest::add_user(const Entity& entity, std::uint64_t default_project_id, int is_admin) {
    tx().exec(
        "INSERT INTO users (email, passwd, default_project_id, entity_id, is_admin) VALUES (?, 'not-a-hash', ?, ?, ?)",
        fmt::format("user{}@{}", ++seq_, entity.domain), default_project_id, entity.entity_id, is_admin);
    return tx().last_insert_id();
}

void TenancyTest::expect_one_log_line(std::string_view function_path, std::string_view message) const {
    // ASSERT returns before front() runs on an empty vector, and a failure prints every line.
    ASSERT_EQ(log_lines().size(), 1u) << ::testing::PrintToString(log_lines());
    const std::string& line = log_lines().front();
    // The line must name the path as "@ [path@" and end with " ms: " followed by the message.
    EXPECT_THAT(line, ::testing::HasSubstr(fmt::format("@ [{}@", function_path)));
    EXPECT_THAT(line, ::testing::EndsWith(fmt::format(" ms: {}", message)));
}

}  // namespace jix::testing
