/*
 * Keeps a cluster's default web access row. create writes the defaults, and get_by_cluster_id
 * reads the row back as JSON, with NULL columns as null. set replaces the whole row by a delete
 * followed by an insert under a lock row. verify touches no database; it checks the ports, the
 * certificate and the key before a caller saves. Each database failure is logged once and becomes
 * a fixed Error text.
 */
#include "jixshared/records/cluster_default_web_access.hpp"

#include <fmt/format.h>

#include <vector>

#include "jixshared/db/lock_row.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/util/clock.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/pem.hpp"

namespace jix {

void ClusterDefaultWebAccess::create(db::Tx& tx, std::uint64_t cluster_id) {
    try {
        tx.exec(
            "INSERT INTO clusters_default_web_access (cluster_id, allow_http, http_port, https_port, "
            "http_client_max, https_client_max, default_tgt_is_ssl) VALUES (?, 0, 80, 443, 100, 100, 1)",
            cluster_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not ClusterDefaultWebAccess::create, unable to execute statement: {}", e.what());
        throw Error("Failed to create cluster default web access");
    }
}

nlohmann::json ClusterDefaultWebAccess::get_by_cluster_id(db::Tx& tx, std::uint64_t cluster_id) {
    std::vector<db::Row> rows;
    try {
        rows = tx.query(
            "SELECT allow_http, http_port, https_port, http_client_max, https_client_max, ssl_cert, ssl_key, "
            "default_tgt_ip, default_tgt_port, default_tgt_is_ssl FROM clusters_default_web_access WHERE "
            "cluster_id=?",
            cluster_id);
    } catch (const db::DbError& e) {
        JIX_LOG("ClusterDefaultWebAccess::get_by_cluster_id failed for cluster_id {}: {}", cluster_id, e.what());
        throw Error("Failed to load default web access settings");
    }
    // Both zero rows and more than one row count as an unknown cluster here.
    if (rows.size() != 1) {
        JIX_LOG("ClusterDefaultWebAccess::get_by_cluster_id unknown cluster_id: {}", cluster_id);
        throw Error("Unknown cluster (default web access not found)");
    }
    const auto& row = rows.front();
    // Nullable columns become JSON null rather than 0 or "", so a reader can tell an unset port or
    // target from a set one.
    const auto number_or_null = [&](std::size_t column) -> nlohmann::json {
        const auto value = row.get_u64(column);
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    const auto text_or_null = [&](std::size_t column) -> nlohmann::json {
        const auto value = row.get_string(column);
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    return {
        {"allow_http", row.get_bool(0).value_or(false)},
        {"http_port", number_or_null(1)},
        {"https_port", number_or_null(2)},
        {"http_client_max", number_or_null(3)},
        {"https_client_max", number_or_null(4)},
        {"ssl_cert", text_or_null(5)},
        {"ssl_key", text_or_null(6)},
        {"default_tgt_ip", text_or_null(7)},
        {"default_tgt_port", number_or_null(8)},
        {"default_tgt_is_ssl", row.get_bool(9).value_or(false)},
    };
}

void ClusterDefaultWebAccess::set(db::Tx& tx) const {
    // Two saves at once on a cluster without a row would both find nothing to delete, and the second insert would
    // fail on the key although the first save holds: the lock row makes them pass one after the other, also through
    // different nodes of the database cluster.
    try {
        // The lock is taken before the delete, so that a second save waits until the first
        // transaction ends and then deletes the row the first one inserted.
        db::lock_row(tx, db::LockKind::cluster_default_web_access, cluster_id);
        // After the delete, the row is absent whether or not it existed before, so the insert
        // below is the only path that writes values.
        tx.exec("DELETE FROM clusters_default_web_access WHERE cluster_id = ?", cluster_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Unable to execute DELETE statement: {}", e.what());
        throw Error("Failed to set cluster default web access");
    }
    try {
        // default_tgt_is_ssl is the one optional field given a value (0) when absent. ssl_cert,
        // ssl_key, default_tgt_ip and default_tgt_port pass their nullopt on as given.
        tx.exec(
            "INSERT INTO clusters_default_web_access ( cluster_id, allow_http, http_port, https_port, "
            "http_client_max, https_client_max, ssl_cert, ssl_key, default_tgt_ip, default_tgt_port, "
            "default_tgt_is_ssl ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            cluster_id, allow_http, http_port, https_port, http_client_max, https_client_max, ssl_cert, ssl_key,
            default_tgt_ip, default_tgt_port, default_tgt_is_ssl.value_or(0));
    } catch (const db::DbError& e) {
        JIX_LOG("Unable to execute INSERT statement: {}", e.what());
        throw Error("Failed to set cluster default web access");
    }
}

void ClusterDefaultWebAccess::verify() const {
    // Checked before anything else, so http_port 443 with https_port 443 fails with "HTTP port
    // (443) and HTTPS port (443) must not be the same" even when the TLS fields are also wrong.
    if (http_port == https_port) {
        throw Error(fmt::format("HTTP port ({}) and HTTPS port ({}) must not be the same", http_port, https_port));
    }
    // Neither part given means no TLS, and verify passes here without calling pem.
    if (!ssl_cert && !ssl_key) return;
    // Reached only when exactly one of the two is present.
    if (!ssl_cert || !ssl_key) {
        JIX_LOG("Both SSL certificate and key must be provided if either is present");
        throw Error("Incomplete SSL configuration - both certificate and key are required");
    }

    // now_unix() makes the validity window depend on the call time. A certificate that passes
    // today can fail the same check after its notAfter.
    const auto problem = pem::check_certificate_and_key(*ssl_cert, *ssl_key, now_unix());
    if (!problem) return;
    // Each listed fault logs the detailed reason and throws its own short text. The browser sees
    // only the short text.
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

}  // namespace jix
