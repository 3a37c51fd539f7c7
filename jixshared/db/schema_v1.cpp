// Schema version 1: the 37 tables of the initial setup, created in an order where every table comes after the
// tables its REFERENCES clauses name. A table that already exists is taken as it is, whatever its columns, so the
// body can be run again after a failure part-way through.
#include <array>
#include <string_view>

#include "jixshared/db/schema_upgrade.hpp"
#include "jixshared/db/schema_versions.hpp"

namespace jix::schema_upgrade {

namespace {

// One entry of INITIAL_TABLES, pairing the name that the existence check looks up with the
// statement that creates that table. Both views point at string literals, so they stay valid for
// the whole run of the program.
struct InitialTable {
    // The table name as it appears right after CREATE TABLE in create_statement. The two must
    // match exactly. If they differ, table_exists keeps reporting the table as missing, so every
    // rerun sends the statement again, and a plain CREATE TABLE fails once the table is already
    // there.
    std::string_view name;
    // The complete CREATE TABLE statement, with no IF NOT EXISTS clause. The guard in upgrade_v1
    // is the only thing that keeps it from running against an existing table. The raw literal
    // keeps its line breaks and indentation, which the server reads as ordinary whitespace.
    std::string_view create_statement;
};

// The statements carry no table options on purpose: engine, character set and collation are the server's defaults.
constexpr std::array<InitialTable, 37> INITIAL_TABLES{{
    {"entities", R"(CREATE TABLE entities (
        entity_id INT(11) NOT NULL AUTO_INCREMENT PRIMARY KEY,
        entity_name VARCHAR(128) NOT NULL,
        domain VARCHAR(128) NOT NULL,
        auth_method BIGINT NOT NULL,
        entity_uuid CHAR(36) NOT NULL))"},
    {"projects", R"(CREATE TABLE projects (
        project_id INT(11) NOT NULL AUTO_INCREMENT PRIMARY KEY,
        project_name VARCHAR(128) NOT NULL,
        project_uuid CHAR(36) NOT NULL,
        entity_id INT(11) NOT NULL REFERENCES entities(entity_id),
        project_descr VARCHAR(1024),
        project_color VARCHAR(16) NULL))"},
    {"users", R"(CREATE TABLE users (
        user_id INT(11) NOT NULL AUTO_INCREMENT PRIMARY KEY,
        email VARCHAR(128) NOT NULL,
        passwd VARCHAR(255) NOT NULL,
        session_token VARCHAR(128),
        default_project_id INT(11) NOT NULL REFERENCES projects(project_id),
        entity_id INT(11) NOT NULL REFERENCES entities(entity_id),
        is_admin TINYINT(1) NOT NULL))"},
    {"access_tokens", R"(CREATE TABLE access_tokens (
        token_id INT(11) NOT NULL AUTO_INCREMENT PRIMARY KEY,
        user_id INT(11) NOT NULL REFERENCES users(user_id),
        project_id INT(11) NOT NULL REFERENCES projects(project_id),
        token CHAR(128) NOT NULL,
        expire BIGINT NOT NULL,
        descr VARCHAR(1024)))"},
    {"clusters", R"(CREATE TABLE clusters (
        cluster_id INT(11) NOT NULL AUTO_INCREMENT PRIMARY KEY,
        cluster_uuid CHAR(36) NOT NULL UNIQUE,
        cluster_name VARCHAR(128) NOT NULL,
        project_id INT(11) NOT NULL REFERENCES projects(project_id),
        cluster_descr VARCHAR(1024) NOT NULL,
        cluster_tz VARCHAR(64) NOT NULL,
        velmorfs_config TINYINT(1) NOT NULL,
        cluster_ip VARCHAR(64) NOT NULL,
        warning_nodes BIGINT NOT NULL,
        critical_nodes BIGINT NOT NULL,
        normal_nodes BIGINT NOT NULL,
        last_updated BIGINT NOT NULL))"},
    {"clusters_default_web_access", R"(CREATE TABLE clusters_default_web_access (
        cluster_id INT(11) NOT NULL PRIMARY KEY REFERENCES clusters(cluster_id),
        allow_http TINYINT(1) NOT NULL,
        http_port BIGINT,
        https_port BIGINT,
        http_client_max BIGINT NOT NULL,
        https_client_max BIGINT NOT NULL,
        ssl_cert TEXT,
        ssl_key TEXT,
        default_tgt_ip VARCHAR(16),
        default_tgt_port BIGINT,
        default_tgt_is_ssl TINYINT(1) NOT NULL))"},
    {"cluster_container_configs", R"(CREATE TABLE cluster_container_configs (
        cluster_id INT(11) NOT NULL PRIMARY KEY REFERENCES clusters(cluster_id),
        images_on_shared TINYINT(4) NOT NULL))"},
    {"cluster_reboot_schedules", R"(CREATE TABLE cluster_reboot_schedules (
        cluster_id INT(11) NOT NULL PRIMARY KEY REFERENCES clusters(cluster_id),
        minutes_after_midnight BIGINT NOT NULL,
        anchor BIGINT NOT NULL,
        days_after_anchor BIGINT NOT NULL,
        active INT(1) NOT NULL,
        next_occurrence BIGINT,
        last_triggered BIGINT,
        skip_until BIGINT))"},
    {"container_registries", R"(CREATE TABLE container_registries (
        container_registry_id INT(11) NOT NULL AUTO_INCREMENT PRIMARY KEY,
        url VARCHAR(256) NOT NULL,
        project_id INT(11) NOT NULL REFERENCES projects(project_id),
        user VARCHAR(128),
        passwd VARCHAR(128),
        method VARCHAR(32) NOT NULL,
        container_registry_uuid CHAR(36) NOT NULL,
        container_registry_name VARCHAR(128) NOT NULL,
        is_active TINYINT(1) NOT NULL))"},
    {"nodes", R"(CREATE TABLE nodes (
        node_id INT(11) NOT NULL AUTO_INCREMENT PRIMARY KEY,
        node_uuid CHAR(36) NOT NULL UNIQUE,
        cluster_id INT(11) NOT NULL REFERENCES clusters(cluster_id),
        node_name VARCHAR(128) NOT NULL,
        frontend_ips VARCHAR(512) NOT NULL,
        backend_ips VARCHAR(512) NOT NULL,
        node_index BIGINT NOT NULL,
        node_descr VARCHAR(1024) NOT NULL,
        is_storage_server TINYINT(1) NOT NULL,
        KEY idx_nodes_cluster_is_storage (cluster_id, is_storage_server)))"},
    {"profiles", R"(CREATE TABLE profiles (
        profile_id INT(11) NOT NULL AUTO_INCREMENT PRIMARY KEY,
        project_id INT(11) NOT NULL REFERENCES projects(project_id),
        profile_name VARCHAR(128) NOT NULL,
        profile_descr VARCHAR(1024),
        profile_uuid CHAR(36) NOT NULL))"},
    {"profiles2clusters", R"(CREATE TABLE profiles2clusters (
        profile_id INT(11) NOT NULL REFERENCES profiles(profile_id),
        cluster_id INT(11) NOT NULL REFERENCES clusters(cluster_id),
        version_tag BIGINT NOT NULL,
        priority BIGINT NOT NULL,
        cluster_scale FLOAT NOT NULL,
        node_scale FLOAT NOT NULL))"},
    {"version_tags", R"(CREATE TABLE version_tags (
        bit_value BIGINT NOT NULL PRIMARY KEY,
        version_tag_name VARCHAR(50) NOT NULL))"},
    {"units", R"(CREATE TABLE units (
        unit_id INT(11) NOT NULL AUTO_INCREMENT PRIMARY KEY,
        unit_uuid CHAR(36) NOT NULL,
        type INT(11) NOT NULL,
        unit_name VARCHAR(128) NOT NULL,
        unit_descr VARCHAR(1024) NOT NULL,
        cluster_cnt BIGINT NOT NULL,
        node_cnt BIGINT NOT NULL,
        project_id INT(11) NOT NULL REFERENCES projects(project_id),
        run_as VARCHAR(32),
        scale TINYINT(1)))"},
    {"dashboards", R"(CREATE TABLE dashboards (
        dashboard_id INT(11) NOT NULL AUTO_INCREMENT PRIMARY KEY,
        user_id INT(11) NOT NULL REFERENCES users(user_id),
        project_id INT(11) REFERENCES projects(project_id),
        updated_tstamp BIGINT NOT NULL))"},
    {"dashboard_tiles", R"(CREATE TABLE dashboard_tiles (
        tile_id INT(11) NOT NULL AUTO_INCREMENT PRIMARY KEY,
        dashboard_id INT(11) NOT NULL REFERENCES dashboards(dashboard_id),
        sort_index BIGINT NOT NULL,
        tile_project_id INT(11),
        x BIGINT NOT NULL,
        y BIGINT NOT NULL,
        w BIGINT NOT NULL,
        h BIGINT NOT NULL,
        widget_type VARCHAR(64) NOT NULL,
        KEY idx_dashboard (dashboard_id),
        UNIQUE KEY uniq_dashboard_sort (dashboard_id, sort_index)))"},
    {"log_files", R"(CREATE TABLE log_files (
        log_file_id INT(11) NOT NULL AUTO_INCREMENT PRIMARY KEY,
        log_file_uuid CHAR(36) NOT NULL UNIQUE,
        node_id INT(11) NOT NULL REFERENCES nodes(node_id),
        filename VARCHAR(256) NOT NULL,
        log_type INT(11) NOT NULL,
        known_length BIGINT NOT NULL,
        updated_tstamp BIGINT NOT NULL,
        UNIQUE KEY unique_node_file (node_id, filename)))"},
    {"node_metrics", R"(CREATE TABLE node_metrics (
        metric_id INT(11) NOT NULL AUTO_INCREMENT PRIMARY KEY,
        node_id INT(11) NOT NULL REFERENCES nodes(node_id),
        metric_tstamp BIGINT NOT NULL,
        mem_free_pct FLOAT NOT NULL,
        cpu_load FLOAT NOT NULL))"},
    {"project_metric_policy", R"(CREATE TABLE project_metric_policy (
        project_metric_policy_id INT(11) NOT NULL AUTO_INCREMENT PRIMARY KEY,
        project_id INT(11) NOT NULL REFERENCES projects(project_id),
        cpu_warning_pct BIGINT NOT NULL,
        cpu_critical_pct BIGINT NOT NULL,
        mem_warning_pct BIGINT NOT NULL,
        mem_critical_pct BIGINT NOT NULL,
        disk_warning_pct BIGINT NOT NULL,
        disk_critical_pct BIGINT NOT NULL,
        net_warning_pct BIGINT NOT NULL,
        net_critical_pct BIGINT NOT NULL,
        cpu_warning_duration_sec BIGINT NOT NULL,
        cpu_critical_duration_sec BIGINT NOT NULL,
        cpu_warning_recovery_sec BIGINT NOT NULL,
        cpu_critical_recovery_sec BIGINT NOT NULL,
        mem_warning_duration_sec BIGINT NOT NULL,
        mem_critical_duration_sec BIGINT NOT NULL,
        mem_warning_recovery_sec BIGINT NOT NULL,
        mem_critical_recovery_sec BIGINT NOT NULL,
        disk_warning_duration_sec BIGINT NOT NULL,
        disk_critical_duration_sec BIGINT NOT NULL,
        disk_warning_recovery_sec BIGINT NOT NULL,
        disk_critical_recovery_sec BIGINT NOT NULL,
        net_warning_duration_sec BIGINT NOT NULL,
        net_critical_duration_sec BIGINT NOT NULL,
        net_warning_recovery_sec BIGINT NOT NULL,
        net_critical_recovery_sec BIGINT NOT NULL))"},
    {"node_specs", R"(CREATE TABLE node_specs (
        node_specs_id INT AUTO_INCREMENT PRIMARY KEY,
        node_id INT(11) NOT NULL REFERENCES nodes(node_id),
        cpu_vendor VARCHAR(128) NOT NULL,
        cpu_model VARCHAR(128) NOT NULL,
        cpu_cores BIGINT NOT NULL,
        cpu_mhz BIGINT NOT NULL,
        cpu_threads BIGINT NOT NULL,
        ram_total_kb BIGINT NOT NULL,
        ram_swap_total_kb BIGINT NOT NULL,
        os_name VARCHAR(128) NOT NULL,
        os_version VARCHAR(128) NOT NULL,
        updated_tstamp BIGINT NOT NULL,
        serial_number VARCHAR(128) NOT NULL,
        manufacturer VARCHAR(128) NOT NULL,
        product_name VARCHAR(128) NOT NULL,
        specs_json JSON NOT NULL))"},
    {"cluster_notes", R"(CREATE TABLE cluster_notes (
        cluster_id INT(11) NOT NULL PRIMARY KEY REFERENCES clusters(cluster_id),
        cluster_address VARCHAR(255) NOT NULL,
        additional_notes VARCHAR(1024) NOT NULL,
        site_contact VARCHAR(50) NOT NULL,
        site_id VARCHAR(50) NOT NULL,
        site_phone_number VARCHAR(50) NOT NULL,
        access_policy VARCHAR(1024) NOT NULL))"},
    {"node_stats", R"(CREATE TABLE node_stats (
        node_stats_id INT(11) NOT NULL AUTO_INCREMENT PRIMARY KEY,
        node_id INT(11) NOT NULL REFERENCES nodes(node_id),
        collected_tstamp BIGINT NOT NULL,
        uptime VARCHAR(64) NOT NULL,
        load_1 FLOAT NOT NULL,
        load_5 FLOAT NOT NULL,
        load_15 FLOAT NOT NULL,
        mem_used FLOAT NOT NULL,
        mem_fs_cache FLOAT NOT NULL,
        mem_free_excl_cache FLOAT NOT NULL,
        swap_used FLOAT NOT NULL,
        INDEX idx_node_time (node_id, collected_tstamp)))"},
    {"node_disks", R"(CREATE TABLE node_disks (
        node_id INT(11) NOT NULL REFERENCES nodes(node_id),
        device VARCHAR(64) NOT NULL,
        device_type VARCHAR(32) NOT NULL,
        capacity_bytes BIGINT NOT NULL,
        manufacturer VARCHAR(128) NOT NULL,
        model VARCHAR(128) NOT NULL,
        serial_number VARCHAR(128) NOT NULL,
        PRIMARY KEY (node_id, device),
        KEY idx_node_disks_node (node_id)))"},
    {"node_networks", R"(CREATE TABLE node_networks (
        node_id INT(11) NOT NULL REFERENCES nodes(node_id),
        interface VARCHAR(64) NOT NULL,
        driver VARCHAR(64) NOT NULL,
        manufacturer VARCHAR(128) NOT NULL,
        model VARCHAR(128) NOT NULL,
        max_speed BIGINT NOT NULL,
        PRIMARY KEY (node_id, interface),
        KEY idx_node_networks_node (node_id)))"},
    {"workloads", R"(CREATE TABLE workloads (
        workload_id INT(11) NOT NULL AUTO_INCREMENT PRIMARY KEY,
        project_id INT(11) NOT NULL REFERENCES projects(project_id),
        workload_name VARCHAR(128) NOT NULL,
        workload_descr VARCHAR(1024) NOT NULL,
        workload_uuid CHAR(36) NOT NULL,
        workload_type INT(11) NOT NULL))"},
    {"units2workloads", R"(CREATE TABLE units2workloads (
        unit_id INT(11) NOT NULL REFERENCES units(unit_id),
        workload_id INT(11) NOT NULL REFERENCES workloads(workload_id),
        PRIMARY KEY (unit_id, workload_id)))"},
    {"unit_versions", R"(CREATE TABLE unit_versions (
        unit_version_id INT(11) NOT NULL AUTO_INCREMENT PRIMARY KEY,
        unit_id INT(11) NOT NULL REFERENCES units(unit_id),
        version BIGINT NOT NULL,
        version_tags BIGINT NOT NULL,
        frozen TINYINT(1) NOT NULL,
        UNIQUE KEY unit_id_and_version (unit_id, version)))"},
    {"unit_env_variables", R"(CREATE TABLE unit_env_variables (
        unit_version_id INT(11) NOT NULL REFERENCES unit_versions(unit_version_id),
        variable_name VARCHAR(255) NOT NULL,
        variable_value TEXT NOT NULL,
        PRIMARY KEY (unit_version_id, variable_name)))"},
    {"unit_version_cmds", R"(CREATE TABLE unit_version_cmds (
        unit_version_id INT(11) NOT NULL PRIMARY KEY REFERENCES unit_versions(unit_version_id),
        cmd VARCHAR(1024) NOT NULL))"},
    {"unit_version_containers", R"(CREATE TABLE unit_version_containers (
        unit_version_id INT(11) NOT NULL PRIMARY KEY REFERENCES unit_versions(unit_version_id),
        image VARCHAR(255) NOT NULL,
        mount_persistent VARCHAR(128),
        mount_shared VARCHAR(128),
        container_registry_id INT(11) NOT NULL REFERENCES container_registries(container_registry_id),
        provision_mode BIGINT))"},
    {"unit_version_vm", R"(CREATE TABLE unit_version_vm (
        unit_version_id INT(11) NOT NULL PRIMARY KEY REFERENCES unit_versions(unit_version_id),
        image TEXT NOT NULL,
        memory_gb BIGINT NOT NULL,
        vcpus BIGINT NOT NULL,
        upgrade_strategy BIGINT NOT NULL,
        sha256sum VARCHAR(64)))"},
    {"unit_web_access", R"(CREATE TABLE unit_web_access (
        unit_id INT(11) NOT NULL PRIMARY KEY REFERENCES units(unit_id),
        hostname VARCHAR(128) NOT NULL,
        ssl_cert TEXT,
        ssl_key TEXT,
        node_balancing TINYINT(1) NOT NULL,
        allow_http TINYINT(1) NOT NULL,
        internal_port BIGINT NOT NULL,
        hostname_exclude VARCHAR(128)))"},
    {"users2projects", R"(CREATE TABLE users2projects (
        user_id INT(11) NOT NULL REFERENCES users(user_id),
        project_id INT(11) NOT NULL REFERENCES projects(project_id),
        PRIMARY KEY (user_id, project_id)))"},
    {"workloads2profiles", R"(CREATE TABLE workloads2profiles (
        workload_id INT(11) NOT NULL REFERENCES workloads(workload_id),
        profile_id INT(11) NOT NULL REFERENCES profiles(profile_id)))"},
    {"instance_assets", R"(CREATE TABLE instance_assets (
        id TINYINT(11) NOT NULL AUTO_INCREMENT PRIMARY KEY,
        instance_name VARCHAR(200) NOT NULL,
        system_label VARCHAR(200) NOT NULL,
        login_tagline VARCHAR(500) NOT NULL,
        logo_mime VARCHAR(64) NOT NULL,
        logo_blob LONGBLOB,
        background_mime VARCHAR(64) NOT NULL,
        background_blob LONGBLOB,
        favicon_mime VARCHAR(64) NOT NULL,
        favicon_blob LONGBLOB,
        version BIGINT NOT NULL,
        updated_tstamp BIGINT NOT NULL))"},
    {"node_interfaces", R"(CREATE TABLE node_interfaces (
        node_id INT(11) NOT NULL REFERENCES nodes(node_id),
        ip VARCHAR(64) NOT NULL,
        cidr_prefix TINYINT(3) NOT NULL))"},
    {"unit_version_ports", R"(CREATE TABLE unit_version_ports (
        unit_version_ports_id INT(11) NOT NULL AUTO_INCREMENT PRIMARY KEY,
        unit_version_id INT(11) NOT NULL REFERENCES unit_versions(unit_version_id),
        internal_port BIGINT NOT NULL,
        protocol BIGINT NOT NULL,
        external_base_port BIGINT NOT NULL,
        stride BIGINT NOT NULL,
        created_tstamp BIGINT NOT NULL,
        updated_tstamp BIGINT NOT NULL,
        UNIQUE KEY uniq_uvp_rule (unit_version_id, internal_port, protocol),
        KEY idx_uvp_uv (unit_version_id)))"},
}};

}  // namespace

// Applies version 1 by walking INITIAL_TABLES front to back and creating each table that the
// transaction does not already show. For example, a database left with only `entities` and
// `projects` skips those two on the next run and starts creating at `users`, so a resumed run ends
// with the same set of 37 tables as a fresh one. An existing table is never compared with its
// statement, so a table whose columns differ stays unchanged here. Adding a table means adding an
// entry in a position after the tables it references and raising the count in the array's type.
// More entries than that count do not compile.
void upgrade_v1(db::Tx& tx) {
    // The array order is the creation order, so each table is checked and created before any later
    // entry that names it in a REFERENCES clause. The loop has no early exit: every entry is
    // checked on every run, and on a database that already has all 37 tables it only performs the
    // checks.
    for (const auto& table : INITIAL_TABLES) {
        // The check is made once per table on `tx`, right before that table's own statement, and
        // the statement runs only when the answer is no. An error from either call leaves the loop
        // at that entry, and the entries after it are not checked or created in that run.
        if (!SchemaUpgrade::table_exists(tx, table.name)) SchemaUpgrade::exec_drop(tx, table.create_statement);
    }
}

}  // namespace jix::schema_upgrade
