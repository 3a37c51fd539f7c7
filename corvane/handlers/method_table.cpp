/*
 * Maps each browser method name to its handler and dispatches web calls through that map. The rows
 * are written grouped by handler area in BY_AREA, copied at compile time into SORTED ordered by
 * name, and checked there by static assertions, so a duplicate name, a name without the w_ prefix
 * or a change in the row count stops the build. find searches SORTED by binary search, and
 * handler_of sends a name without a row to BasicHandlers::not_yet_implemented. handle_web_api
 * checks the caller before both steps, then calls the handler with the transaction, the caller and
 * the body.
 */
#include "corvane/handlers/method_table.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "corvane/handlers/basic_handlers.hpp"
#include "corvane/handlers/cluster_handlers.hpp"
#include "corvane/handlers/container_registry_handlers.hpp"
#include "corvane/handlers/dashboard_handlers.hpp"
#include "corvane/handlers/entity_metrics_logs_retention_handlers.hpp"
#include "corvane/handlers/instance_assets_handlers.hpp"
#include "corvane/handlers/jix_ctl_handlers.hpp"
#include "corvane/handlers/login_handlers.hpp"
#include "corvane/handlers/node_handlers.hpp"
#include "corvane/handlers/node_metric_handlers.hpp"
#include "corvane/handlers/node_stats_handlers.hpp"
#include "corvane/handlers/placement_tag_handlers.hpp"
#include "corvane/handlers/profile_handlers.hpp"
#include "corvane/handlers/project_handlers.hpp"
#include "corvane/handlers/unit_handlers.hpp"
#include "corvane/handlers/version_tag_handlers.hpp"
#include "corvane/handlers/workload_handlers.hpp"
#include "jixshared/util/error.hpp"

namespace corvane::method_table {

namespace {

using nlohmann::json;

// Adapters for the handlers whose own signature is not the table's.
json login(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    // The login reply carries the feature flags of the configuration the server was started with.
    return LoginHandlers::login(tx, auth, body, basic_handlers::JIX_CFG.get().get());
}
// The table's signature passes a body; get_is_admin reads none, so it is dropped here.
json get_is_admin(jix::db::Tx& tx, const jix::Auth& auth, const json&) {
    return LoginHandlers::get_is_admin(tx, auth);
}

// The rows by handler area, as they are read and maintained.
// A row as the table below writes it: a name and its handler, both required, so a row without a handler (or with
// nullptr for one) does not compile.
struct Binding {
    // The lookup key once sorted; the assertions below require it to begin with w_ and to differ
    // from every other row's name.
    std::string_view name;
    Handler handler;
    // consteval makes every Binding a compile-time constant, so each row of BY_AREA is checked
    // while building: a name plus something convertible to Handler.
    consteval Binding(std::string_view name, Handler handler) : name(name), handler(handler) {}
    // Deleted so that a literal nullptr for the handler picks this overload and fails to compile
    // instead of converting to an empty Handler.
    Binding(std::string_view, std::nullptr_t) = delete;
};

// Order here does not affect lookup, since only SORTED is searched. A row under the wrong area
// comment still works, while two rows with the same name fail the build. login and get_is_admin
// here are the local adapters above, not the LoginHandlers members.
constexpr Binding BY_AREA[] = {
    // Signing in (LoginHandlers).
    {"w_login", login},
    {"w_get_is_admin", get_is_admin},
    {"w_set_login_project", &LoginHandlers::set_login_project},
    // ClusterHandlers.
    {"w_create_cluster", &ClusterHandlers::create_cluster},
    {"w_update_cluster", &ClusterHandlers::update_cluster},
    {"w_get_cluster_by_uuid", &ClusterHandlers::get_cluster_by_uuid},
    {"w_get_cluster_by_name", &ClusterHandlers::get_cluster_by_name},
    {"w_check_cluster_name_if_existing", &ClusterHandlers::check_cluster_name_if_existing},
    {"w_get_project_clusters", &ClusterHandlers::get_clusters_by_project},
    {"w_get_entity_clusters", &ClusterHandlers::get_clusters_by_entity},
    {"w_get_cluster_cfg", &ClusterHandlers::get_jix_cluster_cfg},
    {"w_set_cluster_reboot_schedule", &ClusterHandlers::set_cluster_reboot_schedule},
    {"w_get_cluster_reboot_schedule", &ClusterHandlers::get_cluster_reboot_schedule},
    {"w_set_cluster_default_web_access", &ClusterHandlers::set_cluster_default_web_access},
    {"w_set_velmorfs_config", &ClusterHandlers::set_velmorfs_config},
    {"w_get_velmorfs_config", &ClusterHandlers::get_velmorfs_config},
    {"w_set_cluster_cluster_ip_cfg", &ClusterHandlers::set_cluster_cluster_ip_cfg},
    {"w_get_clusters_count", &ClusterHandlers::get_clusters_count},
    {"w_get_cluster_note", &ClusterHandlers::get_cluster_note},
    {"w_set_cluster_note", &ClusterHandlers::set_cluster_note},
    {"w_get_cluster_lmp_override", &ClusterHandlers::get_cluster_lmp_override},
    {"w_set_cluster_lmp_override", &ClusterHandlers::set_cluster_lmp_override},
    {"w_get_cluster_shared_storage_config", &ClusterHandlers::get_cluster_shared_storage_config},
    {"w_set_cluster_shared_storage_config", &ClusterHandlers::set_cluster_shared_storage_config},
    {"w_set_images_on_shared", &ClusterHandlers::set_images_on_shared},
    {"w_reboot_cluster_now", &ClusterHandlers::reboot_cluster_now},
    {"w_export_license_usage_csv", &ClusterHandlers::export_license_usage_csv},
    // EntityRetentionHandlers.
    {"w_get_entity_metrics_logs_retention_config", &EntityRetentionHandlers::get_entity_metric_log_retention_config},
    {"w_set_entity_metrics_logs_retention_config", &EntityRetentionHandlers::set_entity_metric_log_retention_config},
    // JixCtlHandlers.
    {"w_get_access_token", &JixCtlHandlers::get_access_token},
    // NodeHandlers.
    {"w_set_node_ips", &NodeHandlers::set_node_ips},
    {"w_set_node_descr", &NodeHandlers::set_node_descr},
    {"w_set_node_storage_server", &NodeHandlers::set_node_storage_server},
    {"w_get_node_storage_server", &NodeHandlers::get_node_storage_server},
    {"w_get_nodes_count", &NodeHandlers::get_nodes_count},
    {"w_get_node_by_uuid", &NodeHandlers::get_node_by_uuid},
    {"w_get_nodes_by_cluster_uuid", &NodeHandlers::get_nodes_by_cluster_uuid},
    {"w_get_nodes_specs", &NodeHandlers::get_node_specs},
    {"w_get_node_placement_tags", &NodeHandlers::get_node_placement_tags},
    {"w_set_node_placement_tags", &NodeHandlers::set_node_placement_tags},
    // NodeMetricHandlers.
    {"w_get_cluster_node_cpu_metrics", &NodeMetricHandlers::get_cpu_usage_by_node_uuid},
    // NodeStatsHandlers.
    {"w_get_node_stats", &NodeStatsHandlers::get_by_node_uuid},
    {"w_get_cluster_node_memory_metrics", &NodeStatsHandlers::get_memory_usage_by_node_uuid},
    // PlacementTagHandlers.
    {"w_get_placement_tags", &PlacementTagHandlers::get_placement_tags},
    {"w_set_placement_tags", &PlacementTagHandlers::set_placement_tags},
    {"w_delete_placement_tag", &PlacementTagHandlers::delete_placement_tag},
    // UnitHandlers.
    {"w_update_container", &UnitHandlers::update_container},
    {"w_update_cmd", &UnitHandlers::update_cmd},
    {"w_update_vm", &UnitHandlers::update_vm},
    {"w_list_units", &UnitHandlers::list},
    {"w_get_unit", &UnitHandlers::get_unit},
    {"w_get_assigned_units_2_workload", &UnitHandlers::get_assigned_units_2_workload},
    {"w_assign_unit", &UnitHandlers::assign_units},
    {"w_unassign_unit", &UnitHandlers::unassign_units},
    {"w_create_unit", &UnitHandlers::create_unit},
    {"w_update_unit", &UnitHandlers::update_unit},
    {"w_update_unit_version_tags", &UnitHandlers::update_unit_version_tags},
    {"w_list_unit_versions", &UnitHandlers::list_unit_versions},
    {"w_update_unit_version_tags_for_version", &UnitHandlers::update_unit_version_tags_for_version},
    {"w_create_unit_new_version", &UnitHandlers::create_unit_new_version},
    {"w_set_web_access", &UnitHandlers::set_web_access},
    {"w_get_web_access", &UnitHandlers::get_web_access},
    {"w_list_env_variables", &UnitHandlers::list_env_variables},
    {"w_set_env_variables", &UnitHandlers::set_env_variables},
    {"w_unset_env_variables", &UnitHandlers::unset_env_variables},
    {"w_get_unit_type_details", &UnitHandlers::get_unit_type_details},
    {"w_list_unit_ports", &UnitHandlers::list_unit_ports},
    {"w_add_unit_port", &UnitHandlers::add_unit_port},
    {"w_delete_unit_port", &UnitHandlers::delete_unit_port},
    {"w_preview_unit_ports", &UnitHandlers::preview_unit_ports},
    {"w_get_units_count", &UnitHandlers::get_units_count},
    {"w_set_unit_placement_tags", &UnitHandlers::set_unit_placement_tags},
    // VersionTagHandlers.
    {"w_get_version_tags", &VersionTagHandlers::get_tags},
    {"w_save_version_tags", &VersionTagHandlers::save_tags},
    {"w_delete_version_tag", &VersionTagHandlers::delete_tag},
    {"w_create_scheduled_version_tag_change", &VersionTagHandlers::create_tag_change_schedule},
    {"w_get_scheduled_version_tag_changes", &VersionTagHandlers::get_tag_change_schedules},
    {"w_delete_scheduled_version_tag_change", &VersionTagHandlers::delete_tag_change_schedule},
    // ContainerRegistryHandlers.
    {"w_list_container_registries", &ContainerRegistryHandlers::list},
    {"w_create_container_registry", &ContainerRegistryHandlers::create},
    {"w_update_container_registry", &ContainerRegistryHandlers::update},
    {"w_delete_container_registry", &ContainerRegistryHandlers::delete_registry},
    {"w_restore_container_registry", &ContainerRegistryHandlers::restore},
    // DashboardHandlers.
    {"w_get_dashboard", &DashboardHandlers::get_dashboard},
    {"w_create_dashboard", &DashboardHandlers::create_dashboard},
    {"w_create_dashboard_tiles", &DashboardHandlers::create_dashboard_tiles},
    {"w_delete_dashboard_tiles", &DashboardHandlers::delete_dashboard_tiles},
    {"w_delete_dashboard", &DashboardHandlers::delete_dashboard},
    // InstanceAssetsHandlers.
    {"w_set_instance_assets", &InstanceAssetsHandlers::set_instance_assets},
    // ProfileHandlers.
    {"w_get_profiles", &ProfileHandlers::get_profiles},
    {"w_get_profile_details", &ProfileHandlers::get_profile_details},
    {"w_assign_profile_to_cluster", &ProfileHandlers::assign_to_cluster},
    {"w_unassign_profile_from_cluster", &ProfileHandlers::unassign_from_cluster},
    {"w_create_profile", &ProfileHandlers::create_profile},
    {"w_get_p2c_by_cluster_uuid", &ProfileHandlers::get_p2c_profiles_by_cluster_uuid},
    {"w_get_profiles_count", &ProfileHandlers::get_profiles_count},
    // ProjectHandlers.
    {"w_create_project", &ProjectHandlers::create_project},
    {"w_get_projects", &ProjectHandlers::get_projects},
    {"w_project_status", &ProjectHandlers::get_project_status},
    {"w_set_default_project", &ProjectHandlers::set_default_project},
    {"w_set_project_color", &ProjectHandlers::set_project_color},
    {"w_get_project_lmp_default", &ProjectHandlers::get_project_lmp_default},
    {"w_set_project_lmp_default", &ProjectHandlers::set_project_lmp_default},
    {"w_get_project_crs_default", &ProjectHandlers::get_project_crs_default},
    {"w_set_project_crs_default", &ProjectHandlers::set_project_crs_default},
    {"w_update_project", &ProjectHandlers::update_project},
    // WorkloadHandlers.
    {"w_get_workloads", &WorkloadHandlers::get_workloads},
    {"w_create_workload", &WorkloadHandlers::create_workload},
    {"w_assign_workload_to_profile", &WorkloadHandlers::assign_workload},
    {"w_unassign_workload_from_profile", &WorkloadHandlers::unassign_workload},
    {"w_get_desktop_config", &WorkloadHandlers::get_desktop_config},
    {"w_save_desktop_config", &WorkloadHandlers::save_desktop_config},
    {"w_get_workloads_count", &WorkloadHandlers::get_workloads_count},
    {"w_get_workload_2_profiles", &WorkloadHandlers::get_workload_profiles},
    {"w_get_workload_lmp_config", &WorkloadHandlers::get_workload_lmp_config},
    {"w_set_workload_lmp_config", &WorkloadHandlers::set_workload_lmp_config},
};

// The same rows sorted by name, for the lookup; built by the compiler.
constexpr auto SORTED = [] {
    // The size is taken from BY_AREA, so adding a row grows SORTED with no other edit here.
    std::array<Row, std::size(BY_AREA)> sorted{};
    // Each Binding becomes a Row, the type rows() and find() hand out.
    std::ranges::transform(BY_AREA, sorted.begin(), [](const Binding& b) { return Row{b.name, b.handler}; });
    // Sorted by name alone, in byte order: "w_get_cluster_by_name" precedes
    // "w_get_cluster_by_uuid" because n comes before u. Stability does not matter because names
    // are unique.
    std::ranges::sort(sorted, {}, &Row::name);
    return sorted;
}();

// Walks the sorted array once. Equal names end up next to each other after sorting, so comparing
// each name with the one before it finds any duplicate, for example two "w_login" rows landing at
// positions i-1 and i.
constexpr bool names_are_unique_browser_names() {
    for (std::size_t i = 0; i < SORTED.size(); ++i) {
        if (!SORTED[i].name.starts_with("w_")) return false;
        if (i > 0 && SORTED[i - 1].name == SORTED[i].name) return false;
    }
    return true;
}
// The count changes with every row added or removed, so this number must be edited together with
// BY_AREA.
static_assert(SORTED.size() == 116, "the browser application calls 116 methods");
static_assert(names_are_unique_browser_names(), "every row names a distinct w_ method");

}  // namespace

// SORTED has static storage, so the span stays valid for the whole run; callers see the rows in
// name order, not area order.
std::span<const Row> rows() noexcept {
    return SORTED;
}

const Row* find(std::string_view method) noexcept {
    // lower_bound gives the first row whose name is not below method, and it counts as a hit only
    // when that name is equal. For "w_logi" it lands on "w_login", the comparison fails and
    // nullptr is returned; for a name above every row it reaches end.
    const auto it = std::ranges::lower_bound(SORTED, method, {}, &Row::name);
    return it != SORTED.end() && it->name == method ? &*it : nullptr;
}

Handler handler_of(const Row* row, std::string_view method) {
    // Reached only when find returned null; the name is copied into a std::string for
    // not_yet_implemented.
    if (row == nullptr) basic_handlers::BasicHandlers::not_yet_implemented(std::string(method));
    return row->handler;
}

}  // namespace corvane::method_table

namespace corvane::protocol {

// Runs one browser method on the request's transaction, so whatever the handler writes shares that
// transaction's outcome.
nlohmann::json handle_web_api(jix::db::Tx& tx, std::string_view method, const nlohmann::json& body,
                              std::shared_ptr<const jix::JixCfg> cfg, const std::optional<jix::Auth>& auth) {
    (void)cfg;  // held for the call only: no browser handler is handed the configuration
    // The pipeline refuses unauthenticated "w" callers before it gets here; this guard keeps the table safe on its
    // own. Both checks come before the name, so a node learns nothing about which names exist.
    if (!auth) throw jix::Error("Unauthenticated");
    // The returned user is discarded; the call is made only so that a caller who is not a user
    // fails here.
    auth->user_or_err();
    // The body is passed on as received, and each handler reads its own members from it.
    return method_table::handler_of(method_table::find(method), method)(tx, *auth, body);
}

}  // namespace corvane::protocol
