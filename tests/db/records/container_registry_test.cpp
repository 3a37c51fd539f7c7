/*
 * Tests ContainerRegistry records through the UnitTest fixture, whose add_registry stores a
 * registry for a project and can store it inactive. Lookups by UUID and by project see only active
 * registries of the given project, while get_uuid_by_id sees any registry. activate and deactivate
 * act only when the record's project matches the stored one, and store rewrites only the editable
 * fields. Database limits come back as errors instead of silently shortened values.
 */
#include "jixshared/records/container_registry.hpp"

#include "tests/db/records/unit_fixture.hpp"

namespace jix::testing {
namespace {

using ContainerRegistryTest = UnitTest;

TEST_F(ContainerRegistryTest, StoredRegistryReadsBackWithItsPasswordInTheJson) {
    const auto project = add_tenant("acme");
    const auto registry = add_registry(project, "hub");

    EXPECT_EQ(
        ContainerRegistry::get_by_container_registry_uuid(tx(), registry.container_registry_uuid, project.project_id),
        registry);
    // The JSON holds the password in clear and carries neither the numeric id nor the project.
    EXPECT_EQ(registry.to_json(), nlohmann::json::parse(fmt::format(
                                      R"({{"container_registry_name": "hub", "container_registry_uuid": "{}",
        "url": "https://hub.example.com", "user": "puller", "passwd": "registry secret", "method": "basic",
        "is_active": true}})",
                                      registry.container_registry_uuid)));
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ContainerRegistryTest, LookupsSeeOnlyActiveRegistriesOfTheGivenProject) {
    const auto project = add_tenant("acme");
    const auto other = add_tenant("globex");
    const auto active = add_registry(project, "hub");
    const auto inactive = add_registry(project, "old", false);
    const auto foreign = add_registry(other, "theirs");
    // Names are not unique: two registries of one name are both kept.
    const auto twin = add_registry(project, "hub");

    auto listed = ContainerRegistry::get_by_project_id(tx(), project.project_id);
    // The listing order is not part of the contract, so rows are sorted by id before comparing.
    std::sort(listed.begin(), listed.end(),
              [](const auto& a, const auto& b) { return a.container_registry_id < b.container_registry_id; });
    // The inactive and the foreign registries are left out of the project's listing.
    EXPECT_EQ(listed, (std::vector<ContainerRegistry>{active, twin}));

    struct Case {
        std::string uuid;
        std::uint64_t project_id;
    };
    // An inactive registry, a foreign one, a registry asked for by another project and an unknown
    // UUID all give one message, so callers cannot tell them apart. Each case logs one line.
    for (const auto& [uuid, project_id] :
         {Case{inactive.container_registry_uuid, project.project_id},
          Case{foreign.container_registry_uuid, project.project_id},
          Case{active.container_registry_uuid, other.project_id}, Case{"no-such-registry", project.project_id}}) {
        SCOPED_TRACE(uuid);
        EXPECT_EQ(error_of([&] { ContainerRegistry::get_by_container_registry_uuid(tx(), uuid, project_id); }),
                  "Failed to get container registry");
    }
    ASSERT_EQ(log_lines().size(), 4u);
    EXPECT_THAT(log_lines()[0], ::testing::EndsWith("No such registry: " + inactive.container_registry_uuid));

    // The lookup by id sees every registry, whatever its project or state.
    EXPECT_EQ(ContainerRegistry::get_uuid_by_id(tx(), inactive.container_registry_id),
              inactive.container_registry_uuid);
    EXPECT_EQ(ContainerRegistry::get_uuid_by_id(tx(), foreign.container_registry_id), foreign.container_registry_uuid);
    // An id with no row yields nullopt instead of an error.
    EXPECT_EQ(ContainerRegistry::get_uuid_by_id(tx(), foreign.container_registry_id + 1000), std::nullopt);
}

TEST_F(ContainerRegistryTest, DeactivationHidesTheRegistryAndActivationNeedsTheOwningProject) {
    const auto project = add_tenant("acme");
    const auto other = add_tenant("globex");
    auto registry = add_registry(project, "hub");

    // A record naming another project changes nothing and reports success.
    auto wrong_project = registry;
    wrong_project.project_id = other.project_id;
    wrong_project.deactivate(tx());
    EXPECT_NO_THROW(
        ContainerRegistry::get_by_container_registry_uuid(tx(), registry.container_registry_uuid, project.project_id));

    // Deactivation hides the registry from the project listing, but get_uuid_by_id still finds it.
    registry.deactivate(tx());
    EXPECT_TRUE(ContainerRegistry::get_by_project_id(tx(), project.project_id).empty());
    EXPECT_EQ(ContainerRegistry::get_uuid_by_id(tx(), registry.container_registry_id),
              registry.container_registry_uuid);

    // Activation through the wrong project likewise leaves the registry inactive.
    wrong_project.activate(tx());
    EXPECT_TRUE(ContainerRegistry::get_by_project_id(tx(), project.project_id).empty());
    registry.activate(tx());
    EXPECT_EQ(ContainerRegistry::get_by_project_id(tx(), project.project_id), std::vector<ContainerRegistry>{registry});
}

TEST_F(ContainerRegistryTest, StoreRewritesTheEditableFieldsOnly) {
    const auto project = add_tenant("acme");
    const auto other = add_tenant("globex");
    const auto registry = add_registry(project, "hub");

    auto edited = registry;
    edited.container_registry_name = "mirror";
    edited.url = "https://mirror.example.com:5000";
    // Empty credentials are written as given and read back empty.
    edited.user = "";
    edited.passwd = "";
    edited.method = "token";
    // These three are not written by store.
    edited.container_registry_uuid = "ignored";
    edited.project_id = other.project_id;
    edited.is_active = false;
    edited.store(tx());

    // The expected record is the edit with the three unwritten fields set back to their stored
    // values.
    auto expected = edited;
    expected.container_registry_uuid = registry.container_registry_uuid;
    expected.project_id = project.project_id;
    expected.is_active = true;
    EXPECT_EQ(
        ContainerRegistry::get_by_container_registry_uuid(tx(), registry.container_registry_uuid, project.project_id),
        expected);
}

TEST_F(ContainerRegistryTest, NullCredentialsReadAsEmptyTexts) {
    const auto project = add_tenant("acme");
    const auto registry = add_registry(project, "hub");
    // NULL credentials read back as empty strings, so readers never see a missing user or
    // password.
    tx().exec("UPDATE container_registries SET user=NULL, passwd=NULL WHERE container_registry_id=?",
              registry.container_registry_id);
    const auto read =
        ContainerRegistry::get_by_container_registry_uuid(tx(), registry.container_registry_uuid, project.project_id);
    EXPECT_EQ(read.user, "");
    EXPECT_EQ(read.passwd, "");
}

TEST_F(ContainerRegistryTest, TooLongUrlIsRefusedNotCut) {
    const auto project = add_tenant("acme");
    auto registry = add_registry(project, "hub");
    // A URL of 257 characters exceeds the column. The database refuses it instead of shortening
    // it, and the failure is logged with the server's error.
    registry.url = std::string(257, 'u');
    EXPECT_EQ(error_of([&] { registry.store(tx()); }), "Failed to store container registry");
    EXPECT_THAT(log_lines().at(0), ::testing::HasSubstr("Unable to execute statement: ERROR 1406"));
}

}  // namespace
}  // namespace jix::testing
