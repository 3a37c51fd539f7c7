/*
 * Checks that Entity::get_by_id reads back each stored column and that an unknown id is refused
 * with a logged message. It also checks that the database keeps entity domains unique.
 */
#include "jixshared/records/entity.hpp"

#include "tests/db/records/tenancy_fixture.hpp"

namespace jix::testing {
namespace {

using EntityTest = TenancyTest;

TEST_F(EntityTest, ReadsTheEntityById) {
    const auto stored = add_entity("acme");
    // auth_method is changed after insertion, so the read is shown to take it from the row.
    tx().exec("UPDATE entities SET auth_method=? WHERE entity_id=?", 3, stored.entity_id);

    const auto read = Entity::get_by_id(tx(), stored.entity_id);
    EXPECT_EQ(read.entity_id, stored.entity_id);
    EXPECT_EQ(read.entity_name, "acme");
    EXPECT_EQ(read.domain, stored.domain);
    EXPECT_EQ(read.auth_method, 3u);
    EXPECT_EQ(read.entity_uuid, stored.entity_uuid);
}

TEST_F(EntityTest, UnknownEntityIsLoggedAndRefused) {
    EXPECT_EQ(error_of([&] { Entity::get_by_id(tx(), 999999); }), "Entity not found");
    expect_one_log_line("jixshared::entity::Entity::get_by_id",
                        "Could not Entity::get_by_id, unknown entity_id: 999999");
}

TEST_F(EntityTest, DomainIsUniqueAcrossEntities) {
    const auto first = add_entity("acme");
    // A duplicate-key error must be raised here. Reaching FAIL means the second row with that
    // domain was stored.
    try {
        tx().exec("INSERT INTO entities (entity_name, domain, auth_method, entity_uuid) VALUES ('copy', ?, 0, ?)",
                  first.domain, "00000000-0000-4000-8000-000000000001");
        FAIL() << "a second entity with the same domain was stored";
    } catch (const db::DbError& e) {
        EXPECT_EQ(e.code(), db::ER_DUP_ENTRY_CODE);
    }
}

}  // namespace
}  // namespace jix::testing
