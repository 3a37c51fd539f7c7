/*
 * Serves the browser's registry requests for the caller's project, each on the request's
 * transaction. create and update read the same five body values through read_values, which also
 * passes the address through validate_domain. list shows each stored row through listed, which
 * hides the password. update and delete load the row of the given UUID within the caller's project
 * before changing it, while restore loads it in any state so that an inactive row can come back.
 * Each database failure is logged with its detail and replaced by a fixed message for the client.
 */
#include "corvane/handlers/container_registry_handlers.hpp"

#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/container_registry.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/random.hpp"
#include "jixshared/util/utf8.hpp"

namespace corvane {

using jix::ContainerRegistry;
using jix::Error;
using nlohmann::json;

namespace {

// Only the 62 ASCII letters and digits pass; a byte of a multi-byte UTF-8 character never does,
// whether char is signed or not.
bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The five values of a create or update, read in order, with the address checked and trimmed.
struct RegistryValues {
    std::string name;
    std::string url;
    std::string user;
    std::string passwd;
    std::string method;
};

// All five texts are read first and the address is checked last. A rejected address is logged and
// the same Error is rethrown, so the client sees the rule's own message. The other four values are
// kept exactly as sent, with no trimming.
RegistryValues read_values(const json& body, std::string_view context) {
    RegistryValues values;
    values.name = jix::json_util::get_string(body, "/container_registry_name", context);
    const auto url = jix::json_util::get_string(body, "/url", context);
    values.user = jix::json_util::get_string(body, "/user", context);
    values.passwd = jix::json_util::get_string(body, "/passwd", context);
    values.method = jix::json_util::get_string(body, "/method", context);
    try {
        values.url = ContainerRegistryHandlers::validate_domain(url);
    } catch (const Error& e) {
        JIX_LOG("Invalid url '{}': {}", url, e.message());
        throw;
    }
    return values;
}

// A registry as the browser sees it: the password masked.
json listed(const ContainerRegistry& registry) {
    json out = registry.to_json();
    // A stored empty password lists as the empty text, so the browser can tell a registry without
    // one; any other password, whatever its length, lists as the same mask.
    out["passwd"] = registry.passwd.empty() ? "" : std::string(ContainerRegistryHandlers::PASSWD_MASK);
    return out;
}

}  // namespace

std::string ContainerRegistryHandlers::validate_domain(std::string_view url) {
    const auto trimmed = jix::utf8::trim_white_space(url);
    if (trimmed.empty()) throw Error("URL is required");
    // Checked on the untrimmed text; trimming only removes white space at the ends, so it finds
    // "://" exactly when the trimmed text would.
    if (url.find("://") != std::string_view::npos)
        throw Error("URL must be a domain name only, without a scheme (e.g. registry.example.com)");
    // trimmed is not empty here, so front() and substr(1) are defined. Example: "
    // registry.example.com " trims to "registry.example.com", starts with 'r', passes, and the
    // trimmed text is returned; "-registry" fails on its first character, "my_registry" on the
    // underscore.
    bool valid = is_ascii_alnum(trimmed.front());
    for (const char c : trimmed.substr(1)) valid = valid && (is_ascii_alnum(c) || c == '-' || c == '.');
    if (!valid) throw Error("URL must be a valid registry identifier (e.g. example, localhost, registry.example.com)");
    return std::string(trimmed);
}

json ContainerRegistryHandlers::list(jix::db::Tx& tx, const jix::Auth& auth, const json&) {
    const auto user = auth.user_or_err();
    std::vector<ContainerRegistry> registries;
    try {
        // Only the caller's project's rows are fetched, and the detail of a failure stays in the
        // log.
        registries = ContainerRegistry::get_by_project_id(tx, user.project_id);
    } catch (const Error& e) {
        JIX_LOG("ContainerRegistryHandlers::list failed for project_id {}: {}", user.project_id, e.what());
        throw Error("Failed to load container registries");
    }
    json out = json::array();
    for (const auto& registry : registries) out.push_back(listed(registry));
    return {{"container_registries", std::move(out)}};
}

json ContainerRegistryHandlers::create(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    // The UUID is made here rather than by the store, so the reply can carry it without reading
    // the row back.
    const auto uuid = jix::random::uuid_v4();
    const auto values = read_values(body, "ContainerRegistryHandlers::create");
    // A new registry is always stored active.
    const ContainerRegistry registry{
        .container_registry_name = values.name,
        .container_registry_id = 0,
        .container_registry_uuid = uuid,
        .url = values.url,
        .project_id = user.project_id,
        .user = values.user,
        .passwd = values.passwd,
        .method = values.method,
        .is_active = true,
    };
    try {
        registry.store_as_new(tx);
    } catch (const Error& e) {
        JIX_LOG("ContainerRegistryHandlers::create failed to store new registry for project_id {}: {}", user.project_id,
                e.what());
        throw Error("Failed to create container registry");
    }
    return {{"container_registry_uuid", uuid}};
}

json ContainerRegistryHandlers::update(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto uuid = jix::json_util::get_string(body, "/container_registry_uuid", "ContainerRegistryHandlers::update");
    ContainerRegistry registry;
    try {
        // Locked as it is now: a masked password keeps the stored one, which a concurrent change may have replaced.
        registry = ContainerRegistry::get_by_container_registry_uuid(tx, uuid, user.project_id, true);
    } catch (const Error& e) {
        JIX_LOG("ContainerRegistryHandlers::update failed to load registry '{}' for project_id {}: {}", uuid,
                user.project_id, e.what());
        throw Error("Failed to load container registry");
    }
    // Read only after the row has loaded, so an unknown or foreign UUID is refused before the
    // body's values are checked.
    auto values = read_values(body, "ContainerRegistryHandlers::update");
    registry.container_registry_name = values.name;
    registry.url = values.url;
    registry.user = values.user;
    // The browser sends back the mask it was shown: the stored password stays.
    if (values.passwd != PASSWD_MASK) registry.passwd = values.passwd;
    registry.method = values.method;
    try {
        registry.store(tx);
    } catch (const Error& e) {
        JIX_LOG("ContainerRegistryHandlers::update failed to store registry '{}' for project_id {}: {}", uuid,
                user.project_id, e.what());
        throw Error("Failed to update container registry");
    }
    // The reply echoes the UUID the browser sent; an update never changes the row's UUID.
    return {{"container_registry_uuid", uuid}};
}

json ContainerRegistryHandlers::delete_registry(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto uuid = jix::json_util::get_string(body, "/container_registry_uuid", "ContainerRegistryHandlers::delete");
    ContainerRegistry registry;
    try {
        // Only the project's active rows are found here, so deleting an already deleted registry
        // fails as "Failed to load container registry".
        registry = ContainerRegistry::get_by_container_registry_uuid(tx, uuid, user.project_id);
    } catch (const Error& e) {
        JIX_LOG("ContainerRegistryHandlers::delete failed to load registry '{}' for project_id {}: {}", uuid,
                user.project_id, e.what());
        throw Error("Failed to load container registry");
    }
    try {
        // The row stays in the table and is only marked inactive, which is what lets restore bring
        // it back.
        registry.deactivate(tx);
    } catch (const Error& e) {
        JIX_LOG("ContainerRegistryHandlers::delete failed to deactivate registry '{}' for project_id {}: {}", uuid,
                user.project_id, e.what());
        throw Error("Failed to delete container registry");
    }
    return json::object();
}

json ContainerRegistryHandlers::restore(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto uuid =
        jix::json_util::get_string(body, "/container_registry_uuid", "ContainerRegistryHandlers::restore");
    ContainerRegistry registry;
    try {
        // Unlike the lookups in update and delete, this one also finds inactive rows; restoring an
        // active registry just marks it active again.
        registry = ContainerRegistry::get_by_uuid_any_state(tx, uuid, user.project_id);
    } catch (const Error& e) {
        JIX_LOG("ContainerRegistryHandlers::restore failed to load registry '{}' for project_id {}: {}", uuid,
                user.project_id, e.what());
        throw Error("Failed to load container registry");
    }
    try {
        registry.activate(tx);
    } catch (const Error& e) {
        JIX_LOG("ContainerRegistryHandlers::restore failed to activate registry '{}' for project_id {}: {}", uuid,
                user.project_id, e.what());
        throw Error("Failed to restore container registry");
    }
    return json::object();
}

}  // namespace corvane
