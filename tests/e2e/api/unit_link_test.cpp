// Unit-to-workload links and unit placement masks over a real connection with two tenants: the other tenant reaches
// neither by the owner's UUIDs and changes no row; a refused assignment is rolled back whole.
#include <gtest/gtest.h>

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

class UnitLinksOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        create_latest_schema();
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        const auto passwd_hash = passwd::sha256("unit-link-test-password");
        owner_ = add_tenant(tx, "owner", passwd_hash);
        rival_ = add_tenant(tx, "rival", passwd_hash);
        tx.commit();
        server_ = CorvaneProcess::start({});
        client_.emplace(HttpClient::plain(server_->port()));
    }

    static json as(const Tenant& tenant, json body) {
        body["_token"] = tenant.token;
        return body;
    }
    json ok(const Tenant& tenant, std::string_view method, const json& body) {
        const json reply = call(*client_, method, as(tenant, body));
        EXPECT_EQ(reply.value("_status", ""), "OK") << method << " " << reply.dump();
        return reply;
    }
    std::string workload_of(const Tenant& tenant) {
        return ok(tenant, "w_create_workload", {{"name", "web"}, {"descr", ""}, {"workload_type", 1}})
            .value("workload_uuid", "");
    }

    // The committed links and placement masks of both tenants' units, one text per row.
    std::vector<std::string> rows() {
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        std::vector<std::string> out;
        for (const char* sql : {
                 "SELECT CONCAT_WS('|', u.unit_uuid, w.workload_uuid) FROM units2workloads l JOIN units u ON "
                 "u.unit_id=l.unit_id JOIN workloads w ON w.workload_id=l.workload_id WHERE u.project_id IN (?, ?) "
                 "ORDER BY u.unit_uuid, w.workload_uuid",
                 "SELECT CONCAT_WS('|', unit_uuid, required_placement_tags, desired_placement_tags) FROM units "
                 "WHERE project_id IN (?, ?) ORDER BY unit_uuid",
             }) {
            for (const auto& row : tx.query(sql, owner_.project.project_id, rival_.project.project_id))
                out.push_back(row.get_string(0).value());
        }
        return out;
    }

    Tenant owner_;
    Tenant rival_;
    std::unique_ptr<CorvaneProcess> server_;
    std::optional<HttpClient> client_;
};

TEST_F(UnitLinksOverHttp, TheOtherTenantReachesNeitherTheOwnersLinksNorMasks) {
    const auto workload = workload_of(owner_);
    const auto unit = create_unit(*client_, owner_, 1);
    const auto other = create_unit(*client_, owner_, 3);
    const auto rival_workload = workload_of(rival_);
    const auto rival_unit = create_unit(*client_, rival_, 1);
    ASSERT_FALSE(workload.empty() || unit.empty() || other.empty() || rival_workload.empty() || rival_unit.empty());
    EXPECT_EQ(ok(owner_, "w_assign_unit", {{"unit_uuids", {unit}}, {"workload_uuid", workload}}).size(), 1u)
        << "nothing but the envelope's status";
    ok(owner_, "w_set_unit_placement_tags",
       {{"unit_uuid", unit}, {"required_placement_tags", 1}, {"desired_placement_tags", 4}});

    const std::string no_workload = "Workload with UUID " + workload + " not found";
    struct Case {
        const char* method;
        json body;
        std::string rival_error;
    };
    const std::vector<Case> cases = {
        {"w_get_assigned_units_2_workload", {{"workload_uuid", workload}}, no_workload},
        {"w_assign_unit", {{"unit_uuids", {rival_unit}}, {"workload_uuid", workload}}, no_workload},
        {"w_assign_unit", {{"unit_uuids", json::array()}, {"workload_uuid", workload}}, no_workload},
        {"w_unassign_unit", {{"unit_uuids", {unit}}, {"workload_uuid", workload}}, no_workload},
        // The owner's units through a workload of the rival's own.
        {"w_assign_unit", {{"unit_uuids", {unit}}, {"workload_uuid", rival_workload}}, "No Such Unit"},
        {"w_unassign_unit", {{"unit_uuids", {rival_unit, unit}}, {"workload_uuid", rival_workload}}, "No Such Unit"},
        {"w_set_unit_placement_tags",
         {{"unit_uuid", unit}, {"required_placement_tags", 0}, {"desired_placement_tags", 0}},
         "Failed to set unit placement tags"},
    };
    const auto before = rows();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body.dump());
        EXPECT_EQ(user_msg(call(*client_, c.method, as(rival_, c.body))), c.rival_error);
    }
    EXPECT_EQ(rows(), before);

    // The owner reaches all of it.
    EXPECT_EQ(ok(owner_, "w_get_assigned_units_2_workload", {{"workload_uuid", workload}}).at("units"),
              json::parse(R"([{"unit_name": "app", "unit_uuid": ")" + unit + R"("}])"));
    EXPECT_EQ(ok(rival_, "w_get_assigned_units_2_workload", {{"workload_uuid", rival_workload}}).at("units"),
              json::array());
    const json got = ok(owner_, "w_get_unit", {{"unit_uuid", unit}}).at("unit");
    EXPECT_EQ(got.value("required_placement_tags", 0), 1);
    EXPECT_EQ(got.value("desired_placement_tags", 0), 4);
    ok(owner_, "w_unassign_unit", {{"unit_uuids", {unit, other}}, {"workload_uuid", workload}});
    EXPECT_EQ(ok(owner_, "w_get_assigned_units_2_workload", {{"workload_uuid", workload}}).at("units"), json::array());
}

TEST_F(UnitLinksOverHttp, ARefusedAssignmentKeepsTheLinksItHadRemoved) {
    const auto workload = workload_of(owner_);
    const auto unit = create_unit(*client_, owner_, 1);
    const auto other = create_unit(*client_, owner_, 1);
    ASSERT_FALSE(workload.empty() || unit.empty() || other.empty());
    ok(owner_, "w_assign_unit", {{"unit_uuids", {unit}}, {"workload_uuid", workload}});
    const auto before = rows();
    // The old links of the listed units are deleted before the insert that fails on the repeated pair.
    EXPECT_EQ(user_msg(call(*client_, "w_assign_unit",
                            as(owner_, {{"unit_uuids", {other, unit, other}}, {"workload_uuid", workload}}))),
              "Failed to assign unit to workload");
    EXPECT_EQ(rows(), before);
    // An unnamed bit above the low byte is refused and the masks stay.
    EXPECT_EQ(user_msg(call(*client_, "w_set_unit_placement_tags",
                            as(owner_, {{"unit_uuid", unit},
                                        {"required_placement_tags", 0x8000},
                                        {"desired_placement_tags", 0}}))),
              "Invalid request");
    EXPECT_EQ(rows(), before);
}

}  // namespace
}  // namespace jix::testing
