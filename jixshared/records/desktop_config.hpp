// The desktop of a workload (table `desktop_config`, at most one row per workload): the user name, virtual machine
// image and size a desktop of the workload gets. The ranges the browser method enforces (cpu 1 to 8, memory 1 to
// 64) are not checked here.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "jixshared/db/client.hpp"

namespace jix {

struct DesktopConfig {
    std::uint64_t workload_id = 0;
    std::string username{};
    std::string vm_image{};
    std::uint8_t cpu = 0;
    std::uint16_t memory_gb = 0;

    bool operator==(const DesktopConfig&) const = default;

    // The workload's desktop, nullopt when it has none. Throws "Failed to get desktop config" (one task-log line).
    static std::optional<DesktopConfig> get_by_workload_id(db::Tx& tx, std::uint64_t workload_id);
    // Inserts the desktop or replaces the four values of the workload's existing one. Throws "Failed to upsert
    // desktop config" (one task-log line).
    static void upsert(db::Tx& tx, const DesktopConfig& config);

    // {"cpu", "memory_gb", "username", "vm_image", "workload_id"}, all five always present.
    nlohmann::json to_json() const;
};

}  // namespace jix
