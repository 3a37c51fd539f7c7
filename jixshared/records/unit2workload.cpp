#include "jixshared/records/unit2workload.hpp"

#include "jixshared/db/lock_row.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/unit.hpp"
#include "jixshared/records/workload.hpp"
#include "jixshared/util/error.hpp"

namespace jix {

nlohmann::json Unit2Workload::UnitRef::to_json() const {
    return {{"unit_name", unit_name}, {"unit_uuid", unit_uuid}};
}

void Unit2Workload::assign_units_to_workload(db::Tx& tx, std::string_view workload_uuid,
                                             const std::vector<std::string>& unit_uuids, std::uint64_t project_id) {
    const auto [workload_id, unit_ids] = unassign_units_from_workload(tx, workload_uuid, unit_uuids, project_id);
    if (unit_ids.empty()) return;
    std::string sql = "INSERT INTO units2workloads (unit_id, workload_id) VALUES ";
    std::vector<db::Param> params;
    params.reserve(unit_ids.size() * 2);
    for (std::size_t i = 0; i < unit_ids.size(); ++i) {
        sql += i == 0 ? "(?, ?)" : ", (?, ?)";
        params.push_back(db::param_of(unit_ids[i]));
        params.push_back(db::param_of(workload_id));
    }
    try {
        tx.exec_params(sql, params);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not Unit2Workload::assign_units_to_workload, error: {}", e.what());
        throw Error("Failed to assign unit to workload");
    }
}

std::pair<std::uint64_t, std::vector<std::uint64_t>> Unit2Workload::unassign_units_from_workload(
    db::Tx& tx, std::string_view workload_uuid, const std::vector<std::string>& unit_uuids, std::uint64_t project_id) {
    const std::uint64_t workload_id = Workload::get_by_workload_uuid(tx, workload_uuid, project_id).workload_id;
    std::vector<std::uint64_t> unit_ids;
    unit_ids.reserve(unit_uuids.size());
    for (const auto& unit_uuid : unit_uuids)
        unit_ids.push_back(Unit::get_by_unit_uuid(tx, unit_uuid, project_id).unit_id);
    if (unit_ids.empty()) return {workload_id, unit_ids};
    std::string sql = "DELETE FROM units2workloads WHERE workload_id = ? AND unit_id IN (";
    std::vector<db::Param> params{db::param_of(workload_id)};
    for (std::size_t i = 0; i < unit_ids.size(); ++i) {
        sql += i == 0 ? "?" : ", ?";
        params.push_back(db::param_of(unit_ids[i]));
    }
    sql += ")";
    // Two assignments at once, each deleting before it inserts, would both find nothing to delete, and the second
    // insert would meet the first one's row as a duplicate key. The workload's lock row makes them pass one after
    // the other, also through different nodes of the database cluster; each then deletes what the one before stored.
    try {
        db::lock_row(tx, db::LockKind::workload_units, workload_id);
        tx.exec_params(sql, params);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not Unit2Workload::unassign_units_from_workload, error: {}", e.what());
        throw Error("Failed to unassign unit from workload");
    }
    return {workload_id, unit_ids};
}

std::vector<Unit2Workload::UnitRef> Unit2Workload::get_unit_names_and_uuid_by_workload_id(db::Tx& tx,
                                                                                          std::uint64_t workload_id) {
    try {
        // Joined with the workload so that a unit of another project never shows through a stray link.
        const auto rows = tx.query(
            "SELECT u.unit_uuid, u.unit_name FROM units u, units2workloads u2w, workloads w WHERE u.unit_id = "
            "u2w.unit_id AND u2w.workload_id = w.workload_id AND u.project_id = w.project_id AND u2w.workload_id = ?",
            workload_id);
        std::vector<UnitRef> units;
        units.reserve(rows.size());
        for (const auto& row : rows) {
            units.push_back(
                UnitRef{.unit_name = row.get_string(1).value_or(""), .unit_uuid = row.get_string(0).value_or("")});
        }
        return units;
    } catch (const Error& e) {
        JIX_LOG("Unit2Workload::get_unit_names_and_uuid_by_workload_id failed for workload_id {}: {}", workload_id,
                e.what());
        throw Error("Failed to get assigned units");
    }
}

}  // namespace jix
