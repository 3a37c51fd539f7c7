/*
 * Parses chart range names and derives bucket widths. series_window gives a range's start and a
 * default bucket of the range's length over the chart width. bucket_for_span then narrows that
 * default when the samples found cover less time.
 */
#include "jixshared/records/node_metrics_time_range.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "jixshared/util/error.hpp"

namespace jix {

namespace {

// The widest bucket: one hour.
constexpr std::uint64_t MAX_BUCKET = 3600;

}  // namespace

TimeRange TimeRange::from_str(std::string_view text) {
    // The text is compared lowercased, so "5M" and "Max" match, while the error message keeps the
    // text as received.
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "1m" || lower == "5m") return {Kind::FiveMinutes};
    if (lower == "15m") return {Kind::FifteenMinutes};
    if (lower == "1d") return {Kind::OneDay};
    if (lower == "1w") return {Kind::OneWeek};
    if (lower == "30d") return {Kind::ThirtyDays};
    if (lower == "1y") return {Kind::OneYear};
    if (lower == "max") return {Kind::Max};
    throw Error("Unknown time range: " + std::string(text));
}

std::optional<std::int64_t> TimeRange::seconds() const noexcept {
    switch (kind) {
        case Kind::FiveMinutes:
            return 300;
        case Kind::FifteenMinutes:
            return 900;
        case Kind::OneDay:
            return 86'400;
        case Kind::OneWeek:
            return 604'800;
        case Kind::ThirtyDays:
            return 2'592'000;
        case Kind::OneYear:
            return 31'536'000;
        case Kind::Max:
            break;
    }
    return std::nullopt;
}

SeriesWindow series_window(const std::optional<TimeRange>& range, std::uint64_t width, std::int64_t now) {
    const std::uint64_t pixels = std::max<std::uint64_t>(width, 1);
    const auto length = range ? range->seconds() : std::nullopt;
    if (!length) return {std::nullopt, MAX_BUCKET};
    // Integer division, then clamping. One day over 800 pixels is 86400/800 = 108 s. Five minutes
    // over 800 pixels gives 0, raised to 1. A year over 100 pixels gives 315360, capped at 3600.
    const std::uint64_t bucket = static_cast<std::uint64_t>(*length) / pixels;
    return {now - *length, std::clamp<std::uint64_t>(bucket, 1, MAX_BUCKET)};
}

std::uint64_t bucket_for_span(std::uint64_t default_bucket, std::optional<std::int64_t> min_tstamp,
                              std::optional<std::int64_t> max_tstamp, std::uint64_t width) {
    if (!min_tstamp || !max_tstamp || *max_tstamp < *min_tstamp) return default_bucket;
    // The +1 counts both end seconds, so a single sample still has a span of 1. Samples 600 s
    // apart over 100 pixels give 601/100 = 6 s, which is used when it is below the default.
    const std::uint64_t span = static_cast<std::uint64_t>(*max_tstamp - *min_tstamp) + 1;
    const std::uint64_t fitted = std::max<std::uint64_t>(span / std::max<std::uint64_t>(width, 1), 1);
    return std::min(default_bucket, fitted);
}

}  // namespace jix
