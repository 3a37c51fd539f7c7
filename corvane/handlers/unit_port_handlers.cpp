// The port rules of a container unit's versions: adding, changing, deleting, and listing them with the external
// port of every replica.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corvane/handlers/unit_handlers.hpp"
#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/unit.hpp"
#include "jixshared/records/unit_version.hpp"
#include "jixshared/records/unit_version_port.hpp"
#include "jixshared/util/error.hpp"

namespace corvane {

using jix::Error;
using jix::Protocol;
using jix::Unit;
using jix::UnitVersion;
using jix::UnitVersionPort;
using nlohmann::json;
namespace json_util = jix::json_util;

namespace {

constexpr std::uint64_t CONTAINER_UNIT = 2;
constexpr std::uint64_t MAX_PORT = 65535;
// No accepted rule gives a port to a replica above this index, so a listing never needs more.
constexpr std::uint64_t MAX_LISTED_REPLICAS = 65535;
// The most replica entries (rules x replicas, each an assignment or an invalid replica) one listing builds: every
// replica of one rule at the highest count. Its reply stays within some 30 MiB and a fraction of a second.
constexpr std::uint64_t MAX_LISTED_ENTRIES = 65536;
constexpr std::string_view TOO_MANY_TEXT = "Too many replicas to list";
// The most (rule, replica) pairs one add or change of a rule checks for conflicts, each held while it is checked:
// some 20 MiB and a fraction of a second. Beyond it, rules added one by one at a low replica count could have one
// request check billions of pairs.
constexpr std::uint64_t MAX_CHECKED_ENTRIES = 262'144;
constexpr std::string_view FROZEN_TEXT = "This version is frozen; create a new version to modify port rules";

// The unit, after the container check that every port method makes.
Unit load_container_unit(jix::db::Tx& tx, const std::string& unit_uuid, std::uint64_t project_id,
                         std::string_view context) {
    auto unit = Unit::get_by_unit_uuid(tx, unit_uuid, project_id);
    if (unit.unit_type != CONTAINER_UNIT) {
        JIX_LOG("{}: only valid for container units", context);
        throw Error("Only container units support port forwarding");
    }
    return unit;
}

struct AddressedVersion {
    Unit unit;
    std::uint64_t unit_version_id = 0;
    std::uint64_t newest_unit_version_id = 0;
};

// How address_version reads the versions: without a lock for a listing; for a change of the rules, under the unit's
// lock and as committed now, so that an unversioned change goes into the version that is the newest when it commits,
// and the rules it checks against are those of every change committed before it.
enum class Purpose { to_read, to_write };

// The container unit named by `/unit_uuid` and the version named by `/unit_version` (the newest without it). The
// newest version is loaded in either case, so a unit without versions fails here.
AddressedVersion address_version(jix::db::Tx& tx, std::uint64_t project_id, const json& body, std::string_view context,
                                 Purpose purpose) {
    const auto unit_uuid = json_util::get_string(body, "/unit_uuid", context);
    AddressedVersion out{.unit = load_container_unit(tx, unit_uuid, project_id, context)};
    const auto version = json_util::get_opt_u64(body, "/unit_version");
    const bool write = purpose == Purpose::to_write;
    const auto read = write ? jix::db::Read::for_update : jix::db::Read::snapshot;
    if (write) UnitVersion::lock_versions_of_unit(tx, out.unit.unit_id);
    const auto newest = UnitVersion::get_newest_by_unit_id(tx, out.unit.unit_id, out.unit.unit_type, read);
    out.newest_unit_version_id = newest.unit_version_id;
    if (!version) {
        out.unit_version_id = newest.unit_version_id;
    } else if (write) {
        // Without details (type 0): only the id is needed.
        out.unit_version_id =
            UnitVersion::get_by_unit_id_and_version(tx, out.unit.unit_id, *version, 0, read).unit_version_id;
    } else {
        out.unit_version_id =
            UnitVersion::get_unit_version_id_by_unit_version_and_id(tx, *version, out.unit.unit_id).unit_version_id;
    }
    return out;
}

void refuse_frozen(jix::db::Tx& tx, std::uint64_t unit_version_id, std::string_view context) {
    if (UnitVersion::is_frozen(tx, unit_version_id).value_or(false)) {
        JIX_LOG("{}: version is frozen", context);
        throw Error(std::string(FROZEN_TEXT));
    }
}

Protocol protocol_of(std::string_view text) {
    return text == "UDP" || text == "udp" ? Protocol::UDP : Protocol::TCP;
}

json list_ports(jix::db::Tx& tx, const jix::Auth& auth, const json& body, std::string_view context,
                std::string_view list_key) {
    const auto user = auth.user_or_err();
    const auto addressed = address_version(tx, user.project_id, body, context, Purpose::to_read);
    if (const auto sent = json_util::get_opt_u64(body, "/replicas"); sent && *sent > MAX_LISTED_REPLICAS) {
        throw Error("Replicas must be 0..=65535");
    }
    const auto replicas = UnitHandlers::effective_replicas(body, addressed.unit.node_cnt);
    // The unit's own count is bounded like a sent one: a node count far beyond any port would otherwise have the
    // listing enumerate billions of replicas.
    if (replicas > MAX_LISTED_REPLICAS) {
        JIX_LOG("{}: {} replicas exceed the listing bound", context, replicas);
        throw Error(std::string(TOO_MANY_TEXT));
    }
    const auto stored = UnitVersionPort::list_by_unit_version(tx, addressed.unit_version_id);
    // Checked before anything is built: the reply holds one entry per rule and replica.
    if (stored.size() * std::uint64_t{replicas} > MAX_LISTED_ENTRIES) {
        JIX_LOG("{}: {} rules x {} replicas exceed the listing bound of {} entries", context, stored.size(), replicas,
                MAX_LISTED_ENTRIES);
        throw Error(std::string(TOO_MANY_TEXT));
    }
    json rules = json::array();
    for (const auto& rule : stored) {
        json assignments = json::array();
        json invalid = json::array();
        for (std::uint32_t r = 0; r < replicas; ++r) {
            const auto port = jix::assigned_port(rule.external_base_port, rule.stride, r);
            if (port.valid) {
                assignments.push_back({{"external_port", port.port}, {"replica", r}});
            } else {
                invalid.push_back(r);
            }
        }
        rules.push_back({{"assignments", std::move(assignments)},
                         {"external_base_port", rule.external_base_port},
                         {"id", rule.id},
                         {"internal_port", rule.internal_port},
                         {"invalid_replicas", std::move(invalid)},
                         {"protocol", jix::to_string(rule.protocol)},
                         {"stride", rule.stride},
                         {"unit_version_id", rule.unit_version_id}});
    }
    return {{std::string(list_key), std::move(rules)},
            {"replicas", replicas},
            {"unit_version_id", addressed.unit_version_id}};
}

}  // namespace

std::uint64_t UnitHandlers::effective_replicas(const json& body, std::uint64_t node_cnt) {
    try {
        return json_util::get_u64(body, "/replicas", "UnitHandlers::effective_replicas");
    } catch (const Error&) {
        // Absent or not a non-negative integer: the unit's own count, at least one.
        return std::max<std::uint64_t>(node_cnt, 1);
    }
}

json UnitHandlers::add_unit_port(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "UnitHandlers::add_unit_port";
    const auto user = auth.user_or_err();
    // The unit's lock (taken here) orders this change with every other change of the unit's rules and with the
    // freeze; only the newest version's flag is looked at.
    const auto addressed = address_version(tx, user.project_id, body, CONTEXT, Purpose::to_write);
    if (addressed.unit_version_id == addressed.newest_unit_version_id)
        refuse_frozen(tx, addressed.unit_version_id, CONTEXT);

    UnitVersionPort candidate;
    candidate.id = json_util::get_opt_u64(body, "/id").value_or(0);
    candidate.unit_version_id = addressed.unit_version_id;
    candidate.internal_port = json_util::get_u64(body, "/internal_port", CONTEXT);
    candidate.protocol = protocol_of(json_util::get_string(body, "/protocol", CONTEXT));
    candidate.external_base_port = json_util::get_u64(body, "/external_base_port", CONTEXT);
    candidate.stride = json_util::get_u64(body, "/stride", CONTEXT);
    // A rule change counts replicas in 32 bits (4294967297 replicas are one); the port checks below bound it.
    const auto replicas = static_cast<std::uint32_t>(effective_replicas(body, addressed.unit.node_cnt));

    if (candidate.internal_port < 1 || candidate.internal_port > MAX_PORT) {
        throw Error("Internal port must be 1..=65535");
    }
    if (candidate.external_base_port < 1 || candidate.external_base_port > MAX_PORT) {
        throw Error("External base port must be 1..=65535");
    }
    if (candidate.stride == 0) throw Error("Stride must be >= 1");
    // Ports rise with the replica index, so the last replica decides.
    if (replicas > 0 && !jix::assigned_port(candidate.external_base_port, candidate.stride, replicas - 1).valid) {
        throw Error("Candidate rule would overflow ports for replicas");
    }

    // The rules as committed now, locked: a rule another request added while this one waited for the unit's lock
    // takes part in the check.
    const auto stored = UnitVersionPort::list_by_unit_version(tx, addressed.unit_version_id, jix::db::Read::for_update);
    if (candidate.id != 0 &&
        std::ranges::none_of(stored, [&](const UnitVersionPort& rule) { return rule.id == candidate.id; })) {
        JIX_LOG("{}: no rule {} on unit_version_id {}", CONTEXT, candidate.id, addressed.unit_version_id);
        throw Error("Not Found");
    }
    const std::uint64_t checked_rules = stored.size() + (candidate.id == 0 ? 1 : 0);
    if (checked_rules * replicas > MAX_CHECKED_ENTRIES) {
        JIX_LOG("{}: {} rules x {} replicas exceed the check's bound of {} entries", CONTEXT, checked_rules, replicas,
                MAX_CHECKED_ENTRIES);
        throw Error("Too many port rules to check at this replica count");
    }
    UnitVersionPort::validate_with_existing(stored, candidate, replicas);
    const auto id = candidate.store(tx);
    return {{"ok", true}, {"id", id}};
}

json UnitHandlers::delete_unit_port(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "UnitHandlers::delete_unit_port";
    const auto user = auth.user_or_err();
    const auto unit_uuid = json_util::get_string(body, "/unit_uuid", CONTEXT);
    const auto id = json_util::get_u64(body, "/id", CONTEXT);
    const auto unit = load_container_unit(tx, unit_uuid, user.project_id, CONTEXT);
    // Under the unit's lock, the newest version and its flag as committed now (the freeze takes the same lock).
    UnitVersion::lock_versions_of_unit(tx, unit.unit_id);
    const auto rule = UnitVersionPort::get_by_id(tx, id);
    const auto versions = UnitVersion::get_by_unit_id(tx, unit.unit_id);
    if (std::ranges::none_of(versions,
                             [&](const UnitVersion& v) { return v.unit_version_id == rule.unit_version_id; })) {
        JIX_LOG("{}: rule {} is not on a version of unit_id {}", CONTEXT, id, unit.unit_id);
        throw Error("Not Found");
    }
    const auto newest = UnitVersion::get_newest_by_unit_id(tx, unit.unit_id, unit.unit_type, jix::db::Read::for_update);
    if (rule.unit_version_id == newest.unit_version_id) refuse_frozen(tx, newest.unit_version_id, CONTEXT);
    UnitVersionPort::delete_by_id(tx, id);
    return {{"ok", true}};
}

json UnitHandlers::list_unit_ports(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    return list_ports(tx, auth, body, "UnitHandlers::list_unit_ports", "ports");
}

json UnitHandlers::preview_unit_ports(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    return list_ports(tx, auth, body, "UnitHandlers::preview_unit_ports", "preview");
}

}  // namespace corvane
