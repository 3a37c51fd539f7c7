/*
 * Loads and stores rows of `projects`, each joined with its owning entity, through the
 * transaction's query and exec calls. The full lookups select the same eight project columns in
 * one order and pass each row to project_from_row. The offset is 1 when the id comes first and 0
 * when the caller already knows it. The membership and default-project lookups read three columns
 * through project_ref_from_row instead. Most methods wrap their statement in a try block that
 * writes one task-log line and throws a message of their own, while the query_first lookups and
 * set_color_by_uuid let a failure pass on. A Project built by make has no id until store_as_new
 * inserts it.
 */
#include "jixshared/records/project.hpp"

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/random.hpp"

namespace jix {
namespace {

// Reads the project columns starting at `first`, in the order the full lookups select them: name, uuid,
// description, colour, entity id, entity name, entity uuid, LMP default.
Project project_from_row(const db::Row& row, std::size_t first, std::uint64_t project_id) {
    // Absent text columns become empty strings, a missing entity id becomes 0 and a missing LMP
    // flag becomes false. Only the description keeps its absence, so to_json can send it as null.
    // Example: with first = 1, column 3 is the description and column 8 is the LMP default.
    return Project{
        .project_id = project_id,
        .project_name = row.get_string(first).value_or(""),
        .project_uuid = row.get_string(first + 1).value_or(""),
        .project_descr = row.get_string(first + 2),
        .project_color = row.get_string(first + 3).value_or(""),
        .entity_id = row.get_u64(first + 4).value_or(0),
        .entity_name = row.get_string(first + 5).value_or(""),
        .entity_uuid = row.get_string(first + 6).value_or(""),
        .lmp_enabled_default = row.get_bool(first + 7).value_or(false),
    };
}

// Expects project_id, project_name and project_uuid at columns 0 to 2, the order both query_first
// lookups select them in.
ProjectRef project_ref_from_row(const db::Row& row) {
    return ProjectRef{
        .project_id = row.get_u64(0).value_or(0),
        .project_name = row.get_string(1).value_or(""),
        .project_uuid = row.get_string(2).value_or(""),
    };
}

}  // namespace

Project Project::make(const Entity& entity, std::string name, std::optional<std::string> descr,
                      std::optional<std::string> color) {
    // The UUID is drawn here, before any insert, so store_as_new writes the one the caller already
    // holds. The entity's fields are copied, so the Entity need not outlive the Project.
    return Project{
        .project_id = 0,
        .project_name = std::move(name),
        .project_uuid = random::uuid_v4(),
        .project_descr = std::move(descr),
        .project_color = color ? std::move(*color) : std::string(DEFAULT_COLOR),
        .entity_id = entity.entity_id,
        .entity_name = entity.entity_name,
        .entity_uuid = entity.entity_uuid,
        .lmp_enabled_default = false,
    };
}

std::uint64_t Project::store_as_new(db::Tx& tx) {
    try {
        // The three reboot-schedule columns are written as literal zeros rather than bound values,
        // because Project has no fields for them.
        tx.exec(
            "INSERT INTO projects (project_name, project_descr, project_uuid, entity_id, project_color, "
            "lmp_enabled_default, crs_default_minutes_after_midnight, crs_default_anchor, "
            "crs_default_days_after_anchor) VALUES (?, ?, ?, ?, ?, ?, 0, 0, 0)",
            project_name, project_descr, project_uuid, entity_id, project_color, lmp_enabled_default);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not Project::store_as_new, unable to execute statement: {}", e.what());
        throw Error("Failed to create project");
    }
    // Read on the same transaction right after the insert. project_id is assigned only once both
    // steps succeed, so a failed call leaves it unchanged.
    const std::uint64_t id = tx.last_insert_id();
    if (id == 0) {
        // The connection reports no generated id as 0.
        JIX_LOG("Could not Project::store_as_new, unable to get insert_id: None");
        throw Error("Failed to create project");
    }
    project_id = id;
    return id;
}

Project Project::get_by_uuid(db::Tx& tx, std::string_view project_uuid) {
    std::optional<Project> found;
    try {
        // Column 0 is the id, so the project columns start at offset 1.
        const auto rows = tx.query(
            "SELECT project_id, p.project_name, p.project_uuid, p.project_descr, p.project_color, e.entity_id, "
            "e.entity_name, e.entity_uuid, p.lmp_enabled_default FROM projects p, entities e WHERE e.entity_id = "
            "p.entity_id AND project_uuid=?",
            project_uuid);
        // A UUID held by two projects names neither of them.
        if (rows.size() == 1) found = project_from_row(rows.front(), 1, rows.front().get_u64(0).value_or(0));
    } catch (const Error& e) {
        JIX_LOG("Could not project::get_by_uuid, unable to execute statement: {}", e.what());
        throw Error("Failed to get project");
    }
    // This throw sits outside the try block, so the catch of Error cannot turn "No project" into
    // "Failed to get project". Both zero rows and two or more rows end here.
    if (!found) {
        JIX_LOG("Unknown project: \"{}\"", project_uuid);
        throw Error("No project");
    }
    return *found;
}

std::uint64_t Project::get_id_by_uuid_in_entity(db::Tx& tx, std::string_view project_uuid, std::uint64_t entity_id) {
    // Any error of the lookup, including its "No project", passes on unchanged. The entity
    // comparison then gives a foreign project that same message.
    const auto project = get_by_uuid(tx, project_uuid);
    if (project.entity_id != entity_id) {
        JIX_LOG("project_uuid {} is not a project of entity_id {}", project_uuid, entity_id);
        throw Error("No project");
    }
    return project.project_id;
}

Project Project::get_by_id(db::Tx& tx, std::uint64_t project_id) {
    std::optional<Project> found;
    try {
        const auto rows = tx.query(
            "SELECT p.project_name, p.project_uuid, p.project_descr, p.project_color, e.entity_id, e.entity_name, "
            "e.entity_uuid, p.lmp_enabled_default FROM projects p, entities e WHERE e.entity_id = p.entity_id AND "
            "project_id=?",
            project_id);
        // The id is not selected, so the eight project columns start at offset 0 and the given id
        // is stored as is.
        if (rows.size() == 1) found = project_from_row(rows.front(), 0, project_id);
    } catch (const Error& e) {
        JIX_LOG("Could not project::get_by_id, unable to execute statement: {}", e.what());
        throw Error("Failed to get project");
    }
    if (!found) {
        JIX_LOG("Unknown project: {}", project_id);
        throw Error("No project");
    }
    return *found;
}

std::vector<Project> Project::get_by_user_id(db::Tx& tx, std::uint64_t user_id) {
    try {
        const auto rows = tx.query(
            "SELECT p.project_id, p.project_name, p.project_uuid, p.project_descr, p.project_color, e.entity_id, "
            "e.entity_name, e.entity_uuid, p.lmp_enabled_default FROM projects p, users2projects u2p, entities e "
            "WHERE p.project_id = u2p.project_id AND p.entity_id = e.entity_id AND u2p.user_id=?",
            user_id);
        // Built and returned inside the try block, so a failure never yields a partial list.
        std::vector<Project> projects;
        projects.reserve(rows.size());
        for (const auto& row : rows) projects.push_back(project_from_row(row, 1, row.get_u64(0).value_or(0)));
        return projects;
    } catch (const Error& e) {
        JIX_LOG("Could not project::get_by_user_id, unable to execute statement: {}", e.what());
        throw Error("Failed to get projects");
    }
}

ProjectRef Project::get_project_by_uuid_and_user_id(db::Tx& tx, std::uint64_t user_id, std::string_view project_uuid) {
    const auto row = tx.query_first(
        "SELECT p.project_id, p.project_name, p.project_uuid FROM users2projects u2p, projects p WHERE u2p.project_id "
        "= p.project_id AND u2p.user_id = ? AND p.project_uuid = ?",
        user_id, project_uuid);
    // Not telling "no such project" from "not yours" keeps other tenants' project UUIDs unprobeable.
    if (!row) throw Error("Project not found or access denied");
    return project_ref_from_row(*row);
}

ProjectRef Project::get_default_by_user_id(db::Tx& tx, std::uint64_t user_id) {
    const auto row = tx.query_first(
        "SELECT p.project_id, p.project_name, p.project_uuid FROM users u, projects p WHERE u.default_project_id = "
        "p.project_id AND u.user_id=?",
        user_id);
    if (!row) throw Error("Default project not found for user");
    return project_ref_from_row(*row);
}

bool Project::get_lmp_enabled_default_by_uuid(db::Tx& tx, std::string_view project_uuid, std::uint64_t entity_id) {
    // An optional rather than a plain bool tells a missing row from a stored false. No row leaves
    // it empty and ends in "No project", while a NULL column reads as false.
    std::optional<bool> enabled;
    try {
        const auto row = tx.query_first("SELECT lmp_enabled_default FROM projects WHERE project_uuid=? AND entity_id=?",
                                        project_uuid, entity_id);
        if (row) enabled = row->get_bool(0).value_or(false);
    } catch (const Error& e) {
        JIX_LOG("Could not Project::get_lmp_enabled_default_by_uuid, unable to execute statement: {}", e.what());
        throw Error("Failed to get project LMP default");
    }
    // Outside the try block, so this message is not replaced by the database-failure one.
    if (!enabled) throw Error("No project");
    return *enabled;
}

void Project::set_lmp_enabled_default_by_uuid(db::Tx& tx, bool enabled, std::string_view project_uuid,
                                              std::uint64_t entity_id) {
    try {
        // Filtering on both the UUID and the entity makes a foreign or unknown UUID match no row.
        // The number of affected rows is not checked.
        tx.exec("UPDATE projects SET lmp_enabled_default=? WHERE project_uuid=? AND entity_id=?", enabled, project_uuid,
                entity_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not Project::set_lmp_enabled_default_by_uuid, unable to execute statement: {}", e.what());
        throw Error("Failed to set project LMP default");
    }
}

void Project::set_color_by_uuid(db::Tx& tx, std::string_view color, std::string_view project_uuid) {
    tx.exec("UPDATE projects SET project_color=? WHERE project_uuid=?", color, project_uuid);
}

void Project::update_by_id(db::Tx& tx, std::uint64_t project_id, std::string_view name,
                           const std::optional<std::string>& descr) {
    try {
        tx.exec("UPDATE projects SET project_name = ?, project_descr = ? WHERE project_id = ?", name, descr,
                project_id);
    } catch (const db::DbError& e) {
        // The id goes into the log line, so the failing project can be told apart there.
        JIX_LOG("update_by_id: failed for project_id={}: {}", project_id, e.what());
        throw Error("Failed to update project");
    }
}

nlohmann::json Project::to_json() const {
    // Leaves out both ids and lmp_enabled_default. The description becomes null when absent,
    // unlike the other text fields, which fall back to the empty string.
    return nlohmann::json{
        {"project_uuid", project_uuid},
        {"project_name", project_name},
        {"project_descr", project_descr ? nlohmann::json(*project_descr) : nlohmann::json(nullptr)},
        {"entity_uuid", entity_uuid},
        {"entity_name", entity_name},
        {"project_color", project_color},
    };
}

std::vector<Project> Project::get_by_entity_id(db::Tx& tx, std::uint64_t entity_id) {
    // Declared outside the try block so the loop can fill it straight from the rows. A failure
    // throws before the return, so no partial list escapes.
    std::vector<Project> projects;
    try {
        for (const auto& row : tx.query(
                 "SELECT project_id, p.project_name, p.project_uuid, p.project_descr, p.project_color, e.entity_id, "
                 "e.entity_name, e.entity_uuid, p.lmp_enabled_default FROM projects p, entities e WHERE e.entity_id = "
                 "p.entity_id AND p.entity_id = ? ORDER BY project_id",
                 entity_id)) {
            // Uses the same offset-1 layout as get_by_uuid. ORDER BY project_id fixes the order
            // that get_by_user_id leaves to the database.
            projects.push_back(project_from_row(row, 1, row.get_u64(0).value_or(0)));
        }
    } catch (const Error& e) {
        JIX_LOG("Could not Project::get_by_entity_id, unable to execute statement: {}", e.what());
        throw Error("Failed to load projects");
    }
    return projects;
}

}  // namespace jix
