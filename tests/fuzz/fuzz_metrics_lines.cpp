// The new bytes of an uploaded metrics file read as lines of JSON samples, on any bytes.
//
// What must hold: what is taken is a leading part that ends after a line feed or at the end of the input, and only
// an unterminated last line that is not yet complete JSON (or not yet UTF-8) is left for the next chunk; reading
// what was taken again gives the same samples, and so does reading it in two parts split after a line; what is left
// yields nothing on its own. Every sample's stats row belongs to the node, carries the sample's time and an uptime
// of at most 64 characters of UTF-8; the share of free memory is a number at least 0. Every value fits its column
// (the time a signed 64-bit integer, the other numbers FLOAT's finite range), so no line can make an insert fail.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "jixshared/records/node_log.hpp"
#include "jixshared/util/utf8.hpp"

namespace {

using jix::MetricsLines;
using jix::MetricsSample;
using jix::NodeLog;

constexpr std::uint64_t NODE_ID = 42;

void require(bool condition) {
    if (!condition) std::abort();
}

bool fits_float(double value) {
    return std::isfinite(value) && std::fabs(value) <= std::numeric_limits<float>::max();
}

bool same(const MetricsSample& a, const MetricsSample& b) {
    if (a.timestamp != b.timestamp || a.cpu_load != b.cpu_load || a.mem_free_pct != b.mem_free_pct) return false;
    if (a.stats.has_value() != b.stats.has_value()) return false;
    if (!a.stats) return true;
    const auto& x = *a.stats;
    const auto& y = *b.stats;
    return x.uptime == y.uptime && x.node_id == y.node_id && x.collected_tstamp == y.collected_tstamp &&
           x.load_1 == y.load_1 && x.load_5 == y.load_5 && x.load_15 == y.load_15 && x.mem_used == y.mem_used &&
           x.mem_fs_cache == y.mem_fs_cache && x.mem_free_excl_cache == y.mem_free_excl_cache &&
           x.swap_used == y.swap_used;
}

bool same(const MetricsLines& a, const MetricsLines& b) {
    if (a.accepted != b.accepted || a.samples.size() != b.samples.size()) return false;
    for (std::size_t i = 0; i < a.samples.size(); ++i)
        if (!same(a.samples[i], b.samples[i])) return false;
    return true;
}

std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) jix::utf8::decode_next(text, pos);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const MetricsLines read = NodeLog::read_metrics_lines(NODE_ID, bytes);

    require(read.accepted <= size);
    const std::string_view taken = bytes.substr(0, read.accepted);
    const std::string_view left = bytes.substr(read.accepted);
    require(left.find('\n') == std::string_view::npos);
    if (!left.empty()) {
        require(taken.empty() || taken.back() == '\n');
        require(!jix::utf8::is_valid(left) || !nlohmann::json::accept(left));
    }
    const auto lines = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
    require(read.samples.size() <= lines);

    for (const auto& sample : read.samples) {
        require(!std::isnan(sample.mem_free_pct) && sample.mem_free_pct >= 0 && fits_float(sample.mem_free_pct));
        require(fits_float(sample.cpu_load));
        require(sample.timestamp <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
        if (!sample.stats) continue;
        require(sample.stats->node_id == NODE_ID && sample.stats->collected_tstamp == sample.timestamp);
        require(fits_float(sample.stats->load_1) && fits_float(sample.stats->load_5) &&
                fits_float(sample.stats->load_15));
        require(jix::utf8::is_valid(sample.stats->uptime) && code_points(sample.stats->uptime) <= 64);
    }

    require(same(NodeLog::read_metrics_lines(NODE_ID, taken), read));
    const MetricsLines rest = NodeLog::read_metrics_lines(NODE_ID, left);
    require(rest.accepted == 0 && rest.samples.empty());

    // Split after the first line of what was taken: the two parts give the same samples in the same order.
    const std::size_t feed = taken.find('\n');
    if (feed != std::string_view::npos) {
        const MetricsLines first = NodeLog::read_metrics_lines(NODE_ID, taken.substr(0, feed + 1));
        MetricsLines both = NodeLog::read_metrics_lines(NODE_ID, taken.substr(feed + 1));
        require(first.accepted == feed + 1);
        both.accepted += first.accepted;
        both.samples.insert(both.samples.begin(), first.samples.begin(), first.samples.end());
        require(same(both, read));
    }
    return 0;
}
