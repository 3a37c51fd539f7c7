// Schema versions 2 to 18 and the support tables. Each step names the change it makes in its guard, so a body that
// is run again after a failure skips what is already there.
//
// Two patterns recur for a new NOT NULL column: with a default it is added "DEFAULT 0" and then redefined NOT NULL;
// without one it is added NULL-able, filled by an UPDATE and then redefined NOT NULL. The UPDATE only ever runs
// together with the ADD COLUMN it belongs to, so existing values are never rewritten on a second run.
#include <initializer_list>
#include <string_view>

#include "jixshared/db/schema_upgrade.hpp"
#include "jixshared/db/schema_versions.hpp"

namespace jix::schema_upgrade {

namespace {

void run_all(db::Tx& tx, std::initializer_list<std::string_view> statements) {
    for (const auto sql : statements) SchemaUpgrade::exec_drop(tx, sql);
}

void create_table_if_absent(db::Tx& tx, std::string_view table, std::string_view create_statement) {
    if (!SchemaUpgrade::table_exists(tx, table)) SchemaUpgrade::exec_drop(tx, create_statement);
}

void add_column_if_absent(db::Tx& tx, std::string_view table, std::string_view column,
                          std::initializer_list<std::string_view> statements) {
    if (!SchemaUpgrade::column_exists(tx, table, column)) run_all(tx, statements);
}

}  // namespace

void upgrade_v2(db::Tx& tx) {
    create_table_if_absent(tx, "placement_tags", R"(CREATE TABLE placement_tags (
        bit_value INT(11) NOT NULL PRIMARY KEY,
        placement_tag_name VARCHAR(50) NOT NULL))");
    add_column_if_absent(tx, "nodes", "placement_tag_mask",
                         {"ALTER TABLE nodes ADD COLUMN placement_tag_mask INT(11) NOT NULL"});
    add_column_if_absent(tx, "units", "required_placement_tags",
                         {"ALTER TABLE units ADD COLUMN required_placement_tags INT(11) NOT NULL"});
    add_column_if_absent(tx, "units", "desired_placement_tags",
                         {"ALTER TABLE units ADD COLUMN desired_placement_tags INT(11) NOT NULL"});
}

void upgrade_v3(db::Tx& tx) {
    // segment_data starts as LONGTEXT; version 15 makes it LONGBLOB.
    create_table_if_absent(tx, "log_segments", R"(CREATE TABLE log_segments (
        log_file_id INT(11) NOT NULL REFERENCES log_files(log_file_id),
        segment_index BIGINT NOT NULL,
        segment_data LONGTEXT NOT NULL,
        PRIMARY KEY (log_file_id, segment_index)))");
}

void upgrade_v4(db::Tx& tx) {
    add_column_if_absent(
        tx, "projects", "lmp_enabled_default",
        {"ALTER TABLE projects ADD COLUMN lmp_enabled_default TINYINT(1)", "UPDATE projects SET lmp_enabled_default=0",
         "ALTER TABLE projects MODIFY COLUMN lmp_enabled_default TINYINT(1) NOT NULL"});
    add_column_if_absent(tx, "clusters", "lmp_enabled_override",
                         {"ALTER TABLE clusters ADD COLUMN lmp_enabled_override TINYINT(1)"});
    add_column_if_absent(tx, "workloads", "lmp_priority", {"ALTER TABLE workloads ADD COLUMN lmp_priority BIGINT"});
    add_column_if_absent(tx, "workloads", "lmp_url", {"ALTER TABLE workloads ADD COLUMN lmp_url VARCHAR(512)"});
    add_column_if_absent(tx, "projects", "crs_default_minutes_after_midnight",
                         {"ALTER TABLE projects ADD COLUMN crs_default_minutes_after_midnight INT(11)",
                          "UPDATE projects SET crs_default_minutes_after_midnight=0",
                          "ALTER TABLE projects MODIFY COLUMN crs_default_minutes_after_midnight INT(11) NOT NULL"});
    add_column_if_absent(
        tx, "projects", "crs_default_anchor",
        {"ALTER TABLE projects ADD COLUMN crs_default_anchor INT(11)", "UPDATE projects SET crs_default_anchor=0",
         "ALTER TABLE projects MODIFY COLUMN crs_default_anchor INT(11) NOT NULL"});
    add_column_if_absent(tx, "projects", "crs_default_days_after_anchor",
                         {"ALTER TABLE projects ADD COLUMN crs_default_days_after_anchor INT(11)",
                          "UPDATE projects SET crs_default_days_after_anchor=0",
                          "ALTER TABLE projects MODIFY COLUMN crs_default_days_after_anchor INT(11) NOT NULL"});
    // Version 11 drops this column again.
    add_column_if_absent(
        tx, "projects", "crs_default_active",
        {"ALTER TABLE projects ADD COLUMN crs_default_active TINYINT(1)", "UPDATE projects SET crs_default_active=0",
         "ALTER TABLE projects MODIFY COLUMN crs_default_active TINYINT(1) NOT NULL"});
}

void upgrade_v5(db::Tx& tx) {
    // The seed rows this version's description mentions are written by the admin program's setup, not here.
    add_column_if_absent(tx, "clusters", "last_seen_tstamp",
                         {"ALTER TABLE clusters ADD COLUMN last_seen_tstamp BIGINT DEFAULT 0",
                          "ALTER TABLE clusters MODIFY COLUMN last_seen_tstamp BIGINT NOT NULL"});
}

void upgrade_v6(db::Tx& tx) {
    add_column_if_absent(tx, "clusters", "shared_storage_type",
                         {"ALTER TABLE clusters ADD COLUMN shared_storage_type INT(11) DEFAULT 0",
                          "ALTER TABLE clusters MODIFY COLUMN shared_storage_type INT(11) NOT NULL"});
    add_column_if_absent(tx, "clusters", "nfs_options",
                         {"ALTER TABLE clusters ADD COLUMN nfs_options INT(11) DEFAULT 0",
                          "ALTER TABLE clusters MODIFY COLUMN nfs_options INT(11) NOT NULL"});
    add_column_if_absent(tx, "clusters", "nfs_server", {"ALTER TABLE clusters ADD COLUMN nfs_server VARCHAR(255)"});
}

void upgrade_v7(db::Tx& tx) {
    // Fails on a database that already holds duplicates; the operator has to resolve them first.
    if (!SchemaUpgrade::constraint_exists(tx, "users", "email")) {
        SchemaUpgrade::exec_drop(tx, "ALTER TABLE users ADD CONSTRAINT email UNIQUE (email)");
    }
    if (!SchemaUpgrade::constraint_exists(tx, "entities", "domain")) {
        SchemaUpgrade::exec_drop(tx, "ALTER TABLE entities ADD CONSTRAINT domain UNIQUE (domain)");
    }
}

void upgrade_v8(db::Tx& tx) {
    // '0' was the stand-in for "no address" while the column could not hold NULL. The rewrite runs only with the
    // change of definition: once the column admits NULL, a stored '0' is taken as meant.
    if (!SchemaUpgrade::column_exists(tx, "clusters", "cluster_ip")) return;
    if (SchemaUpgrade::column_is_nullable(tx, "clusters", "cluster_ip")) return;
    run_all(tx, {"ALTER TABLE clusters MODIFY COLUMN cluster_ip VARCHAR(64) NULL",
                 "UPDATE clusters SET cluster_ip = NULL WHERE cluster_ip = '0'"});
}

void upgrade_v9(db::Tx& tx) {
    create_table_if_absent(tx, "entity_log_handling", R"(CREATE TABLE entity_log_handling (
        entity_id INT(11) NOT NULL PRIMARY KEY REFERENCES entities(entity_id),
        phase1_days INT(11) NOT NULL,
        phase2_days INT(11) NOT NULL,
        delete_logs_after_days INT(11) NOT NULL,
        delete_metrics_after_days INT(11) NOT NULL))");
}

void upgrade_v10(db::Tx& tx) {
    add_column_if_absent(tx, "nodes", "last_seen_tstamp",
                         {"ALTER TABLE nodes ADD COLUMN last_seen_tstamp BIGINT DEFAULT 0",
                          "ALTER TABLE nodes MODIFY COLUMN last_seen_tstamp BIGINT NOT NULL"});
}

void upgrade_v11(db::Tx& tx) {
    add_column_if_absent(tx, "cluster_reboot_schedules", "schedule_mode",
                         {"ALTER TABLE cluster_reboot_schedules ADD COLUMN schedule_mode INT(11)",
                          "UPDATE cluster_reboot_schedules SET schedule_mode=2",
                          "ALTER TABLE cluster_reboot_schedules MODIFY COLUMN schedule_mode INT(11) NOT NULL"});
    if (SchemaUpgrade::column_exists(tx, "cluster_reboot_schedules", "active")) {
        SchemaUpgrade::exec_drop(tx, "ALTER TABLE cluster_reboot_schedules DROP COLUMN active");
    }
    if (SchemaUpgrade::column_exists(tx, "projects", "crs_default_active")) {
        SchemaUpgrade::exec_drop(tx, "ALTER TABLE projects DROP COLUMN crs_default_active");
    }
}

void upgrade_v12(db::Tx& tx) {
    if (!SchemaUpgrade::index_exists(tx, "node_metrics", "idx_node_time")) {
        SchemaUpgrade::exec_drop(tx, "ALTER TABLE node_metrics ADD INDEX idx_node_time (node_id, metric_tstamp)");
    }
}

void upgrade_v13(db::Tx& tx) {
    add_column_if_absent(
        tx, "users", "login_landing_project_id",
        {"ALTER TABLE users ADD COLUMN login_landing_project_id INT(11) REFERENCES projects(project_id)"});
}

void upgrade_v14(db::Tx& tx) {
    create_table_if_absent(tx, "version_tag_change_schedule", R"(CREATE TABLE version_tag_change_schedule (
        version_tag_change_schedule_id INT(11) NOT NULL AUTO_INCREMENT PRIMARY KEY,
        unit_version_id INT(11) NOT NULL REFERENCES unit_versions(unit_version_id),
        bit_value BIGINT NOT NULL,
        schedule_tstamp BIGINT NOT NULL))");
}

void upgrade_v15(db::Tx& tx) {
    // No test of the column's present type: on a LONGBLOB column the statement changes nothing.
    if (SchemaUpgrade::table_exists(tx, "log_segments")) {
        SchemaUpgrade::exec_drop(tx, "ALTER TABLE log_segments MODIFY COLUMN segment_data LONGBLOB NOT NULL");
    }
}

void upgrade_v16(db::Tx& tx) {
    create_table_if_absent(tx, "metric_accumulators", R"(CREATE TABLE metric_accumulators (
        metric_accumulators_id INT(11) NOT NULL AUTO_INCREMENT PRIMARY KEY,
        node_id INT(11) NOT NULL REFERENCES nodes(node_id),
        metric_type BIGINT NOT NULL,
        state INT(11) NOT NULL,
        tG BIGINT NOT NULL,
        tY BIGINT NOT NULL,
        tR BIGINT NOT NULL,
        KEY idx_node_metric (node_id, metric_type)))");
}

void upgrade_v17(db::Tx& tx) {
    if (!SchemaUpgrade::table_exists(tx, "node_specs")) return;
    if (SchemaUpgrade::column_exists(tx, "node_specs", "cpu_mhz")) {
        SchemaUpgrade::exec_drop(tx, "ALTER TABLE node_specs CHANGE COLUMN cpu_mhz cpu_max_frequency_mhz BIGINT NULL");
    }
}

void upgrade_v18(db::Tx& tx) {
    create_table_if_absent(tx, "process_locks", R"(CREATE TABLE process_locks (
        process_name VARCHAR(32) NOT NULL PRIMARY KEY,
        curnode INT NOT NULL,
        last_seen_tstamp BIGINT NOT NULL))");
}

namespace {

// Session and access tokens are compared byte for byte: under the server's default collation a token with its
// letters' case swapped is the same token. Each request authenticated by a token looks both columns up, so each has
// an index; access_tokens keeps every row it was ever given. The column types stay as they are.
void ensure_token_columns(db::Tx& tx) {
    if (SchemaUpgrade::table_exists(tx, "users")) {
        if (!SchemaUpgrade::column_has_collation(tx, "users", "session_token", "utf8mb4_bin")) {
            SchemaUpgrade::exec_drop(tx,
                                     "ALTER TABLE users MODIFY COLUMN session_token VARCHAR(128) CHARACTER SET "
                                     "utf8mb4 COLLATE utf8mb4_bin NULL");
        }
        if (!SchemaUpgrade::index_exists(tx, "users", "idx_session_token")) {
            SchemaUpgrade::exec_drop(tx, "ALTER TABLE users ADD INDEX idx_session_token (session_token)");
        }
    }
    if (SchemaUpgrade::table_exists(tx, "access_tokens")) {
        if (!SchemaUpgrade::column_has_collation(tx, "access_tokens", "token", "utf8mb4_bin")) {
            SchemaUpgrade::exec_drop(tx,
                                     "ALTER TABLE access_tokens MODIFY COLUMN token CHAR(128) CHARACTER SET utf8mb4 "
                                     "COLLATE utf8mb4_bin NOT NULL");
        }
        if (!SchemaUpgrade::index_exists(tx, "access_tokens", "idx_token")) {
            SchemaUpgrade::exec_drop(tx, "ALTER TABLE access_tokens ADD INDEX idx_token (token)");
        }
    }
}

}  // namespace

void ensure_support_tables(db::Tx& tx) {
    // Key/value texts the server reads (the login message, for one). One value per key.
    create_table_if_absent(tx, "settings", R"(CREATE TABLE settings (
        k VARCHAR(255) NOT NULL PRIMARY KEY,
        v TEXT NOT NULL))");
    // At most one desktop configuration per workload: the record's upsert relies on workload_id being the key.
    // The ranges match what the record reads: cpu an unsigned 8-bit, memory_gb an unsigned 16-bit number.
    create_table_if_absent(tx, "desktop_config", R"(CREATE TABLE desktop_config (
        workload_id INT(11) NOT NULL PRIMARY KEY,
        username TEXT NOT NULL,
        vm_image TEXT NOT NULL,
        cpu TINYINT UNSIGNED NOT NULL,
        memory_gb SMALLINT UNSIGNED NOT NULL,
        FOREIGN KEY (workload_id) REFERENCES workloads(workload_id)))");
    // One row per guarded thing (db::lock_row): a request writes it before the check it guards, so that two
    // competitors on different nodes of the database cluster write one row and are ordered by it. `writes` only
    // counts, so that each take changes the row.
    create_table_if_absent(tx, "lock_rows", R"(CREATE TABLE lock_rows (
        lock_kind INT UNSIGNED NOT NULL,
        lock_id BIGINT UNSIGNED NOT NULL,
        writes BIGINT UNSIGNED NOT NULL,
        PRIMARY KEY (lock_kind, lock_id)))");
    // Environment variable names are compared byte for byte: under the server's default collation "A", "a" and
    // "A " would be one variable, and unsetting "velmor_k" would remove the protected "VELMOR_K".
    if (SchemaUpgrade::table_exists(tx, "unit_env_variables") &&
        !SchemaUpgrade::column_has_collation(tx, "unit_env_variables", "variable_name", "utf8mb4_nopad_bin")) {
        SchemaUpgrade::exec_drop(tx,
                                 "ALTER TABLE unit_env_variables MODIFY COLUMN variable_name VARCHAR(255) CHARACTER "
                                 "SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL");
    }
    ensure_token_columns(tx);
}

}  // namespace jix::schema_upgrade
