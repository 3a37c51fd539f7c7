/*
 * Handles the port rules of a version: how rows map to records, listing, lookup by id, deletion,
 * validating a candidate against the stored rules, and insert or update. assigned_port gives each
 * replica its external port as base + stride × replica, and validate_with_existing uses it to find
 * overflowing or clashing ports before anything is written. Errors meant for the caller carry a
 * JSON text with "code", "message" and sometimes "details", and the database's own wording goes
 * only to the task log.
 */
#include "jixshared/records/unit_version_port.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/clock.hpp"
#include "jixshared/util/error.hpp"

namespace jix {
namespace {

using nlohmann::json;

constexpr std::uint64_t MAX_PORT = 65535;

// The error whose text is `object` written compactly; nlohmann's objects keep their keys in byte order.
Error json_error(const json& object) {
    return Error(object.dump());
}

// A NULL column and a read that throws Error both become an Error whose text is the column's name.
std::uint64_t column_u64(const db::Row& row, std::size_t column, const char* name) {
    try {
        if (const auto value = row.get_u64(column)) return *value;
    } catch (const Error&) {
    }
    throw Error(name);
}

// The server's own message of a database error ("ERROR <code> (<state>): <message>").
std::string server_message(const db::DbError& e) {
    const std::string text = e.what();
    // Everything after the first "): " is returned, so a message that itself contains "): " is
    // kept whole. Text without that marker is returned unchanged.
    const auto at = text.find("): ");
    return at == std::string::npos ? text : text.substr(at + 3);
}

// Codes from 2000 up are the client library's own, not the server's.
bool is_server_error(const db::DbError& e) {
    return e.code() < 2000;
}

}  // namespace

std::string_view to_string(Protocol protocol) {
    // Any value other than UDP is written as "TCP".
    return protocol == Protocol::UDP ? "UDP" : "TCP";
}

AssignedPort assigned_port(std::uint64_t external_base_port, std::uint64_t stride, std::uint32_t replica) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t offset = 0;
    // Multiplication overflow is caught before it happens, and the offset saturates at the 64-bit
    // maximum.
    if (replica != 0 && stride > MAX / replica) {
        offset = MAX;
    } else {
        offset = stride * replica;
    }
    // Example: base 30000, stride 10 and replica 3 give 30030. A sum that would pass the maximum
    // also saturates to it.
    const std::uint64_t port = offset > MAX - external_base_port ? MAX : external_base_port + offset;
    // A saturated result, port 0 (base 0 at replica 0) and anything above 65535 all return the
    // default, invalid result.
    if (port == MAX || port < 1 || port > MAX_PORT) return {};
    return {.valid = true, .port = static_cast<std::uint16_t>(port)};
}

// Protocol is column 3 in the SELECT, which is why it is read after the others. A stored 1 means
// UDP and any other number means TCP, the same mapping that store writes.
UnitVersionPort UnitVersionPort::row_to_model(const db::Row& row) {
    return UnitVersionPort{
        .id = column_u64(row, 0, "id"),
        .unit_version_id = column_u64(row, 1, "unit_version_id"),
        .internal_port = column_u64(row, 2, "internal_port"),
        .external_base_port = column_u64(row, 4, "external_base_port"),
        .stride = column_u64(row, 5, "stride"),
        .protocol = column_u64(row, 3, "protocol") == 1 ? Protocol::UDP : Protocol::TCP,
    };
}

// Each row is mapped by row_to_model, so a NULL in any column throws Error with that column's
// name.
std::vector<UnitVersionPort> UnitVersionPort::list_by_unit_version(db::Tx& tx, std::uint64_t unit_version_id,
                                                                   db::Read read) {
    std::vector<db::Row> rows;
    try {
        rows =
            tx.query(std::string("SELECT unit_version_ports_id, unit_version_id, internal_port, protocol, "
                                 "external_base_port, stride FROM unit_version_ports WHERE unit_version_id=? ORDER BY "
                                 "unit_version_id") +
                         std::string(db::lock_clause(read)),
                     unit_version_id);
    } catch (const db::DbError& e) {
        JIX_LOG("UnitVersionPort::list_by_unit_version failed: {}", e.what());
        throw Error("Failed to load port configuration");
    }
    std::vector<UnitVersionPort> rules;
    rules.reserve(rows.size());
    for (const auto& row : rows) rules.push_back(row_to_model(row));
    return rules;
}

UnitVersionPort UnitVersionPort::get_by_id(db::Tx& tx, std::uint64_t id) {
    std::optional<db::Row> row;
    try {
        row = tx.query_first(
            "SELECT unit_version_ports_id, unit_version_id, internal_port, protocol, external_base_port, stride FROM "
            "unit_version_ports WHERE unit_version_ports_id=?",
            id);
    } catch (const db::DbError& e) {
        JIX_LOG("UnitVersionPort::get_by_id failed: {}", e.what());
        throw Error("Failed to get port configuration");
    }
    // A missing id throws "Not Found" without a task-log line.
    if (!row) throw Error("Not Found");
    return row_to_model(*row);
}

void UnitVersionPort::delete_by_id(db::Tx& tx, std::uint64_t id) {
    try {
        // Nothing checks how many rows were removed, so an unknown id raises no error here.
        tx.exec("DELETE FROM unit_version_ports WHERE unit_version_ports_id=?", id);
    } catch (const db::DbError& e) {
        JIX_LOG("UnitVersionPort::delete_by_id failed: {}", e.what());
        throw Error("Failed to delete port configuration");
    }
}

void UnitVersionPort::validate_with_existing(const std::vector<UnitVersionPort>& stored,
                                             const UnitVersionPort& candidate, std::uint32_t replicas) {
    // The check runs on a copy: a candidate with a stored id takes that rule's place, and any
    // other candidate, id 0 included, is appended, so the set checked is the one that would exist
    // after storing.
    std::vector<UnitVersionPort> rules = stored;
    bool replaced = false;
    if (candidate.id != 0) {
        for (auto& rule : rules) {
            if (rule.id == candidate.id) {
                rule = candidate;
                replaced = true;
                break;
            }
        }
    }
    if (!replaced) rules.push_back(candidate);

    // The candidate is never compared with itself, because its own entry shares its id. Only a
    // rule with the same internal port and the same protocol conflicts.
    for (const auto& rule : rules) {
        if (rule.id != candidate.id && rule.internal_port == candidate.internal_port &&
            rule.protocol == candidate.protocol) {
            throw json_error({
                {"code", "INTERNAL_PORT_CONFLICT"},
                {"message", fmt::format("internal_port {} ({}) already exists on this unit version (rule id {})",
                                        candidate.internal_port, to_string(candidate.protocol), rule.id)},
                {"details",
                 {{"internal_port", candidate.internal_port},
                  {"protocol", to_string(candidate.protocol)},
                  {"existing_rule_id", rule.id}}},
            });
        }
    }
    // With no replicas there are no external ports to check.
    if (replicas == 0) return;

    // (external port, protocol, replica) -> the id of the rule that claimed it.
    std::map<std::tuple<std::uint16_t, Protocol, std::uint32_t>, std::uint64_t> claimed;
    // Ports are compared only within the same replica index. With two replicas, rule A (base 8000,
    // stride 1) gets 8000 and 8001 and rule B (base 8001, stride 1) gets 8001 and 8002. A's 8001
    // at replica 1 and B's 8001 at replica 0 do not conflict.
    for (const auto& rule : rules) {
        for (std::uint32_t r = 0; r < replicas; ++r) {
            const auto port = assigned_port(rule.external_base_port, rule.stride, r);
            if (!port.valid) {
                throw json_error({
                    {"code", "EXTERNAL_PORT_OVERFLOW"},
                    {"message", fmt::format("Rule {} would produce invalid external port at replica {}", rule.id, r)},
                    {"details", {{"rule_id", rule.id}, {"replica", r}}},
                });
            }
            // The first rule to claim a key keeps it, so the error names the earlier rule as
            // prev_rule_id.
            const auto [it, inserted] = claimed.try_emplace({port.port, rule.protocol, r}, rule.id);
            if (!inserted) {
                throw json_error({
                    {"code", "EXTERNAL_PORT_CONFLICT"},
                    {"message", fmt::format("Port conflict between rule {} and rule {} at replica {}: port {} "
                                            "protocol {}",
                                            it->second, rule.id, r, port.port, to_string(rule.protocol))},
                    {"details",
                     {{"prev_rule_id", it->second},
                      {"rule_id", rule.id},
                      {"replica", r},
                      {"port", port.port},
                      {"protocol", to_string(rule.protocol)}}},
                });
            }
        }
    }
}

std::uint64_t UnitVersionPort::store(db::Tx& tx) {
    const std::int64_t now = now_unix();
    // The enum is stored as a number: 1 for UDP and 0 for TCP, which is the mapping row_to_model
    // reads back.
    const std::uint64_t protocol_number = protocol == Protocol::UDP ? 1 : 0;
    if (id != 0) {
        try {
            // Matching on unit_version_id as well means an id belonging to another version's rule
            // changes nothing. Only updated_tstamp is refreshed; created_tstamp stays as it was.
            tx.exec(
                "UPDATE unit_version_ports SET internal_port=?, protocol=?, external_base_port=?, stride=?, "
                "updated_tstamp=? WHERE unit_version_ports_id=? AND unit_version_id=?",
                internal_port, protocol_number, external_base_port, stride, now, id, unit_version_id);
        } catch (const db::DbError& e) {
            // The database's own words stay in this line; the caller sees the code and the fixed message.
            JIX_LOG("UnitVersionPort::store update failed: {}", e.what());
            // The error code goes to the caller, while the server's text stays in the log line
            // above.
            if (is_server_error(e)) {
                throw json_error({{"code", "DB_UPDATE_SERVER_ERROR"},
                                  {"message", fmt::format("MySQL server error during UPDATE: code {}", e.code())}});
            }
            throw json_error({{"code", "DB_UPDATE_ERROR"}, {"message", "Unexpected error during UPDATE"}});
        }
        // The id is returned whether or not a row actually matched.
        return id;
    }

    // The insert's failures: one more line with the detail, then the mapped error without details.
    const auto db_error_for_ui = [](std::string_view code, std::string_view message, const db::DbError& e) {
        JIX_LOG("DB internal error ({}): {}", code, e.what());
        return json_error({{"code", code}, {"message", message}});
    };
    try {
        tx.exec(
            "INSERT INTO unit_version_ports (unit_version_id, internal_port, protocol, external_base_port, stride, "
            "created_tstamp, updated_tstamp) VALUES (?, ?, ?, ?, ?, ?, ?)",
            unit_version_id, internal_port, protocol_number, external_base_port, stride, now, now);
    } catch (const db::DbError& e) {
        JIX_LOG("UnitVersionPort::store insert failed: {}", e.what());
        // A duplicate key on insert is reported as an internal port conflict.
        if (is_server_error(e) && e.code() == db::ER_DUP_ENTRY_CODE) {
            JIX_LOG("Duplicate key detail: mysql_message={}", server_message(e));
            throw db_error_for_ui("INTERNAL_PORT_CONFLICT", "Internal port conflict detected", e);
        }
        if (is_server_error(e)) {
            JIX_LOG("MySQL server error during INSERT: code={}, message={}", e.code(), server_message(e));
            throw db_error_for_ui("DB_INSERT_SERVER_ERROR", "Database error while saving data", e);
        }
        JIX_LOG("Unexpected DB error during INSERT: {}", e.what());
        throw db_error_for_ui("DB_INSERT_ERROR", "Unexpected error while saving data", e);
    }
    const std::uint64_t new_id = tx.last_insert_id();
    // An id of 0 is treated as a failed insert, and `id` stays 0.
    if (new_id == 0) throw Error("no insert_id");
    id = new_id;
    return id;
}

}  // namespace jix
