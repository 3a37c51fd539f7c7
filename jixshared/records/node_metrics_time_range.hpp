// The time range of a node chart ("5m", "1d", "max", ...) and the rule that turns a range and the chart's width in
// pixels into the width of one time bucket, so a chart gets about one averaged point per pixel.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace jix {

struct TimeRange {
    enum class Kind { FiveMinutes, FifteenMinutes, OneDay, OneWeek, ThirtyDays, OneYear, Max };
    Kind kind = Kind::Max;

    bool operator==(const TimeRange&) const = default;

    // "1m" and "5m" (both five minutes), "15m", "1d", "1w", "30d", "1y" or "max", in any letter case and nothing
    // around them. Throws "Unknown time range: " + `text` as received (not logged) for anything else.
    static TimeRange from_str(std::string_view text);
    // The range's length in seconds; nullopt for Max (unbounded).
    std::optional<std::int64_t> seconds() const noexcept;
};

// Where a series starts and how wide its buckets may be at most.
struct SeriesWindow {
    // The earliest sample time to read; nullopt for an unbounded range.
    std::optional<std::int64_t> since;
    // Seconds per bucket before the history's own span is looked at: the range over the width, 1 to 3600; 3600
    // for an unbounded range.
    std::uint64_t default_bucket = 3600;
};

// The window of a chart `width` pixels wide (0 counts as 1) over `range` (nullopt behaves like "max"), at `now`.
SeriesWindow series_window(const std::optional<TimeRange>& range, std::uint64_t width, std::int64_t now);

// The bucket for a history whose samples in the window run from `min_tstamp` to `max_tstamp`: the smaller of the
// default and the span (max - min + 1) over the width, at least 1, so short histories get finer buckets. Without a
// usable span (no samples, or max below min) the default.
std::uint64_t bucket_for_span(std::uint64_t default_bucket, std::optional<std::int64_t> min_tstamp,
                              std::optional<std::int64_t> max_tstamp, std::uint64_t width);

}  // namespace jix
