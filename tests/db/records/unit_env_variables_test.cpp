/*
 * Tests UnitEnvVariables on command-unit versions: setting and unsetting through
 * update_env_variables, deleting, replacing through store, copying between versions, and the
 * collation of the name column. The UnitEnvVariablesOfOneVersion fixture adds one command unit and
 * keeps its first version's id in id_, which each of its tests edits. Results are read back
 * through the fixture's variables() as sorted "name=value" strings.
 */
#include "jixshared/records/unit_env_variables.hpp"

#include "jixshared/records/unit_version.hpp"
#include "tests/db/records/unit_fixture.hpp"

namespace jix::testing {
namespace {

using UnitEnvVariablesTest = UnitTest;
using Vars = std::vector<UnitEnvVariables>;
using Names = std::vector<std::string>;

class UnitEnvVariablesOfOneVersion : public UnitTest {
protected:
    void SetUp() override {
        UnitTest::SetUp();
        const auto unit = add_unit(add_tenant("acme"), 1);
        id_ = UnitVersion::get_newest_by_unit_id(tx(), unit.unit_id, 1).unit_version_id;
    }
    // Stays 0 until SetUp stores the version id.
    std::uint64_t id_ = 0;
};

TEST_F(UnitEnvVariablesOfOneVersion, SettingInsertsUpdatesAndKeepsOneRowForTheSameValue) {
    EXPECT_TRUE(UnitEnvVariables::get_by_unit_version_id(tx(), id_).empty());
    UnitEnvVariables::update_env_variables(tx(), id_, Vars{{"A", "1"}, {"B", "2"}}, {});
    // A keeps its value and B changes from 2 to 3; there are still two rows, not three.
    UnitEnvVariables::update_env_variables(tx(), id_, Vars{{"A", "1"}, {"B", "3"}}, {});
    EXPECT_EQ(variables(id_), (Names{"A=1", "B=3"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM unit_env_variables WHERE unit_version_id=?", id_), 2u);

    // Unset runs first, so a name in both lists ends up set; an unknown name is no error.
    UnitEnvVariables::update_env_variables(tx(), id_, Vars{{"A", "9"}}, Names{"A", "B", "missing"});
    // A is unset and then set to 9, B is removed, and the unknown "missing" is skipped.
    EXPECT_EQ(variables(id_), Names{"A=9"});
    // Both lists empty run no statement.
    UnitEnvVariables::update_env_variables(tx(), id_, {}, {});
    EXPECT_EQ(variables(id_), Names{"A=9"});
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(UnitEnvVariablesOfOneVersion, NamesAreComparedByteForByte) {
    UnitEnvVariables::update_env_variables(
        tx(), id_, Vars{{"A", "upper"}, {"a", "lower"}, {"A ", "blank"}, {"VELMOR_K", "system"}, {"velmor_k", "user"}},
        {});
    // Sorted byte-wise: "A =blank" precedes "A=upper" because a space sorts below '=', and upper
    // case sorts below lower case.
    EXPECT_EQ(variables(id_), (Names{"A =blank", "A=upper", "VELMOR_K=system", "a=lower", "velmor_k=user"}));

    // Unsetting the lower-case names leaves their upper-case twins in place.
    UnitEnvVariables::update_env_variables(tx(), id_, {}, Names{"velmor_k", "a"});
    EXPECT_EQ(variables(id_), (Names{"A =blank", "A=upper", "VELMOR_K=system"}));
    UnitEnvVariables::delete_variables(tx(), id_, Names{"A"});
    EXPECT_EQ(variables(id_), (Names{"A =blank", "VELMOR_K=system"}));
}

TEST_F(UnitEnvVariablesOfOneVersion, StoreReplacesAllButTheProtectedNames) {
    UnitEnvVariables::update_env_variables(tx(), id_, Vars{{"OLD", "1"}, {"VELMOR_ID", "7"}, {"velmor_x", "2"}}, {});
    // OLD and velmor_x are dropped and VELMOR_ID stays, so only the upper-case prefix is kept. An
    // empty name is accepted.
    UnitEnvVariables::store(tx(), id_, Vars{{"NEW", "a"}, {"", "empty name"}});
    EXPECT_EQ(variables(id_), (Names{"=empty name", "NEW=a", "VELMOR_ID=7"}));

    // An empty list clears everything except VELMOR_ID.
    UnitEnvVariables::store(tx(), id_, {});
    EXPECT_EQ(variables(id_), Names{"VELMOR_ID=7"});

    // The same name twice in one store is refused as a whole.
    EXPECT_EQ(error_of([&] {
                  UnitEnvVariables::store(tx(), id_, Vars{{"X", "1"}, {"X", "2"}});
              }),
              "Failed to store unit environment variables");
}

TEST_F(UnitEnvVariablesTest, CopyTakesEveryVariableOfTheSource) {
    const auto unit = add_unit(add_tenant("acme"), 1);
    const auto source = UnitVersion::get_newest_by_unit_id(tx(), unit.unit_id, 1).unit_version_id;
    const auto empty = add_version(unit, 1).unit_version_id;
    const auto target = add_version(unit, 2).unit_version_id;
    UnitEnvVariables::update_env_variables(tx(), source, Vars{{"A", "1"}, {"VELMOR_B", "2"}}, {});

    // Copying from a version without variables leaves the target empty.
    UnitEnvVariables::copy_env_variables(tx(), target, empty);
    EXPECT_TRUE(variables(target).empty());
    UnitEnvVariables::copy_env_variables(tx(), target, source);
    // VELMOR_B is copied as well; copy does not skip the names that store keeps.
    EXPECT_EQ(variables(target), (Names{"A=1", "VELMOR_B=2"}));
    EXPECT_EQ((UnitEnvVariables{"A", "1"}.to_json()), nlohmann::json::parse(R"({"variable_name": "A",
        "variable_value": "1"})"));
}

TEST_F(UnitEnvVariablesTest, NameColumnHasTheBinaryCollation) {
    // A binary no-pad collation makes names case-sensitive and keeps trailing spaces significant,
    // which is why "A " and "A" are separate rows above.
    EXPECT_EQ(tx().query_first("SELECT COLLATION_NAME FROM information_schema.columns WHERE table_schema = "
                               "DATABASE() AND table_name = 'unit_env_variables' AND column_name = 'variable_name'")
                  ->get_string(0),
              "utf8mb4_nopad_bin");
}

}  // namespace
}  // namespace jix::testing
