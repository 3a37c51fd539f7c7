// The unit methods over a real connection with two tenants: what one tenant creates, the other can neither read
// nor change by its unit or registry UUIDs; a refused request leaves nothing behind; the private key of a unit's web
// access reaches neither the browser nor the server's output.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "jixshared/auth/passwd.hpp"
#include "jixshared/db/pool.hpp"
#include "jixshared/records/unit_web_access.hpp"
#include "tests/e2e/api/tenant_fixture.hpp"
#include "tests/support/corvane_process.hpp"
#include "tests/support/db_fixture.hpp"

namespace jix::testing {
namespace {

using nlohmann::json;

json value_json(const db::Row::Value& value) {
    return std::visit(
        [](const auto& v) -> json {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
                return nullptr;
            } else if constexpr (std::is_same_v<V, db::Row::Decimal>) {
                return v.text;
            } else {
                return v;
            }
        },
        value);
}

class UnitsOverHttp : public ::testing::Test {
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

    // Every committed row of the project's units, versions, details and variables, as one value to compare.
    static json rows_of(const Tenant& tenant) {
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        const std::uint64_t project_id = tenant.project.project_id;
        json out = json::object();
        const auto dump = [&](const char* name, const char* sql) {
            auto rows = json::array();
            for (const auto& row : tx.query(sql, project_id)) {
                auto values = json::array();
                for (std::size_t i = 0; i < row.size(); ++i) values.push_back(value_json(row.value(i)));
                rows.push_back(std::move(values));
            }
            out[name] = std::move(rows);
        };
        dump("units", "SELECT * FROM units WHERE project_id=? ORDER BY unit_id");
        dump("versions",
             "SELECT v.* FROM unit_versions v JOIN units u ON u.unit_id=v.unit_id WHERE u.project_id=? ORDER BY "
             "v.unit_version_id");
        dump("cmds",
             "SELECT d.* FROM unit_version_cmds d JOIN unit_versions v ON v.unit_version_id=d.unit_version_id JOIN "
             "units u ON u.unit_id=v.unit_id WHERE u.project_id=? ORDER BY d.unit_version_id");
        dump("containers",
             "SELECT d.* FROM unit_version_containers d JOIN unit_versions v ON v.unit_version_id=d.unit_version_id "
             "JOIN units u ON u.unit_id=v.unit_id WHERE u.project_id=? ORDER BY d.unit_version_id");
        dump("vms",
             "SELECT d.* FROM unit_version_vm d JOIN unit_versions v ON v.unit_version_id=d.unit_version_id JOIN "
             "units u ON u.unit_id=v.unit_id WHERE u.project_id=? ORDER BY d.unit_version_id");
        dump("variables",
             "SELECT d.* FROM unit_env_variables d JOIN unit_versions v ON v.unit_version_id=d.unit_version_id JOIN "
             "units u ON u.unit_id=v.unit_id WHERE u.project_id=? ORDER BY d.unit_version_id, d.variable_name");
        dump("web_access",
             "SELECT w.* FROM unit_web_access w JOIN units u ON u.unit_id=w.unit_id WHERE u.project_id=? ORDER BY "
             "w.unit_id");
        return out;
    }

    Tenant owner_;
    Tenant rival_;
    TenantRegistries owner_registries_;
    TenantRegistries rival_registries_;
    std::unique_ptr<CorvaneProcess> server_;
};

TEST_F(UnitsOverHttp, TheOtherTenantCanNeitherReadNorChangeTheOwnersUnits) {
    auto client = HttpClient::plain(server_->port());
    const auto cmd = create_unit(client, owner_, 1);
    const auto container = create_unit(client, owner_, 2, owner_registries_.active.container_registry_uuid);
    const auto vm = create_unit(client, owner_, 3);
    const auto rival_container = create_unit(client, rival_, 2, rival_registries_.active.container_registry_uuid);
    ASSERT_FALSE(cmd.empty() || container.empty() || vm.empty() || rival_container.empty());
    ASSERT_EQ(user_msg(call(client, "w_set_env_variables",
                            as(owner_, {{"unit_uuid", cmd}, {"variables", {{{"name", "A"}, {"value", "1"}}}}}))),
              "(no error: {\"_status\":\"OK\",\"ok\":true})");

    struct Case {
        const char* method;
        json body;
        const char* rival_error;
    };
    const json vars = {{{"name", "A"}, {"value", "stolen"}}};
    const std::vector<Case> cases = {
        {"w_get_unit", {{"unit_uuid", cmd}}, "No Such Unit"},
        {"w_update_unit",
         {{"unit_uuid", vm},
          {"unit_name", "stolen"},
          {"unit_descr", ""},
          {"node_cnt", 0},
          {"scale", false},
          {"cluster_cnt", 0}},
         "No Such Unit"},
        {"w_get_units_count", {{"scope", owner_.project.project_uuid}}, "No project"},
        {"w_list_env_variables", {{"unit_uuid", cmd}}, "No Such Unit"},
        {"w_set_env_variables", {{"unit_uuid", cmd}, {"variables", vars}}, "No Such Unit"},
        {"w_unset_env_variables", {{"unit_uuid", cmd}, {"variables", {{{"name", "A"}}}}}, "No Such Unit"},
        {"w_update_cmd", {{"unit_uuid", cmd}, {"cmd", "stolen"}, {"set_env", {"A=stolen"}}}, "No Such Unit"},
        {"w_update_container",
         {{"unit_uuid", container}, {"full_image", "stolen"}, {"provision_mode", 2}, {"unset_env", {"A"}}},
         "No Such Unit"},
        {"w_update_vm",
         {{"unit_uuid", vm}, {"image", "stolen"}, {"memory_gb", 1}, {"vcpus", 1}, {"sha", "x"}},
         "No Such Unit"},
        {"w_get_unit_type_details", {{"unit_uuid", container}}, "No Such Unit"},
        // The owner's registries are no registries to the rival, for creation and for an edit of its own unit.
        {"w_create_unit",
         {{"unit_name", "x"},
          {"unit_descr", ""},
          {"unit_type", 2},
          {"node_cnt", 1},
          {"scale", true},
          {"cluster_cnt", 1},
          {"container_registry_uuid", owner_registries_.active.container_registry_uuid},
          {"container_image", "stolen"},
          {"provision_mode", 1}},
         "Failed to get container registry"},
        {"w_update_container",
         {{"unit_uuid", rival_container},
          {"version_tag", "prod"},
          {"provision_mode", 1},
          {"container_registry_uuid", owner_registries_.active.container_registry_uuid}},
         "Failed to get container registry"},
    };
    const json before = rows_of(owner_);
    const json rival_before = rows_of(rival_);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body.dump());
        const json reply = call(client, c.method, as(rival_, c.body));
        EXPECT_EQ(reply.value("_status", ""), "ERR");
        EXPECT_EQ(user_msg(reply), c.rival_error);
    }
    EXPECT_EQ(rows_of(owner_), before);
    EXPECT_EQ(rows_of(rival_), rival_before);

    // What the rival may list or count holds nothing of the owner's.
    EXPECT_EQ(call(client, "w_list_units", as(rival_, json::object())).at("units").size(), 1u);
    EXPECT_EQ(call(client, "w_get_units_count", as(rival_, {{"scope", "all"}})).value("units_count", -1), 1);

    // The owner reaches all of it.
    EXPECT_EQ(call(client, "w_list_units", as(owner_, json::object())).at("units").size(), 3u);
    EXPECT_EQ(call(client, "w_get_units_count", as(owner_, {{"scope", owner_.project.project_uuid}}))
                  .value("units_count", -1),
              3);
    const json details = call(client, "w_get_unit_type_details", as(owner_, {{"unit_uuid", container}}));
    EXPECT_EQ(details.value("container_registry_uuid", ""), owner_registries_.active.container_registry_uuid);
    const json edited = call(client, "w_update_container",
                             as(owner_, {{"unit_uuid", container}, {"version_tag", "prod"}, {"provision_mode", 1}}));
    EXPECT_EQ(edited.value("new_version", 0), 1) << edited.dump();
    const json listed = call(client, "w_list_env_variables", as(owner_, {{"unit_uuid", cmd}}));
    EXPECT_EQ(listed.at("unit_env_variables"), json::parse(R"([{"variable_name": "A", "variable_value": "1"}])"));
    EXPECT_EQ(call(client, "w_update_cmd", as(owner_, {{"unit_uuid", cmd}, {"cmd", "run.sh"}})).value("new_version", 0),
              1);
    EXPECT_EQ(call(client, "w_update_vm",
                   as(owner_, {{"unit_uuid", vm}, {"image", "i"}, {"memory_gb", 8}, {"vcpus", 4}, {"sha", "s"}}))
                  .value("new_version", 0),
              1);
    EXPECT_EQ(call(client, "w_unset_env_variables", as(owner_, {{"unit_uuid", cmd}, {"variables", {{{"name", "A"}}}}}))
                  .value("ok", false),
              true);
    EXPECT_EQ(call(client, "w_update_unit",
                   as(owner_, {{"unit_uuid", vm},
                               {"unit_name", "renamed"},
                               {"unit_descr", ""},
                               {"node_cnt", 0},
                               {"scale", false},
                               {"cluster_cnt", 0}}))
                  .value("ok", false),
              true);
    EXPECT_EQ(call(client, "w_get_unit", as(owner_, {{"unit_uuid", vm}})).value("/unit/unit_name"_json_pointer, ""),
              "renamed");
}

TEST_F(UnitsOverHttp, ARefusedRequestLeavesNothingBehind) {
    auto client = HttpClient::plain(server_->port());
    const auto registry = owner_registries_.active.container_registry_uuid;
    // The unit row is written before its version 1, whose image is too long for its column: neither stays.
    const json refused = call(client, "w_create_unit",
                              as(owner_, {{"unit_name", "too long"},
                                          {"unit_descr", ""},
                                          {"unit_type", 2},
                                          {"node_cnt", 1},
                                          {"scale", true},
                                          {"cluster_cnt", 1},
                                          {"container_registry_uuid", registry},
                                          {"container_image", std::string(256, 'i')},
                                          {"provision_mode", 1}}));
    EXPECT_EQ(user_msg(refused), "Failed to create unit version");
    EXPECT_EQ(call(client, "w_create_unit",
                   as(owner_, {{"unit_name", "x"},
                               {"unit_descr", ""},
                               {"unit_type", 2},
                               {"node_cnt", 1},
                               {"scale", true},
                               {"cluster_cnt", 1},
                               {"container_registry_uuid", owner_registries_.inactive.container_registry_uuid}}))
                  .value("/_error/user_msg"_json_pointer, ""),
              "Failed to get container registry");
    EXPECT_EQ(rows_of(owner_)["units"], json::array());

    const auto uuid = create_unit(client, owner_, 2, registry);
    ASSERT_FALSE(uuid.empty());
    const json keep = {{{"name", "KEEP"}, {"value", "1"}}};
    call(client, "w_set_env_variables", as(owner_, {{"unit_uuid", uuid}, {"variables", keep}}));
    const json before = rows_of(owner_);
    // A set that fails at its second insert, after its delete ran.
    EXPECT_EQ(
        user_msg(call(client, "w_set_env_variables",
                      as(owner_, {{"unit_uuid", uuid},
                                  {"variables", {{{"name", "X"}, {"value", "1"}}, {{"name", "X"}, {"value", "2"}}}}}))),
        "Failed to save environment variables");
    // A container edit that changes no detail, with variable changes.
    EXPECT_EQ(user_msg(call(client, "w_update_container",
                            as(owner_, {{"unit_uuid", uuid},
                                        {"full_image", "team/app:beta"},
                                        {"provision_mode", 1},
                                        {"set_env", {"NEW=1"}},
                                        {"unset_env", {"KEEP"}}}))),
              "No container fields were updated");
    // A unit name longer than its column is refused, not cut.
    EXPECT_EQ(user_msg(call(client, "w_update_unit",
                            as(owner_, {{"unit_uuid", uuid},
                                        {"unit_name", std::string(129, 'n')},
                                        {"unit_descr", ""},
                                        {"node_cnt", 0},
                                        {"scale", false},
                                        {"cluster_cnt", 0}}))),
              "Failed to update unit");
    EXPECT_EQ(rows_of(owner_), before);
}

TEST_F(UnitsOverHttp, ThePrivateKeyOfAWebAccessStaysOnTheServer) {
    auto client = HttpClient::plain(server_->port());
    const auto uuid = create_unit(client, owner_, 1);
    ASSERT_FALSE(uuid.empty());
    const std::string key = "-----BEGIN PRIVATE KEY-----\nunit-web-access-secret\n-----END PRIVATE KEY-----\n";
    {
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        const auto unit_id = tx.query_first("SELECT unit_id FROM units WHERE unit_uuid=?", uuid)->get_u64(0).value();
        UnitWebAccess{.unit_id = unit_id,
                      .hostname = "^app$",
                      .hostname_exclude = std::nullopt,
                      .ssl_cert = "CERT",
                      .ssl_key = key,
                      .node_balancing = false,
                      .allow_http = false,
                      .internal_port = 0}
            .set(tx);
        tx.commit();
    }
    const json got = call(client, "w_get_unit", as(owner_, {{"unit_uuid", uuid}, {"_dump", true}}));
    EXPECT_EQ(got.value("/unit/web_access/has_ssl_key"_json_pointer, false), true) << got.dump();
    const json listed = call(client, "w_list_units", as(owner_, json::object()));
    EXPECT_EQ(listed.value("/units/0/web_access/has_ssl_key"_json_pointer, false), true) << listed.dump();
    EXPECT_EQ(call(client, "w_update_unit",
                   as(owner_, {{"unit_uuid", uuid},
                               {"unit_name", "renamed"},
                               {"unit_descr", ""},
                               {"node_cnt", 0},
                               {"scale", false},
                               {"cluster_cnt", 0},
                               {"_dump", true}}))
                  .value("ok", false),
              true);

    for (const auto& reply : {got, listed}) EXPECT_EQ(reply.dump().find("unit-web-access-secret"), std::string::npos);
    EXPECT_TRUE(server_->wait_for_stdout("unit full json: ", std::chrono::seconds(10)));
    EXPECT_EQ(server_->settled_stdout().find("unit-web-access-secret"), std::string::npos);
    EXPECT_EQ(server_->stderr_text().find("unit-web-access-secret"), std::string::npos);
    // The update rewrote the web access as it was, key included.
    EXPECT_NE(rows_of(owner_)["web_access"].at(0).dump().find("unit-web-access-secret"), std::string::npos);
}

}  // namespace
}  // namespace jix::testing
