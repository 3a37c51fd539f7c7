/*
 * Implements the browser handlers for units and their versions: creation with a first version,
 * listing and reading, updates of the unit row, in-place edits of a version, and the variables of
 * a version. Every handler reads its inputs through json_util and scopes each lookup to the
 * caller's current project. The variable methods resolve their version through
 * find_target_version: without a lock for reading, under the unit's lock for writing. A write then
 * runs refuse_frozen_newest before it validates the list, so a frozen newest version is refused
 * before any element is examined. Failures are logged with the handler's context; most then
 * rethrow, while store failures become short fixed texts.
 */
#include "corvane/handlers/unit_handlers.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/container_registry.hpp"
#include "jixshared/records/unit.hpp"
#include "jixshared/records/unit_env_variables.hpp"
#include "jixshared/records/unit_version.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/quote.hpp"
#include "jixshared/util/random.hpp"
#include "jixshared/util/url.hpp"

namespace corvane {

using jix::Error;
using jix::Unit;
using jix::UnitEnvVariables;
using jix::UnitVersion;
using nlohmann::json;
namespace json_util = jix::json_util;

namespace {

// Inclusive bounds shared by memory in GB and by vCPU count: 1 and 64 pass, while 0 and 65 are
// refused.
constexpr std::uint64_t MIN_VM_SIZE = 1;
constexpr std::uint64_t MAX_VM_SIZE = 64;
// A SHA-256 digest is 32 bytes, which is 64 hex digits.
constexpr std::size_t SHA256_HEX_DIGITS = 64;

bool is_sha256_hex(std::string_view text) {
    // Only the length and the character set are checked; letter case is free, so upper-case and
    // lower-case digests both pass.
    if (text.size() != SHA256_HEX_DIGITS) return false;
    for (const char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

std::string joined(const std::vector<std::string>& names) {
    // {"A", "B", "C"} gives "A, B, C", a single name gives itself, and an empty list gives "".
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// The unit's full object (Unit::to_full_json) as the browser gets it: the web access with "has_ssl_key" in place of
// its private key.
json for_browser(const Unit& unit, json full) {
    // Without web access the full object is returned unchanged; otherwise its "web_access" entry
    // is replaced.
    if (unit.web_access) full["web_access"] = unit.web_access->to_browser_json();
    return full;
}

// The version a variable method addresses, and whether it is the unit's newest. The unit's newest version is
// loaded also when a number is given, so a unit without any version fails here.
struct TargetVersion {
    // Zero only until set; every return path fills it from a loaded version.
    std::uint64_t unit_version_id = 0;
    // True when no number was given, or when the given number resolves to the newest version's id.
    bool is_newest = false;
};

// How find_target_version reads the versions: without a lock for a listing; for a write, under the unit's lock and
// as committed now, so that a version created by a request that committed first is the newest (an unversioned write
// goes into it) and the version stays the newest until this write commits.
enum class Target { to_read, to_write };

TargetVersion find_target_version(jix::db::Tx& tx, std::uint64_t project_id, const json& body, std::string_view context,
                                  Target purpose) {
    // The unit UUID is required, while the version number is optional; a non-integer number counts
    // as absent.
    const auto unit_uuid = json_util::get_string(body, "/unit_uuid", context);
    const auto version = json_util::get_opt_u64(body, "/unit_version");
    Unit unit;
    try {
        // The unit lookup is scoped to the project, so a UUID of another project fails here and
        // the error is rethrown unchanged.
        unit = Unit::get_by_unit_uuid(tx, unit_uuid, project_id);
    } catch (const Error& e) {
        JIX_LOG("{}: failed to load unit {}: {}", context, unit_uuid, e.what());
        throw;
    }
    // Writes read rows as locked and current, while reads use the transaction's snapshot.
    const auto read = purpose == Target::to_write ? jix::db::Read::for_update : jix::db::Read::snapshot;
    UnitVersion newest;
    try {
        // The lock is taken before the newest version is read, so a concurrent writer finishing
        // first is seen and a later one waits until this transaction ends.
        if (purpose == Target::to_write) UnitVersion::lock_versions_of_unit(tx, unit.unit_id);
        // This is loaded even when a number is given, because is_newest compares against it; a
        // unit with no version throws here.
        newest = UnitVersion::get_newest_by_unit_id(tx, unit.unit_id, unit.unit_type, read);
    } catch (const Error& e) {
        JIX_LOG("{}: failed to get newest version for unit_id {}: {}", context, unit.unit_id, e.what());
        throw;
    }
    // Unversioned requests always target the newest version.
    if (!version) return {.unit_version_id = newest.unit_version_id, .is_newest = true};
    try {
        // Without details (type 0): only the id is needed.
        const auto target = purpose == Target::to_write
                                ? UnitVersion::get_by_unit_id_and_version(tx, unit.unit_id, *version, 0, read)
                                : UnitVersion::get_unit_version_id_by_unit_version_and_id(tx, *version, unit.unit_id);
        // The comparison is by id. For example, when version 3 is the newest, a request for 3 gets
        // is_newest true and a request for 2 gets false.
        return {.unit_version_id = target.unit_version_id,
                .is_newest = target.unit_version_id == newest.unit_version_id};
    } catch (const Error& e) {
        JIX_LOG("{}: failed to resolve unit_version_id for unit_id {} version {}: {}", context, unit.unit_id, *version,
                e.what());
        throw;
    }
}

// The frozen rule of the variable methods: only the newest version's flag counts. The flag is read as committed
// now, under the unit's lock that find_target_version took for the write.
void refuse_frozen_newest(jix::db::Tx& tx, const TargetVersion& target) {
    // A version with no recorded flag counts as not frozen.
    const bool frozen = UnitVersion::is_frozen(tx, target.unit_version_id).value_or(false);
    // A frozen older version stays editable, because only the newest version's flag blocks the
    // change.
    if (target.is_newest && frozen) {
        throw Error("This version is frozen; create a new version to modify env variables");
    }
}

// An optional list of texts read the strict way: a missing key, a non-array or any element that is not a text
// leaves the usual "not found" line (the task log is then printed) and gives the empty list, never an error.
std::vector<std::string> optional_text_list(const json& body, std::string_view path, std::string_view context) {
    try {
        // Any Error, including the strict reader's wrong-kind error, is swallowed here and yields
        // the empty list.
        return json_util::get_strict_string_array(body, path, context);
    } catch (const Error&) {
        return {};
    }
}

// The variable changes of an in-place edit: `/set_env` as "name=value" texts (an entry without '=' is dropped; the
// value is everything after the first '='), no protected name among them, then `/unset_env`.
struct EnvChanges {
    std::vector<UnitEnvVariables> set;
    std::vector<std::string> unset;
};

EnvChanges read_env_changes(const json& body, std::string_view context) {
    EnvChanges changes;
    for (const auto& entry : optional_text_list(body, "/set_env", context)) {
        // The split is at the first '=': "A=b=c" gives name "A" and value "b=c", "=x" gives name
        // "" and value "x", and "FOO" is skipped.
        const auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        changes.set.push_back({.variable_name = entry.substr(0, eq), .variable_value = entry.substr(eq + 1)});
    }
    // Checked after parsing, across all set entries; the first protected name throws, and nothing
    // has been written yet.
    for (const auto& variable : changes.set) {
        if (UnitEnvVariables::is_protected_name(variable.variable_name)) {
            JIX_LOG("{}: Cannot set protected environment variable: {}", context, variable.variable_name);
            throw Error("Cannot set protected environment variable");
        }
    }
    // The unset names are read as they come, with no protected-name check in this function.
    changes.unset = optional_text_list(body, "/unset_env", context);
    return changes;
}

}  // namespace

// ---- creation ----

bool UnitHandlers::is_supported_vm_image_path(std::string_view path) {
    // Case-sensitive suffix match on the path: "/img/a.qcow2" and "/img/a.qcow2.zst" pass, while
    // "/img/a.QCOW2" and "/img/a.qcow2.gz" fail.
    return path.ends_with(".qcow2") || path.ends_with(".qcow2.zst");
}

json UnitHandlers::create_unit(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "UnitHandlers::create_unit";
    const auto user = auth.user_or_err();
    Unit unit;
    // The UUID is generated on the server; any unit UUID in the body is not read.
    unit.unit_uuid = jix::random::uuid_v4();
    unit.project_id = user.project_id;
    unit.unit_name = json_util::get_string(body, "/unit_name", CONTEXT);
    unit.unit_descr = json_util::get_string(body, "/unit_descr", CONTEXT);
    unit.unit_type = json_util::get_u64(body, "/unit_type", CONTEXT);
    unit.run_as = json_util::get_opt_string(body, "/run_as");
    unit.node_cnt = json_util::get_u64(body, "/node_cnt", CONTEXT);
    unit.scale = json_util::get_bool(body, "/scale", CONTEXT);
    unit.cluster_cnt = json_util::get_u64(body, "/cluster_cnt", CONTEXT);
    // Types 1–4 pass. Type 4 matches none of the branches below, so its first version is stored
    // without cmd, container or VM details.
    if (unit.unit_type == 0 || unit.unit_type > 4) {
        JIX_LOG("UnitHandlers::create_unit: Invalid unit type: {}", unit.unit_type);
        throw Error("Invalid unit type");
    }

    UnitVersion first;
    if (unit.unit_type == 1) {
        first.cmd = jix::UnitVersionCmd{.cmd = json_util::get_string(body, "/cmd", CONTEXT)};
    } else if (unit.unit_type == 2) {
        const auto registry_uuid = json_util::get_string(body, "/container_registry_uuid", CONTEXT);
        jix::ContainerRegistry registry;
        try {
            // The registry must belong to the caller's project; any lookup error, a missing
            // registry included, becomes the single generic text.
            registry = jix::ContainerRegistry::get_by_container_registry_uuid(tx, registry_uuid, user.project_id);
        } catch (const Error& e) {
            JIX_LOG("UnitHandlers::create_unit: failed to load container registry for project_id {}: {}",
                    user.project_id, e.what());
            throw Error("Failed to get container registry");
        }
        // A new container version starts with no mounts; the update_container edit can set them
        // later.
        first.container = jix::UnitVersionContainer{
            .image = json_util::get_string(body, "/container_image", CONTEXT),
            .mount_persistent = std::nullopt,
            .mount_shared = std::nullopt,
            .container_registry_id = registry.container_registry_id,
            .provision_mode = json_util::get_u8(body, "/provision_mode", CONTEXT),
        };
    } else if (unit.unit_type == 3) {
        // All four VM fields are read before any check, so a missing field fails as Invalid Input
        // ahead of the range checks.
        auto image = json_util::get_string(body, "/vm_image", CONTEXT);
        const auto memory_gb = json_util::get_u64(body, "/vm_memory_gb", CONTEXT);
        const auto vcpus = json_util::get_u64(body, "/vm_vcpus", CONTEXT);
        auto sha256sum = json_util::get_string(body, "/sha256sum", CONTEXT);
        std::string path;
        try {
            path = std::string(jix::url::parse(image).encoded_path());
        } catch (const Error&) {
            // Any parse failure becomes one text, and the parser's own reason is not logged.
            throw Error("VM Image must be a valid URL");
        }
        if (!is_supported_vm_image_path(path)) {
            JIX_LOG("UnitHandlers::create_unit: vm_image must end with .qcow2 or .qcow2.zst: {}", image);
            throw Error("VM Image must end with .qcow2 or .qcow2.zst");
        }
        if (memory_gb < MIN_VM_SIZE || memory_gb > MAX_VM_SIZE) {
            JIX_LOG("UnitHandlers::create_unit: vm_memory_gb must be between 1gb and 64gb: {}", memory_gb);
            throw Error("VM Memory must be between 1gb and 64gb");
        }
        if (vcpus < MIN_VM_SIZE || vcpus > MAX_VM_SIZE) {
            JIX_LOG("UnitHandlers::create_unit: vm_vcpus must be between 1 and 64: {}", vcpus);
            throw Error("VM CPUs must be between 1 and 64");
        }
        if (!is_sha256_hex(sha256sum)) {
            // The digest is quoted in the log so that spaces or an empty value stay visible.
            JIX_LOG("UnitHandlers::create_unit: sha256sum must be a valid 64-character hexadecimal string: {}",
                    jix::quoted(sha256sum));
            throw Error("Hash value must be a valid 64-character hexadecimal string");
        }
        // The image is stored as sent, not as the parser wrote it back.
        first.vm = jix::UnitVersionVM{.image = std::move(image),
                                      .sha256sum = std::move(sha256sum),
                                      .memory_gb = memory_gb,
                                      .vcpus = vcpus,
                                      .upgrade_strategy = 0};
    }

    try {
        // The unit is stored before its version, because the version needs unit.unit_id, which is
        // read right after.
        unit.store_as_new(tx);
    } catch (const Error& e) {
        JIX_LOG("UnitHandlers::create_unit: failed to store new unit '{}' (project_id={}): {}", unit.unit_name,
                user.project_id, e.what());
        throw Error("Failed to create unit");
    }
    first.unit_id = unit.unit_id;
    try {
        // The version is stored in the same transaction as the unit.
        first.store_as_new(tx);
    } catch (const Error& e) {
        JIX_LOG("UnitHandlers::create_unit: failed to store initial unit version for unit_id {}: {}", unit.unit_id,
                e.what());
        throw Error("Failed to create unit version");
    }
    return {{"unit_uuid", unit.unit_uuid}};
}

// ---- environment variables of a version ----

json UnitHandlers::list_env_variables(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "UnitHandlers::list_env_variables";
    const auto user = auth.user_or_err();
    // Listing takes no lock; without /unit_version it lists the newest version's variables.
    const auto target = find_target_version(tx, user.project_id, body, CONTEXT, Target::to_read);
    std::vector<UnitEnvVariables> variables;
    try {
        variables = UnitEnvVariables::get_by_unit_version_id(tx, target.unit_version_id);
    } catch (const Error& e) {
        JIX_LOG("UnitHandlers::list_env_variables: failed to load env vars for unit_version_id {}: {}",
                target.unit_version_id, e.what());
        throw;
    }
    auto list = json::array();
    for (const auto& variable : variables) list.push_back(variable.to_json());
    return {{"unit_env_variables", std::move(list)}};
}

json UnitHandlers::set_env_variables(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "UnitHandlers::set_env_variables";
    const auto user = auth.user_or_err();
    // The write lock on the unit's versions is taken before the frozen check, so both decisions
    // see the same committed newest version.
    const auto target = find_target_version(tx, user.project_id, body, CONTEXT, Target::to_write);
    refuse_frozen_newest(tx, target);

    // select gives null for a missing key; a present value of any other kind fails the is_array
    // test.
    const json* list = json_util::select(body, "/variables");
    if (list == nullptr || !list->is_array()) {
        JIX_LOG("UnitHandlers::set_env_variables: Missing or invalid variables array");
        throw Error("Missing or invalid variables array");
    }
    std::vector<UnitEnvVariables> variables;
    std::vector<std::string> refused;
    // Every element is validated before anything is stored. A malformed element throws
    // immediately, while protected names are collected so that all of them are reported together.
    for (const auto& element : *list) {
        if (!element.is_object()) {
            JIX_LOG("UnitHandlers::set_env_variables: Expected object in variables array at {}",
                    json_util::render(element));
            throw Error("Expected object in variables array");
        }
        const auto name = element.find("name");
        if (name == element.end() || !name->is_string()) {
            JIX_LOG("UnitHandlers::set_env_variables: Missing or invalid 'name' field in variable object at {}",
                    json_util::render(element));
            throw Error("Missing or invalid 'name' field");
        }
        const auto value = element.find("value");
        if (value == element.end() || !value->is_string()) {
            JIX_LOG("UnitHandlers::set_env_variables: Missing or invalid 'value' field in variable object at {}",
                    json_util::render(element));
            throw Error("Missing or invalid 'value' field");
        }
        // The name is tested by reference without a copy; a value that is present and a text is
        // still required for a protected name.
        if (UnitEnvVariables::is_protected_name(name->get_ref<const std::string&>())) {
            refused.push_back(name->get<std::string>());
        } else {
            variables.push_back(
                {.variable_name = name->get<std::string>(), .variable_value = value->get<std::string>()});
        }
    }
    if (!refused.empty()) {
        JIX_LOG("UnitHandlers::set_env_variables: Cannot set protected environment variables: {}", joined(refused));
        // The client sees the refused names, for example "Cannot set protected environment
        // variables: A, B".
        throw Error("Cannot set protected environment variables: " + joined(refused));
    }
    // An empty list leaves the variables as they are.
    if (variables.empty()) return {{"ok", true}};
    try {
        UnitEnvVariables::store(tx, target.unit_version_id, variables);
    } catch (const Error& e) {
        JIX_LOG("UnitHandlers::set_env_variables: failed to store env vars for unit_version_id {}: {}",
                target.unit_version_id, e.what());
        throw Error("Failed to save environment variables");
    }
    return {{"ok", true}};
}

json UnitHandlers::unset_env_variables(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "UnitHandlers::unset_env_variables";
    const auto user = auth.user_or_err();
    const auto target = find_target_version(tx, user.project_id, body, CONTEXT, Target::to_write);
    refuse_frozen_newest(tx, target);

    const json* list = json_util::select(body, "/variables");
    // This path throws without a log line, unlike set_env_variables.
    if (list == nullptr || !list->is_array()) throw Error("Missing or invalid variables array");
    std::vector<std::string> names;
    std::vector<std::string> refused;
    for (const auto& element : *list) {
        // find is only called on objects; for any other element the end iterator of the element
        // stands in, and the test below throws.
        const auto name = element.is_object() ? element.find("name") : element.end();
        if (!element.is_object() || name == element.end() || !name->is_string()) {
            throw Error("Missing or invalid 'name' field in variable object");
        }
        names.push_back(name->get<std::string>());
        // Protected names are gathered after the whole name list is built, so every element is
        // checked for shape first.
        if (UnitEnvVariables::is_protected_name(names.back())) refused.push_back(names.back());
    }
    if (!refused.empty()) {
        JIX_LOG("UnitHandlers::unset_env_variables: Cannot unset protected environment variables: {}", joined(refused));
        // Unlike the set path, the client text here omits the names; they appear only in the log.
        throw Error("Cannot unset protected environment variables");
    }
    // An empty list returns without touching the database, just as in set_env_variables.
    if (names.empty()) return {{"ok", true}};
    try {
        UnitEnvVariables::delete_variables(tx, target.unit_version_id, names);
    } catch (const Error& e) {
        JIX_LOG("UnitHandlers::unset_env_variables: failed to delete env vars [{}] for unit_version_id {}: {}",
                joined(names), target.unit_version_id, e.what());
        throw Error("Failed to delete environment variables");
    }
    return {{"ok", true}};
}

// ---- reads, update and counts ----

json UnitHandlers::list(jix::db::Tx& tx, const jix::Auth& auth, const json&) {
    const auto user = auth.user_or_err();
    std::vector<Unit> units;
    try {
        units = Unit::get_by_project_id(tx, user.project_id);
    } catch (const Error& e) {
        JIX_LOG("UnitHandlers::list: failed to load units for project_id {}: {}", user.project_id, e.what());
        throw;
    }
    auto list = json::array();
    // An empty project returns early, which skips the newest-versions query.
    if (units.empty()) return {{"units", std::move(list)}};
    std::unordered_map<std::uint64_t, jix::UnitVersionRaw> newest;
    try {
        // One query loads the newest raw version of every unit in the project, keyed by unit_id,
        // rather than one query per unit.
        newest = UnitVersion::get_newest_raw_by_project_id(tx, user.project_id);
    } catch (const Error& e) {
        JIX_LOG("UnitHandlers::list: failed to load the newest versions for project_id {}: {}", user.project_id,
                e.what());
        throw;
    }
    for (const auto& unit : units) {
        const auto found = newest.find(unit.unit_id);
        // A unit with no version gets nullopt and is still listed.
        list.push_back(
            for_browser(unit, unit.to_full_json(found != newest.end() ? std::optional(found->second) : std::nullopt)));
    }
    return {{"units", std::move(list)}};
}

json UnitHandlers::get_unit(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto unit_uuid = json_util::get_string(body, "/unit_uuid", "UnitHandlers::get_unit");
    Unit unit;
    try {
        unit = Unit::get_by_unit_uuid(tx, unit_uuid, user.project_id);
    } catch (const Error& e) {
        JIX_LOG("UnitHandlers::get_unit: failed to load unit {}: {}", unit_uuid, e.what());
        throw;
    }
    // Both lines are written without the private key: the debug form masks it and the object has none.
    tx.print_when_done(fmt::format("unit version_tags: {}\n", unit.to_debug_string()));
    json full;
    try {
        // This overload of to_full_json loads the version data through the transaction, unlike
        // list, which passes the preloaded row.
        full = for_browser(unit, unit.to_full_json(tx));
    } catch (const Error& e) {
        JIX_LOG("UnitHandlers::get_unit: failed to build full JSON for unit {}: {}", unit_uuid, e.what());
        throw;
    }
    // The rendered object has passed through for_browser, so its web access carries has_ssl_key
    // and no key.
    tx.print_when_done(fmt::format("unit full json: {}\n", json_util::render(full)));
    return {{"unit", std::move(full)}};
}

json UnitHandlers::update_unit(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "UnitHandlers::update_unit";
    const auto user = auth.user_or_err();
    const auto unit_uuid = json_util::get_string(body, "/unit_uuid", CONTEXT);
    Unit unit;
    try {
        // The load is scoped to the caller's project and supplies the unit_id that store uses.
        unit = Unit::get_by_unit_uuid(tx, unit_uuid, user.project_id);
    } catch (const Error& e) {
        JIX_LOG("UnitHandlers::update_unit: failed to load unit {}: {}", unit_uuid, e.what());
        throw;
    }
    unit.unit_name = json_util::get_string(body, "/unit_name", CONTEXT);
    unit.unit_descr = json_util::get_string(body, "/unit_descr", CONTEXT);
    // An absent /run_as sets run_as to nullopt in the object stored, rather than keeping the
    // loaded value.
    unit.run_as = json_util::get_opt_string(body, "/run_as");
    unit.node_cnt = json_util::get_u64(body, "/node_cnt", CONTEXT);
    unit.scale = json_util::get_bool(body, "/scale", CONTEXT);
    // unit_type is never read here, so the type of a unit cannot change through this handler.
    unit.cluster_cnt = json_util::get_u64(body, "/cluster_cnt", CONTEXT);
    // Only the unit's own columns, all of which the request sets: the web access this request loaded may be older
    // than one another request saved meanwhile, and writing it back would undo that change.
    unit.web_access.reset();
    try {
        unit.store(tx);
    } catch (const Error& e) {
        JIX_LOG("UnitHandlers::update_unit: failed to store updated unit {} (unit_id={}): {}", unit_uuid, unit.unit_id,
                e.what());
        throw Error("Failed to update unit");
    }
    return {{"ok", true}};
}

json UnitHandlers::get_units_count(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto scope = json_util::get_string(body, "/scope", "get_units_count");
    // The scope text is passed on unchecked, together with the caller's entity id.
    return {{"units_count", Unit::get_units_count_by_project_uuid(tx, user.entity_id, scope)}};
}

// ---- in-place edits of a version ----

json UnitHandlers::update_container(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "UnitHandlers::update_container";
    const auto user = auth.user_or_err();
    const auto unit_uuid = json_util::get_string(body, "/unit_uuid", CONTEXT);
    // The version number is optional, just as in the variable methods; it is passed on to
    // Unit::update_container.
    const auto version = json_util::get_opt_u64(body, "/unit_version");
    jix::ContainerEdit edit;
    edit.version_tag = json_util::get_opt_string(body, "/version_tag");
    edit.full_image = json_util::get_opt_string(body, "/full_image");
    edit.provision_mode = json_util::get_u8(body, "/provision_mode", CONTEXT);
    edit.mount_persistent = json_util::get_opt_string(body, "/mount_persistent");
    edit.mount_shared = json_util::get_opt_string(body, "/mount_shared");
    tx.print_when_done(fmt::format("Received update_container request with mount_persistent: {}, mount_shared: {}\n",
                                   jix::optional_quoted(edit.mount_persistent),
                                   jix::optional_quoted(edit.mount_shared)));
    // Only modes 1 and 2 are accepted here, while create_unit stores whatever u8 is sent.
    if (edit.provision_mode != 1 && edit.provision_mode != 2) {
        JIX_LOG("UnitHandlers::update_container: Invalid provision mode: {}", edit.provision_mode);
        throw Error("Invalid provision mode");
    }
    // At least one of the tag or the full image must be present; the two may also come together.
    if (!edit.version_tag && !edit.full_image) {
        JIX_LOG("UnitHandlers::update_container: both version_tag and full_image are missing");
        throw Error("Missing container image update input");
    }
    try {
        // Any error, whether a missing or a non-text value, is ignored, so a wrong-kind registry
        // value is treated as absent.
        edit.container_registry_uuid = json_util::get_string(body, "/container_registry_uuid", CONTEXT);
    } catch (const Error&) {
        // Optional: without it the stored registry stays.
    }
    // Variable changes are parsed after the container checks, so a protected name is reported only
    // once those have passed.
    const auto env = read_env_changes(body, CONTEXT);
    tx.print_when_done(fmt::format("mount_persistent: {}, mount_shared: {}\n",
                                   jix::optional_quoted(edit.mount_persistent),
                                   jix::optional_quoted(edit.mount_shared)));
    try {
        // The reply's new_version is whatever Unit::update_container returns for the edit and the
        // variable changes together.
        return {
            {"new_version", Unit::update_container(tx, user.project_id, unit_uuid, version, edit, env.set, env.unset)}};
    } catch (const Error& e) {
        JIX_LOG("UnitHandlers::update_container: failed to update container for unit_uuid {}: {}", unit_uuid, e.what());
        throw;
    }
}

json UnitHandlers::update_cmd(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "UnitHandlers::update_cmd";
    const auto user = auth.user_or_err();
    const auto unit_uuid = json_util::get_string(body, "/unit_uuid", CONTEXT);
    const auto version = json_util::get_opt_u64(body, "/unit_version");
    // The command is required and is passed on unchecked, just like the edit it makes.
    const auto cmd = json_util::get_string(body, "/cmd", CONTEXT);
    const auto env = read_env_changes(body, CONTEXT);
    try {
        return {{"new_version", Unit::update_cmd(tx, user.project_id, unit_uuid, version, cmd, env.set, env.unset)}};
    } catch (const Error& e) {
        JIX_LOG("UnitHandlers::update_cmd: failed to update cmd unit for unit_uuid {}: {}", unit_uuid, e.what());
        throw;
    }
}

json UnitHandlers::update_vm(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "UnitHandlers::update_vm";
    const auto user = auth.user_or_err();
    const auto unit_uuid = json_util::get_string(body, "/unit_uuid", CONTEXT);
    const auto version = json_util::get_opt_u64(body, "/unit_version");
    const auto image = json_util::get_string(body, "/image", CONTEXT);
    // The VM values go to Unit::update_vm as read; the range and hash checks of create_unit are
    // not applied in this handler.
    const auto memory_gb = json_util::get_u64(body, "/memory_gb", CONTEXT);
    const auto vcpus = json_util::get_u64(body, "/vcpus", CONTEXT);
    const auto sha = json_util::get_string(body, "/sha", CONTEXT);
    const auto env = read_env_changes(body, CONTEXT);
    try {
        return {{"new_version", Unit::update_vm(tx, user.project_id, unit_uuid, version, image, memory_gb, vcpus, sha,
                                                env.set, env.unset)}};
    } catch (const Error& e) {
        JIX_LOG("UnitHandlers::update_vm: failed to update VM unit for unit_uuid {}: {}", unit_uuid, e.what());
        throw;
    }
}

// ---- type details ----

json UnitHandlers::get_unit_type_details(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto unit_uuid = json_util::get_string(body, "/unit_uuid", "UnitHandlers::get_unit_type_details");
    const auto version = json_util::get_opt_u64(body, "/unit_version");
    Unit unit;
    try {
        unit = Unit::get_by_unit_uuid(tx, unit_uuid, user.project_id);
    } catch (const Error& e) {
        JIX_LOG("UnitHandlers::get_unit_type_details: failed to load unit {}: {}", unit_uuid, e.what());
        throw;
    }
    UnitVersion v;
    try {
        // With a number, that version is loaded with its type details; without one, the newest
        // version is loaded. A missing version throws and is rethrown.
        v = version ? UnitVersion::get_by_unit_id_and_version(tx, unit.unit_id, *version, unit.unit_type)
                    : UnitVersion::get_newest_by_unit_id(tx, unit.unit_id, unit.unit_type);
    } catch (const Error& e) {
        JIX_LOG("UnitHandlers::get_unit_type_details: failed to get version for unit_id {}: {}", unit.unit_id,
                e.what());
        throw;
    }

    switch (unit.unit_type) {
        case 1: {
            std::optional<jix::UnitVersionCmd> cmd;
            try {
                cmd = jix::UnitVersionCmd::get_by_unit_version_id(tx, v.unit_version_id);
            } catch (const Error& e) {
                JIX_LOG("UnitHandlers::get_unit_type_details: failed to get cmd details for unit_version_id {}: {}",
                        v.unit_version_id, e.what());
                throw;
            }
            // A version without a cmd row answers "" rather than failing.
            return {{"cmd", cmd ? cmd->cmd : std::string()}};
        }
        case 2: {
            std::optional<jix::UnitVersionContainer> container;
            try {
                container = jix::UnitVersionContainer::get_by_unit_version_id(tx, v.unit_version_id);
            } catch (const Error& e) {
                JIX_LOG(
                    "UnitHandlers::get_unit_type_details: failed to get container details for unit_version_id {}: {}",
                    v.unit_version_id, e.what());
                throw;
            }
            if (!container) {
                // A missing container row gives empty texts and nulls, not an error.
                return {{"image", ""},
                        {"container_registry_uuid", ""},
                        {"provision_mode", nullptr},
                        {"mount_persistent", nullptr},
                        {"mount_shared", nullptr}};
            }
            // By id alone: a version keeps showing the registry it was built with, deactivated or not.
            const auto registry_uuid = jix::ContainerRegistry::get_uuid_by_id(tx, container->container_registry_id);
            // A registry id that no longer resolves is an error, unlike a missing container row.
            if (!registry_uuid) throw Error("No such container registry");
            // An absent mount becomes JSON null rather than "".
            const auto text_or_null = [](const std::optional<std::string>& text) {
                return text ? json(*text) : json(nullptr);
            };
            return {{"image", container->image},
                    {"container_registry_uuid", *registry_uuid},
                    {"provision_mode", container->provision_mode},
                    {"mount_persistent", text_or_null(container->mount_persistent)},
                    {"mount_shared", text_or_null(container->mount_shared)}};
        }
        case 3: {
            std::optional<jix::UnitVersionVM> vm;
            try {
                vm = jix::UnitVersionVM::get_by_unit_version_id(tx, v.unit_version_id);
            } catch (const Error& e) {
                JIX_LOG("UnitHandlers::get_unit_type_details: failed to get VM details for unit_version_id {}: {}",
                        v.unit_version_id, e.what());
                throw;
            }
            // A missing VM row answers with the placeholders 1 vCPU and 1 GB, the smallest values
            // create_unit accepts.
            if (!vm) return {{"image", ""}, {"vcpus", 1}, {"memory_gb", 1}, {"sha256sum", ""}};
            return {{"image", vm->image},
                    {"vcpus", vm->vcpus},
                    {"memory_gb", vm->memory_gb},
                    {"sha256sum", vm->sha256sum.value_or("")}};
        }
        // Type 4 and any other value land here, although create_unit accepts type 4.
        default:
            JIX_LOG("UnitHandlers::get_unit_type_details: Unsupported unit type {}", unit.unit_type);
            throw Error("Unsupported unit type");
    }
}

}  // namespace corvane
