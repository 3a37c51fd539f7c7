// The variable methods and the in-place edits of a unit's version, against a real database.
#include <algorithm>

#include "corvane/handlers/unit_handlers.hpp"
#include "jixshared/records/unit_env_variables.hpp"
#include "jixshared/records/unit_version.hpp"
#include "tests/db/handlers/unit_handler_fixture.hpp"

namespace jix::testing {
namespace {

using corvane::UnitHandlers;
using nlohmann::json;
using Names = std::vector<std::string>;

// Each test starts from one unit created for alice. The set/unset helpers send the version only
// when given one, and stored() returns sorted "name=value" texts, so storage order does not
// matter.
class UnitVariablesTest : public UnitHandlerTest {
protected:
    void SetUp() override {
        UnitHandlerTest::SetUp();
        uuid_ = create(alice, 1);
    }
    // The version's variables as "name=value", sorted.
    Names stored(std::uint64_t unit_version_id) {
        Names out;
        for (const auto& v : UnitEnvVariables::get_by_unit_version_id(tx(), unit_version_id)) {
            out.push_back(v.variable_name + "=" + v.variable_value);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Without an id, reads the variables of the unit's newest version.
    Names stored() { return stored(newest_version_id(uuid_)); }
    json set(json variables, std::optional<std::uint64_t> version = std::nullopt) {
        json body = {{"unit_uuid", uuid_}, {"variables", std::move(variables)}};
        if (version) body["unit_version"] = *version;
        return call(&UnitHandlers::set_env_variables, alice, body);
    }
    json unset(json variables, std::optional<std::uint64_t> version = std::nullopt) {
        json body = {{"unit_uuid", uuid_}, {"variables", std::move(variables)}};
        if (version) body["unit_version"] = *version;
        return call(&UnitHandlers::unset_env_variables, alice, body);
    }
    // Stores version 2 of the unit, frozen when asked.
    void add_version_2(bool frozen) {
        UnitVersion v;
        v.cmd = UnitVersionCmd{"v2"};
        v.unit_id = unit_id_of(uuid_);
        v.version = 1;
        v.frozen = frozen;
        v.store_as_new(tx());
    }

    std::string uuid_;
};

TEST_F(UnitVariablesTest, SetReplacesAllButProtectedNamesAndUnsetDeletes) {
    // Seeded through the record, not the handler, so a protected name can be present before the
    // test starts.
    UnitEnvVariables::update_env_variables(tx(), newest_version_id(uuid_), {{"OLD", "x"}, {"VELMOR_ID", "7"}}, {});
    // Set replaces the whole list: OLD is gone while VELMOR_ID stays. "A" and "a" are distinct
    // names, and an empty name or an empty value is stored as it is.
    EXPECT_EQ(set({{{"name", "A"}, {"value", "1"}}, {{"name", "a"}, {"value", ""}}, {{"name", ""}, {"value", "e"}}}),
              OK_REPLY);
    EXPECT_EQ(stored(), (Names{"=e", "A=1", "VELMOR_ID=7", "a="}));
    // An empty list changes nothing.
    EXPECT_EQ(set(json::array()), OK_REPLY);
    EXPECT_EQ(stored(), (Names{"=e", "A=1", "VELMOR_ID=7", "a="}));

    // Unset compares names byte for byte: "velmor_id" is an ordinary name and removes nothing protected.
    EXPECT_EQ(unset({{{"name", "a"}}, {{"name", "velmor_id"}}, {{"name", "missing"}}}), OK_REPLY);
    EXPECT_EQ(stored(), (Names{"=e", "A=1", "VELMOR_ID=7"}));
    EXPECT_EQ(unset(json::array()), OK_REPLY);

    // Listing includes the protected variable.
    const auto listed = call(&UnitHandlers::list_env_variables, alice, {{"unit_uuid", uuid_}})["unit_env_variables"];
    EXPECT_EQ(listed.size(), 3u);
    EXPECT_TRUE(std::find(listed.begin(), listed.end(),
                          json({{"variable_name", "VELMOR_ID"}, {"variable_value", "7"}})) != listed.end());
}

TEST_F(UnitVariablesTest, RefusalsChangeNothing) {
    UnitEnvVariables::update_env_variables(tx(), newest_version_id(uuid_), {{"KEEP", "1"}, {"VELMOR_K", "2"}}, {});
    // Each row pairs a variables value with the expected error reply; every one must leave the
    // stored list unchanged.
    const json refused_sets[][2] = {
        {json("not a list"), err("Missing or invalid variables array")},
        {json::array({"A=1"}), err("Expected object in variables array")},
        {json::array({{{"value", "1"}}}), err("Missing or invalid 'name' field")},
        {json::array({{{"name", 1}, {"value", "1"}}}), err("Missing or invalid 'name' field")},
        // Element errors come before the protected-name error.
        {json::array({{{"name", "VELMOR_A"}, {"value", "1"}}, {{"name", "B"}}}),
         err("Missing or invalid 'value' field")},
        {json::array({{{"name", "VELMOR_A"}, {"value", "1"}},
                      {{"name", "B"}, {"value", "2"}},
                      {{"name", "VELMOR_"}, {"value", "3"}}}),
         err("Cannot set protected environment variables: VELMOR_A, VELMOR_")},
    };
    for (const auto& [variables, expected] : refused_sets) {
        SCOPED_TRACE(variables.dump());
        EXPECT_EQ(set(variables), expected);
    }
    // Unset also expects objects; a bare text is refused.
    EXPECT_EQ(unset(json::array({"KEEP"})), err("Missing or invalid 'name' field in variable object"));
    // One protected name refuses the whole unset, so KEEP stays too.
    EXPECT_EQ(unset({{{"name", "KEEP"}}, {{"name", "VELMOR_K"}}}), err("Cannot unset protected environment variables"));
    EXPECT_EQ(call(&UnitHandlers::unset_env_variables, alice, {{"unit_uuid", uuid_}}),
              err("Missing or invalid variables array"));
    // bob gets the same reply as for a unit that does not exist.
    EXPECT_EQ(call(&UnitHandlers::set_env_variables, bob, {{"unit_uuid", uuid_}, {"variables", json::array()}}),
              err("No Such Unit"));
    EXPECT_EQ(stored(), (Names{"KEEP=1", "VELMOR_K=2"}));

    // The database refuses a name twice; the request's rollback then undoes the statements that ran before.
    EXPECT_EQ(set({{{"name", "X"}, {"value", "1"}}, {{"name", "X"}, {"value", "2"}}}),
              err("Failed to save environment variables"));
}

// Only the newest version's frozen flag counts. With frozen version 2 the newest, set (with or
// without its number) and unset are refused, and a version that does not exist gets its own error.
TEST_F(UnitVariablesTest, FrozenRuleLooksOnlyAtTheNewestVersion) {
    const auto v1 = newest_version_id(uuid_);
    add_version_2(true);
    const auto v2 = newest_version_id(uuid_);
    const auto frozen = err("This version is frozen; create a new version to modify env variables");
    const json one = {{{"name", "A"}, {"value", "1"}}};

    EXPECT_EQ(set(one), frozen);
    EXPECT_EQ(set(one, 2), frozen);
    EXPECT_EQ(unset({{{"name", "A"}}}), frozen);
    EXPECT_EQ(set(one, 7), err("No Such UnitVersion"));
    // An older version is changed, frozen or not.
    tx().exec("UPDATE unit_versions SET frozen=1 WHERE unit_version_id=?", v1);
    // Version 1 was just frozen directly, yet it still accepts changes because it is not the
    // newest.
    EXPECT_EQ(set(one, 1), OK_REPLY);
    EXPECT_EQ(stored(v1), Names{"A=1"});
    EXPECT_EQ(unset({{{"name", "A"}}}, 1), OK_REPLY);
    EXPECT_TRUE(stored(v1).empty());
    // The unset named version 1, so version 2 stays untouched and empty.
    EXPECT_TRUE(stored(v2).empty());
    // Listing with a version reads that version, now empty again.
    const auto listed = call(&UnitHandlers::list_env_variables, alice, {{"unit_uuid", uuid_}, {"unit_version", 1}});
    EXPECT_EQ(listed, json({{"unit_env_variables", json::array()}}));
}

using UnitEditHandlerTest = UnitHandlerTest;

// update_cmd splits each set_env text at its first '=': "C=x=y" gets the value "x=y" and "=v" gets
// an empty name. Texts with no '=' ("B", "VELMOR_X") are dropped without error, which is why the
// protected name causes no refusal here.
TEST_F(UnitEditHandlerTest, SetEnvEntriesSplitAtTheFirstEqualsSign) {
    const auto uuid = create(alice, 1);
    const json body = {{"unit_uuid", uuid},
                       {"cmd", "run.sh --serve"},
                       {"set_env", {"A=1", "B", "C=x=y", "=v", "D=", "VELMOR_X"}},
                       {"unset_env", json::array()}};
    EXPECT_EQ(call(&UnitHandlers::update_cmd, alice, body), json({{"new_version", 1}}));
    Names names;
    for (const auto& v : UnitEnvVariables::get_by_unit_version_id(tx(), newest_version_id(uuid))) {
        names.push_back(v.variable_name + "=" + v.variable_value);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Names{"=v", "A=1", "C=x=y", "D="}));

    // A name in both lists ends up set; a protected name can be unset here but not set.
    UnitEnvVariables::update_env_variables(tx(), newest_version_id(uuid), {{"VELMOR_X", "s"}}, {});
    // A is both unset and set and ends as A=2; VELMOR_X and C are removed.
    EXPECT_EQ(call(&UnitHandlers::update_cmd, alice,
                   {{"unit_uuid", uuid}, {"cmd", "x"}, {"set_env", {"A=2"}}, {"unset_env", {"A", "VELMOR_X", "C"}}}),
              json({{"new_version", 1}}));
    // A protected name with '=' refuses the whole edit, A=3 included. The log line names the
    // variable, while the reply does not.
    EXPECT_EQ(error(&UnitHandlers::update_cmd, alice,
                    {{"unit_uuid", uuid}, {"cmd", "y"}, {"set_env", {"A=3", "VELMOR_X=2"}}}),
              "Cannot set protected environment variable");
    EXPECT_THAT(log_lines().back(),
                ::testing::EndsWith("UnitHandlers::update_cmd: Cannot set protected environment variable: VELMOR_X"));
    // A list holding anything but texts counts as absent.
    EXPECT_EQ(call(&UnitHandlers::update_cmd, alice, {{"unit_uuid", uuid}, {"cmd", "x"}, {"set_env", {"E=1", 5}}}),
              json({{"new_version", 1}}));
    names.clear();
    for (const auto& v : UnitEnvVariables::get_by_unit_version_id(tx(), newest_version_id(uuid))) {
        names.push_back(v.variable_name + "=" + v.variable_value);
    }
    std::sort(names.begin(), names.end());
    // Neither E=1 nor any removal took effect, and the earlier variables stay.
    EXPECT_EQ(names, (Names{"=v", "A=2", "D="}));
}

// Every input check runs before the unit is loaded: bob's request on alice's unit still reports
// the bad mode. Modes 0 and 3 fail the mode check, while 256 already fails as input.
TEST_F(UnitEditHandlerTest, ContainerEditChecksItsInputsBeforeTheUnit) {
    const auto uuid = create(alice, 2);
    const json base = {{"unit_uuid", uuid}, {"version_tag", "prod"}, {"provision_mode", 1}};
    struct Case {
        const char* what;
        json changes;
        std::string error;
    };
    const Case cases[] = {
        {"provision mode 0", {{"provision_mode", 0}}, "Invalid provision mode"},
        {"provision mode 3", {{"provision_mode", 3}}, "Invalid provision mode"},
        {"provision mode 256", {{"provision_mode", 256}}, "Invalid Input"},
        {"no image input", {{"version_tag", nullptr}}, "Missing container image update input"},
        {"protected variable", {{"set_env", {"VELMOR_X=1"}}}, "Cannot set protected environment variable"},
        // All of the above are checked before the unit is loaded.
        {"another tenant's unit with a bad mode", {{"provision_mode", 3}}, "Invalid provision mode"},
        {"foreign registry",
         {{"container_registry_uuid", away_registry.container_registry_uuid}},
         "Failed to get container registry"},
        {"command edit of a container", json::object(), "Invalid Unit"},
        {"vm edit of a container", json::object(), "Invalid Unit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto body = base;
        body.merge_patch(c.changes);
        const std::string what = c.what;
        // These two cases send the container unit to the command and VM editors; both refuse it as
        // the wrong unit kind.
        if (what == "command edit of a container") {
            body["cmd"] = "x";
            EXPECT_EQ(error(&UnitHandlers::update_cmd, alice, body), c.error);
        } else if (what == "vm edit of a container") {
            body.merge_patch({{"image", "i"}, {"memory_gb", 1}, {"vcpus", 1}, {"sha", "s"}});
            EXPECT_EQ(error(&UnitHandlers::update_vm, alice, body), c.error);
        } else {
            EXPECT_EQ(error(&UnitHandlers::update_container, what.starts_with("another") ? bob : alice, body), c.error);
        }
    }
    const auto container = *UnitVersion::get_newest_by_unit_id(tx(), unit_id_of(uuid), 2).container;
    // After all refusals, the fixture's image is unchanged.
    EXPECT_EQ(container.image, "team/app:beta");

    auto ok = base;
    ok["mount_shared"] = "/shared";
    ok["set_env"] = {"K=v"};
    // Tag "prod" turns the image team/app:beta into team/app:prod.
    EXPECT_EQ(call(&UnitHandlers::update_container, alice, ok), json({{"new_version", 1}}));
    EXPECT_EQ(UnitVersion::get_newest_by_unit_id(tx(), unit_id_of(uuid), 2).container->image, "team/app:prod");
    // The same request again changes no detail: refused, variables included.
    ok["set_env"] = {"K=changed"};
    // Only the variable differs from the stored version, and that is not counted as a change. The
    // refusal also keeps K=v, so nothing of the request is written.
    EXPECT_EQ(error(&UnitHandlers::update_container, alice, ok), "No container fields were updated");
    EXPECT_EQ(UnitEnvVariables::get_by_unit_version_id(tx(), newest_version_id(uuid)),
              (std::vector<UnitEnvVariables>{{"K", "v"}}));
}

// update_vm reads the hash from "sha": sending only "sha256sum" is an input error. Once "sha" is
// present, any text is stored as the VM's sha256sum. 1000 GB of memory and 0 vCPUs are accepted,
// and the upgrade strategy comes out as 1 though the body never sets it.
TEST_F(UnitEditHandlerTest, VmEditReadsShaNotSha256sum) {
    const auto uuid = create(alice, 3);
    json body = {{"unit_uuid", uuid}, {"image", "anything"}, {"memory_gb", 1000}, {"vcpus", 0}, {"sha256sum", "x"}};
    EXPECT_EQ(error(&UnitHandlers::update_vm, alice, body), "Invalid Input");
    body["sha"] = "not hex";
    EXPECT_EQ(call(&UnitHandlers::update_vm, alice, body), json({{"new_version", 1}}));
    const auto vm = *UnitVersion::get_newest_by_unit_id(tx(), unit_id_of(uuid), 3).vm;
    EXPECT_EQ(vm.image, "anything");
    EXPECT_EQ(vm.memory_gb, 1000u);
    EXPECT_EQ(vm.vcpus, 0u);
    EXPECT_EQ(vm.sha256sum, "not hex");
    EXPECT_EQ(vm.upgrade_strategy, 1);
}

}  // namespace
}  // namespace jix::testing
