/*
 * Loads, checks, replaces and serializes a unit's web access. Both readers turn a row into a
 * record with web_access_of, which relies on SELECT_BY_UNIT's column order. verify compiles the
 * host patterns with RE2 and hands certificate and key to the PEM checker, mapping each fault to
 * one fixed error text. set and update first take the unit's lock row through lock_unit, then
 * delete whatever rows the unit has and insert this record.
 */
#include "jixshared/records/unit_web_access.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <vector>

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/clock.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/pem.hpp"
#include "jixshared/util/quote.hpp"

namespace jix {
namespace {

// web_access_of reads these columns by index, so adding or reordering a column means changing
// both.
constexpr std::string_view SELECT_BY_UNIT =
    "SELECT hostname, hostname_exclude, ssl_cert, ssl_key, node_balancing, allow_http, internal_port FROM "
    "unit_web_access WHERE unit_id = ?";

// unit_id comes last, matching the order in which set and update bind their values.
constexpr std::string_view INSERT =
    "INSERT INTO unit_web_access (hostname, hostname_exclude, ssl_cert, ssl_key, node_balancing, allow_http, "
    "internal_port, unit_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

UnitWebAccess web_access_of(const db::Row& row, std::uint64_t unit_id) {
    // A NULL hostname reads as empty and NULL booleans as false. The port keeps the low 16 bits,
    // so a stored 65616 becomes 80.
    return UnitWebAccess{
        .unit_id = unit_id,
        .hostname = row.get_string(0).value_or(""),
        .hostname_exclude = row.get_string(1),
        .ssl_cert = row.get_string(2),
        .ssl_key = row.get_string(3),
        .node_balancing = row.get_bool(4).value_or(false),
        .allow_http = row.get_bool(5).value_or(false),
        .internal_port = static_cast<std::uint16_t>(row.get_u64(6).value_or(0) & 0xFFFF),
    };
}

// The engine's complaint about `pattern`, or nullopt when it compiles. The nodes that apply the patterns accept the
// same dialect: no look-around, no back-references.
std::optional<std::string> regex_error(const std::string& pattern) {
    // RE2::Quiet stops the engine from logging the bad pattern itself; its error text is returned
    // instead and logged by verify.
    const RE2 re(pattern, RE2::Quiet);
    if (re.ok()) return std::nullopt;
    return re.error();
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::optional<UnitWebAccess> UnitWebAccess::get_by_unit_id(db::Tx& tx, std::uint64_t unit_id) {
    std::vector<db::Row> rows;
    try {
        rows = tx.query(SELECT_BY_UNIT, unit_id);
    } catch (const db::DbError& e) {
        JIX_LOG("UnitWebAccess::get_by_unit_id failed for unit_id {}: {}", unit_id, e.what());
        throw Error("Failed to get Unit Web Access");
    }
    // This is checked before the empty case, so callers see duplicate rows the same way as no row.
    if (rows.size() > 1) {
        JIX_LOG("UnitWebAccess::get_by_unit_id found {} rows for unit_id {}, expected 0 or 1", rows.size(), unit_id);
        return std::nullopt;
    }
    if (rows.empty()) return std::nullopt;
    return web_access_of(rows.front(), unit_id);
}

UnitWebAccess UnitWebAccess::load_by_unit_id(db::Tx& tx, std::uint64_t unit_id) {
    // There is no try here: unlike get_by_unit_id, a database failure escapes as DbError, and any
    // second row is ignored.
    const auto row = tx.query_first(SELECT_BY_UNIT, unit_id);
    if (!row) throw Error("Web access configuration not found for unit");
    return web_access_of(*row, unit_id);
}

void UnitWebAccess::verify() const {
    // An empty hostname compiles and so passes this check.
    if (const auto error = regex_error(hostname)) {
        JIX_LOG("Invalid hostname format '{}': {}", hostname, *error);
        throw Error("Invalid hostname format");
    }
    if (hostname_exclude) {
        if (const auto error = regex_error(*hostname_exclude)) {
            JIX_LOG("Invalid hostname_exclude format '{}': {}", *hostname_exclude, *error);
            throw Error("Invalid hostname_exclude format");
        }
    }
    // With no certificate and no key there is nothing further to check; with exactly one of them,
    // the next check fails.
    if (!ssl_cert && !ssl_key) return;
    if (!ssl_cert || !ssl_key) {
        JIX_LOG("Both SSL certificate and key must be provided if either is present");
        throw Error("Incomplete SSL configuration - both certificate and key are required");
    }
    // Validity dates are judged against the current Unix time, so a certificate that passes today
    // fails the same check once it has expired.
    const auto problem = pem::check_certificate_and_key(*ssl_cert, *ssl_key, now_unix());
    if (!problem) return;
    // Each fault maps to a fixed text for the browser. The checker's reason goes only to the task
    // log, and the two date faults log no reason at all.
    switch (problem->fault) {
        case pem::Fault::no_certificate:
            JIX_LOG("Failed to parse SSL certificate: {}", problem->reason);
            throw Error("Invalid SSL certificate");
        case pem::Fault::no_private_key:
            JIX_LOG("Failed to parse SSL private key: {}", problem->reason);
            throw Error("Invalid SSL private key");
        case pem::Fault::unsupported_key:
            JIX_LOG("Unsupported SSL private key: {}", problem->reason);
            throw Error("Unsupported SSL private key");
        case pem::Fault::malformed_certificate:
            JIX_LOG("Failed to parse X.509 certificate for validation: {}", problem->reason);
            throw Error("Invalid X.509 certificate structure");
        case pem::Fault::expired:
            JIX_LOG("SSL certificate has expired");
            throw Error("SSL certificate has expired");
        case pem::Fault::not_yet_valid:
            JIX_LOG("SSL certificate is not yet valid");
            throw Error("SSL certificate is not yet valid");
    }
}

namespace {

// Takes the unit's lock row until the transaction ends, before its web access is deleted and inserted again: two
// replacements of one unit's web access would otherwise take the rows' locks in opposite orders and deadlock, and
// two on different nodes would both commit and leave both sets of rows. Every change of the unit's versions takes
// the same lock row (UnitVersion::lock_versions_of_unit).
void lock_unit(db::Tx& tx, std::uint64_t unit_id, std::string_view failure) {
    try {
        db::lock_row(tx, db::LockKind::unit, unit_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Unable to lock unit_id {}: {}", unit_id, e.what());
        throw Error(std::string(failure));
    }
}

}  // namespace

void UnitWebAccess::set(db::Tx& tx) const {
    // The lock is taken before the DELETE, so the row locks below are only reached while this
    // transaction holds the unit's lock.
    lock_unit(tx, unit_id, "Failed to set Unit Web Access");
    try {
        // Deleting every row of the unit, not just one, is what leaves exactly one row after the
        // insert. A unit with no row deletes nothing, and that is no error.
        tx.exec("DELETE FROM unit_web_access WHERE unit_id = ?", unit_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Unable to execute DELETE statement: {}", e.what());
        throw Error("Failed to set Unit Web Access");
    }
    try {
        tx.exec(INSERT, hostname, hostname_exclude, ssl_cert, ssl_key, node_balancing, allow_http, internal_port,
                unit_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Unable to execute INSERT statement: {}", e.what());
        throw Error("Failed to set Unit Web Access");
    }
}

// These are the same steps as set, differing only in the error text and the log lines.
void UnitWebAccess::update(db::Tx& tx) const {
    lock_unit(tx, unit_id, "Failed to update Unit Web Access");
    try {
        tx.exec("DELETE FROM unit_web_access WHERE unit_id=?", unit_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Unable to execute statement: {}", e.what());
        throw Error("Failed to update Unit Web Access");
    }
    try {
        tx.exec(INSERT, hostname, hostname_exclude, ssl_cert, ssl_key, node_balancing, allow_http, internal_port,
                unit_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Unable to execute statement 2: {}", e.what());
        throw Error("Failed to update Unit Web Access");
    }
}

// nlohmann's default object keeps its keys sorted, so the output comes out in byte order of the
// keys, whatever order they are written in here.
nlohmann::json UnitWebAccess::to_json() const {
    return {
        {"hostname", hostname},
        {"hostname_exclude", text_or_null(hostname_exclude)},
        {"ssl_cert", text_or_null(ssl_cert)},
        {"ssl_key", text_or_null(ssl_key)},
        {"node_balancing", node_balancing},
        {"allow_http", allow_http},
        {"internal_port", internal_port},
    };
}

nlohmann::json UnitWebAccess::to_browser_json() const {
    auto json = to_json();
    // The browser form is built from the full form and then loses the key, so it cannot drift from
    // the cluster form in any other field.
    json.erase("ssl_key");
    json["has_ssl_key"] = ssl_key.has_value();
    return json;
}

std::string UnitWebAccess::to_debug_string() const {
    // Doubled braces are literal braces in fmt. The key's text never reaches the string; only
    // whether a key is set does.
    return fmt::format(
        "UnitWebAccess {{ unit_id: {}, hostname: {}, hostname_exclude: {}, ssl_cert: {}, ssl_key: {}, "
        "node_balancing: {}, allow_http: {}, internal_port: {} }}",
        unit_id, jix::quoted(hostname), jix::optional_quoted(hostname_exclude), jix::optional_quoted(ssl_cert),
        ssl_key ? "Some(\"***\")" : "None", node_balancing, allow_http, internal_port);
}

}  // namespace jix
