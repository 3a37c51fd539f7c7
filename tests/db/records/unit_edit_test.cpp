// The in-place edits of a unit's version: Unit::update_cmd, Unit::update_container and Unit::update_vm.
#include "jixshared/records/unit.hpp"
#include "jixshared/records/unit_env_variables.hpp"
#include "jixshared/records/unit_version.hpp"
#include "tests/db/records/unit_fixture.hpp"

namespace jix::testing {
namespace {

using UnitEditTest = UnitTest;
using Vars = std::vector<UnitEnvVariables>;
using Names = std::vector<std::string>;

// The message every edit is expected to raise when it targets a frozen version.
constexpr const char* FROZEN = "Unit version is frozen; create a new version to modify";

// An edit asking for a new tag or image and a provision mode; mounts and registry absent.
ContainerEdit image_edit(std::optional<std::string> version_tag, std::optional<std::string> full_image,
                         std::uint8_t provision_mode) {
    ContainerEdit edit;
    edit.version_tag = std::move(version_tag);
    edit.full_image = std::move(full_image);
    edit.provision_mode = provision_mode;
    return edit;
}

// update_cmd returns 1 both when it writes and when nothing differs. std::nullopt picks the newest
// version, and 1 names version 1 explicitly.
TEST_F(UnitEditTest, CommandEditWritesOnlyWhenSomethingChanges) {
    const auto project = add_tenant("acme");
    const auto unit = add_unit(project, 1);
    const auto v1 = UnitVersion::get_newest_by_unit_id(tx(), unit.unit_id, 1);

    // The same command and no variables: success, nothing written.
    EXPECT_EQ(Unit::update_cmd(tx(), project.project_id, unit.unit_uuid, std::nullopt, "run.sh --serve", {}, {}), 1u);
    // The same command with a variable: the variable is set.
    EXPECT_EQ(Unit::update_cmd(tx(), project.project_id, unit.unit_uuid, 1, "run.sh --serve", Vars{{"A", "1"}}, {}),
              1u);
    // The variable lands on version 1 itself; the edit creates no new version.
    EXPECT_EQ(variables(v1.unit_version_id), Names{"A=1"});
    // One call both changes the command to "run.sh" and unsets A.
    EXPECT_EQ(Unit::update_cmd(tx(), project.project_id, unit.unit_uuid, std::nullopt, "run.sh", {}, Names{"A"}), 1u);
    EXPECT_EQ(UnitVersionCmd::get_by_unit_version_id(tx(), v1.unit_version_id), UnitVersionCmd{"run.sh"});
    EXPECT_TRUE(variables(v1.unit_version_id).empty());
}

TEST_F(UnitEditTest, CommandEditOfAVersionWithoutCommandRowStoresOne) {
    const auto project = add_tenant("acme");
    const auto unit = add_unit(project, 1);
    const auto id = UnitVersion::get_newest_by_unit_id(tx(), unit.unit_id, 1).unit_version_id;
    // With its command row deleted, the version has no command details at all.
    tx().exec("DELETE FROM unit_version_cmds WHERE unit_version_id=?", id);

    // The empty command is what such a version has: nothing to write.
    EXPECT_EQ(Unit::update_cmd(tx(), project.project_id, unit.unit_uuid, std::nullopt, "", {}, {}), 1u);
    // Matching the empty command wrote nothing, so no row appears.
    EXPECT_EQ(count("SELECT COUNT(*) FROM unit_version_cmds WHERE unit_version_id=?", id), 0u);
    // A differing command inserts the missing row instead of failing.
    EXPECT_EQ(Unit::update_cmd(tx(), project.project_id, unit.unit_uuid, std::nullopt, "serve", {}, {}), 1u);
    EXPECT_EQ(UnitVersionCmd::get_by_unit_version_id(tx(), id), UnitVersionCmd{"serve"});
}

TEST_F(UnitEditTest, EditsRefuseWrongTypesOtherProjectsAndFrozenVersions) {
    const auto project = add_tenant("acme");
    const auto other = add_tenant("globex");
    const auto cmd = add_unit(project, 1);
    const auto container = add_unit(project, 2);
    const auto vm = add_unit(project, 3);
    const auto edit = image_edit(std::nullopt, "x", 1);
    // Each helper wraps its edit in error_of, so a test compares messages and a success reads "(no
    // error)".
    const auto update_cmd = [&](const Unit& u, std::uint64_t project_id, std::optional<std::uint64_t> version) {
        return error_of([&] { Unit::update_cmd(tx(), project_id, u.unit_uuid, version, "c", {}, {}); });
    };
    const auto update_container = [&](const Unit& u, std::uint64_t project_id, std::optional<std::uint64_t> version) {
        return error_of([&] { Unit::update_container(tx(), project_id, u.unit_uuid, version, edit, {}, {}); });
    };
    const auto update_vm = [&](const Unit& u, std::uint64_t project_id, std::optional<std::uint64_t> version) {
        return error_of([&] { Unit::update_vm(tx(), project_id, u.unit_uuid, version, "i", 1, 1, "s", {}, {}); });
    };

    // A command edit of a VM unit raises a generic message; only the log line names the unit id
    // and its type.
    EXPECT_EQ(update_cmd(vm, project.project_id, std::nullopt), "Invalid Unit");
    EXPECT_THAT(log_lines().back(), ::testing::EndsWith(fmt::format("Unit {} found, but of type 3", vm.unit_id)));
    EXPECT_EQ(update_vm(cmd, project.project_id, std::nullopt), "Invalid Unit");
    // The container edit has its own wrong-type message, unlike the command and VM edits.
    EXPECT_EQ(update_container(vm, project.project_id, std::nullopt), "Invalid unit type for container update");
    // A unit of another project is reported as absent, not as forbidden.
    EXPECT_EQ(update_cmd(cmd, other.project_id, std::nullopt), "No Such Unit");
    EXPECT_EQ(update_container(container, other.project_id, std::nullopt), "No Such Unit");
    EXPECT_EQ(update_vm(vm, other.project_id, std::nullopt), "No Such Unit");
    // Version 7 does not exist for this unit.
    EXPECT_EQ(update_cmd(cmd, project.project_id, 7), "No Such UnitVersion");

    // A frozen version named explicitly is refused; an older unfrozen one is edited while the newest is frozen.
    for (const auto* u : {&cmd, &container, &vm}) {
        // Each unit gets a version built on 1, and the version-2 row is then frozen, making the
        // newest version frozen.
        add_version(*u, 1);
        tx().exec("UPDATE unit_versions SET frozen=1 WHERE unit_id=? AND version=2", u->unit_id);
    }
    // std::nullopt resolves to the newest version, 2, which is frozen.
    EXPECT_EQ(update_cmd(cmd, project.project_id, std::nullopt), FROZEN);
    EXPECT_EQ(update_cmd(cmd, project.project_id, 2), FROZEN);
    EXPECT_EQ(update_container(container, project.project_id, 2), FROZEN);
    EXPECT_EQ(update_vm(vm, project.project_id, std::nullopt), FROZEN);
    // Version 1, named explicitly, is not frozen and accepts the edit.
    EXPECT_EQ(Unit::update_cmd(tx(), project.project_id, cmd.unit_uuid, 1, "c", {}, {}), 1u);
    EXPECT_EQ(Unit::update_container(tx(), project.project_id, container.unit_uuid, 1, edit, {}, {}), 1u);
    EXPECT_EQ(Unit::update_vm(tx(), project.project_id, vm.unit_uuid, 1, "i", 1, 1, "s", {}, {}), 1u);
}

TEST_F(UnitEditTest, VersionTagReplacesOnlyATagAfterTheLastSlash) {
    const auto project = add_tenant("acme");
    struct Case {
        std::string stored;
        std::string expected;  // empty: nothing changes
    };
    // "registry:5000/team/app" gets ":prod" appended because the colon comes before the last
    // slash, so it is a port and not a tag. ":beta" is replaced, and "team/app:prod" already
    // carries the tag, so that edit changes nothing.
    for (const auto& c : {Case{"registry:5000/team/app", "registry:5000/team/app:prod"},
                          Case{"registry:5000/team/app:beta", "registry:5000/team/app:prod"},
                          Case{"team/app:beta", "team/app:prod"}, Case{"app", "app:prod"}, Case{"team/app:prod", ""}}) {
        SCOPED_TRACE(c.stored);
        const auto unit = add_unit(project, 2);
        auto v = UnitVersion::get_newest_by_unit_id(tx(), unit.unit_id, 2);
        // The stored image is overwritten directly so each case starts from its own image.
        v.container->image = c.stored;
        v.update_in_place(tx());
        const auto edit = image_edit("prod", std::nullopt, 1);
        if (c.expected.empty()) {
            // A no-change edit raises an error, and the variable in the same call is not written
            // either.
            EXPECT_EQ(error_of([&] {
                          Unit::update_container(tx(), project.project_id, unit.unit_uuid, std::nullopt, edit,
                                                 Vars{{"A", "1"}}, {});
                      }),
                      "No container fields were updated");
            EXPECT_TRUE(variables(v.unit_version_id).empty());
        } else {
            EXPECT_EQ(Unit::update_container(tx(), project.project_id, unit.unit_uuid, std::nullopt, edit, {}, {}), 1u);
            EXPECT_EQ(UnitVersion::get_newest_by_unit_id(tx(), unit.unit_id, 2).container->image, c.expected);
        }
    }
}

TEST_F(UnitEditTest, ContainerEditComparesEveryField) {
    const auto project = add_tenant("acme");
    const auto other = add_tenant("globex");
    const auto unit = add_unit(project, 2);
    const auto v = UnitVersion::get_newest_by_unit_id(tx(), unit.unit_id, 2);
    const auto mirror = add_registry(project, "mirror");
    const auto update = [&](const ContainerEdit& edit) {
        return error_of([&] { Unit::update_container(tx(), project.project_id, unit.unit_uuid, 1, edit, {}, {}); });
    };
    const auto stored = [&] { return *UnitVersion::get_newest_by_unit_id(tx(), unit.unit_id, 2).container; };

    // The full image wins over the tag, also when it equals the stored image.
    EXPECT_EQ(update(image_edit("prod", "team/app:beta", 1)), "No container fields were updated");
    const auto mode_2 = image_edit(std::nullopt, "team/app:beta", 2);
    // The provision mode differs (1 to 2), so the edit writes.
    EXPECT_EQ(update(mode_2), "(no error)");
    EXPECT_EQ(stored().provision_mode, 2);
    auto with_mount = mode_2;
    with_mount.mount_persistent = "/data";
    // Adding a persistent mount is a change by itself.
    EXPECT_EQ(update(with_mount), "(no error)");
    // Leaving a mount out clears it, and that alone is a change.
    EXPECT_EQ(update(mode_2), "(no error)");
    EXPECT_EQ(stored().mount_persistent, std::nullopt);

    // Registries: only an active one of the caller's project; the same one is no change.
    for (const auto& uuid : {add_registry(project, "old", false).container_registry_uuid,
                             add_registry(other, "theirs").container_registry_uuid}) {
        auto edit = image_edit(std::nullopt, "x", 2);
        edit.container_registry_uuid = uuid;
        EXPECT_EQ(update(edit), "Failed to get container registry");
    }
    auto to_mirror = mode_2;
    to_mirror.container_registry_uuid = mirror.container_registry_uuid;
    EXPECT_EQ(update(to_mirror), "(no error)");
    // The stored registry id switches to the mirror's.
    EXPECT_EQ(stored().container_registry_id, mirror.container_registry_id);
    // Naming the registry already stored counts as no change.
    EXPECT_EQ(update(to_mirror), "No container fields were updated");
    // v was read before any edit, so this checks the version number it had then.
    EXPECT_EQ(v.version, 1u);
}

TEST_F(UnitEditTest, ContainerEditOfAVersionWithoutDetailsIsRefused) {
    const auto project = add_tenant("acme");
    const auto unit = add_unit(project, 2);
    // This removes every container details row in the transaction, including this unit's.
    tx().exec("DELETE FROM unit_version_containers");
    EXPECT_EQ(error_of([&] {
                  Unit::update_container(tx(), project.project_id, unit.unit_uuid, std::nullopt,
                                         image_edit(std::nullopt, "x", 1), {}, {});
              }),
              "No existing container data");
}

TEST_F(UnitEditTest, VmEditStoresValuesAsSentAndSkipsNoChange) {
    const auto project = add_tenant("acme");
    const auto unit = add_unit(project, 3);
    const auto id = UnitVersion::get_newest_by_unit_id(tx(), unit.unit_id, 3).unit_version_id;
    const std::string hash(64, 'a');

    // All four values equal what add_unit stored, so nothing is written, yet the call returns 1.
    EXPECT_EQ(Unit::update_vm(tx(), project.project_id, unit.unit_uuid, std::nullopt,
                              "https://images.example.com/vm.qcow2", 4, 2, hash, {}, {}),
              1u);
    // The values are not checked: a non-URL image, 0 vCPUs and a two-character hash are stored as
    // sent.
    EXPECT_EQ(Unit::update_vm(tx(), project.project_id, unit.unit_uuid, std::nullopt, "not a url", 1000, 0, "zz",
                              Vars{{"K", "v"}}, {}),
              1u);
    const auto vm = *UnitVersionVM::get_by_unit_version_id(tx(), id);
    // upgrade_strategy reads back as 1, though add_unit stored 0.
    EXPECT_EQ(vm, (UnitVersionVM{
                      .image = "not a url", .sha256sum = "zz", .memory_gb = 1000, .vcpus = 0, .upgrade_strategy = 1}));
    EXPECT_EQ(variables(id), Names{"K=v"});

    // Without its VM row the call fails with a generic message, and the log line gives the reason.
    tx().exec("DELETE FROM unit_version_vm WHERE unit_version_id=?", id);
    EXPECT_EQ(error_of([&] { Unit::update_vm(tx(), project.project_id, unit.unit_uuid, 1, "i", 1, 1, "s", {}, {}); }),
              "Invalid UnitVersionVM");
    EXPECT_THAT(log_lines().back(), ::testing::EndsWith("Latest UnitVersion has no virtual machine data"));
}

}  // namespace
}  // namespace jix::testing
