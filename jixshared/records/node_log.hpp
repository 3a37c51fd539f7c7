// The log files node agents upload (table `log_files`, content in `log_segments`). The server knows each file by
// its node and name and holds its first known_length bytes; an agent asks for the known lengths and sends the bytes
// after them in chunks, each with the offset it starts at. Chunks of files named "metrics.log.*" are not stored as
// content: their lines become metric samples (process_metrics_chunk) and only their length is counted.
//
// Keyed by the node_id of the authenticated agent: a file is always the calling node's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jixshared/db/client.hpp"
#include "jixshared/records/node_stats.hpp"

namespace jix {

// The kind of a log file as the agent classifies it: 0, 1 or 2, stored as that number.
struct LogType {
    std::uint8_t value = 0;

    bool operator==(const LogType&) const = default;

    // Throws "Invalid log type" (one task-log line) for anything but 0, 1 and 2.
    static LogType try_from(std::uint32_t value);
};

// The outcome of one chunk.
enum class ChunkStatus : std::uint8_t {
    Accepted = 0,         // every byte offered was taken, or was already held
    PartialAccepted = 1,  // a leading part of the new bytes was taken
    Rejected = 2,         // nothing was taken
};

// "Accepted", "PartialAccepted" or "Rejected", as replies and log lines name it.
const char* chunk_status_name(ChunkStatus status) noexcept;

// A file's known length as the known-lengths request answers it.
struct KnownResult {
    std::string filename;
    std::uint64_t length = 0;

    bool operator==(const KnownResult&) const = default;
};

struct LogFileRef {
    std::uint64_t log_file_id = 0;
    std::uint64_t known_length = 0;

    bool operator==(const LogFileRef&) const = default;
};

// The result of an append: the status and the number of bytes the server holds afterwards, the offset the agent
// goes on from.
struct ChunkResult {
    ChunkStatus status = ChunkStatus::Rejected;
    std::uint64_t new_known_length = 0;

    bool operator==(const ChunkResult&) const = default;
};

// What the metrics ingestion took of a chunk's new bytes: always a leading part.
struct MetricsChunkResult {
    ChunkStatus status = ChunkStatus::Rejected;
    std::uint64_t accepted = 0;

    bool operator==(const MetricsChunkResult&) const = default;
};

// Where a chunk falls against the bytes the server already holds of its file.
struct ChunkPlacement {
    enum class Kind : std::uint8_t {
        Ahead,  // it starts beyond them: nothing can be taken
        Held,   // it lies wholly within them: nothing is new
        Fresh,  // it reaches past them (or starts right at their end): `fresh` is new
    };
    Kind kind = Kind::Ahead;
    std::string_view fresh;  // Fresh only: the chunk's bytes from the known length on, a suffix of the chunk

    bool operator==(const ChunkPlacement&) const = default;
};

// The sample one metrics line carries.
struct MetricsSample {
    std::optional<NodeStatsBatchRow> stats;  // only for a line with a memory block
    double cpu_load = 0;
    double mem_free_pct = 0;
    std::uint64_t timestamp = 0;
};

// What the line reading took of a metrics chunk: `accepted` leading bytes, and the samples among them in order.
struct MetricsLines {
    std::vector<MetricsSample> samples;
    std::uint64_t accepted = 0;
};

struct NodeLog {
    // The longest file name, in bytes.
    static constexpr std::size_t MAX_FILENAME_BYTES = 256;

    // Throws "Invalid filename" (one task-log line) for a name longer than 256 bytes.
    static void validate_filename_length(std::string_view filename);
    // The node's file of that name, as committed when the read runs, without a lock. Throws "Failed to get log file
    // info" (one task-log line).
    static std::optional<LogFileRef> get_id_and_length_by_node_id_and_filename(db::Tx& tx, std::uint64_t node_id,
                                                                               std::string_view filename);
    // The id of the node's file of that name, created with known length 0 and `log_type` when missing. A row that
    // another request created meanwhile counts as found. Throws validate_filename_length's error, "Failed to get
    // log file info" or "Failed to save log file" (one task-log line).
    static std::uint64_t store_as_new(db::Tx& tx, std::uint64_t node_id, std::string_view filename, LogType log_type);
    // The file's known length, creating the file (length 0) when missing. store_as_new's errors pass on.
    static std::uint64_t ensure_log_file_exists_and_get_known_length(db::Tx& tx, std::uint64_t node_id,
                                                                     std::string_view filename, LogType log_type);
    // One entry per name in request order (a name given twice is answered twice); unknown names are registered
    // with length 0. The first failure ends the call with its error.
    static std::vector<KnownResult> get_known_lengths(db::Tx& tx, std::uint64_t node_id,
                                                      const std::vector<std::string>& filenames, LogType log_type);

    // Places the chunk `data` that starts at `offset` against the `known` first bytes of its file.
    static ChunkPlacement place_chunk(std::uint64_t known, std::uint64_t offset, std::string_view data) noexcept;

    // Takes the chunk `data` that starts at `offset` of the node's file (created when missing). The file's row is
    // read as it is now and locked until the request ends, so a second chunk of the same file waits and is then
    // placed against the first one's result: a chunk ahead of the known length is Rejected, one wholly held is
    // Accepted without writing, and of an overlapping one only the bytes beyond the known length are new. Of the
    // new bytes a metrics file takes what process_metrics_chunk accepts, any other file a random share (70 % of
    // chunks whole, 20 % a random leading part, 10 % nothing); the accepted bytes are counted into the known length,
    // and those of any file but a metrics file are stored as one segment row (a metrics file lives on as its
    // samples only). Throws "Invalid filename", "Chunk exceeds max upload size" (more than
    // `max_chunk_bytes`), "Failed to load log file", "Failed to create log file", process_metrics_chunk's errors or
    // a DbError.
    static ChunkResult append_chunk(db::Tx& tx, std::uint64_t node_id, std::uint64_t project_id,
                                    std::string_view filename, LogType log_type, std::uint64_t offset,
                                    std::string_view data, std::uint64_t max_chunk_bytes);

    // Reads the new bytes of a metrics file as lines of JSON, one sample each (stats rows for `node_id`). Only lines
    // ended by a line feed are taken, plus a last line without one that is already complete JSON; a complete line
    // that is empty, not UTF-8 or not JSON is skipped (logged, its bytes taken). A value its column cannot hold (a
    // time above the largest signed 64-bit integer, a number beyond FLOAT's finite range) counts as absent, like one
    // of the wrong type. Needs no database.
    static MetricsLines read_metrics_lines(std::uint64_t node_id, std::string_view bytes);

    // Reads the new bytes of a metrics file with read_metrics_lines and stores a node_metrics row per
    // sample (stamped with the server's time, once per chunk) and a node_stats row per sample with a memory block,
    // and evaluates the node's CPU level over the samples with the project's policy (the default policy when the
    // project has none). A line that cannot be a sample is skipped, so it can never block the file. Returns Accepted
    // when every byte was taken, PartialAccepted for a leading part, Rejected with 0 when nothing was. Throws "Failed
    // to insert node stats batch", "Failed to insert metrics" or the policy read's error; a failed level evaluation is
    // only logged.
    static MetricsChunkResult process_metrics_chunk(db::Tx& tx, std::uint64_t node_id, std::uint64_t project_id,
                                                    std::string_view bytes);
};

}  // namespace jix
