#include "jixshared/health/jix_sizing.hpp"

#include <fmt/format.h>

#include "jixshared/db/db_util.hpp"
#include "jixshared/health/host_info.hpp"

namespace jix {
namespace {

constexpr std::uint64_t MIB_PER_CLUSTER = 16;
// Memory for the operating system and everything on the host besides the database and the clusters.
constexpr std::uint64_t MIB_FOR_HOST = 1500;

}  // namespace

std::vector<std::string> JixSizing::get_sizing_notes(std::uint64_t cluster_cnt) {
    return get_sizing_notes(cluster_cnt, host_info::read_mem_info().mem_total);
}

std::vector<std::string> JixSizing::get_sizing_notes(std::uint64_t cluster_cnt, std::uint64_t mem_total_bytes) {
    const std::uint64_t existing = mem_total_bytes >> 30;
    // 16 MiB per cluster overflows 64 bits for absurd counts; in 128 bits it cannot, and the quotient by 1024 always
    // fits back into 64.
    const unsigned __int128 needed_mib = static_cast<unsigned __int128>(DBUtil::get_innodb_mb(mem_total_bytes)) +
                                         static_cast<unsigned __int128>(MIB_PER_CLUSTER) * cluster_cnt + MIB_FOR_HOST;
    const auto needed = static_cast<std::uint64_t>(needed_mib / 1024);
    std::vector<std::string> notes;
    if (existing < needed)
        notes.push_back(fmt::format("Memory: needed {}GB less than existing {}GB", needed, existing));
    return notes;
}

}  // namespace jix
