// The fixture of the unit handler tests: the two tenants of the cluster handler fixture, each with an active and a
// deactivated container registry, and helpers that make units through w_create_unit and call a handler for its
// reply or its error text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "corvane/handlers/unit_handlers.hpp"
#include "jixshared/records/container_registry.hpp"
#include "tests/db/handlers/cluster_handler_fixture.hpp"

namespace jix::testing {

// What UnitHandlerTest::call gives for a plain success and for an error.
inline const nlohmann::json OK_REPLY = {{"ok", true}};
inline nlohmann::json err(const std::string& text) {
    return {{"error", text}};
}

class UnitHandlerTest : public ClusterHandlerTest {
protected:
    void SetUp() override;

    // A valid w_create_unit body for `unit_type` (1 to 4); a container unit uses `home_registry`.
    nlohmann::json create_body(std::uint64_t unit_type) const;
    // The UUID of a unit made by w_create_unit for `caller` from create_body(unit_type) with `changes` merged in.
    std::string create(const Auth& caller, std::uint64_t unit_type,
                       const nlohmann::json& changes = nlohmann::json::object());
    std::uint64_t unit_id_of(const std::string& unit_uuid);
    // The unit's newest version's id.
    std::uint64_t newest_version_id(const std::string& unit_uuid);

    // The handler's reply to `body` as it comes over the wire, or {"error": its error text}.
    using Handler = nlohmann::json (*)(db::Tx&, const Auth&, const nlohmann::json&);
    nlohmann::json call(Handler handler, const Auth& caller, const nlohmann::json& body);
    // The handler's error text, or "(no error)".
    std::string error(Handler handler, const Auth& caller, const nlohmann::json& body);

    ContainerRegistry home_registry;
    ContainerRegistry home_inactive_registry;
    ContainerRegistry away_registry;
};

}  // namespace jix::testing
