// A cluster's default web access (table `clusters_default_web_access`, one row per cluster): whether its nodes serve
// plain HTTP, the listener ports and client limits, an optional TLS certificate and key, and an optional default
// target. Created with defaults alongside the cluster, replaced from the browser after verify, and read back as JSON
// (the private key included: callers that answer a browser drop `ssl_key` themselves).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "jixshared/db/client.hpp"

namespace jix {

struct ClusterDefaultWebAccess {
    std::uint64_t cluster_id = 0;
    bool allow_http = false;
    std::uint16_t http_port = 0;
    std::uint16_t https_port = 0;
    std::uint16_t http_client_max = 0;
    std::uint16_t https_client_max = 0;
    std::optional<std::string> ssl_cert;  // PEM text
    std::optional<std::string> ssl_key;   // PEM text; a secret, never logged
    std::optional<std::string> default_tgt_ip;
    std::optional<std::uint16_t> default_tgt_port;
    std::optional<std::uint8_t> default_tgt_is_ssl;  // stored as given, 0 when absent

    // Inserts the defaults of a new cluster: no plain HTTP, ports 80 and 443, both client limits 100, the default
    // target marked as TLS, no certificate, key or target. Throws "Failed to create cluster default web access" (one
    // task-log line) when the insert fails, also when the cluster already has a row.
    static void create(db::Tx& tx, std::uint64_t cluster_id);
    // {"allow_http", "default_tgt_ip", "default_tgt_is_ssl", "default_tgt_port", "http_client_max", "http_port",
    // "https_client_max", "https_port", "ssl_cert", "ssl_key"} of the cluster, null for NULL columns. Throws
    // "Unknown cluster (default web access not found)" unless exactly one row exists, "Failed to load default web
    // access settings" when the database fails (one task-log line either way).
    static nlohmann::json get_by_cluster_id(db::Tx& tx, std::uint64_t cluster_id);
    // Replaces the row of cluster_id with this record (inserting it when there was none), under the cluster's lock
    // row of db::LockKind::cluster_default_web_access, held until the transaction ends. Run verify first. Throws
    // "Failed to set cluster default web access" (one task-log line) when the database fails.
    void set(db::Tx& tx) const;
    // Checks, in this order, stopping at the first failure: the two ports differ (always checked); nothing more
    // when neither certificate nor key is given; both are given; the certificate and the key are readable PEM
    // blocks; the key is an RSA, ECDSA or Ed25519 signing key; the certificate is X.509; now is not after its
    // notAfter ("SSL certificate has expired"), then not before its notBefore ("SSL certificate is not yet valid").
    // Only the first certificate is looked at; the key is not matched to it. No database access. Throws the short
    // text, after one task-log line except for the port check.
    void verify() const;
};

}  // namespace jix
