#include "jixshared/db/db_util.hpp"

#include "jixshared/health/host_info.hpp"

namespace jix {
namespace {

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
constexpr std::uint64_t SMALL_HOST_BELOW = 1500 * MIB;
constexpr std::uint64_t LARGE_HOST_FROM = std::uint64_t{6} << 30;

}  // namespace

std::uint64_t DBUtil::get_innodb_mb() {
    return get_innodb_mb(host_info::read_mem_info().mem_total);
}

std::uint64_t DBUtil::get_innodb_mb(std::uint64_t mem_total_bytes) {
    // A small host leaves most of its memory to the system and the server itself; a large one gives the database half.
    if (mem_total_bytes < SMALL_HOST_BELOW) return mem_total_bytes / (4 * MIB);
    if (mem_total_bytes < LARGE_HOST_FROM) return mem_total_bytes / (3 * MIB);
    return mem_total_bytes / (2 * MIB);
}

}  // namespace jix
