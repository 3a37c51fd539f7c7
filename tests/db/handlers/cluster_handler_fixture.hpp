// The fixture of the cluster handler tests: two tenants, each an entity with a project and a user caller, plus a
// second project of the first entity, so every test can ask what the other tenant (or the neighbouring project)
// sees of a cluster. Clusters are made through the creating handler itself.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "corvane/handlers/cluster_handlers.hpp"
#include "jixshared/auth/auth.hpp"
#include "tests/db/records/cluster_fixture.hpp"

namespace jix::testing {

class ClusterHandlerTest : public ClusterTest {
protected:
    void SetUp() override;

    // A user of `project`'s entity acting in `project`.
    Auth user_in(const Entity& entity, const Project& project);
    // A cluster of the caller's project made by w_create_cluster; returns its UUID.
    std::string create(const Auth& caller, std::string_view name, unsigned node_cnt = 0, std::string_view tz = "UTC");
    std::uint64_t cluster_id_of(const std::string& cluster_uuid);

    // The first tenant: entity `acme` with projects `home` (where `alice` acts) and `lab`; the second: entity
    // `rival` with project `away` (where `bob` acts).
    Entity acme;
    Project home;
    Project lab;
    Auth alice;
    Entity rival;
    Project away;
    Auth bob;
};

// A self-signed PEM certificate valid from now + `from` to now + `until` seconds, and a PEM private key (the key is
// not the certificate's: nothing matches them).
std::string test_cert_pem(std::int64_t from, std::int64_t until);
std::string test_key_pem();

}  // namespace jix::testing
