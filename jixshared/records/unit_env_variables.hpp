// The environment variables of a unit version (table `unit_env_variables`): name and value pairs the clusters get
// with the unit. A name occurs at most once per version (primary key), and names are compared byte for byte (the
// column's collation is binary, without padding: "A", "a" and "A " are three variables).
//
// Names beginning with PROTECTED_PREFIX belong to the system: the browser methods never set them and refuse to
// unset them, and `store` keeps them. This layer applies every other change as sent; frozen checks belong to callers.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "jixshared/db/client.hpp"

namespace jix {

struct UnitEnvVariables {
    // The seven characters that begin a protected name, compared byte for byte.
    static constexpr std::string_view PROTECTED_PREFIX = "VELMOR_";

    std::string variable_name;
    std::string variable_value;

    bool operator==(const UnitEnvVariables&) const = default;

    // True when `name` begins with PROTECTED_PREFIX (the prefix alone included).
    static bool is_protected_name(std::string_view name) noexcept { return name.starts_with(PROTECTED_PREFIX); }

    // The version's variables in the order the database returns them. Throws "Failed to get unit environment
    // variables" (one task-log line).
    static std::vector<UnitEnvVariables> get_by_unit_version_id(db::Tx& tx, std::uint64_t unit_version_id);
    // Replaces the version's unprotected variables with `variables`, in name order: the protected ones stay, every
    // other is deleted first. Throws "Failed to delete unit environment variables" or "Failed to store unit
    // environment variables" (one task-log line), the latter also for two entries of one name.
    static void store(db::Tx& tx, std::uint64_t unit_version_id, const std::vector<UnitEnvVariables>& variables);
    // Deletes the names in `unset` (one statement; none for an empty list), then sets each pair of `set` in name
    // order (pairs of one name in list order, so the last one wins),
    // updating the variable of that name or inserting it when the version has none; a name in both lists ends up
    // set. Setting the value a variable already holds keeps its one row. Throws "Failed to unset unit environment
    // variables" or "Failed to set unit environment variable" (one task-log line).
    static void update_env_variables(db::Tx& tx, std::uint64_t unit_version_id,
                                     const std::vector<UnitEnvVariables>& set, const std::vector<std::string>& unset);
    // Deletes the named variables, one statement per name in name order; unknown names are no error. Throws "Failed
    // to delete unit environment variables" (one task-log line).
    static void delete_variables(db::Tx& tx, std::uint64_t unit_version_id, const std::vector<std::string>& names);
    // Copies every variable of the source version to the new version. Throws "Failed to copy unit environment
    // variables" (one task-log line).
    static void copy_env_variables(db::Tx& tx, std::uint64_t new_unit_version_id, std::uint64_t source_unit_version_id);

    // {"variable_name", "variable_value"}.
    nlohmann::json to_json() const;
};

}  // namespace jix
