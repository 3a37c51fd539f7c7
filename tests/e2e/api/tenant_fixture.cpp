/*
 * Provides the helpers the HTTP tests build on. They set up the schema and store tenants directly
 * in the test database on a transaction the caller commits. Requests are POSTed as JSON to
 * `/method`, and the helpers pull outcomes or error messages from the reply envelopes. at_once
 * opens one connection per call and holds every thread on a latch until all are connected, so the
 * requests are sent concurrently. add_registries and create_unit set up container registries and
 * units for tests that need them.
 */
#include "tests/e2e/api/tenant_fixture.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <thread>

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
    // A random UUID in the domain keeps tenants with the same name from colliding across tests
    // that share a database.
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
    // A non-200 status fails the test, but the body is still parsed and returned.
    EXPECT_EQ(res.result_int(), 200u) << method;
    return nlohmann::json::parse(res.body());
}

std::string user_msg(const nlohmann::json& reply) {
    // Replies without an error message yield text showing the whole reply, so an unexpected
    // success is visible in the failure.
    return reply.value("/_error/user_msg"_json_pointer, "(no error: " + reply.dump() + ")");
}

std::string outcome(const nlohmann::json& reply) {
    return reply.value("_status", "") == "OK" ? std::string("OK") : user_msg(reply);
}

std::vector<std::string> outcomes(const std::vector<nlohmann::json>& replies) {
    std::vector<std::string> out;
    for (const auto& reply : replies) out.push_back(outcome(reply));
    return out;
}

std::vector<nlohmann::json> at_once(std::uint16_t port, const std::vector<Call>& calls,
                                    std::chrono::milliseconds timeout) {
    std::vector<nlohmann::json> replies(calls.size());
    // Every thread arrives at the latch once its connection attempt ends, so no request is sent
    // until all connections are open.
    std::latch connected(static_cast<std::ptrdiff_t>(calls.size()));
    std::vector<std::thread> threads;
    threads.reserve(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        threads.emplace_back([&, i] {
            const auto no_reply = [&](const std::exception& e) {
                replies[i] = {{"_error", {{"user_msg", std::string("no reply: ") + e.what()}}}};
            };
            std::optional<HttpClient> client;
            try {
                // A call whose port is 0 goes to the shared `port`.
                client.emplace(HttpClient::plain(calls[i].port != 0 ? calls[i].port : port, timeout));
            } catch (const std::exception& e) {
                no_reply(e);
            }
            // A thread that failed to connect must still arrive at the latch; otherwise the others
            // would wait forever.
            connected.arrive_and_wait();
            if (!client) return;
            try {
                const auto res = client->request(boost::beast::http::verb::post, "/" + calls[i].method,
                                                 calls[i].body.dump(), timeout);
                // Each thread writes only its own index of `replies`, so no locking is needed;
                // join below makes the writes visible.
                replies[i] = nlohmann::json::parse(res.body());
            } catch (const std::exception& e) {
                no_reply(e);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    return replies;
}

TenantRegistries add_registries(db::Tx& tx, const Tenant& tenant) {
    TenantRegistries registries;
    for (auto* registry : {&registries.active, &registries.inactive}) {
        // The loop fills `active` first, then `inactive`, and only the first gets is_active true.
        const bool active = registry == &registries.active;
        *registry = ContainerRegistry{
            .container_registry_name = active ? "hub" : "retired",
            .container_registry_id = 0,
            .container_registry_uuid = random::uuid_v4(),
            .url = active ? "https://hub.example.com" : "https://retired.example.com",
            .project_id = tenant.project.project_id,
            .user = "puller",
            .passwd = "registry secret",
            .method = "basic",
            .is_active = active,
        };
        registry->store_as_new(tx);
        // The stored id is read back from the insert so tests can refer to the registry by id.
        registry->container_registry_id = tx.last_insert_id();
    }
    return registries;
}

std::string create_unit(HttpClient& client, const Tenant& tenant, std::uint64_t unit_type,
                        const std::string& registry_uuid, const nlohmann::json& changes) {
    nlohmann::json body = {{"_token", tenant.token}, {"unit_name", "app"}, {"unit_descr", "a test unit"},
                           {"unit_type", unit_type}, {"run_as", "svc"},    {"node_cnt", 1},
                           {"scale", true},          {"cluster_cnt", 2}};
    // Types 1, 2 and 3 each add their own required fields; any other type gets only the common
    // body.
    if (unit_type == 1) body["cmd"] = "run.sh --serve";
    if (unit_type == 2) {
        body["container_registry_uuid"] = registry_uuid;
        body["container_image"] = "team/app:beta";
        body["provision_mode"] = 1;
    }
    if (unit_type == 3) {
        body["vm_image"] = "https://images.example.com/vm.qcow2";
        body["vm_memory_gb"] = 4;
        body["vm_vcpus"] = 2;
        body["sha256sum"] = std::string(64, 'a');
    }
    // merge_patch replaces members with those in `changes` and removes any member that `changes`
    // sets to null.
    body.merge_patch(changes);
    const auto reply = call(client, "w_create_unit", body);
    EXPECT_EQ(reply.value("_status", ""), "OK") << reply.dump();
    return reply.value("unit_uuid", "");
}

}  // namespace jix::testing
