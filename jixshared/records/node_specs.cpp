#include "jixshared/records/node_specs.hpp"

#include <algorithm>

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace jix {
namespace {

std::string specs_json_text(const NodeSpecs& specs) {
    return NodeSpecs::compose_specs_json_for_db(specs.disks_summary, specs.networks_summary, specs.other_specs_json)
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes the values into the row with this key; the number of rows the server counts as changed.
std::uint64_t update_row(db::Tx& tx, const NodeSpecs& specs, std::uint64_t node_specs_id) {
    return tx.exec(
        "UPDATE node_specs SET serial_number=?, manufacturer=?, product_name=?, cpu_vendor=?, cpu_model=?, "
        "cpu_cores=?, cpu_threads=?, cpu_max_frequency_mhz=?, ram_total_kb=?, ram_swap_total_kb = ?, os_name=?, "
        "os_version=?, updated_tstamp=?, specs_json=? WHERE node_specs_id=?",
        specs.serial_number, specs.manufacturer, specs.product_name, specs.cpu_vendor, specs.cpu_model, specs.cpu_cores,
        specs.cpu_threads, specs.cpu_max_frequency_mhz, specs.ram_total_kb, specs.ram_swap_total_kb, specs.os_name,
        specs.os_version, specs.updated_tstamp, specs_json_text(specs), node_specs_id);
}

// The specifications in a row of serial_number, manufacturer, product_name, cpu_vendor, cpu_model, cpu_cores,
// cpu_max_frequency_mhz, cpu_threads, ram_total_kb, ram_swap_total_kb, os_name, os_version, updated_tstamp,
// specs_json.
NodeSpecs specs_of(const db::Row& row) {
    // Text that is not JSON reads as null rather than failing the listing it is part of.
    auto stored = nlohmann::json::parse(row.get_string(13).value_or(""), nullptr, false);
    if (stored.is_discarded()) stored = nullptr;
    auto [disks, networks, other] = NodeSpecs::extract_specs_from_json(stored);
    return NodeSpecs{
        .serial_number = row.get_string(0).value_or(""),
        .manufacturer = row.get_string(1).value_or(""),
        .product_name = row.get_string(2).value_or(""),
        .cpu_vendor = row.get_string(3).value_or(""),
        .cpu_model = row.get_string(4).value_or(""),
        .cpu_cores = row.get_u64(5).value_or(0),
        .cpu_threads = row.get_u64(7).value_or(0),
        .cpu_max_frequency_mhz = row.get_u64(6),
        .ram_total_kb = row.get_u64(8).value_or(0),
        .ram_swap_total_kb = row.get_u64(9).value_or(0),
        .os_name = row.get_string(10).value_or(""),
        .os_version = row.get_string(11).value_or(""),
        .updated_tstamp = row.get_u64(12).value_or(0),
        .disks_summary = std::move(disks),
        .networks_summary = std::move(networks),
        .other_specs_json = std::move(other),
    };
}

// Rows of specs_of's columns followed by node_id, oldest row first: each node's first row, as get_node_specs picks
// it.
std::unordered_map<std::uint64_t, NodeSpecs> by_node(const std::vector<db::Row>& rows) {
    std::unordered_map<std::uint64_t, NodeSpecs> specs;
    specs.reserve(rows.size());
    for (const auto& row : rows) {
        const std::uint64_t node_id = row.get_u64(14).value_or(0);
        if (!specs.contains(node_id)) specs.emplace(node_id, specs_of(row));
    }
    return specs;
}

}  // namespace

std::optional<NodeSpecs> NodeSpecs::get_node_specs(db::Tx& tx, std::uint64_t node_id) {
    const auto row = tx.query_first(
        "SELECT serial_number, manufacturer, product_name, cpu_vendor, cpu_model, cpu_cores, cpu_max_frequency_mhz, "
        "cpu_threads, ram_total_kb, ram_swap_total_kb, os_name, os_version, updated_tstamp, specs_json FROM "
        "node_specs WHERE node_id=? ORDER BY node_specs_id LIMIT 1",
        node_id);
    if (!row) return std::nullopt;
    return specs_of(*row);
}

std::unordered_map<std::uint64_t, NodeSpecs> NodeSpecs::get_by_cluster_id(db::Tx& tx, std::uint64_t cluster_id) {
    return by_node(tx.query(
        "SELECT s.serial_number, s.manufacturer, s.product_name, s.cpu_vendor, s.cpu_model, s.cpu_cores, "
        "s.cpu_max_frequency_mhz, s.cpu_threads, s.ram_total_kb, s.ram_swap_total_kb, s.os_name, s.os_version, "
        "s.updated_tstamp, s.specs_json, s.node_id FROM node_specs s JOIN nodes n ON s.node_id = n.node_id WHERE "
        "n.cluster_id = ? ORDER BY s.node_specs_id",
        cluster_id));
}

std::unordered_map<std::uint64_t, NodeSpecs> NodeSpecs::get_by_scope(db::Tx& tx, ClusterScope scope) {
    // node_specs has no index on node_id: it is read once, in its own key's order, and each row's node and cluster
    // are looked up by their keys. Driven from the clusters instead, the database matched every listed node against
    // the whole table (seconds at 10,000 nodes).
    return by_node(
        scope.by == ClusterScope::By::project
            ? tx.query(
                  "SELECT STRAIGHT_JOIN s.serial_number, s.manufacturer, s.product_name, s.cpu_vendor, s.cpu_model, "
                  "s.cpu_cores, s.cpu_max_frequency_mhz, s.cpu_threads, s.ram_total_kb, s.ram_swap_total_kb, "
                  "s.os_name, s.os_version, s.updated_tstamp, s.specs_json, s.node_id FROM node_specs s JOIN nodes n "
                  "ON n.node_id = s.node_id JOIN clusters c ON c.cluster_id = n.cluster_id WHERE c.project_id = ? "
                  "ORDER BY s.node_specs_id",
                  scope.id)
            : tx.query(
                  "SELECT STRAIGHT_JOIN s.serial_number, s.manufacturer, s.product_name, s.cpu_vendor, s.cpu_model, "
                  "s.cpu_cores, s.cpu_max_frequency_mhz, s.cpu_threads, s.ram_total_kb, s.ram_swap_total_kb, "
                  "s.os_name, s.os_version, s.updated_tstamp, s.specs_json, s.node_id FROM node_specs s JOIN nodes n "
                  "ON n.node_id = s.node_id JOIN clusters c ON c.cluster_id = n.cluster_id JOIN projects p ON "
                  "p.project_id = c.project_id WHERE p.entity_id = ? ORDER BY s.node_specs_id",
                  scope.id));
}

void NodeSpecs::store(db::Tx& tx, std::uint64_t node_id) const {
    // The node's lock row comes first, and every upload of the node takes it, also through another node of the
    // database cluster: the read after it finds the row that an upload committed before, and that row (the oldest
    // where rows were stored twice before the lock row existed) is written by its key, which locks that row only.
    // A node without a row gets one, checked for a twin.
    std::optional<std::uint64_t> seen;
    try {
        db::lock_row(tx, db::LockKind::node_specs, node_id);
        const auto row = tx.query_first(
            "SELECT node_specs_id FROM node_specs WHERE node_id=? ORDER BY node_specs_id LIMIT 1", node_id);
        if (row) seen = row->get_u64(0).value_or(0);
        // The server counts changed rows: an upload equal to the stored one reports 0 although the row is there.
        if (seen && (update_row(tx, *this, *seen) > 0 ||
                     tx.query_first("SELECT 1 FROM node_specs WHERE node_specs_id=? FOR UPDATE", *seen).has_value()))
            return;
    } catch (const db::DbError& e) {
        JIX_LOG("NodeSpecs::store update failed: {}", e.what());
        throw Error("Failed to update node specs");
    }
    store_as_new(tx, node_id);
    const std::uint64_t mine = tx.last_insert_id();
    try {
        // The table has no key to refuse a second row, and only the lock row keeps uploads of one node apart: should
        // a writer that does not take it (a server of an earlier version, beside this one during an upgrade) have
        // made a row meanwhile, the oldest row stays the node's row, and this one's values go there instead.
        std::uint64_t oldest = mine;
        for (const auto& row : tx.query("SELECT node_specs_id FROM node_specs WHERE node_id=? FOR UPDATE", node_id))
            oldest = std::min(oldest, row.get_u64(0).value_or(mine));
        if (oldest == mine) return;
        tx.exec("DELETE FROM node_specs WHERE node_specs_id=?", mine);
        update_row(tx, *this, oldest);
    } catch (const db::DbError& e) {
        JIX_LOG("NodeSpecs::store update failed: {}", e.what());
        throw Error("Failed to update node specs");
    }
}

void NodeSpecs::store_as_new(db::Tx& tx, std::uint64_t node_id) const {
    const std::string specs_json = specs_json_text(*this);
    try {
        tx.exec(
            "INSERT INTO node_specs ( node_id, serial_number, manufacturer, product_name, cpu_vendor, cpu_model, "
            "cpu_cores, cpu_threads, cpu_max_frequency_mhz, ram_total_kb, ram_swap_total_kb, os_name, os_version, "
            "updated_tstamp, specs_json ) VALUES ( ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? )",
            node_id, serial_number, manufacturer, product_name, cpu_vendor, cpu_model, cpu_cores, cpu_threads,
            cpu_max_frequency_mhz, ram_total_kb, ram_swap_total_kb, os_name, os_version, updated_tstamp, specs_json);
    } catch (const db::DbError& e) {
        JIX_LOG("NodeSpecs::store_as_new failed: {}", e.what());
        throw Error("Failed to create node specs");
    }
}

nlohmann::json NodeSpecs::compose_specs_json_for_db(const nlohmann::json& disks_summary,
                                                    const nlohmann::json& networks_summary,
                                                    const nlohmann::json& other_specs_json) {
    nlohmann::json composed = other_specs_json.is_object() ? other_specs_json : nlohmann::json::object();
    composed["disks_summary"] = disks_summary;
    composed["networks_summary"] = networks_summary;
    return composed;
}

std::tuple<nlohmann::json, nlohmann::json, nlohmann::json> NodeSpecs::extract_specs_from_json(
    const nlohmann::json& value) {
    if (!value.is_object()) return {nlohmann::json::array(), nlohmann::json::array(), value};
    const auto member = [&](const char* key) {
        const auto it = value.find(key);
        return it == value.end() ? nlohmann::json::array() : *it;
    };
    nlohmann::json other = value;
    other.erase("disks_summary");
    other.erase("networks_summary");
    return {member("disks_summary"), member("networks_summary"), std::move(other)};
}

nlohmann::json NodeSpecs::build_node_specs_json() const {
    return {
        {"serial_number", serial_number},
        {"manufacturer", manufacturer},
        {"product_name", product_name},
        {"cpu_vendor", cpu_vendor},
        {"cpu_model", cpu_model},
        {"cpu_cores", cpu_cores},
        {"cpu_threads", cpu_threads},
        {"cpu_max_frequency_mhz",
         cpu_max_frequency_mhz ? nlohmann::json(*cpu_max_frequency_mhz) : nlohmann::json(nullptr)},
        {"ram_total_kb", ram_total_kb},
        {"ram_swap_total_kb", ram_swap_total_kb},
        {"os_name", os_name},
        {"os_version", os_version},
        {"updated_tstamp", updated_tstamp},
        {"disks_summary", disks_summary},
        {"networks_summary", networks_summary},
        {"other_specs_json", other_specs_json},
    };
}

}  // namespace jix
