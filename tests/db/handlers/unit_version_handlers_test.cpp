// Unit versions and their tag masks, against a real database.
#include <functional>

#include "corvane/handlers/unit_handlers.hpp"
#include "jixshared/records/unit_env_variables.hpp"
#include "jixshared/records/unit_version.hpp"
#include "jixshared/records/unit_version_port.hpp"
#include "tests/db/handlers/unit_handler_fixture.hpp"

namespace jix::testing {
namespace {

using corvane::UnitHandlers;
using nlohmann::json;

// These wrappers call as the owner and return the raw reply, so refusals and listings compare
// whole.
class UnitVersionTagsTest : public UnitHandlerTest {
protected:
    json tags_for(const std::string& uuid, std::uint64_t version, std::uint64_t mask) {
        return call(&UnitHandlers::update_unit_version_tags_for_version, alice,
                    {{"unit_uuid", uuid}, {"version", version}, {"version_tags", mask}});
    }
    json tags_newest(const std::string& uuid, std::uint64_t mask) {
        return call(&UnitHandlers::update_unit_version_tags, alice, {{"unit_uuid", uuid}, {"version_tags", mask}});
    }
    json versions(const std::string& uuid) {
        return call(&UnitHandlers::list_unit_versions, alice, {{"unit_uuid", uuid}});
    }
    // Builds one entry of the versions listing, for comparison with list_unit_versions.
    static json version_row(std::uint64_t version, std::uint64_t tags, bool frozen) {
        return {{"frozen", frozen}, {"version", version}, {"version_tags", tags}};
    }
};

TEST_F(UnitVersionTagsTest, ABitLivesOnOneVersionAndFrozenStays) {
    // A command unit starts with version 1, and the next call adds version 2, which becomes the
    // newest.
    const auto uuid = create(alice, 1);
    EXPECT_EQ(call(&UnitHandlers::create_unit_new_version, alice, {{"unit_uuid", uuid}}),
              (json{{"ok", true}, {"version", 2}}));

    // act is a std::function so each step can capture the unit. The steps run in order on the same
    // unit, each seeing what the previous ones left.
    struct Step {
        const char* what;
        std::function<json()> act;
        json reply;
        json after;  // the listing, highest version first
    };
    // A bit set on one version is taken off the others. 0x4 on version 2 leaves version 1 with 0x5
    // & ~0x4 = 0x1, and 0xFFFF on the newest leaves version 1 with 0. The numbered call froze
    // version 1 but left the newest unfrozen; the unnumbered call froze version 2, and clearing
    // its mask later does not unfreeze it.
    const Step steps[] = {
        {"0x5 on version 1 freezes it",
         [&] { return tags_for(uuid, 1, 0x5); },
         OK_REPLY,
         {version_row(2, 0, false), version_row(1, 5, true)}},
        {"0x4 on version 2 takes the bit",
         [&] { return tags_for(uuid, 2, 0x4); },
         OK_REPLY,
         {version_row(2, 4, false), version_row(1, 1, true)}},
        {"re-setting a version's current mask",
         [&] { return tags_for(uuid, 2, 0x4); },
         OK_REPLY,
         {version_row(2, 4, false), version_row(1, 1, true)}},
        {"the newest gets 0xFFFF",
         [&] { return tags_newest(uuid, 0xFFFF); },
         OK_REPLY,
         {version_row(2, 0xFFFF, true), version_row(1, 0, true)}},
        {"mask 0 clears the newest only; frozen stays",
         [&] { return tags_newest(uuid, 0); },
         OK_REPLY,
         {version_row(2, 0, true), version_row(1, 0, true)}},
        {"0x2 on version 1",
         [&] { return tags_for(uuid, 1, 0x2); },
         OK_REPLY,
         {version_row(2, 0, true), version_row(1, 2, true)}},
        {"a number the unit lacks writes nothing",
         [&] { return tags_for(uuid, 9, 0x2); },
         err("No Such UnitVersion"),
         {version_row(2, 0, true), version_row(1, 2, true)}},
    };
    // Each step checks the reply and then the whole listing, so a refusal that wrote anyway would
    // show.
    for (const auto& step : steps) {
        EXPECT_EQ(step.act(), step.reply) << step.what;
        EXPECT_EQ(versions(uuid), (json{{"versions", step.after}})) << step.what;
    }
}

TEST_F(UnitVersionTagsTest, RefusalsComeInOrderAndWriteNothing) {
    const auto uuid = create(alice, 1);
    // The unit carries mask 0x6 before the refusals, so the final listing proves none of them
    // changed it.
    ASSERT_EQ(tags_newest(uuid, 0x6), OK_REPLY);
    const auto away_unit = create(bob, 1);
    struct Case {
        const char* what;
        UnitHandlerTest::Handler handler;
        json body;
        std::string text;
    };
    // The first two cases name a unit that does not exist. Getting "Invalid request" rather than
    // "No Such Unit" shows the mask bound is checked before the unit is looked up. The text "1" is
    // not taken as a number.
    const Case cases[] = {
        {"mask above 0xFFFF before the unit is read",
         &UnitHandlers::update_unit_version_tags,
         {{"unit_uuid", "no-such-unit"}, {"version_tags", 0x10000}},
         "Invalid request"},
        {"the same for a numbered version",
         &UnitHandlers::update_unit_version_tags_for_version,
         {{"unit_uuid", "no-such-unit"}, {"version", 1}, {"version_tags", 0x10001}},
         "Invalid request"},
        {"a unit of another tenant",
         &UnitHandlers::update_unit_version_tags,
         {{"unit_uuid", away_unit}, {"version_tags", 1}},
         "No Such Unit"},
        {"listing another tenant's unit",
         &UnitHandlers::list_unit_versions,
         {{"unit_uuid", away_unit}},
         "No Such Unit"},
        {"new version of another tenant's unit",
         &UnitHandlers::create_unit_new_version,
         {{"unit_uuid", away_unit}},
         "No Such Unit"},
        {"a mask that is not a number",
         &UnitHandlers::update_unit_version_tags,
         {{"unit_uuid", uuid}, {"version_tags", "1"}},
         "Invalid Input"},
    };
    for (const auto& c : cases) EXPECT_EQ(error(c.handler, alice, c.body), c.text) << c.what;
    // There is still one version, with mask 6.
    EXPECT_EQ(versions(uuid), (json{{"versions", {version_row(1, 6, false)}}}));
    // The other tenant's unit is unchanged as well: one version, mask 0.
    EXPECT_EQ(call(&UnitHandlers::list_unit_versions, bob, {{"unit_uuid", away_unit}}),
              (json{{"versions", {version_row(1, 0, false)}}}));
}

TEST_F(UnitVersionTagsTest, ANewVersionCopiesTheNewestsDetailsAndVariablesOnly) {
    const auto uuid = create(alice, 2);
    const auto v1 = newest_version_id(uuid);
    // Two variables on version 1, written straight to the table.
    UnitEnvVariables::update_env_variables(tx(), v1, {{"A", "1"}, {"VELMOR_ID", "7"}}, {});
    ASSERT_EQ(call(&UnitHandlers::add_unit_port, alice,
                   {{"unit_uuid", uuid},
                    {"internal_port", 80},
                    {"protocol", "TCP"},
                    {"external_base_port", 8000},
                    {"stride", 1}})
                  .value("ok", false),
              true);
    // Mask 0x3 is set on version 1 before the copy.
    ASSERT_EQ(tags_newest(uuid, 0x3), OK_REPLY);

    EXPECT_EQ(call(&UnitHandlers::create_unit_new_version, alice, {{"unit_uuid", uuid}}),
              (json{{"ok", true}, {"version", 2}}));
    const auto unit_id = unit_id_of(uuid);
    // Reads back the newest version, now 2, and version 1, the copy's source, for comparison.
    const auto v2 = UnitVersion::get_newest_by_unit_id(tx(), unit_id, 2);
    const auto source = UnitVersion::get_by_unit_id_and_version(tx(), unit_id, 1, 2);
    EXPECT_EQ(v2.version, 2u);
    EXPECT_EQ(v2.container, source.container);
    // Variables are copied in full, and version 1 keeps its own two.
    EXPECT_EQ(UnitEnvVariables::get_by_unit_version_id(tx(), v2.unit_version_id),
              UnitEnvVariables::get_by_unit_version_id(tx(), v1));
    EXPECT_EQ(UnitEnvVariables::get_by_unit_version_id(tx(), v1).size(), 2u);
    // Port rules are not copied: version 2 starts with none while version 1 keeps its rule.
    EXPECT_TRUE(UnitVersionPort::list_by_unit_version(tx(), v2.unit_version_id).empty());
    EXPECT_EQ(UnitVersionPort::list_by_unit_version(tx(), v1).size(), 1u);
    // Tags are not copied either: version 2 has mask 0, while version 1 keeps 0x3 and is now
    // frozen.
    EXPECT_EQ(versions(uuid), (json{{"versions", {version_row(2, 0, false), version_row(1, 3, true)}}}));
}

}  // namespace
}  // namespace jix::testing
