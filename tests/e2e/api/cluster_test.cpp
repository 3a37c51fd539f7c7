// The cluster methods over a real connection with two tenants: what one tenant creates, the other can neither read
// nor change by its UUIDs, while the owner can; and the success envelope of a handler's reply.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jixshared/auth/passwd.hpp"
#include "jixshared/db/pool.hpp"
#include "tests/e2e/api/tenant_fixture.hpp"
#include "tests/support/corvane_process.hpp"
#include "tests/support/db_fixture.hpp"

namespace jix::testing {
namespace {

using nlohmann::json;

class ClusterOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        create_latest_schema();
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        // Both sign in by token here; the stored password is never used.
        const auto passwd_hash = passwd::sha256("cluster-test-password");
        owner_ = add_tenant(tx, "owner", passwd_hash);
        rival_ = add_tenant(tx, "rival", passwd_hash);
        tx.commit();
        server_ = CorvaneProcess::start({});
    }

    // `body` with the session token of `tenant`.
    static json as(const Tenant& tenant, json body) {
        body["_token"] = tenant.token;
        return body;
    }

    Tenant owner_;
    Tenant rival_;
    std::unique_ptr<CorvaneProcess> server_;
};

TEST_F(ClusterOverHttp, CreatedClusterIsTheOwnersAlone) {
    auto client = HttpClient::plain(server_->port());
    const json created = call(client, "w_create_cluster",
                              as(owner_, {{"_id", "create-1"},
                                          {"cluster_name", "edge"},
                                          {"cluster_descr", "first"},
                                          {"node_cnt", 2},
                                          {"cluster_tz", "Europe/Berlin"}}));
    ASSERT_EQ(created.value("_status", ""), "OK") << created.dump();
    EXPECT_EQ(created.value("_id", ""), "create-1");
    const std::string uuid = created.value("cluster_uuid", "");
    ASSERT_EQ(uuid.size(), 36u) << created.dump();

    const json web_access = {{"cluster_uuid", uuid}, {"allow_http", true},   {"http_port", 81},
                             {"https_port", 444},    {"http_client_max", 1}, {"https_client_max", 1}};
    using Check = std::function<void(const json&)>;
    struct Case {
        const char* method;
        json body;
        // The owner goes first and must succeed (its reply checked by `owner_sees` when set). The other tenant gets:
        // the handler's refusal, or (when empty) a reply that `rival_sees` checks.
        std::string rival_error;
        Check rival_sees;
        Check owner_sees;
        json rival_patch = json::object();  // what the rival's body changes of `body`
    };
    const std::vector<Case> cases = {
        {"w_get_cluster_by_uuid",
         {{"cluster_uuid", uuid}},
         "Cluster not found",
         nullptr,
         [&](const json& r) {
             EXPECT_EQ(r.value("cluster_uuid", ""), uuid);
             EXPECT_EQ(r.value("cluster_name", ""), "edge");
         }},
        {"w_update_cluster",
         {{"cluster_uuid", uuid}, {"cluster_name", "renamed"}, {"cluster_descr", "second"}, {"cluster_tz", "UTC"}},
         "Failed to get cluster",
         nullptr,
         [](const json& r) { EXPECT_EQ(r.value("success", false), true); },
         {{"cluster_name", "stolen"}}},
        {"w_get_cluster_reboot_schedule",
         {{"cluster_uuid", uuid}},
         "Failed to schedule next reboots",
         nullptr,
         [](const json& r) { EXPECT_TRUE(r.contains("schedule_mode")) << r.dump(); }},
        {"w_set_cluster_note",
         {{"cluster_uuid", uuid}, {"site_id", "site-7"}},
         "Failed to get cluster",
         nullptr,
         [&](const json& r) {
             EXPECT_EQ(r.value("ok", false), true);
             EXPECT_EQ(r.value("cluster_uuid", ""), uuid);
         },
         {{"site_id", "rival-site"}}},
        {"w_get_cluster_note",
         {{"cluster_uuid", uuid}},
         "Failed to get cluster",
         nullptr,
         [](const json& r) { EXPECT_EQ(r.value("site_id", "?"), "site-7"); }},
        {"w_get_clusters_count",
         {{"scope", owner_.project.project_uuid}},
         "No project",
         nullptr,
         [](const json& r) { EXPECT_EQ(r.value("clusters_count", -1), 1); }},
        {"w_get_clusters_count",
         {{"scope", "all"}},
         "",
         [](const json& r) { EXPECT_EQ(r.value("clusters_count", -1), 0); },
         [](const json& r) { EXPECT_EQ(r.value("clusters_count", -1), 1); }},
        {"w_get_project_clusters", json::object(), "",
         [](const json& r) { EXPECT_EQ(r.at("clusters"), json::array()); },
         [](const json& r) { EXPECT_EQ(r.at("clusters").size(), 1u); }},
        {"w_get_entity_clusters", json::object(), "", [](const json& r) { EXPECT_EQ(r.at("clusters"), json::array()); },
         [](const json& r) { EXPECT_EQ(r.at("clusters").size(), 1u); }},
        {"w_set_cluster_default_web_access", web_access, "Failed to get cluster", nullptr,
         [](const json& r) {
             EXPECT_EQ(r, json({{"_status", "OK"}, {"_id", "owner-w_set_cluster_default_web_access"}}));
         }},
        {"w_get_cluster_cfg",
         {{"cluster_uuid", uuid}},
         "Failed to get cluster",
         nullptr,
         [](const json& r) {
             EXPECT_TRUE(r.contains("container_cfg")) << r.dump();
             EXPECT_EQ(r.value("/default_web_access/http_port"_json_pointer, 0), 81) << r.dump();
             EXPECT_FALSE(r.at("default_web_access").contains("ssl_key"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body.dump());
        json owner_body = as(owner_, c.body);
        owner_body["_id"] = std::string("owner-") + c.method;
        const json owner = call(client, c.method, owner_body);
        ASSERT_EQ(owner.value("_status", ""), "OK") << owner.dump();
        EXPECT_EQ(owner.value("_id", ""), std::string("owner-") + c.method);
        if (c.owner_sees) c.owner_sees(owner);

        // The rival comes second, so the rows that follow show that nothing of its call was kept.
        json rival_body = c.body;
        rival_body.merge_patch(c.rival_patch);
        const json rival = call(client, c.method, as(rival_, rival_body));
        if (!c.rival_error.empty()) {
            EXPECT_EQ(user_msg(rival), c.rival_error);
            EXPECT_EQ(rival.value("_status", ""), "ERR");
        } else {
            ASSERT_EQ(rival.value("_status", ""), "OK") << rival.dump();
            c.rival_sees(rival);
        }
    }

    // The owner's update stuck, not the rival's.
    const json after = call(client, "w_get_cluster_by_uuid", as(owner_, {{"cluster_uuid", uuid}}));
    EXPECT_EQ(after.value("cluster_name", ""), "renamed");
    EXPECT_EQ(after.value("cluster_descr", ""), "second");
    // A numeric _id is not echoed on a handler's reply either.
    const json numeric_id = call(client, "w_get_cluster_by_uuid", as(owner_, {{"cluster_uuid", uuid}, {"_id", 7}}));
    EXPECT_EQ(numeric_id.value("_status", ""), "OK");
    EXPECT_FALSE(numeric_id.contains("_id"));
}

// A name outside Latin-1 (and outside the Basic Multilingual Plane) goes in and comes back unchanged over HTTP, by
// UUID, by name and in the project's list.
TEST_F(ClusterOverHttp, NameOutsideLatin1RoundTrips) {
    const std::string name = "Zürich-東京-🏔";
    auto client = HttpClient::plain(server_->port());
    const json created = call(client, "w_create_cluster",
                              as(owner_, {{"cluster_name", name},
                                          {"cluster_descr", "Genève – 大阪"},
                                          {"node_cnt", 1},
                                          {"cluster_tz", "Asia/Tokyo"}}));
    ASSERT_EQ(created.value("_status", ""), "OK") << created.dump();
    const std::string uuid = created.value("cluster_uuid", "");

    const json by_uuid = call(client, "w_get_cluster_by_uuid", as(owner_, {{"cluster_uuid", uuid}}));
    EXPECT_EQ(by_uuid.value("cluster_name", ""), name);
    EXPECT_EQ(by_uuid.value("cluster_descr", ""), "Genève – 大阪");
    const json by_name = call(client, "w_get_cluster_by_name", as(owner_, {{"cluster_name", name}}));
    EXPECT_EQ(by_name.value("cluster_uuid", ""), uuid) << by_name.dump();
    const json listed = call(client, "w_get_project_clusters", as(owner_, json::object()));
    ASSERT_EQ(listed.at("clusters").size(), 1u) << listed.dump();
    EXPECT_EQ(listed.at("clusters").at(0).value("cluster_name", ""), name);
}

}  // namespace
}  // namespace jix::testing
