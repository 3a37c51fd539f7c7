// The settings of one cluster: configuration and default web access, reboot schedule, cluster IP, VelmorFS and
// images on shared storage, the site note, the local-management-page override and the shared storage. Declared in
// cluster_handlers.hpp.
#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/handlers/cluster_handlers.hpp"
#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/cluster.hpp"
#include "jixshared/records/cluster_container_config.hpp"
#include "jixshared/records/cluster_default_web_access.hpp"
#include "jixshared/records/cluster_ip_validation.hpp"
#include "jixshared/records/cluster_network.hpp"
#include "jixshared/records/cluster_note.hpp"
#include "jixshared/records/cluster_reboot_schedule.hpp"
#include "jixshared/util/clock.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/utf8.hpp"

namespace corvane {

using jix::Cluster;
using jix::Error;
using nlohmann::json;
namespace json_util = jix::json_util;

namespace {

// The two halves of a cluster's configuration, as the browser and the node both read them.
json cluster_cfg_json(jix::db::Tx& tx, std::uint64_t cluster_id) {
    // Both records are read by internal cluster id with no project check here, so callers pass an
    // id they have already scoped: get_jix_cluster_cfg resolves it from the UUID within the user's
    // project, and get_node_cluster_cfg takes the id of the authenticated node.
    const auto container_cfg = jix::ClusterContainerConfig::get_by_cluster_id(tx, cluster_id);
    return {{"container_cfg", container_cfg.to_json()},
            {"default_web_access", jix::ClusterDefaultWebAccess::get_by_cluster_id(tx, cluster_id)}};
}

// Returns views of string literals, so the text stays valid after the call; log lines use it for
// flags, and set_cluster_lmp_override pairs it with "none" in a ternary, which works because both
// arms are views.
std::string_view bool_text(bool value) {
    return value ? "true" : "false";
}

// A list of messages in the debug form log lines use: ["first", "second"].
std::string debug_list(const std::vector<std::string>& items) {
    // Each item goes through json dump, so quotes and backslashes inside a message are escaped.
    // For example, the items a and b"c give ["a", "b\"c"], and an empty vector gives [].
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += json(items[i]).dump();
    }
    return out + "]";
}

// An unset override is sent as JSON null rather than being left out, so the browser can tell
// "follows the project" apart from an explicit false; effective_lmp_enabled is whatever value the
// view reports as in force.
json lmp_view_json(const jix::ClusterLmpOverrideView& view) {
    return {{"cluster_uuid", view.cluster_uuid},
            {"lmp_enabled_override", view.lmp_enabled_override ? json(*view.lmp_enabled_override) : json(nullptr)},
            {"effective_lmp_enabled", view.effective_lmp_enabled}};
}

// The storage type is sent as its integer value, the same number set_cluster_shared_storage_config
// accepts in /shared_storage_type; a missing server becomes null.
json settings_shared_storage_json(const jix::ClusterSharedStorageConfig& cfg) {
    return {{"shared_storage_type", static_cast<std::uint64_t>(cfg.shared_storage_type)},
            {"nfs_server", cfg.nfs_server ? json(*cfg.nfs_server) : json(nullptr)},
            {"nfs_options", cfg.nfs_options}};
}

// One note field's byte limit and the texts of its refusal.
struct NoteField {
    // The request key without its leading slash; set_cluster_note adds the slash to form the JSON
    // pointer.
    std::string_view key;
    // Compared with std::string::size(), so the limit counts bytes: a two-byte UTF-8 character
    // uses two of them.
    std::size_t max_bytes;
    std::string_view error;
    // A pointer to a ClusterNote member, so the two loops in set_cluster_note can fill and check
    // every field without naming each one.
    std::string jix::ClusterNote::*member;
};

// In the order the fields are checked: the first one over its limit is the one reported.
constexpr NoteField NOTE_FIELDS[] = {
    {"cluster_address", 255, "Cluster Address cannot exceed 255 characters", &jix::ClusterNote::cluster_address},
    {"additional_notes", 1024, "Additional Note cannot exceed 1024 characters", &jix::ClusterNote::additional_notes},
    {"site_contact", 50, "Site Contact cannot exceed 50 characters", &jix::ClusterNote::site_contact},
    {"site_id", 50, "Site ID cannot exceed 50 characters", &jix::ClusterNote::site_id},
    {"site_phone_number", 50, "Site Phone Number cannot exceed 50 characters", &jix::ClusterNote::site_phone_number},
    {"access_policy", 1024, "Access Policy cannot exceed 1024 characters", &jix::ClusterNote::access_policy},
};

// NFS option bits a node understands: 1 noatime, 2 hard.
constexpr std::uint64_t NFS_OPTIONS_MAX = 3;
// Longest NFS server name the handler admits, in bytes.
constexpr std::size_t NFS_SERVER_MAX_BYTES = 256;

}  // namespace

// ---- configuration and default web access ----

json ClusterHandlers::get_jix_cluster_cfg(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto cluster_uuid = json_util::get_string(body, "/cluster_uuid", "get_jix_cluster_cfg");
    // The UUID is resolved within the caller's own project; all later reads use the resulting id.
    const auto cluster_id = Cluster::get_cluster_id_by_uuid(tx, cluster_uuid, user.project_id);
    auto cfg = cluster_cfg_json(tx, cluster_id);
    // The private key never goes back to a browser: it learns only whether one is stored.
    auto& web_access = cfg["default_web_access"];
    // This must be set before the erase on the next line. A stored key that is null or not a
    // string reports false.
    web_access["has_ssl_key"] = web_access.contains("ssl_key") && web_access["ssl_key"].is_string();
    web_access.erase("ssl_key");
    return cfg;
}

// A node is answered for its own cluster only, with no UUID in the request. This reply keeps
// ssl_key, which the browser path removes.
json ClusterHandlers::get_node_cluster_cfg(jix::db::Tx& tx, const jix::Auth& auth) {
    const auto node = auth.node_or_err();
    return cluster_cfg_json(tx, node.cluster_id);
}

json ClusterHandlers::set_cluster_default_web_access(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view context = "set_cluster_default_web_access";
    const auto user = auth.user_or_err();
    const auto cluster_uuid = json_util::get_string(body, "/cluster_uuid", context);
    jix::ClusterDefaultWebAccess access;
    // Resolving the id within the user's project comes before any field is read, so the record
    // written at the end always belongs to one of the user's clusters.
    access.cluster_id = Cluster::get_cluster_id_by_uuid(tx, cluster_uuid, user.project_id);
    access.ssl_cert = json_util::get_opt_string(body, "/ssl_cert");
    access.ssl_key = json_util::get_opt_string(body, "/ssl_key");
    // The certificate and key must be sent together or left out together. For example, ssl_cert
    // alone gives true != false and the request is refused before anything is written.
    if (access.ssl_cert.has_value() != access.ssl_key.has_value()) {
        JIX_LOG(
            "set_cluster_default_web_access: ssl_cert and ssl_key must both be provided or both omitted. "
            "cluster_uuid={}, ssl_cert_present={}, ssl_key_present={}",
            cluster_uuid, bool_text(access.ssl_cert.has_value()), bool_text(access.ssl_key.has_value()));
        throw Error("SSL certificate and key must be updated together");
    }
    // These five fields are required and go through the typed getters with the handler's context.
    // A port outside 0..65535 fails in get_u16 and never reaches verify.
    access.allow_http = json_util::get_bool(body, "/allow_http", context);
    access.http_port = json_util::get_u16(body, "/http_port", context);
    access.https_port = json_util::get_u16(body, "/https_port", context);
    access.http_client_max = json_util::get_u16(body, "/http_client_max", context);
    access.https_client_max = json_util::get_u16(body, "/https_client_max", context);
    // The default target fields are optional, so leaving them out stores them as empty optionals.
    access.default_tgt_ip = json_util::get_opt_string(body, "/default_tgt_ip");
    access.default_tgt_port = json_util::get_opt_u16(body, "/default_tgt_port");
    access.default_tgt_is_ssl = json_util::get_opt_u8(body, "/default_tgt_is_ssl");
    // verify runs on the fully built record before set, so a refusal there leaves the stored
    // access untouched.
    access.verify();
    access.set(tx);
    return json::object();
}

// ---- reboot schedule ----

json ClusterHandlers::set_cluster_reboot_schedule(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view context = "set_cluster_reboot_schedule";
    const auto user = auth.user_or_err();
    const auto cluster_uuid = json_util::get_string(body, "/cluster_uuid", context);
    jix::ClusterRebootSchedule schedule;
    // Every schedule field is parsed before the cluster lookup, so a malformed body fails without
    // reading the database.
    schedule.minutes_after_midnight = json_util::get_u64(body, "/minutes_after_midnight", context);
    schedule.anchor = json_util::get_u64(body, "/anchor", context);
    schedule.days_after_anchor = json_util::get_u64(body, "/days_after_anchor", context);
    // The mode number goes through reboot_schedule_mode_try_from rather than a plain cast to the
    // enum.
    schedule.schedule_mode = jix::reboot_schedule_mode_try_from(json_util::get_u64(body, "/schedule_mode", context));
    schedule.cluster_id = Cluster::get_cluster_id_by_uuid(tx, cluster_uuid, user.project_id);
    // The time zone comes from the cluster record, not the request, so minutes_after_midnight is
    // read in the cluster's local time.
    schedule.cluster_tz = Cluster::get_timezone(tx, schedule.cluster_id);
    // Stored without next_occurrence and last_triggered: saving a schedule cancels a reboot not yet handed out.
    schedule.store(tx);
    return json::object();
}

json ClusterHandlers::get_cluster_reboot_schedule(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto cluster_uuid = json_util::get_string(body, "/cluster_uuid", "get_cluster_reboot_schedule");
    // Scoped like every other lookup by UUID: another project's schedule reads as missing.
    return jix::ClusterRebootSchedule::get_by_cluster_uuid(tx, cluster_uuid, user.project_id).to_json();
}

json ClusterHandlers::reboot_cluster_now(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto cluster_uuid = json_util::get_string(body, "/cluster_uuid", "reboot_cluster_now");
    const auto cluster_id = Cluster::get_cluster_id_by_uuid(tx, cluster_uuid, user.project_id);
    // The current Unix time is passed as the trigger time, so this reboot does not depend on the
    // stored schedule.
    jix::ClusterRebootSchedule::trigger_reboot_for_cluster(tx, cluster_id, jix::now_unix());
    return {{"ok", true}};
}

// ---- cluster IP, VelmorFS, images on shared storage ----

json ClusterHandlers::set_cluster_cluster_ip_cfg(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto cluster_uuid = json_util::get_string(body, "/cluster_uuid", "set_cluster_cluster_ip_cfg");
    // A missing cluster_ip skips the validation below and is passed to update_cluster_ip as an
    // empty optional.
    const auto cluster_ip = json_util::get_opt_string(body, "/cluster_ip");
    const auto cluster_id = Cluster::get_cluster_id_by_uuid(tx, cluster_uuid, user.project_id);
    if (cluster_ip) {
        // A new IP is checked against the interfaces of the cluster's nodes, so it needs the node
        // list of the same cluster.
        const auto nodes = jix::ClusterNetwork::load_cluster_node_interfaces(tx, cluster_id);
        const auto result = jix::validate_cluster_ip_config(cluster_ip, nodes);
        if (!result.is_valid) {
            // The individual messages go only to the log; the client always hears the single
            // generic refusal.
            JIX_LOG("set_cluster_cluster_ip_cfg validation failed for cluster_id {}: {}", cluster_id,
                    debug_list(result.errors));
            throw Error("Invalid cluster IP configuration");
        }
    }
    // The project id is passed again, so the update itself stays limited to the caller's project.
    Cluster::update_cluster_ip(tx, cluster_id, user.project_id, cluster_ip);
    return {
        {"ok", true}, {"cluster_uuid", cluster_uuid}, {"cluster_ip", cluster_ip ? json(*cluster_ip) : json(nullptr)}};
}

json ClusterHandlers::set_velmorfs_config(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto cluster_uuid = json_util::get_string(body, "/cluster_uuid", "set_velmorfs_config");
    const bool enable = json_util::get_bool(body, "/enable", "set_velmorfs_config");
    // The UUID and project go straight to the update with no separate id lookup.
    Cluster::set_velmorfs_config_by_uuid(tx, cluster_uuid, user.project_id, enable);
    return {{"ok", true}};
}

json ClusterHandlers::get_velmorfs_config(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto cluster_uuid = json_util::get_string(body, "/cluster_uuid", "get_velmorfs_config");
    // The pair comes back as two reply fields, the flag first and then the count.
    const auto [enabled, count] = Cluster::get_velmorfs_config_and_count(tx, cluster_uuid, user.project_id);
    return {{"velmorfs_config", enabled}, {"storage_enabled_count", count}};
}

json ClusterHandlers::set_images_on_shared(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto cluster_uuid = json_util::get_string(body, "/cluster_uuid", "set_images_on_shared");
    const bool images_on_shared = json_util::get_bool(body, "/images_on_shared", "set_images_on_shared");
    const auto cluster_id = Cluster::get_cluster_id_by_uuid(tx, cluster_uuid, user.project_id);
    // Only the images-on-shared flag is written here, by the id resolved within the caller's
    // project.
    jix::ClusterContainerConfig::set_by_cluster_id(tx, cluster_id, images_on_shared);
    return {{"ok", true}};
}

// ---- note ----

json ClusterHandlers::get_cluster_note(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto cluster_uuid = json_util::get_string(body, "/cluster_uuid", "get_cluster_note");
    const auto cluster_id = Cluster::get_cluster_id_by_uuid(tx, cluster_uuid, user.project_id);
    // A cluster with no stored note answers with a default ClusterNote, so the reply has the same
    // shape either way.
    auto reply = jix::ClusterNote::get_by_cluster_id(tx, cluster_id).value_or(jix::ClusterNote{}).to_json();
    reply["cluster_uuid"] = cluster_uuid;
    return reply;
}

json ClusterHandlers::set_cluster_note(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto cluster_uuid = json_util::get_string(body, "/cluster_uuid", "set_cluster_note");
    const auto cluster_id = Cluster::get_cluster_id_by_uuid(tx, cluster_uuid, user.project_id);
    // Every field is written: one left out of the request is cleared.
    jix::ClusterNote note;
    for (const auto& field : NOTE_FIELDS) {
        // A missing or non-string field becomes the empty string, which clears it when the note is
        // stored.
        note.*field.member = json_util::get_opt_string(body, fmt::format("/{}", field.key)).value_or("");
    }
    // All fields are filled before any length check. The checks run in NOTE_FIELDS order, so with
    // a 300-byte address and a 60-byte site ID, only the address error is returned.
    for (const auto& field : NOTE_FIELDS) {
        const auto length = (note.*field.member).size();
        if (length > field.max_bytes) {
            // Only the key and its length are logged, never the text itself.
            JIX_LOG("set_cluster_note: {} too long (len={})", field.key, length);
            throw Error(std::string(field.error));
        }
    }
    // This is reached only when every field is within its limit, so a refused note writes nothing.
    jix::ClusterNote::set_by_cluster_id(tx, cluster_id, note);
    return {{"ok", true}, {"cluster_uuid", cluster_uuid}};
}

// ---- local management pages ----

json ClusterHandlers::get_cluster_lmp_override(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto cluster_uuid = json_util::get_string(body, "/cluster_uuid", "get_cluster_lmp_override");
    try {
        // Any Error from the lookup, including a UUID outside the project, is logged in full and
        // replaced with one generic message.
        return lmp_view_json(Cluster::get_lmp_override_view_by_uuid(tx, cluster_uuid, user.project_id));
    } catch (const Error& e) {
        JIX_LOG("get_cluster_lmp_override: failed cluster_uuid={} project_id={}: {}", cluster_uuid, user.project_id,
                e.what());
        throw Error("Failed to get cluster LMP override");
    }
}

json ClusterHandlers::set_cluster_lmp_override(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto cluster_uuid = json_util::get_string(body, "/cluster_uuid", "set_cluster_lmp_override");
    // Only a JSON boolean sets the override; anything else (absent, null, "true") makes the cluster follow its
    // project again.
    const auto lmp_override = json_util::get_opt_bool(body, "/lmp_enabled_override");
    try {
        // The override is written by UUID and project. An empty optional clears it, so the cluster
        // follows its project again.
        Cluster::set_lmp_enabled_override_by_uuid(tx, cluster_uuid, user.project_id, lmp_override);
    } catch (const Error& e) {
        JIX_LOG("set_cluster_lmp_override: failed cluster_uuid={} project_id={} override={}: {}", cluster_uuid,
                user.project_id, lmp_override ? bool_text(*lmp_override) : "none", e.what());
        throw Error("Failed to set cluster LMP override");
    }
    // The update matches nothing for a cluster of another project; the reload is what refuses it.
    try {
        return lmp_view_json(Cluster::get_lmp_override_view_by_uuid(tx, cluster_uuid, user.project_id));
    } catch (const Error& e) {
        JIX_LOG("set_cluster_lmp_override: failed to reload view cluster_uuid={} project_id={}: {}", cluster_uuid,
                user.project_id, e.what());
        throw Error("Failed to set cluster LMP override");
    }
}

// ---- shared storage ----

json ClusterHandlers::get_cluster_shared_storage_config(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto cluster_uuid = json_util::get_string(body, "/cluster_uuid", "get_cluster_shared_storage_config");
    try {
        // A lookup Error, such as a cluster of another project, turns into "Invalid request" in
        // the catch below.
        auto reply =
            settings_shared_storage_json(Cluster::get_shared_storage_config_by_uuid(tx, cluster_uuid, user.project_id));
        // The UUID is added after the config fields, so the reply names the cluster it describes.
        reply["cluster_uuid"] = cluster_uuid;
        return reply;
    } catch (const Error& e) {
        JIX_LOG("get_cluster_shared_storage_config failed cluster_uuid={} project_id={}: {}", cluster_uuid,
                user.project_id, e.what());
        throw Error("Invalid request");
    }
}

json ClusterHandlers::set_cluster_shared_storage_config(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view context = "set_cluster_shared_storage_config";
    const auto user = auth.user_or_err();
    const auto project_id = user.project_id;
    const auto cluster_uuid = json_util::get_string(body, "/cluster_uuid", context);

    const std::uint64_t type_value = json_util::get_u64(body, "/shared_storage_type", context);
    // A value above the 32-bit range is refused here, before the enum conversion. For example,
    // 4294967296 is logged as overflow.
    if (type_value > std::numeric_limits<std::uint32_t>::max()) {
        JIX_LOG("{} invalid shared_storage_type (overflow) cluster_uuid={} project_id={} value={}", context,
                cluster_uuid, project_id, type_value);
        throw Error("Invalid request");
    }
    jix::SharedStorageType type;
    try {
        // The value is at most 4294967295 at this point, so the cast to int64 cannot change it.
        type = jix::shared_storage_type_try_from(static_cast<std::int64_t>(type_value));
    } catch (const Error& e) {
        JIX_LOG("{} invalid shared_storage_type={} cluster_uuid={} project_id={}: {}", context, type_value,
                cluster_uuid, project_id, e.what());
        throw Error("Invalid request");
    }

    // Missing, negative or not an integer: no options.
    const std::uint64_t options_value = json_util::get_opt_u64(body, "/nfs_options").value_or(0);
    // Values above the int32 range are logged as overflow. Values from 4 up to that range fail the
    // next check instead; for example, 5 is logged as unsupported bits.
    if (options_value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        JIX_LOG("{} invalid nfs_options (overflow) cluster_uuid={} project_id={} value={}", context, cluster_uuid,
                project_id, options_value);
        throw Error("Invalid request");
    }
    if (options_value > NFS_OPTIONS_MAX) {
        JIX_LOG("{} invalid nfs_options (unsupported bits) cluster_uuid={} project_id={} value={}", context,
                cluster_uuid, project_id, options_value);
        throw Error("Invalid request");
    }
    // The value is 0 to 3 here, for example 3 meaning both noatime and hard, so the narrowing cast
    // keeps it exactly.
    const auto nfs_options = static_cast<std::uint32_t>(options_value);

    std::optional<std::string> nfs_server;
    if (const auto sent = json_util::get_opt_string(body, "/nfs_server")) {
        // The server name is trimmed first, so a name made only of white space counts as no server
        // at all.
        auto trimmed = std::string(jix::utf8::trim_white_space(*sent));
        if (!trimmed.empty()) nfs_server = std::move(trimmed);
    }

    // The switch comes before the field checks, so too few storage servers is what a VelmorFS request with NFS
    // fields hears; a later refusal is rolled back with the rest of the request.
    Cluster::set_velmorfs_config_by_uuid(tx, cluster_uuid, project_id, type == jix::SharedStorageType::VelmorFs);

    // VelmorFS and None carry no NFS fields. For example, type None with nfs_options 1 is refused
    // even without a server.
    if (type == jix::SharedStorageType::VelmorFs || type == jix::SharedStorageType::None) {
        if (nfs_server || nfs_options != 0) {
            JIX_LOG("{} rejected {} with nfs fields cluster_uuid={} project_id={} nfs_server_set={} nfs_options={}",
                    context, type == jix::SharedStorageType::VelmorFs ? "velmorfs" : "none", cluster_uuid, project_id,
                    bool_text(nfs_server.has_value()), nfs_options);
            throw Error("Invalid request");
        }
    } else if (!nfs_server) {
        JIX_LOG("{} rejected nfs missing server cluster_uuid={} project_id={}", context, cluster_uuid, project_id);
        throw Error("Invalid request");
    } else if (nfs_server->size() > NFS_SERVER_MAX_BYTES) {
        JIX_LOG("{} rejected nfs server too long (len={}) cluster_uuid={} project_id={}", context, nfs_server->size(),
                cluster_uuid, project_id);
        throw Error("Invalid request");
    }

    try {
        // The server is stored only for Nfs; for any other type an empty optional is written, even
        // though the check above already refused one.
        Cluster::set_shared_storage_config_by_uuid(tx, cluster_uuid, project_id, type,
                                                   type == jix::SharedStorageType::Nfs ? nfs_server : std::nullopt,
                                                   nfs_options);
    } catch (const Error& e) {
        JIX_LOG("{} db update failed cluster_uuid={} project_id={} storage_type={}: {}", context, cluster_uuid,
                project_id, jix::to_string(type), e.what());
        throw Error("Invalid request");
    }
    jix::ClusterSharedStorageConfig stored;
    try {
        // The reply is built from the stored record reloaded in the same transaction, not from the
        // request, so it shows what was written.
        stored = Cluster::get_shared_storage_config_by_uuid(tx, cluster_uuid, project_id);
    } catch (const Error& e) {
        JIX_LOG("{} reload failed cluster_uuid={} project_id={}: {}", context, cluster_uuid, project_id, e.what());
        throw Error("Invalid request");
    }
    auto reply = settings_shared_storage_json(stored);
    // ok and cluster_uuid are added alongside the three storage fields from
    // settings_shared_storage_json.
    reply["ok"] = true;
    reply["cluster_uuid"] = cluster_uuid;
    return reply;
}

}  // namespace corvane
