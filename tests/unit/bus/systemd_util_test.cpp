// The managed units: their names and the one order every walk takes.
#include "jixshared/bus/systemd_util.hpp"

#include <gtest/gtest.h>

namespace jix {
namespace {

TEST(SystemdUtil, UnitsAreWalkedFirewalldQuennelMariadbDravikCorvane) {
    const std::vector<ManagedUnit> order{ManagedUnit::firewalld, ManagedUnit::quennel, ManagedUnit::mariadb,
                                         ManagedUnit::dravik, ManagedUnit::corvane};
    // all_enums and all_units must list the same five units in the same fixed order, so each unit
    // name sits at the same index as its enumerator in the walk.
    EXPECT_EQ(SystemdUtil::all_enums(), order);
    EXPECT_EQ(SystemdUtil::all_units(),
              (std::vector<std::string>{"firewalld.service", "quennel.service", "mariadb.service", "dravik.service",
                                        "corvane.service"}));
}

TEST(SystemdUtil, EachUnitKeepsItsNumberAndFileName) {
    const std::vector<std::pair<ManagedUnit, std::string>> cases{
        {ManagedUnit::firewalld, "firewalld.service"}, {ManagedUnit::mariadb, "mariadb.service"},
        {ManagedUnit::quennel, "quennel.service"},     {ManagedUnit::corvane, "corvane.service"},
        {ManagedUnit::dravik, "dravik.service"},
    };
    // The cases are in enum value order, which differs from the walk order above. The loop checks
    // that each enumerator's underlying value equals its position, so renumbering the enum fails
    // here even when the walk order is unchanged.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(cases[i].first), i);
        EXPECT_EQ(SystemdUtil::enum_to_unit(cases[i].first), cases[i].second);
    }
}

}  // namespace
}  // namespace jix
