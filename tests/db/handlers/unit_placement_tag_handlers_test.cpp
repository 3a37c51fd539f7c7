// A unit's placement masks through the browser method, against a real database: the steps of one unit's masks with
// the catalogue changing under them, the input faults that all answer "Invalid request" before the unit is read,
// and units the caller cannot reach.
#include <gmock/gmock.h>

#include <functional>
#include <string>

#include "corvane/handlers/unit_handlers.hpp"
#include "jixshared/records/placement_tag.hpp"
#include "tests/db/handlers/unit_handler_fixture.hpp"

namespace jix::testing {
namespace {

using corvane::UnitHandlers;
using nlohmann::json;

// INVALID is the reply to any input or mask fault.
constexpr const char* INVALID = "Invalid request";
// FAILED is the reply when the unit cannot be loaded.
constexpr const char* FAILED = "Failed to set unit placement tags";

class UnitPlacementTagHandlerTest : public UnitHandlerTest {
protected:
    // "required/desired" as stored.
    std::string masks(const std::string& unit_uuid) {
        const auto row = tx().query_first(
            "SELECT required_placement_tags, desired_placement_tags FROM units WHERE unit_uuid=?", unit_uuid);
        // The masks print in decimal, so required 0x200 with desired 0x400 reads "512/1024".
        return std::to_string(row->get_u64(0).value()) + "/" + std::to_string(row->get_u64(1).value());
    }
    std::string set(const Auth& caller, const std::string& unit_uuid, json required, json desired) {
        json body = {{"unit_uuid", unit_uuid}};
        // A null argument leaves the key out entirely, which lets steps test a missing mask.
        if (!required.is_null()) body["required_placement_tags"] = required;
        if (!desired.is_null()) body["desired_placement_tags"] = desired;
        const auto reply = call(&UnitHandlers::set_unit_placement_tags, caller, body);
        // A success is returned as its compact dump, which has no spaces and so matches OK_BODY.
        return reply.contains("error") ? reply["error"].get<std::string>() : reply.dump();
    }
};

constexpr const char* OK_BODY = R"({"ok":true})";

TEST_F(UnitPlacementTagHandlerTest, MasksFollowTheCatalogueStepByStep) {
    const auto unit = create(alice, 2);
    // The masks belong to the unit: a frozen version does not hold them back.
    ASSERT_EQ(call(&UnitHandlers::update_unit_version_tags, alice, {{"unit_uuid", unit}, {"version_tags", 1}}),
              (json{{"ok", true}}));
    // Bit 0x400 gets a real name, while 0x800 gets a name of only blanks, which a later step
    // expects to count as unnamed.
    PlacementTag::update_placement_tag_name(tx(), 0x400, "ssd");
    PlacementTag::update_placement_tag_name(tx(), 0x800, "   ");

    // The steps run in order against one unit, each depending on the masks left by earlier ones. A
    // refused step leaves masks_after unchanged. Only bits added to the union of both masks need
    // names: going from 512/1024 to 0/512 adds none, so 0x200 may move after its name is deleted.
    // Bits in the low byte are accepted without names.
    const struct {
        const char* what;
        std::function<void()> before;
        json required, desired;
        const char* expected;
        const char* masks_after;
    } steps[] = {
        {"reserved bits need no names", nullptr, 0x1, 0x8, OK_BODY, "1/8"},
        {"the same masks again", nullptr, 0x1, 0x8, OK_BODY, "1/8"},
        {"an unnamed bit above the low byte", nullptr, 0x200, 0, INVALID, "1/8"},
        {"once named it is accepted", [&] { PlacementTag::update_placement_tag_name(tx(), 0x200, "fast"); }, 0x200,
         0x400, OK_BODY, "512/1024"},
        {"a held bit moves after its name was cleared", [&] { PlacementTag::delete_by_bit_value(tx(), 0x200); }, 0,
         0x200, OK_BODY, "0/512"},
        {"and moves back", nullptr, 0x200, 0, OK_BODY, "512/0"},
        {"a name of blanks is no name", nullptr, 0x200, 0x800, INVALID, "512/0"},
        {"a bit without a row", nullptr, 0x1000, 0, INVALID, "512/0"},
        {"one unnamed among named ones", nullptr, 0x200 | 0x400, 0x2000, INVALID, "512/0"},
        {"the same bit in both masks", nullptr, 0x400, 0x400, INVALID, "512/0"},
        {"masks that share one bit", nullptr, 0x600, 0x400, INVALID, "512/0"},
        {"required at 0x10000", nullptr, 0x10000, 0, INVALID, "512/0"},
        {"desired at 0x10000", nullptr, 0, 0x10000, INVALID, "512/0"},
        {"all sixteen bits, some unnamed", nullptr, 0xFFFF, 0, INVALID, "512/0"},
        {"a negative mask", nullptr, -1, 0, INVALID, "512/0"},
        {"a fractional mask", nullptr, 0, 1.5, INVALID, "512/0"},
        {"a mask as text", nullptr, "1", 0, INVALID, "512/0"},
        {"required missing", nullptr, nullptr, 0, INVALID, "512/0"},
        {"desired missing", nullptr, 0, nullptr, INVALID, "512/0"},
        {"both cleared", nullptr, 0, 0, OK_BODY, "0/0"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // The catalogue change, when present, is made before the masks are sent.
        if (step.before) step.before();
        EXPECT_EQ(set(alice, unit, step.required, step.desired), step.expected);
        EXPECT_EQ(masks(unit), step.masks_after);
    }
}

// Input and mask faults are answered with INVALID even for an unknown unit, showing they are
// checked before the unit is loaded. Only the lookup itself gives FAILED. A unit of alice's lab
// project is also not found, so the lookup is limited to her home project.
TEST_F(UnitPlacementTagHandlerTest, InputFaultsComeBeforeTheUnitAndTheirLinesNameIt) {
    const auto unit = create(alice, 1);
    const auto foreign = create(bob, 1);
    const auto lab_unit = create(user_in(acme, lab), 1);
    // In the unnamed-bit case, the unit still holds 0/0, so old_union is 0. The new union is 0x101
    // | 0x4000 = 16641, and all of it counts as added, low bit included.
    const struct {
        const char* what;
        json body;
        const char* expected;
        std::string log_end;
    } cases[] = {
        {"unit_uuid missing",
         {{"required_placement_tags", 0}, {"desired_placement_tags", 0}},
         INVALID,
         "set_unit_placement_tags: missing/invalid unit_uuid: Invalid Input"},
        {"unit_uuid a number",
         {{"unit_uuid", 7}, {"required_placement_tags", 0}, {"desired_placement_tags", 0}},
         INVALID,
         "set_unit_placement_tags: missing/invalid unit_uuid: Invalid Input"},
        {"an unknown unit with a mask too large",
         {{"unit_uuid", "no-such-unit"}, {"required_placement_tags", 0x10000}, {"desired_placement_tags", 0}},
         INVALID,
         "set_unit_placement_tags: invalid required mask unit_uuid='no-such-unit' mask=65536: Invalid placement tag "
         "mask"},
        {"an unknown unit with overlapping masks",
         {{"unit_uuid", "no-such-unit"}, {"required_placement_tags", 0x300}, {"desired_placement_tags", 0x100}},
         INVALID,
         "set_unit_placement_tags: overlap unit_uuid='no-such-unit' req=768 des=256"},
        {"desired missing names the unit",
         {{"unit_uuid", unit}, {"required_placement_tags", 0}},
         INVALID,
         "set_unit_placement_tags: missing/invalid desired_placement_tags unit_uuid='" + unit + "': Invalid Input"},
        {"an unknown unit",
         {{"unit_uuid", "no-such-unit"}, {"required_placement_tags", 1}, {"desired_placement_tags", 0}},
         FAILED,
         "set_unit_placement_tags: failed to load unit 'no-such-unit' : No Such Unit"},
        {"another tenant's unit",
         {{"unit_uuid", foreign}, {"required_placement_tags", 1}, {"desired_placement_tags", 0}},
         FAILED,
         "set_unit_placement_tags: failed to load unit '" + foreign + "' : No Such Unit"},
        {"a unit of the caller's other project",
         {{"unit_uuid", lab_unit}, {"required_placement_tags", 1}, {"desired_placement_tags", 0}},
         FAILED,
         "set_unit_placement_tags: failed to load unit '" + lab_unit + "' : No Such Unit"},
        {"an unnamed bit",
         {{"unit_uuid", unit}, {"required_placement_tags", 0x101}, {"desired_placement_tags", 0x4000}},
         INVALID,
         "set_unit_placement_tags: attempt to add unnamed bits unit_uuid='" + unit +
             "' old_union=0 new_union=16641 added_bits=16641: Cannot set unnamed placement tag"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error(&UnitHandlers::set_unit_placement_tags, alice, c.body), c.expected);
        // Only the end of the newest log line is compared.
        EXPECT_THAT(log_lines().back(), ::testing::EndsWith(c.log_end));
    }
    // None of the refused calls changed any unit's masks.
    EXPECT_EQ(masks(unit), "0/0");
    EXPECT_EQ(masks(foreign), "0/0");
    EXPECT_EQ(masks(lab_unit), "0/0");
}

}  // namespace
}  // namespace jix::testing
