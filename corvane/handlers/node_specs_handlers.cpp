// The node agent's specification upload. Declared in node_handlers.hpp.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "corvane/handlers/node_handlers.hpp"
#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/node.hpp"
#include "jixshared/records/node_specs.hpp"
#include "jixshared/util/clock.hpp"
#include "jixshared/util/utf8.hpp"

namespace corvane {

using nlohmann::json;
namespace json_util = jix::json_util;

namespace {

// Passed as the context argument of every required read in set_node_specs; the optional reads
// (`/hostname`, the maximum frequency) take none.
constexpr std::string_view CONTEXT = "set_node_specs";

// Yields an empty string when `object` is not an object, lacks `key`, or holds a non-string there,
// so `{"name": 7}` gives "" rather than throwing.
std::string string_member(const json& object, std::string_view key) {
    if (!object.is_object()) return "";
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A byte count as agents send it; anything but a non-negative integer (a negative or fractional number, a text)
// counts as 0.
std::uint64_t size_member(const json& object) {
    if (!object.is_object()) return 0;
    const auto it = object.find("size_bytes");
    return it != object.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// Returns null both when select finds nothing and when it finds a non-array, so callers treat a
// mistyped list exactly like a missing one.
const json* array_at(const json& body, std::string_view path) {
    const json* value = json_util::select(body, path);
    return value != nullptr && value->is_array() ? value : nullptr;
}

// One {"model", "name", "partitions", "size_bytes"} per disk; only these keys are kept.
json disks_summary(const json& body) {
    // Starting from an empty array means a body without the devices list still stores `[]`.
    json out = json::array();
    const json* devices = array_at(body, "/hardware/disks/devices");
    if (devices == nullptr) return out;
    // Every element yields one entry, even a non-object: `5` becomes `{"name": "", "model": "",
    // "size_bytes": 0, "partitions": []}`.
    for (const auto& disk : *devices) {
        json partitions = json::array();
        if (disk.is_object()) {
            // A `partitions` value that is not an array leaves the list empty; each element
            // becomes `{"name", "size_bytes"}` with the same fallbacks.
            if (const auto it = disk.find("partitions"); it != disk.end() && it->is_array()) {
                for (const auto& part : *it)
                    partitions.push_back({{"name", string_member(part, "name")}, {"size_bytes", size_member(part)}});
            }
        }
        // Example: `{"name": "sda", "size_bytes": -1, "serial": "x"}` becomes `{"name": "sda",
        // "model": "", "size_bytes": 0, "partitions": []}`, and "serial" is dropped.
        out.push_back({{"name", string_member(disk, "name")},
                       {"model", string_member(disk, "model")},
                       {"size_bytes", size_member(disk)},
                       {"partitions", std::move(partitions)}});
    }
    return out;
}

// One {"interface", "is_wireless", "mac_address"} per network interface.
json networks_summary(const json& body) {
    json out = json::array();
    const json* interfaces = array_at(body, "/hardware/networks/interfaces");
    if (interfaces == nullptr) return out;
    // One entry per element whatever its type, with "" for missing or non-string interface and MAC
    // values.
    for (const auto& nic : *interfaces) {
        bool wireless = false;
        if (nic.is_object()) {
            // Only a JSON boolean counts, so `"is_wireless": "true"` (a string) or `1` stays
            // false.
            if (const auto it = nic.find("is_wireless"); it != nic.end() && it->is_boolean())
                wireless = it->get<bool>();
        }
        out.push_back({{"interface", string_member(nic, "interface")},
                       {"mac_address", string_member(nic, "mac_address")},
                       {"is_wireless", wireless}});
    }
    return out;
}

// Does nothing when `member` is absent or not an object; keys missing from that member are skipped
// without error.
void erase_members(json& parent, std::string_view member, std::initializer_list<std::string_view> keys) {
    const auto it = parent.find(member);
    if (it == parent.end() || !it->is_object()) return;
    for (const auto key : keys) it->erase(std::string(key));
}

// Whatever the agent sent under "hardware" and "software" beyond the values that have columns or summaries of their
// own; nothing else of the body.
json other_specs(const json& body) {
    // A body with neither section, or one that is not an object, yields `{}`.
    json out = json::object();
    if (const auto it = body.find("hardware"); body.is_object() && it != body.end()) {
        // The section is copied because `body` is const; the pruning acts only on the copy.
        json hardware = *it;
        if (hardware.is_object()) {
            erase_members(hardware, "system", {"serial_number", "manufacturer", "product_name"});
            erase_members(hardware, "cpu",
                          {"vendor_id", "model_name", "core_count", "thread_count", "max_frequency_mhz"});
            erase_members(hardware, "memory", {"total_kb", "total_swap_kb"});
            // Emptied sub-objects stay, so `{"disks": {"devices": [...]}}` is stored as `{"disks":
            // {}}`.
            erase_members(hardware, "disks", {"devices"});
            erase_members(hardware, "networks", {"interfaces"});
        }
        // A non-object `hardware` value, such as a string, is kept unchanged.
        out["hardware"] = std::move(hardware);
    }
    if (const auto it = body.find("software"); body.is_object() && it != body.end()) {
        json software = *it;
        if (software.is_object()) erase_members(software, "os", {"name", "version"});
        out["software"] = std::move(software);
    }
    return out;
}

}  // namespace

json NodeHandlers::set_node_specs(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    // The caller must be a node; its project scopes the UUID lookup on the next lines.
    const auto node = auth.node_or_err();
    const std::string node_uuid = json_util::get_string(body, "/_node", CONTEXT);
    const std::uint64_t node_id = jix::Node::get_node_id_by_uuid(tx, node_uuid, node.project_id);
    // The last-seen stamp is written before any specification value is read.
    jix::Node::update_last_seen_to_now_by_id(tx, node_id);

    // `/hostname` is optional; once trimmed, an empty name or "-" leaves the stored name alone,
    // e.g. "  - " is skipped and " web-1 " is stored as "web-1".
    if (const auto hostname = json_util::get_opt_string(body, "/hostname")) {
        const std::string name(jix::utf8::trim_white_space(*hostname));
        if (!name.empty() && name != "-") {
            try {
                jix::Node::update_node_name_if_changed(tx, node_id, name);
            } catch (const jix::db::DbError& e) {
                JIX_LOG(
                    "set_node_specs: failed to update node hostname for node_id {} (node_uuid='{}', "
                    "hostname='{}'): {}",
                    node_id, node_uuid, name, e.what());
                throw jix::Error("Failed to update node name");
            }
        }
    }

    jix::NodeSpecs specs;
    // Each of these reads is required and throws when its value is missing, before anything is
    // stored; only the maximum frequency below may be absent.
    specs.serial_number = json_util::get_string(body, "/hardware/system/serial_number", CONTEXT);
    specs.manufacturer = json_util::get_string(body, "/hardware/system/manufacturer", CONTEXT);
    specs.product_name = json_util::get_string(body, "/hardware/system/product_name", CONTEXT);
    specs.cpu_vendor = json_util::get_string(body, "/hardware/cpu/vendor_id", CONTEXT);
    specs.cpu_model = json_util::get_string(body, "/hardware/cpu/model_name", CONTEXT);
    specs.cpu_cores = json_util::get_u64(body, "/hardware/cpu/core_count", CONTEXT);
    specs.cpu_threads = json_util::get_u64(body, "/hardware/cpu/thread_count", CONTEXT);
    specs.cpu_max_frequency_mhz = json_util::get_opt_u64(body, "/hardware/cpu/max_frequency_mhz");
    specs.ram_total_kb = json_util::get_u64(body, "/hardware/memory/total_kb", CONTEXT);
    specs.ram_swap_total_kb = json_util::get_u64(body, "/hardware/memory/total_swap_kb", CONTEXT);
    specs.os_name = json_util::get_string(body, "/software/os/name", CONTEXT);
    specs.os_version = json_util::get_string(body, "/software/os/version", CONTEXT);

    // The upload time comes from the server clock, not from the body.
    specs.updated_tstamp = static_cast<std::uint64_t>(jix::now_unix());
    // These three are built from the same body; other_specs drops the keys read into columns above
    // and the two summarised lists, so none of them is stored twice.
    specs.disks_summary = disks_summary(body);
    specs.networks_summary = networks_summary(body);
    specs.other_specs_json = other_specs(body);
    specs.store(tx, node_id);
    return {{"ok", true}};
}

}  // namespace corvane
