// The schema creation and the seed data of "setup init-dev-db" (and of the cluster bootstrap): the half of
// SetupCommands that turns an empty database into a working one.
#include <fmt/format.h>

#include <cstdio>

#include "jixadm/commands/say.hpp"
#include "jixadm/commands/setup_commands.hpp"
#include "jixshared/auth/passwd.hpp"
#include "jixshared/db/db_util.hpp"
#include "jixshared/db/schema_upgrade.hpp"
#include "jixshared/db/schema_versions.hpp"
#include "jixshared/records/project_reboot_schedule.hpp"
#include "jixshared/records/seed_defaults.hpp"
#include "jixshared/records/user2project.hpp"
#include "jixshared/records/version_tag.hpp"
#include "jixshared/util/error.hpp"

namespace jixadm {
namespace {

// The schedule a project gets when its own could not be read: 02:01, anchored on day 1.
constexpr jix::ProjectRebootSchedule DEFAULT_REBOOT_SCHEDULE{
    .crs_default_minutes_after_midnight = 121,
    .crs_default_anchor = 1,
    .crs_default_days_after_anchor = 0,
};
// Bit value of the PRODUCTION version tag; it is also the only key checked to decide whether the
// tags were seeded already.
constexpr std::uint64_t PRODUCTION_BIT = 1;

// All schema versions on a database without one, plus the support tables. A database that has a version is
// refused: its schema belongs to "upgrade db".
void create_schema(jix::db::Tx& tx) {
    using jix::SchemaUpgrade;
    say("Initializing database schema...\n");
    // The tracking table must exist before get_database_version reads it; on an empty database it
    // is created inside the same transaction as the schema.
    if (!SchemaUpgrade::table_exists(tx, "schema_upgrades")) {
        say("Creating schema_upgrades tracking table...\n");
        SchemaUpgrade::init_table(tx);
    }
    const std::uint64_t current = SchemaUpgrade::get_database_version(tx);
    const auto versions = SchemaUpgrade::get_upgrade_versions();
    const std::uint64_t latest = SchemaUpgrade::get_latest_upgrade_version();
    // Any recorded version counts as an existing schema; the compatibility check runs first, so an
    // incompatible version gets that check's error, if it raises one, rather than this refusal.
    if (current > 0) {
        SchemaUpgrade::validate_version_compatibility(current, latest);
        throw jix::Error(fmt::format(
            "Database is already at version {}. Use 'database upgrade' to apply pending upgrades instead.", current));
    }
    // With no version recorded, every listed version is applied in list order on the one
    // transaction, with none skipped.
    for (const auto& entry : versions) SchemaUpgrade::execute_upgrade(tx, entry.version, entry.description);
    jix::schema_upgrade::ensure_support_tables(tx);
    say("Successfully applied all upgrade version(s).\n");
    // Reports the latest known version, not a value read back from the database.
    say("Database schema is now at version {}.\n", latest);
}

jix::Entity setup_initial_entity(jix::db::Tx& tx, const SeedArgs& args) {
    // Lookup is by domain only: an entity found here keeps its own name, and args.entity_name is
    // not used.
    if (auto found = jix::Entity::get_by_domain(tx, args.domain)) {
        say("Entity '{}' with domain '{}' already exists. Skipping entity creation\n", found->entity_name, args.domain);
        return *found;
    }
    say("Creating entity '{}' with domain '{}'\n", args.entity_name, args.domain);
    auto entity = jix::Entity::make(args.entity_name, args.domain);
    entity.store_as_new(tx);
    return entity;
}

jix::Project setup_initial_project(jix::db::Tx& tx, const SeedArgs& args, const jix::Entity& entity) {
    // Any project of the entity counts as existing; the first one returned is reused, and
    // args.project_name and the description are ignored.
    const auto projects = jix::Project::get_by_entity_id(tx, entity.entity_id);
    if (!projects.empty()) {
        say("Project '{}' already exists for entity '{}'. Skipping project creation\n", projects.front().project_name,
            entity.entity_name);
        return projects.front();
    }
    say("Creating project '{}' for entity '{}'\n", args.project_name, entity.entity_name);
    auto project = jix::Project::make(entity, args.project_name, args.description, std::nullopt);
    project.store_as_new(tx);
    return project;
}

jix::User setup_initial_user(jix::db::Tx& tx, const SeedArgs& args, const jix::Entity& entity,
                             const jix::Project& project) {
    // Keyed by email only: an existing user keeps its password and admin flag, and no User2Project
    // row is added for the project passed in.
    if (auto found = jix::User::get_by_email(tx, args.email)) {
        say("User '{}' already exists. Skipping user creation\n", args.email);
        return *found;
    }
    say("Creating user '{}'\n", args.email);
    // The first user gets the legacy form; the server replaces it with an Argon2 value at the first login.
    const std::string hash = jix::passwd::sha256(args.passwd);
    // The user is stored with the project's and entity's ids, then linked to that project by a
    // separate User2Project row.
    auto user = jix::User::make(args.email, project.project_id, entity.entity_id, args.admin);
    user.store_as_new(tx, hash);
    jix::User2Project{.user_id = user.user_id, .project_id = project.project_id}.store_as_new(tx);
    return user;
}

void setup_initial_version_tags(jix::db::Tx& tx) {
    // Only the presence of bit 1 is checked, not the tag's name.
    if (jix::Tag::get_by_bit_value(tx, PRODUCTION_BIT)) {
        say("version_tag production already initialized, skipping...\n");
        return;
    }
    say("Creating initial PRODUCTION version tag...\n");
    jix::Tag::upsert_all(tx, {jix::Tag{.bit_value = PRODUCTION_BIT, .version_tag_name = "PRODUCTION"}});
}

void setup_initial_project_reboot_schedule(jix::db::Tx& tx, const jix::Project& project) {
    try {
        jix::ProjectRebootSchedule::get_by_project_id(tx, project.project_id);
        say("Project reboot schedule already initialized, skipping...\n");
        return;
    } catch (const jix::Error&) {
        // The schedule could not be read: write the defaults; only a failure of that write ends the seed.
    }
    say("Creating initial project reboot schedule...\n");
    jix::ProjectRebootSchedule::set_by_project_id(tx, project.project_id, DEFAULT_REBOOT_SCHEDULE);
}

// Unlike the schedule, presence is tested directly, so a failure of this check ends the seed.
void setup_initial_project_metric_policy(jix::db::Tx& tx, const jix::Project& project) {
    if (jix::seed_defaults::metric_policy_exists_by_project_id(tx, project.project_id)) {
        say("Project metrics policy already initialized, skipping...\n");
        return;
    }
    say("Creating initial project metrics policy...\n");
    jix::seed_defaults::store_default_metric_policy(tx, project.project_id);
}

}  // namespace

// Two transactions on one connection: the schema is committed before the seed starts, so a failure
// while seeding leaves the committed schema in place.
void SetupCommands::seed_database(const jix::JixCfg& cfg, const SeedArgs& args) {
    const auto pool = jix::DBUtil::get_pool(cfg.db.get_url());
    auto lease = pool->acquire();
    {
        jix::db::Tx tx(*lease);
        create_schema(tx);
        tx.commit();
        say("Schema Created\n");
    }
    // Opened only after the first Tx has gone out of scope, so two transactions are never open on
    // the lease at once.
    jix::db::Tx tx(*lease);
    seed_data(tx, args);
    tx.commit();
    say("Initial Data Added\n");
}

// The order matters: the project needs the entity's id, and the user needs both the entity's and
// the project's ids.
void SetupCommands::seed_data(jix::db::Tx& tx, const SeedArgs& args) {
    const auto entity = setup_initial_entity(tx, args);
    const auto project = setup_initial_project(tx, args, entity);
    const auto user = setup_initial_user(tx, args, entity, project);
    setup_initial_version_tags(tx);
    jix::seed_defaults::store_reserved_placement_tags(tx);
    setup_initial_project_reboot_schedule(tx, project);
    setup_initial_project_metric_policy(tx, project);
    say("Creating initial entity metrics/logs retention...\n");
    // Stored with no existence check, unlike every other seed step above.
    jix::seed_defaults::store_default_log_retention(tx, entity.entity_id);
    print_setup_summary(entity, project, user);
}

void SetupCommands::print_setup_summary(const jix::Entity& entity, const jix::Project& project, const jix::User& user) {
    say("Setup was successful\n");
    say("Entity {}\n", entity.entity_uuid);
    say("  Name   : {}\n", entity.entity_name);
    say("  Domain : {}\n", entity.domain);
    say("Project {}\n", project.project_uuid);
    say("  Name        : {}\n", project.project_name);
    // A project without a description prints an empty value.
    say("  Description : {}\n", project.project_descr.value_or(""));
    say("User\n");
    say("  Email : {}\n", user.email);
}

}  // namespace jixadm
