// Sizing advice: whether the host's memory holds the database buffer pool, a given number of clusters and the rest
// of the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace jix {

struct JixSizing {
    // The sizing notes for `cluster_cnt` clusters on this host, read afresh: none when the memory suffices, else the
    // one note "Memory: needed {needed}GB less than existing {existing}GB". Never fails.
    static std::vector<std::string> get_sizing_notes(std::uint64_t cluster_cnt);
    // The same for a host whose MemTotal is `mem_total_bytes`. Needed is (buffer pool MiB + 16 MiB per cluster +
    // 1500 MiB) / 1024, existing is MemTotal / 2^30, both rounded down; equal figures pass. Any cluster count is
    // accepted: the sum is formed without overflow.
    static std::vector<std::string> get_sizing_notes(std::uint64_t cluster_cnt, std::uint64_t mem_total_bytes);
};

}  // namespace jix
