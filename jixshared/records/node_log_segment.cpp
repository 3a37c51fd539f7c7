/*
 * Inserts one accepted piece of a node log file as a new segment row keyed by its starting file
 * offset.
 */
#include "jixshared/records/node_log_segment.hpp"

namespace jix {

void NodeLogSegment::store_data(db::Tx& tx, std::uint64_t log_file_id, std::uint64_t start_offset,
                                std::string_view bytes) {
    tx.exec("INSERT INTO log_segments (log_file_id, segment_index, segment_data) VALUES (?, ?, ?)", log_file_id,
            start_offset, db::Blob(bytes));
}

}  // namespace jix
