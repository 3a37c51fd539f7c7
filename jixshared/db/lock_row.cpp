#include "jixshared/db/lock_row.hpp"

namespace jix::db {

void lock_row(Tx& tx, LockKind kind, std::uint64_t id) {
    // The counter makes every take a change of the row: a write that leaves a row as it was is no write to InnoDB,
    // and Galera would not certify it.
    tx.exec(
        "INSERT INTO lock_rows (lock_kind, lock_id, writes) VALUES (?, ?, 1) ON DUPLICATE KEY UPDATE "
        "writes = writes + 1",
        static_cast<std::uint32_t>(kind), id);
}

}  // namespace jix::db
