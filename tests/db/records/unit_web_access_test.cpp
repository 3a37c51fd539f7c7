/*
 * Checks the single UnitWebAccess row a unit can have and the three text forms of the record. set
 * writes the row whether or not one exists, and update rewrites it. get returns nullopt for a
 * missing row, while load throws. The cluster JSON holds the SSL key, the browser JSON only says
 * whether one is set, and the debug string masks it.
 */
#include "jixshared/records/unit_web_access.hpp"

#include "tests/db/records/unit_fixture.hpp"

namespace jix::testing {
namespace {

using UnitWebAccessTest = UnitTest;
using nlohmann::json;

TEST_F(UnitWebAccessTest, SettingReplacesTheOneRowAndLoadingNeedsIt) {
    const auto unit = add_unit(add_tenant("acme"), 2);
    EXPECT_EQ(UnitWebAccess::get_by_unit_id(tx(), unit.unit_id), std::nullopt);
    EXPECT_EQ(error_of([&] { UnitWebAccess::load_by_unit_id(tx(), unit.unit_id); }),
              "Web access configuration not found for unit");

    UnitWebAccess first{.unit_id = unit.unit_id,
                        .hostname = "^app$",
                        .hostname_exclude = "^admin",
                        .ssl_cert = "CERT",
                        .ssl_key = "KEY",
                        .node_balancing = true,
                        .allow_http = true,
                        .internal_port = 65535};
    first.set(tx());
    auto second = first;
    second.hostname_exclude.reset();
    second.ssl_cert.reset();
    second.ssl_key.reset();
    second.node_balancing = false;
    second.internal_port = 8080;
    // Setting again replaces the row, and the count stays at one. The cleared optionals are stored
    // and read back as nullopt.
    second.set(tx());
    EXPECT_EQ(count("SELECT COUNT(*) FROM unit_web_access WHERE unit_id=?", unit.unit_id), 1u);
    EXPECT_EQ(UnitWebAccess::get_by_unit_id(tx(), unit.unit_id), second);
    // update rewrites the existing row with the first values, and nothing is logged.
    first.update(tx());
    EXPECT_EQ(UnitWebAccess::load_by_unit_id(tx(), unit.unit_id), first);
    EXPECT_TRUE(log_lines().empty());

    // Only the low 16 bits of a stored port are read.
    tx().exec("UPDATE unit_web_access SET internal_port=65536+443 WHERE unit_id=?", unit.unit_id);
    EXPECT_EQ(UnitWebAccess::load_by_unit_id(tx(), unit.unit_id).internal_port, 443);
}

TEST_F(UnitWebAccessTest, TheClusterFormCarriesTheKeyAndTheOthersDoNot) {
    // No transaction is used, so these forms are built from the record alone, and unit 7 needs no
    // row.
    const UnitWebAccess web_access{.unit_id = 7,
                                   .hostname = "^app$",
                                   .hostname_exclude = std::nullopt,
                                   .ssl_cert = "CERT",
                                   .ssl_key = "SECRET KEY",
                                   .node_balancing = true,
                                   .allow_http = false,
                                   .internal_port = 8443};
    // to_json leaves out the unit id and carries the key in clear.
    EXPECT_EQ(web_access.to_json(), json::parse(R"({"hostname": "^app$", "hostname_exclude": null,
        "ssl_cert": "CERT", "ssl_key": "SECRET KEY", "node_balancing": true, "allow_http": false,
        "internal_port": 8443})"));
    // The browser form replaces ssl_key with has_ssl_key, which is true here and false once the
    // key is reset.
    EXPECT_EQ(web_access.to_browser_json(), json::parse(R"({"hostname": "^app$", "hostname_exclude": null,
        "ssl_cert": "CERT", "has_ssl_key": true, "node_balancing": true, "allow_http": false,
        "internal_port": 8443})"));
    // The debug string shows a set key only as "***".
    EXPECT_EQ(web_access.to_debug_string(),
              "UnitWebAccess { unit_id: 7, hostname: \"^app$\", hostname_exclude: None, ssl_cert: Some(\"CERT\"), "
              "ssl_key: Some(\"***\"), node_balancing: true, allow_http: false, internal_port: 8443 }");
    auto without_key = web_access;
    without_key.ssl_key.reset();
    EXPECT_EQ(without_key.to_browser_json()["has_ssl_key"], false);
}

}  // namespace
}  // namespace jix::testing
