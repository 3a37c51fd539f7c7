// The stored content of the node log files (table `log_segments`). Every accepted piece of a file is one row whose
// segment_index is the file offset the piece starts at, so a file's content is its rows in segment_index order and
// no row is ever larger than one upload chunk: an append never reads or rewrites what is already stored, and a file
// can grow without bound while every statement stays far below the server's packet limit.
#pragma once

#include <cstdint>
#include <string_view>

#include "jixshared/db/client.hpp"

namespace jix {

struct NodeLogSegment {
    // Stores `bytes` (any byte values) as the piece of the file that begins at `start_offset`. The caller holds the
    // file's row locked and has just moved its known length past the piece, so no other piece starts there.
    // Passes a database failure on as DbError, unlogged.
    static void store_data(db::Tx& tx, std::uint64_t log_file_id, std::uint64_t start_offset, std::string_view bytes);
};

}  // namespace jix
