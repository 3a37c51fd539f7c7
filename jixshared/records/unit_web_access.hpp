// How a unit is published by its cluster's web front (table `unit_web_access`, at most one row per unit): requests
// whose host matches `hostname` (and not `hostname_exclude`) go to the unit's internal port, over HTTPS with the
// unit's own certificate and key when it has them. Rows are replaced whole, never edited column by column.
//
// The private key leaves the server only towards the cluster (to_json, the unit manifest). What the browser sees
// is to_browser_json, which tells only whether a key is stored, and what log lines see is to_debug_string, which
// masks it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>

#include "jixshared/db/client.hpp"

namespace jix {

struct UnitWebAccess {
    std::uint64_t unit_id = 0;
    // Regular expressions (RE2 syntax: no look-around, no back-references) over the request's host name.
    std::string hostname;
    std::optional<std::string> hostname_exclude;
    // PEM texts; both present or both absent in every row the browser methods write.
    std::optional<std::string> ssl_cert;
    std::optional<std::string> ssl_key;
    bool node_balancing = false;
    bool allow_http = false;
    // The low 16 bits of the stored number.
    std::uint16_t internal_port = 0;

    bool operator==(const UnitWebAccess&) const = default;

    // The unit's web access, or nullopt when it has none. Several rows, which the primary key rules out, give none
    // after a task-log line. Throws "Failed to get Unit Web Access" (one task-log line) when the database fails.
    static std::optional<UnitWebAccess> get_by_unit_id(db::Tx& tx, std::uint64_t unit_id);
    // The web access of every unit of the project that has one, by unit_id, each as get_by_unit_id reads it (a unit
    // with several rows has none, after a task-log line), in one statement. Throws "Failed to get Unit Web Access"
    // (one task-log line) when the database fails.
    static std::unordered_map<std::uint64_t, UnitWebAccess> get_by_project_id(db::Tx& tx, std::uint64_t project_id);
    // The unit's web access (first row). Throws "Web access configuration not found for unit" (not logged) without
    // a row; a database failure is passed on as the client's DbError.
    static UnitWebAccess load_by_unit_id(db::Tx& tx, std::uint64_t unit_id);
    // The checks a web access passes before the browser's setting stores it, in this order, the first failure
    // thrown after one task-log line: `hostname` compiles as a regular expression ("Invalid hostname format"), so
    // does `hostname_exclude` when present ("Invalid hostname_exclude format"); certificate and key are both absent
    // (done) or both present ("Incomplete SSL configuration - both certificate and key are required"); then the
    // certificate and key checks of pem::check_certificate_and_key, certificate first: "Invalid SSL certificate",
    // "Invalid SSL private key", "Unsupported SSL private key", "Invalid X.509 certificate structure", "SSL
    // certificate has expired", "SSL certificate is not yet valid". The key is not matched to the certificate and
    // the port is not looked at.
    void verify() const;
    // Replaces the unit's row with this record, as the browser's setting does (verify first). Throws "Failed to set
    // Unit Web Access" (one task-log line).
    void set(db::Tx& tx) const;
    // Replaces the unit's row with this record, as the unit edit rewrites the web access it loaded. Throws "Failed
    // to update Unit Web Access" (one task-log line).
    void update(db::Tx& tx) const;

    // {"allow_http", "hostname", "hostname_exclude", "internal_port", "node_balancing", "ssl_cert", "ssl_key"}, the
    // absent texts null: the form the cluster gets, private key included.
    nlohmann::json to_json() const;
    // The same with "has_ssl_key" (true when a key is stored) in place of "ssl_key": the form the browser gets.
    nlohmann::json to_browser_json() const;
    // "UnitWebAccess { unit_id: 7, hostname: \"...\", ... }" with every field in declaration order, optional ones as
    // None or Some(...), and the private key shown only as Some(\"***\").
    std::string to_debug_string() const;
};

}  // namespace jix
