// The links between the units of a project and one of its workloads: what the cluster manifests follow from a
// workload to the units it runs.
#include <string>
#include <vector>

#include "corvane/handlers/unit_handlers.hpp"
#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/unit2workload.hpp"
#include "jixshared/records/workload.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/quote.hpp"

namespace corvane {

using jix::Error;
using jix::Unit2Workload;
using jix::Workload;
using nlohmann::json;
namespace json_util = jix::json_util;

// Looks up the workload within the caller's project first, so a workload of another project fails
// before its links are read. Each linked unit is returned in its own JSON form.
json UnitHandlers::get_assigned_units_2_workload(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "UnitHandlers::get_assigned_units_2_workload";
    const auto user = auth.user_or_err();
    const auto workload_uuid = json_util::get_string(body, "/workload_uuid", CONTEXT);
    Workload workload;
    try {
        workload = Workload::get_by_workload_uuid(tx, workload_uuid, user.project_id);
    } catch (const Error& e) {
        JIX_LOG("{}: failed to load workload {}: {}", CONTEXT, workload_uuid, e.what());
        throw;
    }
    std::vector<Unit2Workload::UnitRef> units;
    try {
        units = Unit2Workload::get_unit_names_and_uuid_by_workload_id(tx, workload.workload_id);
    } catch (const Error& e) {
        JIX_LOG("{}: failed to load assigned units for workload_id {}: {}", CONTEXT, workload.workload_id, e.what());
        throw;
    }
    auto list = json::array();
    // A workload without linked units yields an empty units array.
    for (const auto& unit : units) list.push_back(unit.to_json());
    return {{"units", std::move(list)}};
}

json UnitHandlers::assign_units(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "UnitHandlers::assign_units";
    const auto user = auth.user_or_err();
    // Read strictly: a single element that is not a text fails the whole request.
    const auto unit_uuids = json_util::get_strict_string_array(body, "/unit_uuids", CONTEXT);
    const auto workload_uuid = json_util::get_string(body, "/workload_uuid", CONTEXT);
    try {
        // Resolves the workload and every unit before the first write; the old links of these units go first, so
        // assigning again leaves one link each.
        Unit2Workload::assign_units_to_workload(tx, workload_uuid, unit_uuids, user.project_id);
    } catch (const Error& e) {
        // The uuids are logged quoted, so an empty or space-padded uuid stays visible.
        JIX_LOG("{}: failed to assign units {} to workload {}: {}", CONTEXT, jix::quoted_list(unit_uuids),
                workload_uuid, e.what());
        throw;
    }
    // Success returns an empty object, and failures are rethrown after logging.
    return json::object();
}

json UnitHandlers::unassign_units(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "UnitHandlers::unassign_units";
    const auto user = auth.user_or_err();
    const auto unit_uuids = json_util::get_strict_string_array(body, "/unit_uuids", CONTEXT);
    const auto workload_uuid = json_util::get_string(body, "/workload_uuid", CONTEXT);
    try {
        // The workload and units are passed as uuids; resolving them within the project is left to
        // the callee.
        Unit2Workload::unassign_units_from_workload(tx, workload_uuid, unit_uuids, user.project_id);
    } catch (const Error& e) {
        JIX_LOG("{}: failed to unassign units {} from workload {}: {}", CONTEXT, jix::quoted_list(unit_uuids),
                workload_uuid, e.what());
        throw;
    }
    return json::object();
}

}  // namespace corvane
