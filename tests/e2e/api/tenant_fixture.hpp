// Tenants for end-to-end tests of the browser methods: an entity with a project and a user who holds a session
// token, made straight in this process's database (created at the latest schema), and the JSON helpers to call a
// method over a real connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "jixshared/db/client.hpp"
#include "jixshared/records/container_registry.hpp"
#include "jixshared/records/entity.hpp"
#include "jixshared/records/project.hpp"
#include "tests/support/corvane_process.hpp"

namespace jix::testing {

struct Tenant {
    Entity entity;
    Project project;  // the user's default project, the user a member of it
    std::uint64_t user_id = 0;
    std::string email;
    std::string token;  // the user's session token
};

// Brings this process's database to the latest schema (idempotent).
void create_latest_schema();

// Stores a new entity named `name` (a unique domain), its project and a user of it with `passwd_hash` as the stored
// password and a fresh session token, on `tx` (the caller commits).
Tenant add_tenant(db::Tx& tx, std::string_view name, std::string_view passwd_hash);

// POSTs `body` to `/method` and returns the parsed reply; a reply that is not HTTP 200 fails the calling test.
nlohmann::json call(HttpClient& client, std::string_view method, const nlohmann::json& body);

// The user message of an error envelope, or "(no error: <reply>)" for any other reply.
std::string user_msg(const nlohmann::json& reply);

// "OK" for a successful reply, else the error's user message.
std::string outcome(const nlohmann::json& reply);
std::vector<std::string> outcomes(const std::vector<nlohmann::json>& replies);

// One method call of several fired at once, and the port of the server it goes to (0: the port given to at_once).
struct Call {
    std::string method;
    nlohmann::json body;
    std::uint16_t port = 0;
};

// Opens one connection per call, then sends all calls at once and waits for every reply, each for at most
// `timeout`. A reply is the parsed envelope; a call that got none in time gives {"_error": {"user_msg": "no reply:
// ..."}}.
std::vector<nlohmann::json> at_once(std::uint16_t port, const std::vector<Call>& calls,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Two container registries of the tenant's project, stored through ContainerRegistry::store_as_new on `tx` (the
// caller commits) and read back with their ids: one active, one deactivated.
struct TenantRegistries {
    ContainerRegistry active;
    ContainerRegistry inactive;
};
TenantRegistries add_registries(db::Tx& tx, const Tenant& tenant);

// Makes a unit of `unit_type` (1 command, 2 container pulled from `registry_uuid`, 3 virtual machine, 4) for the
// tenant through w_create_unit, from a valid body with `changes` merged in (a null member removes an input), and
// returns its UUID; a refused creation fails the calling test and returns "".
std::string create_unit(HttpClient& client, const Tenant& tenant, std::uint64_t unit_type,
                        const std::string& registry_uuid = "",
                        const nlohmann::json& changes = nlohmann::json::object());

}  // namespace jix::testing
