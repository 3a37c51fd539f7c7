#include "jixshared/records/workload2profile.hpp"

#include "jixshared/db/lock_row.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/profile.hpp"
#include "jixshared/records/workload.hpp"
#include "jixshared/util/error.hpp"

namespace jix {
namespace {

// A link from a row of workload_id, workload_uuid, workload_name.
Workload2Profile link_of(const db::Row& row) {
    return Workload2Profile{
        .workload_id = row.get_u64(0).value_or(0),
        .workload_uuid = row.get_string(1).value_or(""),
        .workload_name = row.get_string(2).value_or(""),
    };
}

}  // namespace

void Workload2Profile::assign_workloads_to_profile(db::Tx& tx, std::string_view profile_uuid,
                                                   const std::vector<std::string>& workload_uuids,
                                                   std::uint64_t project_id) {
    const auto pairs = unassign_workloads_from_profile(tx, profile_uuid, workload_uuids, project_id);
    try {
        for (const auto& [workload_id, profile_id] : pairs) {
            tx.exec("INSERT INTO workloads2profiles (workload_id, profile_id) VALUES (?, ?)", workload_id, profile_id);
        }
    } catch (const db::DbError& e) {
        JIX_LOG("Could not Workload2Profile::assign_workloads_to_profile, unable to execute batch insert: {}",
                e.what());
        throw Error("Failed to assign workloads to profile");
    }
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> Workload2Profile::unassign_workloads_from_profile(
    db::Tx& tx, std::string_view profile_uuid, const std::vector<std::string>& workload_uuids,
    std::uint64_t project_id) {
    // Nothing to change, so nothing is looked up either: the profile need not exist.
    if (workload_uuids.empty()) return {};
    const auto profile = Profile::get_by_profile_uuid(tx, profile_uuid, project_id);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    pairs.reserve(workload_uuids.size());
    for (const auto& workload_uuid : workload_uuids) {
        try {
            pairs.emplace_back(Workload::get_by_workload_uuid(tx, workload_uuid, project_id).workload_id,
                               profile.profile_id);
        } catch (const Error& e) {
            JIX_LOG("Could not get workload for UUID {}: {}", workload_uuid, e.what());
            throw;
        }
    }
    // The table has no key to refuse a second link: two assignments at once, each deleting before it inserts, would
    // both find nothing to delete and both insert. The profile's lock row makes them pass one after the other, also
    // through different nodes of the database cluster; each then deletes what the one before stored.
    try {
        db::lock_row(tx, db::LockKind::profile_workloads, profile.profile_id);
        for (const auto& [workload_id, profile_id] : pairs) {
            tx.exec("DELETE FROM workloads2profiles WHERE profile_id = ? AND workload_id = ?", profile_id, workload_id);
        }
    } catch (const db::DbError& e) {
        JIX_LOG("Could not Workload2Profile::unassign_workloads_from_profile, unable to execute batch delete: {}",
                e.what());
        throw Error("Failed to unassign workloads from profile");
    }
    return pairs;
}

std::vector<Workload2Profile> Workload2Profile::get_workloads2profile_by_profile_id(db::Tx& tx,
                                                                                    std::uint64_t profile_id) {
    try {
        const auto rows = tx.query(
            "SELECT w.workload_id, w.workload_uuid, w.workload_name FROM workloads w, workloads2profiles w2p WHERE "
            "w.workload_id = w2p.workload_id AND w2p.profile_id=?",
            profile_id);
        std::vector<Workload2Profile> workloads;
        workloads.reserve(rows.size());
        for (const auto& row : rows) workloads.push_back(link_of(row));
        return workloads;
    } catch (const Error& e) {
        JIX_LOG("Could not Workload2Profile::get_workloads2profile_by_profile_id: {}", e.what());
        throw Error("Failed to get assigned workloads for profile");
    }
}

std::unordered_map<std::uint64_t, std::vector<Workload2Profile>> Workload2Profile::get_workloads2profile_by_project_id(
    db::Tx& tx, std::uint64_t project_id) {
    try {
        // The link table is read first and in its own order, as the reader of one profile's links reads it (it
        // has no key to order by); the profile and the workload are looked up by their keys.
        const auto rows = tx.query(
            "SELECT STRAIGHT_JOIN w.workload_id, w.workload_uuid, w.workload_name, w2p.profile_id FROM "
            "workloads2profiles w2p JOIN profiles p ON p.profile_id = w2p.profile_id JOIN workloads w ON "
            "w.workload_id = w2p.workload_id WHERE p.project_id = ?",
            project_id);
        std::unordered_map<std::uint64_t, std::vector<Workload2Profile>> by_profile;
        for (const auto& row : rows) by_profile[row.get_u64(3).value_or(0)].push_back(link_of(row));
        return by_profile;
    } catch (const Error& e) {
        JIX_LOG("Could not Workload2Profile::get_workloads2profile_by_project_id: {}", e.what());
        throw Error("Failed to get assigned workloads for profile");
    }
}

nlohmann::json Workload2Profile::to_json() const {
    return {{"workload_id", workload_id}, {"workload_name", workload_name}, {"workload_uuid", workload_uuid}};
}

}  // namespace jix
