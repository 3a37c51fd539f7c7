/*
 * Extends the cluster handler fixture with three container registries, a valid create_unit body
 * for each unit type, and helpers that create units, look up their ids and call a handler. SetUp
 * must run before any helper, because the registries and the transaction the helpers use are made
 * there. call turns a thrown Error into {"error": message}, and error reads that text back.
 */
#include "tests/db/handlers/unit_handler_fixture.hpp"

#include "tests/db/records/unit_fixture.hpp"

namespace jix::testing {

void UnitHandlerTest::SetUp() {
    // The base SetUp runs first because tx(), home and away, used below, are prepared there.
    ClusterHandlerTest::SetUp();
    home_registry = add_test_registry(tx(), home.project_id, "hub");
    home_inactive_registry = add_test_registry(tx(), home.project_id, "retired", false);
    away_registry = add_test_registry(tx(), away.project_id, "theirs");
}

nlohmann::json UnitHandlerTest::create_body(std::uint64_t unit_type) const {
    nlohmann::json body = {{"unit_name", "app"},     {"unit_descr", "a test unit"},
                           {"unit_type", unit_type}, {"run_as", "svc"},
                           {"node_cnt", 1},          {"scale", true},
                           {"cluster_cnt", 2}};
    // Any type other than 1 to 3, including 4, takes the default branch and keeps only the seven
    // common keys.
    switch (unit_type) {
        case 1:
            body["cmd"] = "run.sh --serve";
            break;
        case 2:
            body["container_registry_uuid"] = home_registry.container_registry_uuid;
            body["container_image"] = "team/app:beta";
            body["provision_mode"] = 1;
            break;
        case 3:
            body["vm_image"] = "https://images.example.com/vm.qcow2";
            body["vm_memory_gb"] = 4;
            body["vm_vcpus"] = 2;
            body["sha256sum"] = std::string(64, 'a');
            break;
        default:
            break;
    }
    return body;
}

std::string UnitHandlerTest::create(const Auth& caller, std::uint64_t unit_type, const nlohmann::json& changes) {
    auto body = create_body(unit_type);
    // merge_patch follows JSON Merge Patch: a null in changes deletes that key, and any other
    // value adds or replaces it.
    body.merge_patch(changes);
    // at throws if the reply has no unit_uuid key.
    return corvane::UnitHandlers::create_unit(tx(), caller, body).at("unit_uuid").get<std::string>();
}

std::uint64_t UnitHandlerTest::unit_id_of(const std::string& unit_uuid) {
    return tx().query_first("SELECT unit_id FROM units WHERE unit_uuid=?", unit_uuid)->get_u64(0).value();
}

std::uint64_t UnitHandlerTest::newest_version_id(const std::string& unit_uuid) {
    return tx()
        .query_first("SELECT unit_version_id FROM unit_versions WHERE unit_id=? ORDER BY version DESC LIMIT 1",
                     unit_id_of(unit_uuid))
        ->get_u64(0)
        .value();
}

nlohmann::json UnitHandlerTest::call(Handler handler, const Auth& caller, const nlohmann::json& body) {
    try {
        return handler(tx(), caller, body);
    } catch (const Error& e) {
        return {{"error", e.message()}};
    }
}

std::string UnitHandlerTest::error(Handler handler, const Auth& caller, const nlohmann::json& body) {
    const auto reply = call(handler, caller, body);
    // A success becomes "(no error)", which never equals an expected error text.
    return reply.contains("error") ? reply["error"].get<std::string>() : "(no error)";
}

}  // namespace jix::testing
