// Unit versions, port rules and web access over a real connection with two tenants: the other tenant reaches none of
// them by the owner's UUIDs or rule ids and changes no row; the private key of a web access never reaches the
// server's output, also when a setting that carries it is refused; a port listing for a unit's huge node count is
// refused at once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "jixshared/auth/passwd.hpp"
#include "jixshared/db/pool.hpp"
#include "tests/e2e/api/tenant_fixture.hpp"
#include "tests/support/corvane_process.hpp"
#include "tests/support/db_fixture.hpp"

namespace jix::testing {
namespace {

using nlohmann::json;

class UnitVersionsOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        create_latest_schema();
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        const auto passwd_hash = passwd::sha256("unit-test-password");
        owner_ = add_tenant(tx, "owner", passwd_hash);
        rival_ = add_tenant(tx, "rival", passwd_hash);
        owner_registries_ = add_registries(tx, owner_);
        rival_registries_ = add_registries(tx, rival_);
        tx.commit();
        server_ = CorvaneProcess::start({});
    }

    static json as(const Tenant& tenant, json body) {
        body["_token"] = tenant.token;
        return body;
    }

    // The committed versions, port rules and web access of the tenant's units, one text per row.
    static std::vector<std::string> rows_of(const Tenant& tenant) {
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        std::vector<std::string> out;
        for (const char* sql : {
                 "SELECT CONCAT_WS('|', v.unit_version_id, v.version, v.version_tags, v.frozen) FROM unit_versions v "
                 "JOIN units u ON u.unit_id=v.unit_id WHERE u.project_id=? ORDER BY v.unit_version_id",
                 "SELECT CONCAT_WS('|', p.unit_version_ports_id, p.unit_version_id, p.internal_port, p.protocol, "
                 "p.external_base_port, p.stride, p.updated_tstamp) FROM unit_version_ports p JOIN unit_versions v ON "
                 "v.unit_version_id=p.unit_version_id JOIN units u ON u.unit_id=v.unit_id WHERE u.project_id=? "
                 "ORDER BY p.unit_version_ports_id",
                 "SELECT CONCAT_WS('|', w.unit_id, w.hostname, w.internal_port, w.allow_http) FROM unit_web_access w "
                 "JOIN units u ON u.unit_id=w.unit_id WHERE u.project_id=? ORDER BY w.unit_id",
             }) {
            for (const auto& row : tx.query(sql, tenant.project.project_id)) out.push_back(row.get_string(0).value());
        }
        return out;
    }

    Tenant owner_;
    Tenant rival_;
    TenantRegistries owner_registries_;
    TenantRegistries rival_registries_;
    std::unique_ptr<CorvaneProcess> server_;
};

TEST_F(UnitVersionsOverHttp, TheOtherTenantReachesNoneOfTheOwnersVersionsRulesOrWebAccess) {
    auto client = HttpClient::plain(server_->port());
    const auto unit = create_unit(client, owner_, 2, owner_registries_.active.container_registry_uuid);
    const auto rival_unit = create_unit(client, rival_, 2, rival_registries_.active.container_registry_uuid);
    ASSERT_FALSE(unit.empty() || rival_unit.empty());
    const json rule = {{"internal_port", 80}, {"protocol", "TCP"}, {"external_base_port", 8000}, {"stride", 1}};
    auto add = rule;
    add["unit_uuid"] = unit;
    const json added = call(client, "w_add_unit_port", as(owner_, add));
    ASSERT_EQ(added.value("ok", false), true) << added.dump();
    const auto rule_id = added.value("id", 0);
    ASSERT_EQ(call(client, "w_create_unit_new_version", as(owner_, {{"unit_uuid", unit}})).value("version", 0), 2);
    ASSERT_EQ(call(client, "w_update_unit_version_tags", as(owner_, {{"unit_uuid", unit}, {"version_tags", 2}}))
                  .value("ok", false),
              true);
    const json access = {{"hostname", "^app$"}, {"node_balancing", false}, {"allow_http", true}, {"internal_port", 80}};
    auto set_access = access;
    set_access["unit_uuid"] = unit;
    ASSERT_EQ(call(client, "w_set_web_access", as(owner_, set_access)).value("ok", false), true);

    struct Case {
        const char* method;
        json body;
        const char* rival_error;
    };
    auto rule_on = [&](const std::string& uuid) {
        auto body = rule;
        body["unit_uuid"] = uuid;
        body["id"] = rule_id;
        return body;
    };
    auto access_on = [&](const std::string& uuid) {
        auto body = access;
        body["unit_uuid"] = uuid;
        return body;
    };
    const std::vector<Case> cases = {
        {"w_list_unit_versions", {{"unit_uuid", unit}}, "No Such Unit"},
        {"w_create_unit_new_version", {{"unit_uuid", unit}}, "No Such Unit"},
        {"w_update_unit_version_tags", {{"unit_uuid", unit}, {"version_tags", 1}}, "No Such Unit"},
        {"w_update_unit_version_tags_for_version",
         {{"unit_uuid", unit}, {"version", 1}, {"version_tags", 1}},
         "No Such Unit"},
        {"w_add_unit_port", rule_on(unit), "No Such Unit"},
        {"w_delete_unit_port", {{"unit_uuid", unit}, {"id", rule_id}}, "No Such Unit"},
        {"w_list_unit_ports", {{"unit_uuid", unit}}, "No Such Unit"},
        {"w_preview_unit_ports", {{"unit_uuid", unit}}, "No Such Unit"},
        {"w_set_web_access", access_on(unit), "No Such Unit"},
        {"w_get_web_access", {{"unit_uuid", unit}}, "No Such Unit"},
        // The owner's rule id through a unit of the rival's own.
        {"w_add_unit_port", rule_on(rival_unit), "Not Found"},
        {"w_delete_unit_port", {{"unit_uuid", rival_unit}, {"id", rule_id}}, "Not Found"},
    };
    const auto before = rows_of(owner_);
    const auto rival_before = rows_of(rival_);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body.dump());
        EXPECT_EQ(user_msg(call(client, c.method, as(rival_, c.body))), c.rival_error);
    }
    EXPECT_EQ(rows_of(owner_), before);
    EXPECT_EQ(rows_of(rival_), rival_before);

    // The owner reaches all of it.
    EXPECT_EQ(call(client, "w_list_unit_versions", as(owner_, {{"unit_uuid", unit}})).at("versions"),
              json::parse(R"([{"frozen":false,"version":2,"version_tags":2},
                              {"frozen":false,"version":1,"version_tags":0}])"));
    EXPECT_EQ(call(client, "w_list_unit_ports", as(owner_, {{"unit_uuid", unit}, {"unit_version", 1}}))
                  .value("/ports/0/id"_json_pointer, 0),
              rule_id);
    EXPECT_EQ(call(client, "w_get_web_access", as(owner_, {{"unit_uuid", unit}})).value("unit_uuid", ""), unit);
}

TEST_F(UnitVersionsOverHttp, AListingForAHugeNodeCountIsRefusedAtOnce) {
    auto client = HttpClient::plain(server_->port());
    const auto unit = create_unit(client, owner_, 2, owner_registries_.active.container_registry_uuid);
    ASSERT_FALSE(unit.empty());
    ASSERT_EQ(call(client, "w_add_unit_port",
                   as(owner_, {{"unit_uuid", unit},
                               {"internal_port", 80},
                               {"protocol", "TCP"},
                               {"external_base_port", 8000},
                               {"stride", 1}}))
                  .value("ok", false),
              true);
    ASSERT_EQ(call(client, "w_update_unit",
                   as(owner_, {{"unit_uuid", unit},
                               {"unit_name", "app"},
                               {"unit_descr", "a test unit"},
                               {"node_cnt", 4294967295ULL},
                               {"scale", true},
                               {"cluster_cnt", 2}}))
                  .value("ok", false),
              true);
    // Refused from the unit's count without building the reply; a count of the request's own lists as always.
    for (const auto& [method, key] :
         {std::pair{"w_list_unit_ports", "ports"}, std::pair{"w_preview_unit_ports", "preview"}}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(user_msg(call(client, method, as(owner_, {{"unit_uuid", unit}}))), "Too many replicas to list");
        const json ordinary = call(client, method, as(owner_, {{"unit_uuid", unit}, {"replicas", 2}}));
        EXPECT_EQ(ordinary.value("replicas", 0), 2);
        EXPECT_EQ(ordinary.at(key).at(0).at("assignments"),
                  json::parse(R"([{"external_port":8000,"replica":0},{"external_port":8001,"replica":1}])"));
    }
}

TEST_F(UnitVersionsOverHttp, ARefusedSettingDoesNotPrintItsPrivateKey) {
    auto client = HttpClient::plain(server_->port());
    const auto unit = create_unit(client, owner_, 1);
    ASSERT_FALSE(unit.empty());
    const auto before = rows_of(owner_);
    const std::string key = "-----BEGIN PRIVATE KEY-----\nunit-web-access-secret\n-----END PRIVATE KEY-----\n";
    const json refused = call(client, "w_set_web_access",
                              as(owner_, {{"unit_uuid", unit},
                                          {"hostname", "(app"},
                                          {"ssl_cert", "CERT"},
                                          {"ssl_key", key},
                                          {"node_balancing", false},
                                          {"allow_http", true},
                                          {"internal_port", 70000},
                                          {"_dump", true}}));
    EXPECT_EQ(user_msg(refused), "Invalid Input");
    const json bad_pattern = call(client, "w_set_web_access",
                                  as(owner_, {{"unit_uuid", unit},
                                              {"hostname", "(app"},
                                              {"ssl_cert", "CERT"},
                                              {"ssl_key", key},
                                              {"node_balancing", false},
                                              {"allow_http", true},
                                              {"internal_port", 80},
                                              {"_dump", true}}));
    EXPECT_EQ(user_msg(bad_pattern), "Invalid hostname format");
    const json bad_cert = call(client, "w_set_web_access",
                               as(owner_, {{"unit_uuid", unit},
                                           {"hostname", "^app$"},
                                           {"ssl_cert", "CERT"},
                                           {"ssl_key", key},
                                           {"node_balancing", false},
                                           {"allow_http", true},
                                           {"internal_port", 80},
                                           {"_dump", true}}));
    EXPECT_EQ(user_msg(bad_cert), "Invalid SSL certificate");
    EXPECT_TRUE(server_->wait_for_stdout("Failed to parse SSL certificate", std::chrono::seconds(10)));
    for (const auto& reply : {refused, bad_pattern, bad_cert}) {
        EXPECT_EQ(reply.dump().find("unit-web-access-secret"), std::string::npos);
    }
    EXPECT_EQ(server_->settled_stdout().find("unit-web-access-secret"), std::string::npos);
    EXPECT_EQ(server_->stderr_text().find("unit-web-access-secret"), std::string::npos);
    EXPECT_EQ(rows_of(owner_), before);
}

}  // namespace
}  // namespace jix::testing
