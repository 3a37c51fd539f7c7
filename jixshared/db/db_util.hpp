// The operations between the configuration record and the MariaDB/Galera server of a management node.
// The other database utilities (the connection pool, the state of the data directory, the galera.cnf writer and the
// start of a new cluster) join this struct as static members beside the buffer pool sizing.
#pragma once

#include <cstdint>

namespace jix {

struct DBUtil {
    // The InnoDB buffer pool size in MiB for this host, from the kernel's total physical memory (not the available
    // memory). A host whose memory figure cannot be read gets 0.
    static std::uint64_t get_innodb_mb();
    // The same from a given total memory in bytes: a quarter of it below 1500 MiB, a third from 1500 MiB up to below
    // 6 GiB, half from 6 GiB on, in whole MiB (fractions dropped). At each boundary the larger share applies.
    static std::uint64_t get_innodb_mb(std::uint64_t mem_total_bytes);
};

}  // namespace jix
