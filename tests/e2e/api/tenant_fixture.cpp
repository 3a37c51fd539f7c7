#include "tests/e2e/api/tenant_fixture.hpp"

#include <gtest/gtest.h>

#include "jixshared/auth/auth.hpp"
#include "jixshared/db/pool.hpp"
#include "jixshared/db/schema_versions.hpp"
#include "jixshared/records/user.hpp"
#include "jixshared/records/user2project.hpp"
#include "jixshared/util/random.hpp"
#include "tests/support/db_fixture.hpp"

namespace jix::testing {

void create_latest_schema() {
    auto lease = test_pool()->acquire();
    db::Tx tx(*lease);
    schema_upgrade::create_or_upgrade(tx);
    tx.commit();
}

Tenant add_tenant(db::Tx& tx, std::string_view name, std::string_view passwd_hash) {
    const std::string domain = std::string(name) + "-" + random::uuid_v4() + ".example.com";
    auto entity = Entity::make(std::string(name), domain);
    entity.store_as_new(tx);
    auto project = Project::make(entity, std::string(name) + " project", std::nullopt, std::nullopt);
    project.store_as_new(tx);
    auto user = User::make("user@" + domain, project.project_id, entity.entity_id, false);
    user.store_as_new(tx, passwd_hash);
    User2Project{user.user_id, project.project_id}.store_as_new(tx);
    auto token = Auth::generate_and_set_session_token(tx, user.user_id);
    return Tenant{std::move(entity), std::move(project), user.user_id, user.email, std::move(token)};
}

nlohmann::json call(HttpClient& client, std::string_view method, const nlohmann::json& body) {
    const auto res = client.request(boost::beast::http::verb::post, "/" + std::string(method), body.dump());
    EXPECT_EQ(res.result_int(), 200u) << method;
    return nlohmann::json::parse(res.body());
}

std::string user_msg(const nlohmann::json& reply) {
    return reply.value("/_error/user_msg"_json_pointer, "(no error: " + reply.dump() + ")");
}

}  // namespace jix::testing
