// The browser method table: its names and the exact lookup the dispatcher relies on.
#include "corvane/handlers/method_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "jixshared/util/error.hpp"

namespace corvane::method_table {
namespace {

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

TEST(MethodTable, BuiltAreasAreBoundAndOthersAwaitTheirs) {
    const std::set<std::string> bound = {
        "w_login", "w_get_is_admin", "w_set_login_project",
        // clusters
        "w_create_cluster", "w_update_cluster", "w_get_cluster_by_uuid", "w_get_cluster_by_name",
        "w_check_cluster_name_if_existing", "w_get_project_clusters", "w_get_entity_clusters", "w_get_cluster_cfg",
        "w_set_cluster_reboot_schedule", "w_get_cluster_reboot_schedule", "w_set_cluster_default_web_access",
        "w_set_velmorfs_config", "w_get_velmorfs_config", "w_set_cluster_cluster_ip_cfg", "w_get_clusters_count",
        "w_get_cluster_note", "w_set_cluster_note", "w_get_cluster_lmp_override", "w_set_cluster_lmp_override",
        "w_get_cluster_shared_storage_config", "w_set_cluster_shared_storage_config", "w_set_images_on_shared",
        "w_reboot_cluster_now",
        // nodes and the placement tag catalogue
        "w_set_node_ips", "w_set_node_descr", "w_set_node_storage_server", "w_get_node_storage_server",
        "w_get_nodes_count", "w_get_node_by_uuid", "w_get_nodes_by_cluster_uuid", "w_get_nodes_specs",
        "w_get_node_placement_tags", "w_set_node_placement_tags", "w_get_placement_tags", "w_set_placement_tags",
        "w_delete_placement_tag", "w_get_cluster_node_cpu_metrics", "w_get_node_stats",
        "w_get_cluster_node_memory_metrics",
        // units
        "w_create_unit", "w_list_units", "w_get_unit", "w_update_unit", "w_get_units_count", "w_list_env_variables",
        "w_set_env_variables", "w_unset_env_variables", "w_update_container", "w_update_cmd", "w_update_vm",
        "w_get_unit_type_details", "w_get_assigned_units_2_workload", "w_assign_unit", "w_unassign_unit",
        "w_set_unit_placement_tags",
        // profiles and workloads
        "w_get_profiles", "w_get_profile_details", "w_assign_profile_to_cluster", "w_unassign_profile_from_cluster",
        "w_create_profile", "w_get_p2c_by_cluster_uuid", "w_get_profiles_count", "w_get_workloads", "w_create_workload",
        "w_assign_workload_to_profile", "w_unassign_workload_from_profile", "w_get_desktop_config",
        "w_save_desktop_config", "w_get_workloads_count", "w_get_workload_2_profiles", "w_get_workload_lmp_config",
        "w_set_workload_lmp_config",
        // unit versions, ports, web access and version tags
        "w_update_unit_version_tags", "w_list_unit_versions", "w_update_unit_version_tags_for_version",
        "w_create_unit_new_version", "w_set_web_access", "w_get_web_access", "w_list_unit_ports", "w_add_unit_port",
        "w_delete_unit_port", "w_preview_unit_ports", "w_get_version_tags", "w_save_version_tags",
        "w_delete_version_tag", "w_create_scheduled_version_tag_change", "w_get_scheduled_version_tag_changes",
        "w_delete_scheduled_version_tag_change",
        // tenancy
        "w_create_project", "w_get_projects", "w_project_status", "w_set_default_project", "w_set_project_color",
        "w_get_project_lmp_default", "w_set_project_lmp_default", "w_get_project_crs_default",
        "w_set_project_crs_default", "w_update_project", "w_list_container_registries", "w_create_container_registry",
        "w_update_container_registry", "w_delete_container_registry", "w_restore_container_registry", "w_get_dashboard",
        "w_create_dashboard", "w_create_dashboard_tiles", "w_delete_dashboard_tiles", "w_delete_dashboard",
        "w_set_instance_assets", "w_get_access_token", "w_export_license_usage_csv",
        "w_get_entity_metrics_logs_retention_config", "w_set_entity_metrics_logs_retention_config"};
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.handler != nullptr, bound.contains(std::string(row.name)));
    }
}

// Every name of the table is bound now; a row without its handler is made up here to pin what such a row answers.
TEST(MethodTable, RowWithoutItsHandlerAnswersLikeANameInNoRow) {
    const Row unbound{"w_not_built", nullptr};
    for (const Row* row : {&unbound, static_cast<const Row*>(nullptr)}) {
        SCOPED_TRACE(row == nullptr ? "no row" : "row without handler");
        try {
            handler_of(row, "w_not_built");
            ADD_FAILURE() << "no error";
        } catch (const jix::Error& e) {
            EXPECT_EQ(e.message(), "Not yet implemented");
        }
    }
    const Row* bound = find("w_assign_unit");
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(handler_of(bound, "w_assign_unit"), bound->handler);
}

}  // namespace
}  // namespace corvane::method_table
