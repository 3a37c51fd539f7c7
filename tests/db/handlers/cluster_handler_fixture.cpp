/*
 * Builds the two-tenant setup that every cluster handler test starts from, on top of the
 * ClusterTest setup. It also wraps the creating handler and a UUID-to-id lookup so tests can make
 * clusters and reach their rows. Callers are built from users added to the database, and the
 * stored email is read back so each Auth matches its row.
 */
#include "tests/db/handlers/cluster_handler_fixture.hpp"

#include "tests/support/pem_samples.hpp"

namespace jix::testing {

void ClusterHandlerTest::SetUp() {
    // The base setup runs first, so the entities and projects below are added on top of it.
    ClusterTest::SetUp();
    acme = add_entity("acme");
    home = add_project(acme, "home");
    lab = add_project(acme, "lab");
    alice = user_in(acme, home);
    rival = add_entity("rival");
    away = add_project(rival, "away");
    bob = user_in(rival, away);
}

Auth ClusterHandlerTest::user_in(const Entity& entity, const Project& project) {
    const auto user_id = add_user(entity, project.project_id);
    // The email comes from the row that add_user wrote, so the Auth carries the value actually
    // stored.
    const auto email = tx().query_first("SELECT email FROM users WHERE user_id=?", user_id)->get_string(0).value();
    return Auth::for_user(user_id, email, entity.entity_id, project.project_id);
}

std::string ClusterHandlerTest::create(const Auth& caller, std::string_view name, unsigned node_cnt,
                                       std::string_view tz) {
    const nlohmann::json body = {
        {"cluster_name", name}, {"cluster_descr", "a test cluster"}, {"node_cnt", node_cnt}, {"cluster_tz", tz}};
    // Goes through create_cluster itself and keeps only the cluster_uuid of its reply; at() throws
    // if the reply lacks that key.
    return corvane::ClusterHandlers::create_cluster(tx(), caller, body).at("cluster_uuid").get<std::string>();
}

std::uint64_t ClusterHandlerTest::cluster_id_of(const std::string& cluster_uuid) {
    return tx().query_first("SELECT cluster_id FROM clusters WHERE cluster_uuid=?", cluster_uuid)->get_u64(0).value();
}

std::string test_cert_pem(std::int64_t from, std::int64_t until) {
    return cert_pem(from, until);
}

std::string test_key_pem() {
    // A fresh EC key on the P-256 curve, unrelated to any certificate made by test_cert_pem.
    return key_pem(make_key("EC", "P-256").get());
}

}  // namespace jix::testing
