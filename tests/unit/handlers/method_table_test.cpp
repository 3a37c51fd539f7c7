// The browser method table: its names and the exact lookup the dispatcher relies on.
#include "corvane/handlers/method_table.hpp"

#include <gtest/gtest.h>

#include <string>

#include "jixshared/util/error.hpp"

namespace corvane::method_table {
namespace {

// Strictly ascending names prove the 116 rows are sorted with no duplicates. Comparing find's
// result with the row's address needs both to refer to one storage.
TEST(MethodTable, HoldsTheBrowserNamesSortedOnce) {
    const auto table = rows();
    ASSERT_EQ(table.size(), 116u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_TRUE(table[i].name.starts_with("w_")) << table[i].name;
        if (i > 0) {
            EXPECT_LT(table[i - 1].name, table[i].name);
        }
        EXPECT_EQ(find(table[i].name), &table[i]);
    }
}

// Lookup compares whole names exactly, so a different case, a missing or extra letter, a leading
// space or underscore, or another prefix all miss.
TEST(MethodTable, LookupIsExact) {
    for (const char* name :
         {"w_Login", "w_loginx", "w_logi", "w_", "w", "", " w_login", "_w_get_instance_assets", "c_get_cluster_cfg"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(find(name), nullptr);
    }
    for (const char* name : {"w_login", "w_get_cluster_cfg", "w_set_velmorfs_config", "w_get_velmorfs_config",
                             "w_project_status", "w_get_workload_2_profiles", "w_export_license_usage_csv"}) {
        SCOPED_TRACE(name);
        ASSERT_NE(find(name), nullptr);
        EXPECT_EQ(find(name)->name, name);
    }
}

// For a found row, handler_of returns that row's handler, which is never null.
TEST(MethodTable, EveryRowHasItsHandler) {
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        EXPECT_NE(row.handler, nullptr);
        EXPECT_EQ(handler_of(&row, row.name), row.handler);
    }
}

// A null row, as find returns for an unknown name, makes handler_of throw jix::Error with "Not yet
// implemented". ADD_FAILURE catches the case where nothing is thrown.
TEST(MethodTable, NameInNoRowAnswersNotYetImplemented) {
    try {
        handler_of(find("w_not_a_method"), "w_not_a_method");
        ADD_FAILURE() << "no error";
    } catch (const jix::Error& e) {
        EXPECT_EQ(e.message(), "Not yet implemented");
    }
}

}  // namespace
}  // namespace corvane::method_table
