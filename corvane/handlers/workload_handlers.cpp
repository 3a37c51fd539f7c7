/*
 * Serves the browser's workload requests inside the caller's current project. Each handler takes
 * the user from `auth`, reads its arguments from the body through json_util, and calls the
 * Workload, Workload2Profile, Unit2Workload and DesktopConfig record functions with
 * `user.project_id`. Failures from those calls are written to the task log with the handler's name
 * and the ids involved. They are then either replaced by a fixed message or rethrown unchanged.
 * The local management page setting is checked in lmp_setting_of before set_workload_lmp_config
 * stores it.
 */
#include "corvane/handlers/workload_handlers.hpp"

#include <optional>
#include <string>
#include <vector>

#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/desktop_config.hpp"
#include "jixshared/records/project.hpp"
#include "jixshared/records/unit2workload.hpp"
#include "jixshared/records/workload.hpp"
#include "jixshared/records/workload2profile.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/quote.hpp"
#include "jixshared/util/url.hpp"
#include "jixshared/util/utf8.hpp"

namespace corvane {

using jix::Error;
using jix::Workload;
using nlohmann::json;
namespace json_util = jix::json_util;

namespace {

// "Some(n)" or "None", the form the update's failure line shows an optional setting in.
template <class T>
std::string optional_form(const std::optional<T>& value) {
    // Needs a `T` that fmt can format; for example, a length of 42 gives "Some(42)", and an empty
    // optional gives "None".
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

// The page a request sets, checked; both absent clears it. Throws "Invalid request" (one task-log line) for a
// `/config` that is missing or of another type and for a URL or priority outside the limits.
std::pair<std::optional<std::string>, std::optional<std::uint64_t>> lmp_setting_of(const json& body,
                                                                                   const std::string& workload_uuid) {
    // A null pointer here means `/config` is absent, which is refused. A present JSON null is a
    // different case, handled below as "clear".
    const json* config = json_util::select(body, "/config");
    if (config == nullptr) {
        JIX_LOG("set_workload_lmp_config missing /config workload_uuid={}", workload_uuid);
        throw Error("Invalid request");
    }
    // Clearing passes both values empty to the update, so the URL and the priority are always
    // cleared together.
    if (config->is_null()) return {std::nullopt, std::nullopt};
    if (!config->is_object()) {
        JIX_LOG("set_workload_lmp_config invalid /config type workload_uuid={}", workload_uuid);
        throw Error("Invalid request");
    }
    // A missing or mistyped url or priority is refused inside json_util, with its own message,
    // before any check below runs.
    auto url = json_util::get_string(body, "/config/url", "WorkloadHandlers::set_workload_lmp_config");
    const auto priority = json_util::get_u64(body, "/config/priority", "WorkloadHandlers::set_workload_lmp_config");
    if (jix::utf8::trim_white_space(url) != url) {
        JIX_LOG("set_workload_lmp_config url has leading/trailing whitespace workload_uuid={}", workload_uuid);
        throw Error("Invalid request");
    }
    // Counts bytes, not characters: a URL of 300 two-byte characters (600 bytes) is refused.
    if (url.size() > WorkloadHandlers::LMP_URL_MAX_BYTES) {
        JIX_LOG("set_workload_lmp_config url too long len={} workload_uuid={}", url.size(), workload_uuid);
        throw Error("Invalid request");
    }
    // The parser's own error text only reaches the log; the client always gets "Invalid request".
    boost::urls::url parsed;
    try {
        parsed = jix::url::parse(url);
    } catch (const Error& e) {
        JIX_LOG("set_workload_lmp_config url parse failed workload_uuid={} url='{}' err={}", workload_uuid, url,
                e.what());
        throw Error("Invalid request");
    }
    // A page link may carry credentials in its user part: the lines below show them masked.
    if (parsed.scheme() != "https") {
        JIX_LOG("set_workload_lmp_config url not https workload_uuid={} url='{}'", workload_uuid,
                jix::url::with_masked_password(parsed));
        throw Error("Invalid request");
    }
    if (!parsed.has_authority() || parsed.host().empty()) {
        JIX_LOG("set_workload_lmp_config url missing host workload_uuid={} url='{}'", workload_uuid,
                jix::url::with_masked_password(parsed));
        throw Error("Invalid request");
    }
    // Checked after the URL, so a request with a bad URL and priority 10000 is logged for the URL
    // only.
    if (priority > WorkloadHandlers::LMP_MAX_PRIORITY) {
        JIX_LOG("set_workload_lmp_config priority too large workload_uuid={} priority={}", workload_uuid, priority);
        throw Error("Invalid request");
    }
    // Stored as sent, not in the parser's normalised form.
    return {std::move(url), priority};
}

}  // namespace

// For each workload this makes two more lookups, one rendering it with its profiles and one for
// its units. The list keeps the order that get_by_project_id returns. A failure for any one
// workload fails the whole list.
json WorkloadHandlers::get_workloads(jix::db::Tx& tx, const jix::Auth& auth, const json&) {
    const auto user = auth.user_or_err();
    std::vector<Workload> workloads;
    try {
        workloads = Workload::get_by_project_id(tx, user.project_id);
    } catch (const Error& e) {
        JIX_LOG("WorkloadHandlers::get_workloads: failed to load workloads for project_id {}: {}", user.project_id,
                e.what());
        throw Error("Failed to get workloads");
    }
    auto list = json::array();
    for (const auto& workload : workloads) {
        json object;
        try {
            object = workload.to_json_with_profiles(tx, user.project_id);
        } catch (const Error& e) {
            JIX_LOG("WorkloadHandlers::get_workloads: failed to serialize workload_id {}: {}", workload.workload_id,
                    e.what());
            // Rethrown as is: the client sees the rendering error's own text.
            throw;
        }
        std::vector<jix::Unit2Workload::UnitRef> units;
        try {
            units = jix::Unit2Workload::get_unit_names_and_uuid_by_workload_id(tx, workload.workload_id);
        } catch (const Error& e) {
            JIX_LOG("WorkloadHandlers::get_workloads: failed to load units for workload_id {}: {}",
                    workload.workload_id, e.what());
            throw Error("Failed to get assigned units");
        }
        auto units_json = json::array();
        // Each unit becomes a two-element array, uuid then name, not an object.
        for (const auto& unit : units) units_json.push_back(json::array({unit.unit_uuid, unit.unit_name}));
        object["units"] = std::move(units_json);
        list.push_back(std::move(object));
    }
    return {{"workloads", std::move(list)}};
}

// All three arguments are read before the workload is created, so a missing one creates nothing.
// "profiles" is returned as an empty array without any lookup.
json WorkloadHandlers::create_workload(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    JIX_LOG("Trying to create workload for project_id {}", user.project_id);
    const auto name = json_util::get_string(body, "/name", "WorkloadHandlers::create_workload");
    const auto descr = json_util::get_string(body, "/descr", "WorkloadHandlers::create_workload");
    const auto workload_type = json_util::get_u32(body, "/workload_type", "WorkloadHandlers::create_workload");
    try {
        const auto workload = Workload::create(tx, name, workload_type, descr, user.project_id);
        return {{"workload_uuid", workload.workload_uuid}, {"profiles", json::array()}};
    } catch (const Error& e) {
        JIX_LOG("WorkloadHandlers::create_workload: failed to create workload '{}' in project {}: {}", name,
                user.project_id, e.what());
        throw Error("Failed to create workload");
    }
}

// This is the only handler here that works on the caller's entity rather than the current project.
// Errors from both counts and from the project lookup pass through uncaught and unlogged.
json WorkloadHandlers::get_workloads_count(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto scope = json_util::get_string(body, "/scope", "get_workloads_count");
    // Any scope other than exactly "all" is treated as a project UUID. For example, "ALL" is
    // looked up as a project within `user.entity_id` and fails there.
    const std::uint64_t count = scope == "all"
                                    ? Workload::get_workloads_count_by_entity_id(tx, user.entity_id)
                                    : Workload::get_workloads_count_by_project_id(
                                          tx, jix::Project::get_id_by_uuid_in_entity(tx, scope, user.entity_id));
    return {{"workloads_count", count}};
}

// The UUID list must be all strings (get_strict_string_array). A failing assignment is logged with
// the quoted list and rethrown with its own text.
json WorkloadHandlers::assign_workload(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto workload_uuids =
        json_util::get_strict_string_array(body, "/workload_uuids", "WorkloadHandlers::assign_workload");
    const auto profile_uuid = json_util::get_string(body, "/profile_uuid", "WorkloadHandlers::assign_workload");
    try {
        jix::Workload2Profile::assign_workloads_to_profile(tx, profile_uuid, workload_uuids, user.project_id);
    } catch (const Error& e) {
        JIX_LOG("WorkloadHandlers::assign_workload: failed to assign workloads {} to profile {}: {}",
                jix::quoted_list(workload_uuids), profile_uuid, e.what());
        throw;
    }
    return json::object();
}

// Mirrors assign_workload: same arguments, same logging, the inner error passed on unchanged.
json WorkloadHandlers::unassign_workload(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto workload_uuids =
        json_util::get_strict_string_array(body, "/workload_uuids", "WorkloadHandlers::unassign_workload");
    const auto profile_uuid = json_util::get_string(body, "/profile_uuid", "WorkloadHandlers::unassign_workload");
    try {
        jix::Workload2Profile::unassign_workloads_from_profile(tx, profile_uuid, workload_uuids, user.project_id);
    } catch (const Error& e) {
        JIX_LOG("WorkloadHandlers::unassign_workload: failed to unassign workloads {} from profile {}: {}",
                jix::quoted_list(workload_uuids), profile_uuid, e.what());
        throw;
    }
    return json::object();
}

// The workload is looked up first, so an unknown UUID fails before rendering. `at` throws if the
// rendered object has no "profiles" key.
json WorkloadHandlers::get_workload_profiles(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto workload_uuid = json_util::get_string(body, "/workload_uuid", "WorkloadHandlers::get_workload_profiles");
    const auto workload = Workload::get_by_workload_uuid(tx, workload_uuid, user.project_id);
    return {{"profiles", workload.to_json_with_profiles(tx, user.project_id).at("profiles")}};
}

// The workload lookup's error reaches the client as is. Only the desktop lookup's failure is
// replaced by a fixed message.
json WorkloadHandlers::get_desktop_config(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto workload_uuid = json_util::get_string(body, "/workload_uuid", "WorkloadHandlers::get_desktop_config");
    const auto workload = Workload::get_by_workload_uuid(tx, workload_uuid, user.project_id);
    std::optional<jix::DesktopConfig> config;
    try {
        config = jix::DesktopConfig::get_by_workload_id(tx, workload.workload_id);
    } catch (const Error& e) {
        JIX_LOG("WorkloadHandlers::get_desktop_config: failed for workload_uuid {} (workload_id={}): {}", workload_uuid,
                workload.workload_id, e.what());
        throw Error("Failed to get desktop config");
    }
    // No stored desktop for the workload is not an error: "config" is then JSON null.
    return {{"config", config ? config->to_json() : json(nullptr)}};
}

json WorkloadHandlers::save_desktop_config(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    constexpr const char* CONTEXT = "WorkloadHandlers::save_desktop_config";
    const auto workload_uuid = json_util::get_string(body, "/workload_uuid", CONTEXT);
    const auto username = json_util::get_string(body, "/username", CONTEXT);
    const auto vm_image = json_util::get_string(body, "/vm_image", CONTEXT);
    const std::uint8_t cpu = json_util::get_u8(body, "/cpu", CONTEXT);
    const std::uint16_t memory_gb = json_util::get_u16(body, "/memory_gb", CONTEXT);
    // Checked before the workload lookup, so an out-of-range payload for an unknown workload
    // answers "Invalid payload". For example, cpu 9 (above 8) or memory_gb 0 is refused. A
    // username of only white space counts as blank.
    if (jix::utf8::is_blank(username) || cpu < DESKTOP_MIN_CPU || cpu > DESKTOP_MAX_CPU ||
        memory_gb < DESKTOP_MIN_MEMORY_GB || memory_gb > DESKTOP_MAX_MEMORY_GB) {
        JIX_LOG("WorkloadHandlers::save_desktop_config: Invalid payload (username='{}', cpu={}, memory_gb={})",
                username, cpu, memory_gb);
        throw Error("Invalid payload");
    }
    const auto workload = Workload::get_by_workload_uuid(tx, workload_uuid, user.project_id);
    try {
        // The record is built only from values checked above and the workload's numeric id, never
        // from the UUID.
        jix::DesktopConfig::upsert(tx, jix::DesktopConfig{.workload_id = workload.workload_id,
                                                          .username = username,
                                                          .vm_image = vm_image,
                                                          .cpu = cpu,
                                                          .memory_gb = memory_gb});
    } catch (const Error& e) {
        JIX_LOG("WorkloadHandlers::save_desktop_config: upsert failed for workload_uuid {} (workload_id={}): {}",
                workload_uuid, workload.workload_id, e.what());
        throw Error("Failed to save desktop configuration");
    }
    return {{"ok", true}};
}

// The URL and the priority are stored separately. A workload with only one of them set cannot be
// shown, so it is refused rather than half rendered.
json WorkloadHandlers::get_workload_lmp_config(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto workload_uuid =
        json_util::get_string(body, "/workload_uuid", "WorkloadHandlers::get_workload_lmp_config");
    const auto workload = Workload::get_by_workload_uuid(tx, workload_uuid, user.project_id);
    // The log line records which of the two values is present; for example, url_set=true
    // pri_set=false.
    if (workload.has_broken_lmp_pairing()) {
        JIX_LOG("get_workload_lmp_config invalid lmp pairing workload_uuid={} url_set={} pri_set={}", workload_uuid,
                workload.lmp_url.has_value(), workload.lmp_priority.has_value());
        throw Error("Failed to load LMP");
    }
    const auto lmp = workload.lmp_config();
    // Answers with the UUID as the request sent it, not as it is stored.
    return {{"workload_uuid", workload_uuid}, {"config", lmp ? lmp->to_json() : json(nullptr)}};
}

json WorkloadHandlers::set_workload_lmp_config(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto workload_uuid =
        json_util::get_string(body, "/workload_uuid", "WorkloadHandlers::set_workload_lmp_config");
    // An unknown workload is refused before the setting is looked at.
    Workload::get_by_workload_uuid(tx, workload_uuid, user.project_id);
    // Both values are empty when `/config` is null; otherwise both are set and checked.
    const auto [url, priority] = lmp_setting_of(body, workload_uuid);
    try {
        Workload::set_lmp_config_by_uuid(tx, workload_uuid, user.project_id, url, priority);
    } catch (const Error& e) {
        // The log holds the URL's length, never the URL itself; the length is "None" when
        // clearing.
        std::optional<std::size_t> url_len;
        if (url) url_len = url->size();
        JIX_LOG(
            "WorkloadHandlers::set_workload_lmp_config failed workload_uuid={} project_id={} url_len={} "
            "priority={}: {}",
            workload_uuid, user.project_id, optional_form(url_len), optional_form(priority), e.what());
        // The update's own error text is replaced, so the client cannot tell a failed update from
        // a refused setting.
        throw Error("Invalid request");
    }
    return {{"ok", true}};
}

}  // namespace corvane
