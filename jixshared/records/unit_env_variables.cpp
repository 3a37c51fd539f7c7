#include "jixshared/records/unit_env_variables.hpp"

#include <algorithm>

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace jix {
namespace {

// The variables in the order of the table's key (the name, compared byte by byte), entries of one name in list
// order: requests that write several rows of one version write them in one order and so never wait for each other
// in a circle.
std::vector<UnitEnvVariables> by_name(std::vector<UnitEnvVariables> variables) {
    std::ranges::stable_sort(variables, {}, &UnitEnvVariables::variable_name);
    return variables;
}

}  // namespace

std::vector<UnitEnvVariables> UnitEnvVariables::get_by_unit_version_id(db::Tx& tx, std::uint64_t unit_version_id) {
    std::vector<db::Row> rows;
    try {
        rows = tx.query("SELECT variable_name, variable_value FROM unit_env_variables WHERE unit_version_id = ?",
                        unit_version_id);
    } catch (const db::DbError& e) {
        JIX_LOG("UnitEnvVariables::get_by_unit_version_id failed for unit_version_id {}: {}", unit_version_id,
                e.what());
        throw Error("Failed to get unit environment variables");
    }
    std::vector<UnitEnvVariables> variables;
    variables.reserve(rows.size());
    for (const auto& row : rows) {
        variables.push_back(UnitEnvVariables{.variable_name = row.get_string(0).value_or(""),
                                             .variable_value = row.get_string(1).value_or("")});
    }
    return variables;
}

void UnitEnvVariables::store(db::Tx& tx, std::uint64_t unit_version_id,
                             const std::vector<UnitEnvVariables>& variables) {
    try {
        // The browser can neither set nor unset a protected name, so a replacement must not drop one either. The
        // comparison is exact: the column's collation is binary.
        tx.exec("DELETE FROM unit_env_variables WHERE unit_version_id = ? AND LEFT(variable_name, ?) <> ?",
                unit_version_id, PROTECTED_PREFIX.size(), PROTECTED_PREFIX);
    } catch (const db::DbError& e) {
        JIX_LOG("Unable to execute delete statement: {}", e.what());
        throw Error("Failed to delete unit environment variables");
    }
    for (const auto& variable : by_name(variables)) {
        try {
            tx.exec("INSERT INTO unit_env_variables (unit_version_id, variable_name, variable_value) VALUES (?, ?, ?)",
                    unit_version_id, variable.variable_name, variable.variable_value);
        } catch (const db::DbError& e) {
            JIX_LOG("Unable to execute insert statement: {}", e.what());
            throw Error("Failed to store unit environment variables");
        }
    }
}

void UnitEnvVariables::update_env_variables(db::Tx& tx, std::uint64_t unit_version_id,
                                            const std::vector<UnitEnvVariables>& set,
                                            const std::vector<std::string>& unset) {
    if (!unset.empty()) {
        std::string sql = "DELETE FROM unit_env_variables WHERE unit_version_id = ? AND variable_name IN (";
        std::vector<db::Param> params{db::param_of(unit_version_id)};
        for (std::size_t i = 0; i < unset.size(); ++i) {
            sql += i == 0 ? "?" : ",?";
            params.push_back(db::param_of(unset[i]));
        }
        sql += ")";
        try {
            tx.exec_params(sql, params);
        } catch (const db::DbError& e) {
            JIX_LOG("Failed to unset env variables: {}", e.what());
            throw Error("Failed to unset unit environment variables");
        }
    }
    for (const auto& variable : by_name(set)) {
        try {
            // One statement whether the variable exists or not: an update that finds nothing to change reports no
            // row, and a check read after it would miss the variable that another request has inserted but not yet
            // committed.
            tx.exec(
                "INSERT INTO unit_env_variables (unit_version_id, variable_name, variable_value) VALUES (?, ?, ?) ON "
                "DUPLICATE KEY UPDATE variable_value = VALUES(variable_value)",
                unit_version_id, variable.variable_name, variable.variable_value);
        } catch (const db::DbError& e) {
            JIX_LOG("Failed to set env variable {}: {}", variable.variable_name, e.what());
            throw Error("Failed to set unit environment variable");
        }
    }
}

void UnitEnvVariables::delete_variables(db::Tx& tx, std::uint64_t unit_version_id,
                                        const std::vector<std::string>& names) {
    auto sorted = names;
    std::ranges::sort(sorted);
    for (const auto& name : sorted) {
        try {
            tx.exec("DELETE FROM unit_env_variables WHERE unit_version_id = ? AND variable_name = ?", unit_version_id,
                    name);
        } catch (const db::DbError& e) {
            JIX_LOG("Unable to execute statement: {}", e.what());
            throw Error("Failed to delete unit environment variables");
        }
    }
}

void UnitEnvVariables::copy_env_variables(db::Tx& tx, std::uint64_t new_unit_version_id,
                                          std::uint64_t source_unit_version_id) {
    try {
        tx.exec(
            "INSERT INTO unit_env_variables (unit_version_id, variable_name, variable_value) SELECT ?, "
            "variable_name, variable_value FROM unit_env_variables WHERE unit_version_id = ?",
            new_unit_version_id, source_unit_version_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Unable to execute statement: {}", e.what());
        throw Error("Failed to copy unit environment variables");
    }
}

nlohmann::json UnitEnvVariables::to_json() const {
    return {{"variable_name", variable_name}, {"variable_value", variable_value}};
}

}  // namespace jix
