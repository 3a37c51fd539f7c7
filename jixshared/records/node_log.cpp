#include "jixshared/records/node_log.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "jixshared/log/task_log.hpp"
#include "jixshared/records/node_log_segment.hpp"
#include "jixshared/records/node_metrics.hpp"
#include "jixshared/records/node_metrics_eval.hpp"
#include "jixshared/records/node_metrics_policy.hpp"
#include "jixshared/records/node_stats.hpp"
#include "jixshared/util/clock.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/random.hpp"
#include "jixshared/util/utf8.hpp"

namespace jix {

namespace {

using nlohmann::json;

// Files whose names begin with these 12 bytes carry metric samples.
constexpr std::string_view METRICS_PREFIX = "metrics.log.";
// The longest uptime text the node_stats column holds, in characters.
constexpr std::size_t MAX_UPTIME_CHARS = 64;
constexpr std::uint8_t CPU_METRIC = 0;

// The random share of a non-metrics chunk: a fast generator of this thread, seeded once from the system's source.
std::mt19937_64& chunk_random() {
    thread_local std::mt19937_64 generator = [] {
        std::uint64_t seed = 0;
        random::fill({reinterpret_cast<std::uint8_t*>(&seed), sizeof seed});
        return std::mt19937_64(seed);
    }();
    return generator;
}

// The node's row as it is now, locked for the rest of the request, or nullopt when it has none. The row's id comes
// from a plain read; the locking read by that key takes no lock beyond the row itself.
std::optional<LogFileRef> lock_existing(db::Tx& tx, std::uint64_t node_id, std::string_view filename) {
    const auto seen = NodeLog::get_id_and_length_by_node_id_and_filename(tx, node_id, filename);
    if (!seen) return std::nullopt;
    try {
        const auto row =
            tx.query_first("SELECT known_length FROM log_files WHERE log_file_id = ? FOR UPDATE", seen->log_file_id);
        if (!row) return std::nullopt;
        return LogFileRef{seen->log_file_id, row->get_u64(0).value_or(0)};
    } catch (const db::DbError& e) {
        JIX_LOG("get_id_and_length_by_node_id_and_filename: SQL error filename={} err={}", filename, e.what());
        throw Error("Failed to get log file info");
    }
}

// Inserts the node's row for the name (known length 0). When another request has created it meanwhile, the unique
// key refuses the insert and that row, read as it is now and locked, is the result instead.
LogFileRef insert_or_lock(db::Tx& tx, std::uint64_t node_id, std::string_view filename, LogType log_type) {
    const std::string uuid = random::uuid_v4();
    try {
        tx.exec(
            "INSERT INTO log_files (log_file_uuid,node_id, filename, log_type, known_length, updated_tstamp) VALUES "
            "(?, ?, ?, ?, ?, ?)",
            uuid, node_id, filename, log_type.value, std::uint64_t{0}, now_unix());
        if (const auto id = tx.last_insert_id(); id != 0) return {id, 0};
    } catch (const db::DbError& e) {
        if (e.code() == db::ER_DUP_ENTRY_CODE) {
            try {
                const auto row = tx.query_first(
                    "SELECT log_file_id, known_length FROM log_files WHERE node_id = ? AND filename = ? FOR UPDATE",
                    node_id, filename);
                if (row) return {row->get_u64(0).value_or(0), row->get_u64(1).value_or(0)};
            } catch (const db::DbError&) {
            }
        }
    }
    JIX_LOG("store_as_new: failed to obtain last_insert_id filename={}", filename);
    throw Error("Failed to save log file");
}

// The largest sample time the signed BIGINT column holds.
constexpr std::uint64_t MAX_TIMESTAMP = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A sample's figure written as a non-negative integer up to `max`; anything else (a negative number, 5.0, a text, a
// value the figure's column cannot hold) is absent. The memory figures need no bound: every 64-bit integer fits the
// range of their FLOAT columns.
std::uint64_t unsigned_member(const json& object, const char* key,
                              std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    if (!object.is_object()) return 0;
    const auto it = object.find(key);
    return it != object.end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= max ? it->get<std::uint64_t>()
                                                                                             : 0;
}

// A number the FLOAT columns hold: one beyond their finite range (or infinite) is absent, as a text is, so that one
// odd sample can never make its chunk's insert fail.
double float_value(const json& value) {
    if (!value.is_number()) return 0.0;
    const double number = value.get<double>();
    return std::isfinite(number) && std::fabs(number) <= std::numeric_limits<float>::max() ? number : 0.0;
}

double number_member(const json& object, const char* key) {
    if (!object.is_object()) return 0;
    const auto it = object.find(key);
    return it != object.end() ? float_value(*it) : 0.0;
}

std::string first_chars(const std::string& text, std::size_t max_chars) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) utf8::decode_next(text, pos);
    return text.substr(0, pos);
}

MetricsSample parse_sample(const json& line, std::uint64_t node_id) {
    MetricsSample sample;
    sample.timestamp = unsigned_member(line, "timestamp", MAX_TIMESTAMP);
    sample.cpu_load = number_member(line, "cpu_load");
    if (!line.is_object()) return sample;
    const auto memory = line.find("memory");
    if (memory == line.end()) return sample;

    NodeStatsBatchRow row;
    row.node_id = node_id;
    row.collected_tstamp = sample.timestamp;
    if (const auto uptime = line.find("uptime"); uptime != line.end() && uptime->is_string())
        row.uptime = first_chars(uptime->get<std::string>(), MAX_UPTIME_CHARS);
    if (const auto load = line.find("load"); load != line.end() && load->is_array()) {
        double* loads[] = {&row.load_1, &row.load_5, &row.load_15};
        for (std::size_t i = 0; i < 3 && i < load->size(); ++i) *loads[i] = float_value((*load)[i]);
    }
    row.mem_used = unsigned_member(*memory, "used");
    row.mem_fs_cache = unsigned_member(*memory, "fs_cache");
    row.mem_free_excl_cache = unsigned_member(*memory, "free_excl_cache");
    row.swap_used = unsigned_member(*memory, "swap_used");
    if (const std::uint64_t total = unsigned_member(*memory, "total"); total != 0) {
        sample.mem_free_pct =
            static_cast<double>(row.mem_fs_cache + row.mem_free_excl_cache) / static_cast<double>(total) * 100.0;
    }
    sample.stats = std::move(row);
    return sample;
}

}  // namespace

LogType LogType::try_from(std::uint32_t value) {
    if (value > 2) {
        JIX_LOG("LogType::try_from: invalid log_type value={}", value);
        throw Error("Invalid log type");
    }
    return LogType{static_cast<std::uint8_t>(value)};
}

const char* chunk_status_name(ChunkStatus status) noexcept {
    switch (status) {
        case ChunkStatus::Accepted:
            return "Accepted";
        case ChunkStatus::PartialAccepted:
            return "PartialAccepted";
        case ChunkStatus::Rejected:
            break;
    }
    return "Rejected";
}

void NodeLog::validate_filename_length(std::string_view filename) {
    if (filename.size() > MAX_FILENAME_BYTES) {
        JIX_LOG("validate_filename_length: filename too long filename={}", filename);
        throw Error("Invalid filename");
    }
}

std::optional<LogFileRef> NodeLog::get_id_and_length_by_node_id_and_filename(db::Tx& tx, std::uint64_t node_id,
                                                                             std::string_view filename) {
    try {
        const auto row = tx.query_first(
            "SELECT log_file_id, known_length FROM log_files WHERE node_id = ? AND filename = ?", node_id, filename);
        if (!row) return std::nullopt;
        return LogFileRef{row->get_u64(0).value_or(0), row->get_u64(1).value_or(0)};
    } catch (const db::DbError& e) {
        JIX_LOG("get_id_and_length_by_node_id_and_filename: SQL error filename={} err={}", filename, e.what());
        throw Error("Failed to get log file info");
    }
}

std::uint64_t NodeLog::store_as_new(db::Tx& tx, std::uint64_t node_id, std::string_view filename, LogType log_type) {
    validate_filename_length(filename);
    if (const auto found = get_id_and_length_by_node_id_and_filename(tx, node_id, filename)) return found->log_file_id;
    return insert_or_lock(tx, node_id, filename, log_type).log_file_id;
}

std::uint64_t NodeLog::ensure_log_file_exists_and_get_known_length(db::Tx& tx, std::uint64_t node_id,
                                                                   std::string_view filename, LogType log_type) {
    validate_filename_length(filename);
    if (const auto found = get_id_and_length_by_node_id_and_filename(tx, node_id, filename)) return found->known_length;
    return insert_or_lock(tx, node_id, filename, log_type).known_length;
}

std::vector<KnownResult> NodeLog::get_known_lengths(db::Tx& tx, std::uint64_t node_id,
                                                    const std::vector<std::string>& filenames, LogType log_type) {
    std::vector<KnownResult> known;
    known.reserve(filenames.size());
    for (const auto& name : filenames)
        known.push_back({name, ensure_log_file_exists_and_get_known_length(tx, node_id, name, log_type)});
    return known;
}

ChunkResult NodeLog::append_chunk(db::Tx& tx, std::uint64_t node_id, std::uint64_t project_id,
                                  std::string_view filename, LogType log_type, std::uint64_t offset,
                                  std::string_view data, std::uint64_t max_chunk_bytes) {
    validate_filename_length(filename);
    if (data.size() > max_chunk_bytes) {
        JIX_LOG("append_chunk: oversize chunk filename={} size={}", filename, data.size());
        throw Error("Chunk exceeds max upload size");
    }

    // The row is read as it is now and stays locked until the request ends: a second chunk of the same file waits
    // here and is then placed against this one's result, never against a stale known length.
    std::optional<LogFileRef> file;
    try {
        file = lock_existing(tx, node_id, filename);
    } catch (const Error& e) {
        JIX_LOG("append_chunk: get_id_and_length_by_node_id_and_filename failed filename={} err={}", filename,
                e.message());
        throw Error("Failed to load log file");
    }
    if (!file) {
        try {
            file = insert_or_lock(tx, node_id, filename, log_type);
        } catch (const Error& e) {
            JIX_LOG("append_chunk: store_new failed filename={} err={}", filename, e.message());
            throw Error("Failed to create log file");
        }
    }
    const std::uint64_t known = file->known_length;

    const ChunkPlacement placement = place_chunk(known, offset, data);
    if (placement.kind == ChunkPlacement::Kind::Ahead) {
        JIX_LOG("append_chunk: client ahead file={} offset={} known={}", filename, offset, known);
        return {ChunkStatus::Rejected, known};
    }
    if (placement.kind == ChunkPlacement::Kind::Held) {
        JIX_LOG("append_chunk: no-op partial file={} offset={} known={}", filename, offset, known);
        return {ChunkStatus::Accepted, known};
    }
    const std::string_view fresh = placement.fresh;
    const std::uint64_t n = fresh.size();

    ChunkStatus status = ChunkStatus::Rejected;
    std::uint64_t accepted = 0;
    const bool metrics = filename.starts_with(METRICS_PREFIX);
    if (metrics) {
        const auto taken = process_metrics_chunk(tx, node_id, project_id, fresh);
        status = taken.status;
        accepted = std::min(taken.accepted, n);
    } else {
        const double r = std::uniform_real_distribution<double>(0.0, 1.0)(chunk_random());
        if (r < 0.7) {
            status = ChunkStatus::Accepted;
            accepted = n;
        } else if (r < 0.8999999999999999 && n > 0) {
            status = ChunkStatus::PartialAccepted;
            accepted = std::uniform_int_distribution<std::uint64_t>(1, n)(chunk_random());
        } else {
            JIX_LOG("append_chunk: metrics rejected for filename={}", filename);
        }
    }

    std::uint64_t new_known = known;
    if (accepted == 0) {
        JIX_LOG("append_chunk: no bytes accepted for node file={} status=Rejected", filename);
    } else {
        new_known = known + accepted;
        const auto changed = tx.exec(
            "UPDATE log_files SET known_length = ?, updated_tstamp = ? WHERE log_file_id = ? AND known_length = ?",
            new_known, now_unix(), file->log_file_id, known);
        if (changed == 0) return {ChunkStatus::Rejected, known};
        // The lines of a metrics file are kept as their samples: its bytes would be a second copy that nothing reads.
        if (!metrics) NodeLogSegment::store_data(tx, file->log_file_id, known, fresh.substr(0, accepted));
    }
    JIX_LOG("append_chunk result file={} status={} accepted_bytes={} new_known_length={}", filename,
            chunk_status_name(status), accepted, new_known);
    return {status, new_known};
}

ChunkPlacement NodeLog::place_chunk(std::uint64_t known, std::uint64_t offset, std::string_view data) noexcept {
    if (offset > known) return {ChunkPlacement::Kind::Ahead, {}};
    // known - offset cannot wrap here, and comparing against it keeps a huge offset from wrapping the sum.
    if (offset < known && data.size() <= known - offset) return {ChunkPlacement::Kind::Held, {}};
    return {ChunkPlacement::Kind::Fresh, data.substr(known - offset)};
}

MetricsLines NodeLog::read_metrics_lines(std::uint64_t node_id, std::string_view bytes) {
    MetricsLines read;
    std::uint64_t& accepted = read.accepted;
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t feed = bytes.find('\n', pos);
        const bool complete = feed != std::string_view::npos;
        const std::size_t end = complete ? feed + 1 : bytes.size();
        const std::string_view line = bytes.substr(pos, end - pos);
        const std::string_view content = complete ? line.substr(0, line.size() - 1) : line;
        pos = end;

        // A complete line that cannot be a sample is passed over, so it never holds up the rest of the file; only
        // an unterminated last line may still be growing (also in the middle of a multi-byte character) and waits
        // for the next chunk.
        if (content.empty()) {
            JIX_LOG("process_metrics_chunk: empty line in metrics node={} skipped", node_id);
            accepted += line.size();
            continue;
        }
        json value;
        if (utf8::is_valid(content)) value = json::parse(content, nullptr, false);
        if (!utf8::is_valid(content) || value.is_discarded()) {
            if (!complete) break;
            JIX_LOG("process_metrics_chunk: invalid line in metrics node={} skipped", node_id);
            accepted += line.size();
            continue;
        }

        read.samples.push_back(parse_sample(value, node_id));
        accepted += line.size();
    }
    return read;
}

MetricsChunkResult NodeLog::process_metrics_chunk(db::Tx& tx, std::uint64_t node_id, std::uint64_t project_id,
                                                  std::string_view bytes) {
    const NodeMetricsPolicy policy = NodeMetricsPolicy::get_by_project_id(tx, project_id);
    const std::int64_t chunk_time = now_unix();

    MetricsLines read = read_metrics_lines(node_id, bytes);
    const std::uint64_t accepted = read.accepted;
    std::vector<NodeStatsBatchRow> stats;
    std::vector<NodeMetricsRow> metrics;
    std::vector<MetricSample> cpu;
    for (auto& sample : read.samples) {
        if (sample.stats) stats.push_back(std::move(*sample.stats));
        cpu.push_back({sample.cpu_load, static_cast<std::int64_t>(sample.timestamp)});
        metrics.push_back({node_id, chunk_time, sample.mem_free_pct, sample.cpu_load});
    }
    if (accepted == 0) {
        JIX_LOG("process_metrics_chunk: metrics rejected node={}", node_id);
        return {ChunkStatus::Rejected, 0};
    }

    NodeStats::insert_batch(tx, stats);
    try {
        NodeMetrics::insert_batch(tx, metrics);
    } catch (const Error& e) {
        JIX_LOG("process_metrics_chunk: NodeMetrics::insert_batch failed node={} err={}", node_id, e.message());
        throw Error("Failed to insert metrics");
    }
    // The node's level moves through every sample in memory; the accumulator and the cluster's counts are written
    // once, as the samples one by one would have left them.
    try {
        NodeMetricsEval::process_metric_samples_with_policy(tx, node_id, CPU_METRIC, cpu, policy);
    } catch (const Error& e) {
        JIX_LOG("process_metrics_chunk: cpu eval failed node={} err={}", node_id, e.message());
    }
    return {accepted == bytes.size() ? ChunkStatus::Accepted : ChunkStatus::PartialAccepted, accepted};
}

}  // namespace jix
