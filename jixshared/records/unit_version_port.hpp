// The port rules of a unit version (table `unit_version_ports`): each maps an internal port of the container, for
// one protocol, to external ports on the cluster nodes; replica r of a rule gets external_base_port + stride * r.
//
// The errors of the check and of the store are JSON texts the browser decodes: compact objects with "code",
// "message" and (mostly) "details", keys in byte order at every level.
//
// Scoping: none. get_by_id and delete_by_id take any rule's id; callers compare the version themselves.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "jixshared/db/client.hpp"

namespace jix {

// Stored as 0 and 1; a stored value other than 1 reads as TCP.
enum class Protocol : std::uint8_t { TCP = 0, UDP = 1 };

// "TCP" or "UDP".
std::string_view to_string(Protocol protocol);

struct AssignedPort {
    bool valid = false;
    std::uint16_t port = 0;  // when valid

    bool operator==(const AssignedPort&) const = default;
};

// The external port of replica `replica`: base + stride * replica in 64-bit arithmetic that saturates instead of
// wrapping. Valid exactly when the result lies in 1..65535 (a saturated result never does).
AssignedPort assigned_port(std::uint64_t external_base_port, std::uint64_t stride, std::uint32_t replica);

struct UnitVersionPort {
    // The row's unit_version_ports_id; 0 for a rule not stored yet.
    std::uint64_t id = 0;
    std::uint64_t unit_version_id = 0;
    // 1..65535 (checked by the browser method).
    std::uint64_t internal_port = 0;
    // 1..65535, the external port of replica 0.
    std::uint64_t external_base_port = 0;
    // At least 1.
    std::uint64_t stride = 0;
    Protocol protocol = Protocol::TCP;

    bool operator==(const UnitVersionPort&) const = default;

    // A rule from a row of unit_version_ports_id, unit_version_id, internal_port, protocol, external_base_port and
    // stride (the table's own column order). A column that is NULL or does not convert throws an error whose whole
    // text is the column's name ("id" for unit_version_ports_id).
    static UnitVersionPort row_to_model(const db::Row& row);

    // The version's rules in the order the database returns them; with Read::for_update as committed now, locked.
    // Throws "Failed to load port configuration" (one task-log line) or row_to_model's error.
    static std::vector<UnitVersionPort> list_by_unit_version(db::Tx& tx, std::uint64_t unit_version_id,
                                                             db::Read read = db::Read::snapshot);
    // The rule with this id. Throws "Not Found" (not logged) without a row, "Failed to get port configuration" (one
    // task-log line) when the database fails, or row_to_model's error.
    static UnitVersionPort get_by_id(db::Tx& tx, std::uint64_t id);
    // Deletes the rule with this id; an unknown id is no error. Throws "Failed to delete port configuration" (one
    // task-log line).
    static void delete_by_id(db::Tx& tx, std::uint64_t id);

    // Checks `candidate` against the version's stored rules for `replicas` replicas: the candidate takes the place
    // of the stored rule with its id (or goes last when new); no other rule may have its internal port and protocol
    // (INTERNAL_PORT_CONFLICT); then, unless replicas is 0, every rule's external port of every replica must be
    // valid (EXTERNAL_PORT_OVERFLOW) and no two rules may claim one (port, protocol, replica)
    // (EXTERNAL_PORT_CONFLICT). Throws the first failure as its JSON text. Nothing is logged.
    static void validate_with_existing(const std::vector<UnitVersionPort>& stored, const UnitVersionPort& candidate,
                                       std::uint32_t replicas);

    // Updates the rule when it has an id (an id of another version, or an unknown one, changes nothing and
    // succeeds), else inserts it and writes the new id into this record; returns the id. Timestamps are now.
    // Throws the JSON texts of a failed UPDATE (DB_UPDATE_SERVER_ERROR, DB_UPDATE_ERROR) or INSERT
    // (INTERNAL_PORT_CONFLICT for a duplicate key, DB_INSERT_SERVER_ERROR, DB_INSERT_ERROR), after their task-log
    // lines, or "no insert_id".
    std::uint64_t store(db::Tx& tx);
};

}  // namespace jix
