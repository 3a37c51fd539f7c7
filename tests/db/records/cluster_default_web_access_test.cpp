/*
 * Tests the default web access row each new cluster gets. The fixture's cluster reads back the
 * default ports, client limits and null TLS and target fields. set replaces the whole row, so
 * fields reset to empty become null, while repeated sets keep a single row. An unknown cluster id
 * throws and logs one line naming the function and the id, and a second create for an existing
 * cluster is refused.
 */
#include "jixshared/records/cluster_default_web_access.hpp"

#include "tests/db/records/cluster_fixture.hpp"

namespace jix::testing {
namespace {

using ClusterDefaultWebAccessTest = ClusterTest;

TEST_F(ClusterDefaultWebAccessTest, NewClusterGetsTheDefaults) {
    const auto cluster = add_cluster(add_tenant("acme"), "edge");
    // Defaults: HTTP off, ports 80 and 443, 100 clients each, no certificate, key or default
    // target, and default_tgt_is_ssl true.
    EXPECT_EQ(ClusterDefaultWebAccess::get_by_cluster_id(tx(), cluster.cluster_id), nlohmann::json::parse(R"({
        "allow_http": false, "http_port": 80, "https_port": 443, "http_client_max": 100, "https_client_max": 100,
        "ssl_cert": null, "ssl_key": null, "default_tgt_ip": null, "default_tgt_port": null,
        "default_tgt_is_ssl": true})"));
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ClusterDefaultWebAccessTest, SetReplacesTheRow) {
    const auto cluster = add_cluster(add_tenant("acme"), "edge");
    ClusterDefaultWebAccess settings{.cluster_id = cluster.cluster_id,
                                     .allow_http = true,
                                     .http_port = 8080,
                                     .https_port = 8443,
                                     .http_client_max = 10,
                                     .https_client_max = 20,
                                     .ssl_cert = "cert",
                                     .ssl_key = "key",
                                     .default_tgt_ip = "10.0.0.7",
                                     .default_tgt_port = 9000,
                                     .default_tgt_is_ssl = 1};
    // The first set overwrites the defaults written by the fixture's create.
    settings.set(tx());
    auto json = ClusterDefaultWebAccess::get_by_cluster_id(tx(), cluster.cluster_id);
    EXPECT_EQ(json["ssl_key"], "key");
    EXPECT_EQ(json["default_tgt_port"], 9000);

    // Neither certificate nor key drops the earlier pair; an absent TLS flag is stored as 0.
    settings.ssl_cert.reset();
    settings.ssl_key.reset();
    settings.default_tgt_is_ssl.reset();
    // Set twice in a row: the count below shows the repeat still leaves a single row.
    settings.set(tx());
    settings.set(tx());
    json = ClusterDefaultWebAccess::get_by_cluster_id(tx(), cluster.cluster_id);
    EXPECT_TRUE(json["ssl_cert"].is_null());
    EXPECT_TRUE(json["ssl_key"].is_null());
    // The flag that was reset reads back as false, not null or the default true.
    EXPECT_EQ(json["default_tgt_is_ssl"], false);
    EXPECT_EQ(count("SELECT COUNT(*) FROM clusters_default_web_access WHERE cluster_id=?", cluster.cluster_id), 1u);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ClusterDefaultWebAccessTest, UnknownClusterAndDuplicateCreate) {
    const auto cluster = add_cluster(add_tenant("acme"), "edge");
    // Unlike the records that fail quietly, an unknown id here also logs exactly one line, checked
    // next by scope and text.
    EXPECT_EQ(error_of([&] { ClusterDefaultWebAccess::get_by_cluster_id(tx(), 999999); }),
              "Unknown cluster (default web access not found)");
    expect_one_log_line("jixshared::cluster_default_web_access::ClusterDefaultWebAccess::get_by_cluster_id",
                        "ClusterDefaultWebAccess::get_by_cluster_id unknown cluster_id: 999999");
    // The fixture's create already made the row, so this one is refused.
    EXPECT_EQ(error_of([&] { ClusterDefaultWebAccess::create(tx(), cluster.cluster_id); }),
              "Failed to create cluster default web access");
}

}  // namespace
}  // namespace jix::testing
