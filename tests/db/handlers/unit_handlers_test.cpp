// Unit creation, reads, update, counts and the type details getter, against a real database.
#include "corvane/handlers/unit_handlers.hpp"

#include "jixshared/records/unit.hpp"
#include "jixshared/records/unit_version.hpp"
#include "jixshared/records/unit_web_access.hpp"
#include "tests/db/handlers/unit_handler_fixture.hpp"

namespace jix::testing {
namespace {

using corvane::UnitHandlers;
using nlohmann::json;

using UnitCreateTest = UnitHandlerTest;
using UnitReadTest = UnitHandlerTest;
using UnitTypeDetailsTest = UnitHandlerTest;

TEST_F(UnitCreateTest, StoresTheUnitAndVersionOneWithTheDetailsOfItsType) {
    const auto cmd = create(alice, 1);
    // 255 is the highest accepted provision mode, because 256 is refused below; the stray cmd does
    // not stop a container unit.
    const auto container = create(alice, 2, {{"provision_mode", 255}, {"cmd", "ignored"}});
    // Upper-case hex digits pass the hash check and are stored as sent.
    const auto vm = create(alice, 3, {{"sha256sum", std::string(64, 'F')}});
    // Type 4 accepts keys that other types would check, even a vm_image that is not a URL; a
    // numeric run_as is stored as null, as the check below shows.
    const auto other = create(alice, 4, {{"cmd", "ignored"}, {"vm_image", "not even a url"}, {"run_as", 7}});

    const auto unit = Unit::get_by_unit_uuid(tx(), container, home.project_id);
    EXPECT_EQ(unit.unit_name, "app");
    EXPECT_EQ(unit.run_as, "svc");
    EXPECT_EQ(unit.node_cnt, 1u);
    EXPECT_TRUE(unit.scale);
    EXPECT_EQ(unit.cluster_cnt, 2u);
    EXPECT_EQ(Unit::get_by_unit_uuid(tx(), other, home.project_id).run_as, std::nullopt);

    // The type argument selects which detail record get_newest_by_unit_id loads alongside the
    // version row.
    const auto version_of = [&](const std::string& uuid, std::uint64_t type) {
        return UnitVersion::get_newest_by_unit_id(tx(), unit_id_of(uuid), type);
    };
    EXPECT_EQ(version_of(cmd, 1).cmd, UnitVersionCmd{"run.sh --serve"});
    EXPECT_EQ(version_of(container, 2).container,
              (UnitVersionContainer{.image = "team/app:beta",
                                    .mount_persistent = std::nullopt,
                                    .mount_shared = std::nullopt,
                                    .container_registry_id = home_registry.container_registry_id,
                                    .provision_mode = 255}));
    EXPECT_EQ(version_of(vm, 3).vm->sha256sum, std::string(64, 'F'));
    // Every unit, whatever its type, starts at version 1 with no tags and not frozen.
    for (const auto& uuid : {cmd, container, vm, other}) {
        const auto v = version_of(uuid, 1);
        EXPECT_EQ(v.version, 1u);
        EXPECT_EQ(v.version_tags, 0u);
        EXPECT_FALSE(v.frozen);
    }
    // Type 4 has no details anywhere.
    const auto id = newest_version_id(other);
    // The table name is formatted into the SQL, while the version id is bound as a parameter.
    for (const auto* table : {"unit_version_cmds", "unit_version_containers", "unit_version_vm"}) {
        EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM {} WHERE unit_version_id=?", table), id), 0u) << table;
    }
}

TEST_F(UnitCreateTest, RefusesInTheOrderOfItsChecks) {
    struct Case {
        const char* what;
        std::uint64_t type;
        json changes;  // merged into the valid body; null removes a key
        const char* error;
    };
    // Where a case carries two faults, the error of the earlier check is expected. A missing count
    // with type 5 gives "Invalid Input", memory 0 with vCPUs 0 gives the memory message, and vCPUs
    // 0 with hash "x" gives the vCPU message. An inactive registry with no image gives the
    // registry message.
    const Case cases[] = {
        // The seven common inputs are read before the type is checked.
        {"bad type and missing count", 5, {{"cluster_cnt", nullptr}}, "Invalid Input"},
        {"type 0", 0, json::object(), "Invalid unit type"},
        {"type 5", 5, json::object(), "Invalid unit type"},
        {"scale as a number", 1, {{"scale", 1}}, "Invalid Input"},
        {"command without cmd", 1, {{"cmd", nullptr}}, "Invalid Input"},
        // The registry is looked up before the image is read.
        {"inactive registry",
         2,
         {{"container_registry_uuid", home_inactive_registry.container_registry_uuid}, {"container_image", nullptr}},
         "Failed to get container registry"},
        {"another tenant's registry",
         2,
         {{"container_registry_uuid", away_registry.container_registry_uuid}, {"container_image", nullptr}},
         "Failed to get container registry"},
        {"provision mode 256", 2, {{"provision_mode", 256}}, "Invalid Input"},
        {"relative image path", 3, {{"vm_image", "images/vm.qcow2"}}, "VM Image must be a valid URL"},
        {"upper-case suffix",
         3,
         {{"vm_image", "https://x.example/vm.QCOW2"}},
         "VM Image must end with .qcow2 or .qcow2.zst"},
        {"path only /", 3, {{"vm_image", "https://x.example/"}}, "VM Image must end with .qcow2 or .qcow2.zst"},
        {"suffix in the query only",
         3,
         {{"vm_image", "https://x.example/vm?f=a.qcow2"}},
         "VM Image must end with .qcow2 or .qcow2.zst"},
        {"memory 0, vCPUs 0", 3, {{"vm_memory_gb", 0}, {"vm_vcpus", 0}}, "VM Memory must be between 1gb and 64gb"},
        {"memory 65", 3, {{"vm_memory_gb", 65}}, "VM Memory must be between 1gb and 64gb"},
        {"vCPUs 0 and a bad hash", 3, {{"vm_vcpus", 0}, {"sha256sum", "x"}}, "VM CPUs must be between 1 and 64"},
        {"vCPUs 65", 3, {{"vm_vcpus", 65}}, "VM CPUs must be between 1 and 64"},
        {"hash of 63 digits",
         3,
         {{"sha256sum", std::string(63, 'a')}},
         "Hash value must be a valid 64-character hexadecimal string"},
        {"hash of 65 digits",
         3,
         {{"sha256sum", std::string(65, 'a')}},
         "Hash value must be a valid 64-character hexadecimal string"},
        {"hash with a trailing line feed",
         3,
         {{"sha256sum", std::string(64, 'a') + "\n"}},
         "Hash value must be a valid 64-character hexadecimal string"},
        {"hash with a non-hex letter",
         3,
         {{"sha256sum", std::string(63, 'a') + "g"}},
         "Hash value must be a valid 64-character hexadecimal string"},
        // Texts are stored as sent; one longer than its column is refused, not cut.
        {"name of 129 bytes", 1, {{"unit_name", std::string(129, 'n')}}, "Failed to create unit"},
        {"run_as of 33 bytes", 4, {{"run_as", std::string(33, 'r')}}, "Failed to create unit"},
        {"image of 256 bytes", 2, {{"container_image", std::string(256, 'i')}}, "Failed to create unit version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Types 0 and 5 have no body of their own, so they start from the type 1 body.
        auto body = create_body(c.type == 0 || c.type == 5 ? 1 : c.type);
        // The real type is written after create_body, so an invalid type still reaches the
        // handler.
        body["unit_type"] = c.type;
        // The case's changes are merged last, so a null there removes a key that create_body
        // added.
        body.merge_patch(c.changes);
        EXPECT_EQ(error(&UnitHandlers::create_unit, alice, body), c.error);
    }
}

// Memory and vCPUs accept both ends of 1 to 64. The image may carry a query and a fragment, or use
// the file scheme with the .qcow2.zst suffix.
TEST_F(UnitCreateTest, AcceptsTheVmBoundsAndImageForms) {
    const json cases[] = {
        {{"vm_memory_gb", 1}, {"vm_vcpus", 64}},
        {{"vm_memory_gb", 64}, {"vm_vcpus", 1}},
        {{"vm_image", "https://x.example/images/vm.qcow2?token=abc#frag"}},
        {{"vm_image", "file:///srv/images/vm.qcow2.zst"}},
    };
    for (const auto& changes : cases) {
        SCOPED_TRACE(changes.dump());
        const auto uuid = create(alice, 3, changes);
        // The expected values come from the same body that was sent, so each stored field is
        // compared with its input.
        auto expected = create_body(3);
        expected.merge_patch(changes);
        // A type 3 version carries its VM details in the vm member, which is dereferenced here.
        const auto vm = *UnitVersion::get_newest_by_unit_id(tx(), unit_id_of(uuid), 3).vm;
        // The image is stored as sent, not as the URL parser writes it.
        EXPECT_EQ(vm.image, expected["vm_image"]);
        EXPECT_EQ(vm.memory_gb, expected["vm_memory_gb"]);
        EXPECT_EQ(vm.vcpus, expected["vm_vcpus"]);
    }
    // A path of just ".qcow2" passes the suffix check, while "qcow2" without the dot fails it.
    EXPECT_TRUE(UnitHandlers::is_supported_vm_image_path(".qcow2"));
    EXPECT_FALSE(UnitHandlers::is_supported_vm_image_path("qcow2"));
}

TEST_F(UnitReadTest, ListAndGetShowWhetherAKeyIsStoredButNeverTheKey) {
    // Before any unit exists, list replies with an empty units array rather than an error.
    EXPECT_EQ(call(&UnitHandlers::list, alice, json::object()), json::parse(R"({"units": []})"));
    const auto uuid = create(alice, 2);
    // The web access is stored directly through its record, with a key, so the replies below can
    // be checked for leaking it.
    const UnitWebAccess web_access{.unit_id = unit_id_of(uuid),
                                   .hostname = "^app$",
                                   .hostname_exclude = std::nullopt,
                                   .ssl_cert = "CERT",
                                   .ssl_key = "PRIVATE KEY TEXT",
                                   .node_balancing = false,
                                   .allow_http = false,
                                   .internal_port = 0};
    web_access.set(tx());

    const auto unit = call(&UnitHandlers::get_unit, alice, {{"unit_uuid", uuid}})["unit"];
    // The reply reports has_ssl_key in place of ssl_key, and keeps the other web access fields as
    // stored.
    EXPECT_EQ(unit["web_access"], json::parse(R"({"hostname": "^app$", "hostname_exclude": null, "ssl_cert": "CERT",
        "has_ssl_key": true, "node_balancing": false, "allow_http": false, "internal_port": 0})"));
    EXPECT_EQ(unit["version"], 1);
    EXPECT_EQ(unit["frozen"], false);
    EXPECT_EQ(unit["project_id"], home.project_id);
    // A list entry has the same shape as the unit from get_unit.
    EXPECT_EQ(call(&UnitHandlers::list, alice, json::object())["units"], json::array({unit}));
    // bob belongs to the other tenant, so he sees no units and get_unit answers "No Such Unit".
    EXPECT_EQ(call(&UnitHandlers::list, bob, json::object())["units"], json::array());
    EXPECT_EQ(error(&UnitHandlers::get_unit, bob, {{"unit_uuid", uuid}}), "No Such Unit");

    // A unit without any version shows version 0.
    tx().exec("DELETE FROM unit_version_containers");
    tx().exec("DELETE FROM unit_versions WHERE unit_id=?", unit_id_of(uuid));
    const auto bare = call(&UnitHandlers::get_unit, alice, {{"unit_uuid", uuid}})["unit"];
    EXPECT_EQ(bare["version"], 0);
    EXPECT_EQ(bare["version_tags"], 0);
    // Every log line written so far is scanned, so no call in this test may log the key text.
    for (const auto& line : log_lines()) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("PRIVATE KEY TEXT")));
}

// The update body has no run_as, which clears it. The web access stored beforehand must come back
// identical after the update.
TEST_F(UnitReadTest, UpdateReplacesTheEditableFieldsAndRewritesTheWebAccessUnchanged) {
    const auto uuid = create(alice, 1);
    const UnitWebAccess web_access{.unit_id = unit_id_of(uuid),
                                   .hostname = "^app$",
                                   .hostname_exclude = "^admin",
                                   .ssl_cert = "CERT",
                                   .ssl_key = "KEY",
                                   .node_balancing = true,
                                   .allow_http = true,
                                   .internal_port = 8443};
    web_access.set(tx());
    // An empty description and a node count of 0 are accepted.
    const json body = {{"unit_uuid", uuid}, {"unit_name", "renamed"}, {"unit_descr", ""},
                       {"node_cnt", 0},     {"scale", false},         {"cluster_cnt", 9}};
    EXPECT_EQ(call(&UnitHandlers::update_unit, alice, body), json::parse(R"({"ok": true})"));

    const auto unit = Unit::get_by_unit_uuid(tx(), uuid, home.project_id);
    EXPECT_EQ(unit.unit_name, "renamed");
    EXPECT_EQ(unit.run_as, std::nullopt);  // absent clears it
    EXPECT_EQ(unit.cluster_cnt, 9u);
    EXPECT_EQ(unit.web_access, web_access);

    // The unit is looked up first: a foreign UUID without any other input is not "Invalid Input".
    EXPECT_EQ(error(&UnitHandlers::update_unit, bob, {{"unit_uuid", uuid}}), "No Such Unit");
    // The 129-byte name gets past input checks and fails only when stored, so the error is "Failed
    // to update unit".
    auto too_long = body;
    too_long["unit_name"] = std::string(129, 'n');
    EXPECT_EQ(error(&UnitHandlers::update_unit, alice, too_long), "Failed to update unit");
}

// alice's "all" counts her two units plus the one made by the lab user of her entity, giving 3.
// Her home project UUID narrows that to 2, and bob sees only his own unit.
TEST_F(UnitReadTest, CountIsLimitedToTheCallersEntity) {
    create(alice, 1);
    create(alice, 3);
    create(user_in(acme, lab), 4);
    create(bob, 1);
    const auto units_count = [&](const Auth& caller, const std::string& scope) {
        return call(&UnitHandlers::get_units_count, caller, {{"scope", scope}});
    };
    EXPECT_EQ(units_count(alice, "all")["units_count"], 3);
    EXPECT_EQ(units_count(alice, home.project_uuid)["units_count"], 2);
    EXPECT_EQ(units_count(bob, "all")["units_count"], 1);
    // Scope must be exactly "all" or one of the caller's project UUIDs; a different case, a
    // leading blank or another tenant's project all give "No project".
    for (const std::string& scope : {away.project_uuid, std::string("All"), std::string(" all")}) {
        EXPECT_EQ(units_count(alice, scope), json({{"error", "No project"}})) << scope;
    }
}

TEST_F(UnitTypeDetailsTest, AnswersPerTypeWithDefaultsForMissingRows) {
    const auto cmd = create(alice, 1);
    // provision_mode 2 is set so the details reply can be seen to pass it through.
    const auto container = create(alice, 2, {{"provision_mode", 2}});
    const auto vm = create(alice, 3);
    const auto details = [&](const std::string& uuid) {
        return call(&UnitHandlers::get_unit_type_details, alice, {{"unit_uuid", uuid}});
    };
    EXPECT_EQ(details(cmd), json({{"cmd", "run.sh --serve"}}));
    EXPECT_EQ(details(container), json({{"image", "team/app:beta"},
                                        {"container_registry_uuid", home_registry.container_registry_uuid},
                                        {"provision_mode", 2},
                                        {"mount_persistent", nullptr},
                                        {"mount_shared", nullptr}}));
    EXPECT_EQ(details(vm), json({{"image", "https://images.example.com/vm.qcow2"},
                                 {"vcpus", 2},
                                 {"memory_gb", 4},
                                 {"sha256sum", std::string(64, 'a')}}));

    // A deactivated registry still shows; one without a row is an error.
    home_registry.deactivate(tx());
    EXPECT_EQ(details(container)["container_registry_uuid"], home_registry.container_registry_uuid);
    // Every container row is pointed at an id that is expected to match no registry row.
    tx().exec("UPDATE unit_version_containers SET container_registry_id=999999");
    EXPECT_EQ(details(container), json({{"error", "No such container registry"}}));

    // Only the detail rows are deleted, so the versions remain and the handler falls back to
    // defaults. Missing detail rows give cmd "", an empty image and registry UUID, a null
    // provision mode, 1 vCPU, 1 GB of memory and an empty hash.
    tx().exec("DELETE FROM unit_version_cmds");
    tx().exec("DELETE FROM unit_version_containers");
    tx().exec("DELETE FROM unit_version_vm");
    EXPECT_EQ(details(cmd), json({{"cmd", ""}}));
    EXPECT_EQ(details(container), json({{"image", ""},
                                        {"container_registry_uuid", ""},
                                        {"provision_mode", nullptr},
                                        {"mount_persistent", nullptr},
                                        {"mount_shared", nullptr}}));
    EXPECT_EQ(details(vm), json({{"image", ""}, {"vcpus", 1}, {"memory_gb", 1}, {"sha256sum", ""}}));
}

TEST_F(UnitTypeDetailsTest, AddressesVersionsAndRefusesOtherTypes) {
    const auto cmd = create(alice, 1);
    const auto other = create(alice, 4);
    // Type 4 has no details to answer.
    EXPECT_EQ(error(&UnitHandlers::get_unit_type_details, alice, {{"unit_uuid", other}}), "Unsupported unit type");
    // Only version 1 was created, so asking for version 2 is refused.
    EXPECT_EQ(error(&UnitHandlers::get_unit_type_details, alice, {{"unit_uuid", cmd}, {"unit_version", 2}}),
              "No Such UnitVersion");
    EXPECT_EQ(error(&UnitHandlers::get_unit_type_details, bob, {{"unit_uuid", cmd}}), "No Such Unit");
    // A frozen version is answered like any other.
    tx().exec("UPDATE unit_versions SET frozen=1");
    EXPECT_EQ(call(&UnitHandlers::get_unit_type_details, alice, {{"unit_uuid", cmd}, {"unit_version", 1}}),
              json({{"cmd", "run.sh --serve"}}));
    // Once its versions are gone, the missing version is reported before the unsupported type.
    tx().exec("DELETE FROM unit_versions WHERE unit_id=?", unit_id_of(other));
    EXPECT_EQ(error(&UnitHandlers::get_unit_type_details, alice, {{"unit_uuid", other}}), "No Such UnitVersion");
}

}  // namespace
}  // namespace jix::testing
