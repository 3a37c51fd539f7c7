// The version tag catalogue and the planned tag changes of unit versions, against a real database.
#include "corvane/handlers/version_tag_handlers.hpp"

#include "corvane/handlers/unit_handlers.hpp"
#include "jixshared/records/version_tag.hpp"
#include "tests/db/handlers/unit_handler_fixture.hpp"

namespace jix::testing {
namespace {

using corvane::UnitHandlers;
using corvane::VersionTagHandlers;
using nlohmann::json;

// The exact body each successful call returns; comparing whole bodies also shows that no other
// keys come back.
const json SUCCESS = {{"success", true}};

// Handler calls go through the unit handler fixture. save sends the names and bits as parallel
// arrays, as alice unless another caller is given. unreserved takes a snapshot of the catalogue
// with reserved entries left out, so the comparisons cover only the entries a save can change.
class VersionTagCatalogueTest : public UnitHandlerTest {
protected:
    // Names and bits pair by position, so names[i] is meant for bits[i]; arrays of unequal length
    // are refused.
    json save(json names, json bits, const Auth* caller = nullptr) {
        return call(&VersionTagHandlers::save_tags, caller ? *caller : alice,
                    {{"version_tag_names", std::move(names)}, {"bit_values", std::move(bits)}});
    }
    std::vector<Tag> unreserved() {
        std::vector<Tag> out;
        for (auto& tag : Tag::get_all(tx())) {
            // Entries are kept in the order get_all returns them, so two snapshots compare equal
            // only if that order is stable.
            if (!tag.is_reserved()) out.push_back(std::move(tag));
        }
        return out;
    }
};

// A refusal part-way through a payload leaves earlier pairs unwritten as well: the "valid pair
// before bit 3" case must not store 0x20.
TEST_F(VersionTagCatalogueTest, RefusedSavesWriteNothing) {
    // The 0x10 entry named "keep" makes the snapshot non-empty, so a refused save that wiped or
    // renamed it would show.
    ASSERT_EQ(save({"keep"}, {0x10}), SUCCESS);
    const auto before = unreserved();
    struct Case {
        const char* what;
        json names;
        json bits;
        std::string text;
    };
    // 0 (no bit set), 3 (two bits set) and 0x10000 are invalid bit values, while 0x2 is refused as
    // reserved. A negative or fractional bit, or a name that is not a string, gets the generic
    // input text instead.
    const Case cases[] = {
        {"bit 0", {"a"}, {0}, "Invalid bit value"},
        {"a valid pair before bit 3", {"a", "b"}, {0x20, 3}, "Invalid bit value"},
        {"bit 0x10000", {"a"}, {0x10000}, "Invalid bit value"},
        {"a reserved bit", {"a"}, {0x2}, "Cannot modify reserved tag"},
        {"a bit twice", {"a", "b"}, {0x20, 0x20}, "Duplicate bit value"},
        {"two names, one bit", {"a", "b"}, {0x20}, "Invalid tag payload"},
        {"a negative bit", {"a"}, {-32}, "Invalid Input"},
        {"a fractional bit", {"a"}, {32.5}, "Invalid Input"},
        {"a name that is not a text", {7}, {0x20}, "Invalid Input"},
    };
    // Each expectation is labelled with its `what`, so a failure names its case.
    for (const auto& c : cases) EXPECT_EQ(save(c.names, c.bits), json({{"error", c.text}})) << c.what;
    EXPECT_EQ(unreserved(), before);
    // Empty arrays are accepted and change nothing.
    EXPECT_EQ(save(json::array(), json::array()), SUCCESS);
    EXPECT_EQ(unreserved(), before);
}

TEST_F(VersionTagCatalogueTest, NamesAreCleanedAndTheCatalogueIsShared) {
    const std::string nbsp = "\xC2\xA0";
    const std::string ideographic = "\xE3\x80\x80";
    struct Case {
        std::string sent;
        std::string stored;
    };
    // Per these cases, whitespace inside a name is dropped as well as at the ends, control bytes
    // are removed, the two non-ASCII spaces at the ends go, a non-ASCII letter stays, and a
    // 50-character name is stored unchanged.
    const Case cases[] = {
        {"  Beta\tone  ", "Betaone"},
        {"\x01\x7F \t\n", ""},
        {nbsp + "Prod" + ideographic, "Prod"},
        {"Zürich\x1B", "Zürich"},
        {std::string(30, 'a') + std::string(20, 'b'), std::string(30, 'a') + std::string(20, 'b')},
    };
    // Each case gets its own bit, doubling from 0x10: 0x10, 0x20, 0x40, 0x80 and 0x100, so the
    // 50-character name lands on 0x100, the entry looked up after the delete.
    std::uint64_t bit = 0x10;
    json names = json::array();
    json bits = json::array();
    for (const auto& c : cases) {
        names.push_back(c.sent);
        bits.push_back(bit);
        bit <<= 1;
    }
    // The other tenant edits the one catalogue just as well.
    ASSERT_EQ(save(names, bits, &bob), SUCCESS);
    // Walk the same bit sequence again to read each stored name back in case order.
    bit = 0x10;
    for (const auto& c : cases) {
        EXPECT_EQ(Tag::get_by_bit_value(tx(), bit).value().version_tag_name, c.stored) << c.sent;
        bit <<= 1;
    }
    // The cap counts characters, not bytes. 150 'x' plus a two-byte character gives 128 'x'. 127
    // 'x', the two-byte character and 'y' keep the character as the 128th and drop only 'y'.
    EXPECT_EQ(corvane::clean_version_tag_name(std::string(150, 'x') + "\xC3\xA9"), std::string(128, 'x'));
    EXPECT_EQ(corvane::clean_version_tag_name(std::string(127, 'x') + "\xC3\xA9" + "y"),
              std::string(127, 'x') + "\xC3\xA9");

    // A delete empties the name; the entry is still listed, and a save names it again.
    EXPECT_EQ(call(&VersionTagHandlers::delete_tag, alice, {{"bit_value", 0x20}}), SUCCESS);
    // Deleting an entry whose name is already empty still succeeds.
    EXPECT_EQ(call(&VersionTagHandlers::delete_tag, alice, {{"bit_value", 0x20}}), SUCCESS);
    const auto listed = call(&VersionTagHandlers::get_tags, bob, json::object())["version_tags"];
    // Returns the listed object whose bit_value matches, or a null json when none does, which then
    // fails the comparison below.
    const auto entry = [&](std::uint64_t value) {
        for (const auto& e : listed) {
            if (e["bit_value"] == value) return e;
        }
        return json();
    };
    // bit_position counts from 1. 0x20 is two to the fifth yet position 6, and 0x100, two to the
    // eighth, is position 9.
    EXPECT_EQ(entry(0x20),
              (json{{"bit_position", 6}, {"bit_value", 0x20}, {"is_reserved", false}, {"version_tag_name", ""}}));
    EXPECT_EQ(entry(0x100), (json{{"bit_position", 9},
                                  {"bit_value", 0x100},
                                  {"is_reserved", false},
                                  {"version_tag_name", std::string(30, 'a') + std::string(20, 'b')}}));
    EXPECT_EQ(save({"again"}, {0x20}), SUCCESS);
    EXPECT_EQ(Tag::get_by_bit_value(tx(), 0x20).value().version_tag_name, "again");

    struct Refusal {
        json bit;
        std::string text;
    };
    // Deletes apply the same bit checks as saves, but a reserved bit gets its own delete text.
    // 0x8000, a single bit within range that has no entry, is "version tag not found".
    const Refusal refusals[] = {{0, "Invalid bit value"},          {3, "Invalid bit value"},
                                {0x10000, "Invalid bit value"},    {0x2, "Cannot delete reserved tag"},
                                {0x8000, "version tag not found"}, {-1, "Invalid Input"}};
    for (const auto& r : refusals) {
        EXPECT_EQ(error(&VersionTagHandlers::delete_tag, alice, {{"bit_value", r.bit}}), r.text) << r.bit;
    }
}

// Plans live per unit version. Duplicates are kept and a listing comes back ordered by time. One
// delete per bit clears that version's plans. Another tenant and an unknown version are refused by
// each of the three handlers.
TEST_F(VersionTagCatalogueTest, PlannedChangesAreKeptPerVersion) {
    const auto uuid = create(alice, 1);
    // A second version of the same unit, so plans of version 1 and version 2 can be told apart.
    ASSERT_EQ(call(&UnitHandlers::create_unit_new_version, alice, {{"unit_uuid", uuid}}).value("version", 0), 2);
    const auto plan = [&](std::uint64_t version, std::uint64_t bit, std::uint64_t at) {
        return call(&VersionTagHandlers::create_tag_change_schedule, alice,
                    {{"unit_uuid", uuid}, {"version", version}, {"bit_value", bit}, {"schedule_tstamp", at}});
    };
    // (3, 200) is sent twice and both rows are kept. Bits 3 and 0x10000, which a catalogue save
    // refuses, are accepted here, so planning does not apply the catalogue's bit rules.
    for (const auto& [bit, at] : std::initializer_list<std::pair<std::uint64_t, std::uint64_t>>{
             {3, 200}, {0x10, 100}, {3, 200}, {0x10000, 0}}) {
        EXPECT_EQ(plan(1, bit, at), SUCCESS);
    }
    EXPECT_EQ(plan(2, 0x10, 50), SUCCESS);
    const auto list = [&](std::uint64_t version) {
        return call(&VersionTagHandlers::get_tag_change_schedules, alice, {{"unit_uuid", uuid}, {"version", version}});
    };
    const auto row = [&](std::uint64_t version, std::uint64_t bit, std::uint64_t at) {
        return json{{"bit_value", bit}, {"schedule_tstamp", at}, {"unit_uuid", uuid}, {"version", version}};
    };
    // Rows are listed by schedule_tstamp ascending (0, 100, 200, 200), not in the order they were
    // sent.
    EXPECT_EQ(list(1),
              (json{{"scheduled_changes", {row(1, 0x10000, 0), row(1, 0x10, 100), row(1, 3, 200), row(1, 3, 200)}}}));
    // One delete removes every plan of the version for the bit; none matching is no error.
    for (const std::uint64_t bit : {3, 3}) {
        EXPECT_EQ(call(&VersionTagHandlers::delete_tag_change_schedule, alice,
                       {{"unit_uuid", uuid}, {"version", 1}, {"bit_value", bit}}),
                  SUCCESS);
    }
    // Only the bit 3 plans of version 1 are gone; version 2's plan for 0x10 is untouched.
    EXPECT_EQ(list(1), (json{{"scheduled_changes", {row(1, 0x10000, 0), row(1, 0x10, 100)}}}));
    EXPECT_EQ(list(2), (json{{"scheduled_changes", {row(2, 0x10, 50)}}}));

    // The unit is checked before its version. Bob gets "Unit not found" for alice's unit, while
    // alice gets "Unit version not found" for version 9. One body carrying every key serves all
    // three handlers.
    for (const auto handler :
         {&VersionTagHandlers::create_tag_change_schedule, &VersionTagHandlers::get_tag_change_schedules,
          &VersionTagHandlers::delete_tag_change_schedule}) {
        const json body = {{"unit_uuid", uuid}, {"version", 1}, {"bit_value", 0x10}, {"schedule_tstamp", 1}};
        EXPECT_EQ(error(handler, bob, body), "Unit not found");
        auto missing = body;
        missing["version"] = 9;
        EXPECT_EQ(error(handler, alice, missing), "Unit version not found");
    }
    // None of the refused calls changed version 1's plans.
    EXPECT_EQ(list(1), (json{{"scheduled_changes", {row(1, 0x10000, 0), row(1, 0x10, 100)}}}));
}

// Times and bits are kept in signed 64-bit columns: a larger value is refused rather than stored changed.
TEST_F(VersionTagCatalogueTest, PlannedChangesBeyondTheStoredRangeAreRefused) {
    const auto uuid = create(alice, 1);
    // The largest signed 64-bit value, the top of what the columns hold.
    constexpr std::uint64_t LARGEST = 9223372036854775807u;
    const struct {
        std::uint64_t bit;
        std::uint64_t at;
        bool stored;
    } cases[] = {
        {0x10, LARGEST, true},
        {0x10, LARGEST + 1, false},
        {0x10, UINT64_MAX, false},
        {LARGEST + 1, 5, false},
    };
    for (const auto& c : cases) {
        // Labels each case by its time, since three of the four cases share bit 0x10.
        SCOPED_TRACE(c.at);
        EXPECT_EQ(call(&VersionTagHandlers::create_tag_change_schedule, alice,
                       {{"unit_uuid", uuid}, {"version", 1}, {"bit_value", c.bit}, {"schedule_tstamp", c.at}}),
                  c.stored ? SUCCESS : json({{"error", "Failed to create version tag change schedule"}}));
    }
    // Exactly one plan exists afterwards: the one at the largest time, stored unchanged.
    EXPECT_EQ(call(&VersionTagHandlers::get_tag_change_schedules, alice, {{"unit_uuid", uuid}, {"version", 1}}),
              (json{{"scheduled_changes",
                     {{{"bit_value", 0x10}, {"schedule_tstamp", LARGEST}, {"unit_uuid", uuid}, {"version", 1}}}}}));
}

}  // namespace
}  // namespace jix::testing
