/*
 * Checks UnitVersionPort storage on a real container version. store on a new rule inserts it and
 * returns its id, and store on a stored rule updates it in place. A second rule for the same
 * internal port of a version turns the database's duplicate key error into a JSON error naming the
 * conflict, and that error is logged.
 */
#include "jixshared/records/unit_version_port.hpp"

#include "tests/db/records/unit_fixture.hpp"

namespace jix::testing {
namespace {

// Builds a rule with unit_version_id 1, which the test overwrites with a stored version's id
// before storing.
UnitVersionPort rule(std::uint64_t id, std::uint64_t internal, std::uint64_t base, std::uint64_t stride = 1,
                     Protocol protocol = Protocol::TCP) {
    return {.id = id,
            .unit_version_id = 1,
            .internal_port = internal,
            .external_base_port = base,
            .stride = stride,
            .protocol = protocol};
}

using UnitVersionPortTest = UnitTest;

TEST_F(UnitVersionPortTest, StoreInsertsUpdatesAndMapsTheDuplicateKey) {
    const auto unit = add_unit(add_tenant("acme"), 2);
    const auto version_id = UnitVersion::get_newest_by_unit_id(tx(), unit.unit_id, 2).unit_version_id;
    auto first = rule(0, 80, 30080);
    first.unit_version_id = version_id;
    // store returns the new id and also writes it into the record, so the record equals the row
    // read back.
    const auto id = first.store(tx());
    EXPECT_EQ(first.id, id);
    EXPECT_EQ(UnitVersionPort::get_by_id(tx(), id), first);

    first.external_base_port = 31080;
    first.protocol = Protocol::UDP;
    EXPECT_EQ(first.store(tx()), id);
    EXPECT_EQ(UnitVersionPort::list_by_unit_version(tx(), version_id), std::vector<UnitVersionPort>{first});
    // An update naming another version changes nothing and succeeds.
    auto foreign = first;
    foreign.unit_version_id = version_id + 1000;
    foreign.stride = 9;
    // A rule pointing at another version updates no row, yet the call still returns the id and
    // throws nothing.
    EXPECT_EQ(foreign.store(tx()), id);
    EXPECT_EQ(UnitVersionPort::get_by_id(tx(), id), first);

    auto twin = rule(0, 80, 32000, 1, Protocol::UDP);
    twin.unit_version_id = version_id;
    // twin has no id and the same internal port, 80, on the same version, so its insert collides.
    EXPECT_EQ(error_of([&] { twin.store(tx()); }),
              R"({"code":"INTERNAL_PORT_CONFLICT","message":"Internal port conflict detected"})");
    ASSERT_EQ(log_lines().size(), 3u);
    EXPECT_THAT(log_lines()[2], ::testing::HasSubstr("DB internal error (INTERNAL_PORT_CONFLICT): ERROR 1062"));

    // A stored protocol other than 1 reads as TCP.
    tx().exec("UPDATE unit_version_ports SET protocol=7 WHERE unit_version_ports_id=?", id);
    EXPECT_EQ(UnitVersionPort::get_by_id(tx(), id).protocol, Protocol::TCP);
    // Deleting an id that is already gone is accepted, and only the read after it fails.
    UnitVersionPort::delete_by_id(tx(), id);
    UnitVersionPort::delete_by_id(tx(), id);
    EXPECT_EQ(error_of([&] { UnitVersionPort::get_by_id(tx(), id); }), "Not Found");
}

}  // namespace
}  // namespace jix::testing
