// The web access of a unit: how the clusters' web front publishes it. The private key goes in, never out.
#include <string>

#include "corvane/handlers/unit_handlers.hpp"
#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/unit.hpp"
#include "jixshared/records/unit_web_access.hpp"
#include "jixshared/util/error.hpp"

namespace corvane {

using jix::Error;
using jix::Unit;
using jix::UnitWebAccess;
using nlohmann::json;
namespace json_util = jix::json_util;

json UnitHandlers::set_web_access(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "UnitHandlers::set_web_access";
    const auto user = auth.user_or_err();
    const auto unit_uuid = json_util::get_string(body, "/unit_uuid", CONTEXT);
    // No unit-type check is made, so web access can be set on any unit in the project.
    const auto unit = Unit::get_by_unit_uuid(tx, unit_uuid, user.project_id);
    // Nothing is kept from the stored row: what is not sent is cleared.
    UnitWebAccess access;
    access.unit_id = unit.unit_id;
    access.hostname = json_util::get_string(body, "/hostname", CONTEXT);
    access.hostname_exclude = json_util::get_opt_string(body, "/hostname_exclude");
    access.ssl_cert = json_util::get_opt_string(body, "/ssl_cert");
    access.ssl_key = json_util::get_opt_string(body, "/ssl_key");
    access.node_balancing = json_util::get_bool(body, "/node_balancing", CONTEXT);
    access.allow_http = json_util::get_bool(body, "/allow_http", CONTEXT);
    // Read as a 16-bit value; the hostname and both flags are required, while the remaining texts
    // are optional.
    access.internal_port = json_util::get_u16(body, "/internal_port", CONTEXT);
    access.verify();
    access.set(tx);
    return {{"ok", true}};
}

json UnitHandlers::get_web_access(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "UnitHandlers::get_web_access";
    const auto user = auth.user_or_err();
    const auto unit_uuid = json_util::get_string(body, "/unit_uuid", CONTEXT);
    Unit unit;
    try {
        unit = Unit::get_by_unit_uuid(tx, unit_uuid, user.project_id);
    } catch (const Error& e) {
        JIX_LOG("{}: failed to load unit {}: {}", CONTEXT, unit_uuid, e.what());
        throw;
    }
    UnitWebAccess access;
    try {
        access = UnitWebAccess::load_by_unit_id(tx, unit.unit_id);
    } catch (const std::exception& e) {
        JIX_LOG("{}: failed to load web access for unit_id {}: {}", CONTEXT, unit.unit_id, e.what());
        throw;
    }
    // The browser form of the record is the reply; unit_uuid is added from the request, not from
    // the stored row.
    auto reply = access.to_browser_json();
    reply["unit_uuid"] = unit_uuid;
    return reply;
}

}  // namespace corvane
