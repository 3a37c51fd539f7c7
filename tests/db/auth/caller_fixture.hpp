// The fixture of the authentication and handler tests: the tenancy fixture plus the rows that callers are made of
// (clusters and their nodes, access tokens, session tokens, stored passwords), written directly as the admin
// program and the other handler areas would.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "jixshared/auth/auth.hpp"
#include "tests/db/records/tenancy_fixture.hpp"

namespace jix::testing {

class CallerTest : public TenancyTest {
protected:
    struct Cluster {
        std::uint64_t cluster_id = 0;
        std::string cluster_uuid;
    };
    struct Node {
        std::uint64_t node_id = 0;
        std::string node_uuid;
    };

    // A new cluster of the project, with every required column filled.
    Cluster add_cluster(std::uint64_t project_id);
    // A new node of the cluster.
    Node add_node(const Cluster& cluster);
    // Stores an access token of the user for the project, expiring at `expire` (Unix seconds).
    void add_access_token(std::uint64_t user_id, std::uint64_t project_id, std::string_view token, std::int64_t expire);
    void set_session_token(std::uint64_t user_id, std::string_view token);
    void set_passwd(std::uint64_t user_id, std::string_view stored);
    void add_member(std::uint64_t user_id, std::uint64_t project_id);

    std::string email_of(std::uint64_t user_id);
    std::string passwd_of(std::uint64_t user_id);

    // Auth::authenticate on the test's transaction.
    AuthOutcome authenticate(const nlohmann::json& body) { return Auth::authenticate(tx(), body); }
};

}  // namespace jix::testing
