/*
 * Maps workload rows to Workload values and back, with every statement run in the caller's
 * transaction. Reads go through two local helpers that turn the stored priority and type into the
 * struct's unsigned types; a negative priority fails the whole read. Writes check the URL and
 * priority pair before touching the database. The pair is checked again on output: lmp_config
 * refuses a half-set pair, and to_json (and through it to_json_with_profiles) builds on
 * lmp_config. Most database failures become an Error with a fixed text after one task-log line;
 * the two counts and the profile listing let DbError through.
 */
#include "jixshared/records/workload.hpp"

#include <fmt/format.h>

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/random.hpp"

namespace jix {
namespace {

// "Some(n)" or "None", the form the update's log lines show an optional setting in.
template <class T>
std::string optional_form(const std::optional<T>& value) {
    // Used only by set_lmp_config_by_uuid's failure log. It prints, for example, Some(42) for a
    // set value and None for an absent one.
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

// The priority of a row as stored, which a sound row never holds negative. Logs and throws `error` for one that
// does, naming the workload.
std::optional<std::uint64_t> lmp_priority_of(const db::Row& row, std::size_t column, std::string_view workload_uuid,
                                             const char* error) {
    const auto stored = row.get_i64(column);
    // A NULL column gives nullopt, meaning the workload has no page priority; only a present
    // negative value is refused.
    if (!stored) return std::nullopt;
    if (*stored < 0) {
        JIX_LOG("Invalid lmp_priority in DB workload_uuid={} value={}", workload_uuid, *stored);
        throw Error(error);
    }
    // After the sign check the cast is exact, e.g. a stored 5 becomes 5.
    return static_cast<std::uint64_t>(*stored);
}

std::uint32_t workload_type_of(const db::Row& row, std::size_t column) {
    // A NULL type reads as 0; the stored value is narrowed to the struct's 32-bit type by the
    // cast.
    return static_cast<std::uint32_t>(row.get_i64(column).value_or(0));
}

}  // namespace

Workload Workload::create(db::Tx& tx, std::string_view name, std::uint32_t workload_type, std::string_view descr,
                          std::uint64_t project_id) {
    // The UUID is generated here, not by the database, so the returned value and the inserted row
    // hold the same one.
    Workload workload{
        .workload_uuid = random::uuid_v4(),
        .workload_name = std::string(name),
        .workload_type = workload_type,
        .workload_descr = std::string(descr),
        .project_id = project_id,
    };
    try {
        tx.exec(
            "INSERT INTO workloads(workload_name, workload_type, workload_descr, workload_uuid, project_id) VALUES "
            "(?,?,?,?,?)",
            workload.workload_name, workload.workload_type, workload.workload_descr, workload.workload_uuid,
            project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not workload::create, unable to execute statement: {}", e.what());
        throw Error("Failed to create workload");
    }
    // Taken right after the insert in the same transaction. A 0 means no generated key was
    // reported, and the call fails.
    workload.workload_id = tx.last_insert_id();
    if (workload.workload_id == 0) {
        JIX_LOG("Could not Workload::create, unable to get insert_id: None");
        throw Error("Failed to create workload");
    }
    return workload;
}

std::vector<Workload> Workload::get_by_project_id(db::Tx& tx, std::uint64_t project_id) {
    std::vector<db::Row> rows;
    try {
        rows = tx.query(
            "SELECT w.workload_id, w.workload_uuid, w.workload_name, w.workload_type, w.workload_descr, w.lmp_url, "
            "w.lmp_priority FROM workloads w WHERE w.project_id=?",
            project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not workload::get_by_project_id, unable to execute statement: {}", e.what());
        throw Error("Failed to get workloads");
    }
    std::vector<Workload> workloads;
    workloads.reserve(rows.size());
    for (const auto& row : rows) {
        // Read into a local first so lmp_priority_of can name it in its log line before it is
        // moved into the struct.
        auto uuid = row.get_string(1).value_or("");
        // Computed before the struct is built: the designated initializer moves uuid before it
        // reaches lmp_priority, so a call made there would log an empty UUID. A negative value
        // throws and discards the rows read so far.
        auto priority = lmp_priority_of(row, 6, uuid, "Failed to get workloads");
        workloads.push_back(Workload{
            .workload_id = row.get_u64(0).value_or(0),
            .workload_uuid = std::move(uuid),
            .workload_name = row.get_string(2).value_or(""),
            .workload_type = workload_type_of(row, 3),
            .workload_descr = row.get_string(4).value_or(""),
            .project_id = project_id,
            .lmp_url = row.get_string(5),
            .lmp_priority = priority,
        });
    }
    return workloads;
}

Workload Workload::get_by_workload_uuid(db::Tx& tx, std::string_view workload_uuid, std::uint64_t project_id) {
    std::optional<db::Row> row;
    try {
        row = tx.query_first(
            "SELECT w.workload_id, w.workload_name, w.workload_type, w.workload_descr, w.project_id, w.lmp_url, "
            "w.lmp_priority FROM workloads w WHERE w.workload_uuid=? AND w.project_id=?",
            workload_uuid, project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Unable to execute statement: {}", e.what());
        throw Error("Failed to get workload");
    }
    if (!row) throw Error(fmt::format("Workload with UUID {} not found", workload_uuid));
    // project_id is read from the row; by the WHERE clause it always equals the argument.
    return Workload{
        .workload_id = row->get_u64(0).value_or(0),
        .workload_uuid = std::string(workload_uuid),
        .workload_name = row->get_string(1).value_or(""),
        .workload_type = workload_type_of(*row, 2),
        .workload_descr = row->get_string(3).value_or(""),
        .project_id = row->get_u64(4).value_or(0),
        .lmp_url = row->get_string(5),
        .lmp_priority = lmp_priority_of(*row, 6, workload_uuid, "Failed to get workload"),
    };
}

void Workload::set_lmp_config_by_uuid(db::Tx& tx, std::string_view workload_uuid, std::uint64_t project_id,
                                      const std::optional<std::string>& url, std::optional<std::uint64_t> priority) {
    // Checked before the range test, so a URL without a priority fails here. Such a call logs
    // url_set=true pri_set=false.
    if (url.has_value() != priority.has_value()) {
        JIX_LOG("Workload::set_lmp_config_by_uuid invalid pairing workload_uuid={} project_id={} url_set={} pri_set={}",
                workload_uuid, project_id, url.has_value(), priority.has_value());
        throw Error("Invalid request");
    }
    // A priority above the signed BIGINT maximum would turn negative in the cast below, and every
    // later read would refuse it. For example, 2^63 is rejected here.
    if (priority && *priority > MAX_LMP_PRIORITY) {
        JIX_LOG(
            "Workload::set_lmp_config_by_uuid invalid priority (overflow) workload_uuid={} project_id={} "
            "priority={}",
            workload_uuid, project_id, *priority);
        throw Error("Invalid request");
    }
    std::optional<std::int64_t> stored_priority;
    // After the check the cast is exact. An absent priority stays nullopt and, together with an
    // absent URL, clears both columns.
    if (priority) stored_priority = static_cast<std::int64_t>(*priority);
    try {
        tx.exec("UPDATE workloads SET lmp_url=?, lmp_priority=? WHERE workload_uuid=? AND project_id=?", url,
                stored_priority, workload_uuid, project_id);
    } catch (const db::DbError& e) {
        // Only the URL's length goes into the log line, e.g. Some(23) for a 23-character URL or
        // None when absent.
        std::optional<std::size_t> url_len;
        if (url) url_len = url->size();
        JIX_LOG(
            "Workload::set_lmp_config_by_uuid db update failed workload_uuid={} project_id={} url_len={} "
            "priority={}: {}",
            workload_uuid, project_id, optional_form(url_len), optional_form(priority), e.what());
        throw Error("Failed to set LMP");
    }
}

std::uint64_t Workload::get_workloads_count_by_entity_id(db::Tx& tx, std::uint64_t entity_id) {
    // Counts the workloads of every project whose entity_id matches, through the join on
    // project_id.
    const auto row = tx.query_first(
        "SELECT COUNT(*) FROM workloads w JOIN projects p ON w.project_id = p.project_id WHERE p.entity_id=?",
        entity_id);
    // COUNT(*) without GROUP BY yields exactly one row; the nullopt fallbacks give 0.
    return row ? row->get_u64(0).value_or(0) : 0;
}

std::uint64_t Workload::get_workloads_count_by_project_id(db::Tx& tx, std::uint64_t project_id) {
    const auto row = tx.query_first("SELECT COUNT(*) FROM workloads WHERE project_id=?", project_id);
    return row ? row->get_u64(0).value_or(0) : 0;
}

std::optional<WorkloadLmpConfig> Workload::lmp_config() const {
    // Checked first so that past this point a present lmp_url implies a present lmp_priority,
    // which makes the dereference below valid.
    if (has_broken_lmp_pairing()) {
        JIX_LOG("Workload::to_json invalid lmp pairing workload_uuid={} url_set={} pri_set={}", workload_uuid,
                lmp_url.has_value(), lmp_priority.has_value());
        throw Error("Invalid workload state");
    }
    if (!lmp_url) return std::nullopt;
    return WorkloadLmpConfig{.url = *lmp_url, .priority = *lmp_priority};
}

nlohmann::json Workload::to_json() const {
    // Computed before the object is built, so a half-set pair throws before any JSON is made.
    const auto lmp = lmp_config();
    return {
        {"workload_uuid", workload_uuid},
        {"workload_name", workload_name},
        {"workload_type", workload_type},
        {"workload_descr", workload_descr},
        {"lmp_config", lmp ? lmp->to_json() : nlohmann::json(nullptr)},
    };
}

nlohmann::json Workload::to_json_with_profiles(db::Tx& tx, std::uint64_t for_project_id) const {
    auto object = to_json();
    // Each link row of this workload yields one profile entry, so a link stored twice yields the
    // profile twice.
    const auto rows = tx.query(
        "SELECT p.profile_uuid, p.profile_name, p.profile_descr FROM profiles p JOIN workloads2profiles w2p ON "
        "p.profile_id = w2p.profile_id WHERE w2p.workload_id = ? AND p.project_id = ?",
        workload_id, for_project_id);
    auto profiles = nlohmann::json::array();
    for (const auto& row : rows) {
        // A NULL description becomes JSON null, unlike the name and UUID, which fall back to the
        // empty text.
        const auto descr = row.get_string(2);
        profiles.push_back({
            {"profile_uuid", row.get_string(0).value_or("")},
            {"profile_name", row.get_string(1).value_or("")},
            {"profile_descr", descr ? nlohmann::json(*descr) : nlohmann::json(nullptr)},
        });
    }
    // Added after to_json's five keys. The array is empty when the workload has no links to that
    // project's profiles.
    object["profiles"] = std::move(profiles);
    return object;
}

}  // namespace jix
