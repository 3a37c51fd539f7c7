/*
 * Tests how a chart's time range and pixel width become a query window and a bucket width, and how
 * bucket rows from the database are grouped into series. TimeRange::from_str parses the range
 * text. series_window gives the start time and the default bucket for a range, and bucket_for_span
 * narrows the bucket when the stored samples span less than the range.
 * NodeMetrics::build_cpu_series and NodeStats::build_memory_series each return one series per
 * requested node uuid.
 */
#include "jixshared/records/node_metrics_time_range.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "jixshared/records/node_metrics.hpp"
#include "jixshared/records/node_stats.hpp"
#include "jixshared/util/error.hpp"

namespace jix {
namespace {

TEST(TimeRange, ParsesTheChartRangesInAnyCase) {
    // Letters match in any case; 1m gives 300 s, the same as 5m, and MAX has no length.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"1m", 300},     {"5m", 300},        {"5M", 300},        {"15m", 900},          {"1d", 86'400},
        {"1W", 604'800}, {"30d", 2'592'000}, {"1y", 31'536'000}, {"MAX", std::nullopt},
    };
    for (const auto& [text, seconds] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(TimeRange::from_str(text).seconds(), seconds);
    }
    // Only an exact known text parses; a space or an unknown unit throws an Error that quotes the
    // text.
    for (const char* text : {"2h", " 5m", "5m ", "", "5 m"}) {
        SCOPED_TRACE(text);
        try {
            TimeRange::from_str(text);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), std::string("Unknown time range: ") + text);
        }
    }
}

TEST(TimeRange, BucketWidths) {
    constexpr std::int64_t NOW = 1'700'000'000;
    struct Case {
        const char* range;  // nullptr: no range
        std::uint64_t width;
        std::optional<std::int64_t> min, max;
        std::optional<std::int64_t> since;
        std::uint64_t default_bucket, bucket;
    };
    // The span of the samples counts both ends, max minus min plus one. NOW-7199 to NOW is 7200 s,
    // which over width 100 gives 72, and a single sample spans 1 s, which gives 1. Without a
    // bounded range, since is empty and the default bucket is 3600.
    const Case cases[] = {
        {"1d", 100, std::nullopt, std::nullopt, NOW - 86'400, 864, 864},  // no samples: the default
        {"1d", 100, NOW - 7199, NOW, NOW - 86'400, 864, 72},              // a 7200 s history: finer buckets
        {"15m", 1000, NOW - 10, NOW, NOW - 900, 1, 1},                    // 900 / 1000 rounds up to 1
        {"1y", 1, NOW - 31'000'000, NOW, NOW - 31'536'000, 3600, 3600},   // capped at an hour
        {"5m", 0, NOW - 299, NOW, NOW - 300, 300, 300},                   // width 0 counts as 1
        {"max", 500, NOW, NOW, std::nullopt, 3600, 1},                    // one sample: span 1
        {nullptr, 500, NOW - 5, NOW - 10, std::nullopt, 3600, 3600},      // max below min: the default
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range ? c.range : "(none)");
        const auto range = c.range ? std::optional(TimeRange::from_str(c.range)) : std::nullopt;
        // since is NOW minus the range's seconds, and the default bucket is those seconds over the
        // width: 86400 over 100 gives 864.
        const auto window = series_window(range, c.width, NOW);
        EXPECT_EQ(window.since, c.since);
        EXPECT_EQ(window.default_bucket, c.default_bucket);
        EXPECT_EQ(bucket_for_span(window.default_bucket, c.min, c.max, c.width), c.bucket);
    }
}

TEST(MetricSeries, OneSeriesPerRequestedUuidInRequestOrder) {
    // Rows are matched to the requested uuids and keep their row order within a series. An unknown
    // uuid gets an empty series, and a uuid requested twice gets its rows only the first time.
    const std::vector<CpuBucketRow> rows = {{"a", {10, 50, 1}}, {"b", {20, 40, 2}}, {"a", {30, 60, 3}}};
    EXPECT_EQ(NodeMetrics::build_cpu_series({"b", "x", "a", "a"}, rows),
              (std::vector<CpuNodeMetricsSeries>{
                  {"b", {{20, 40, 2}}}, {"x", {}}, {"a", {{10, 50, 1}, {30, 60, 3}}}, {"a", {}}}));

    // mem_used_pct is mem_used as a share of the three averages: 1 out of 1 + 2 + 1 gives 25.
    const std::vector<MemoryBucketRow> memory = {
        {.node_uuid = "a",
         .bucket_tstamp = 10,
         .mem_used = 1,
         .mem_fs_cache = 2,
         .mem_free_excl_cache = 1,
         .swap_used = 5,
         .load_1 = 0.5},
        {.node_uuid = "a", .bucket_tstamp = 20},  // all three averages 0
    };
    auto series = NodeStats::build_memory_series({"a", "b"}, memory);
    // 0/0 has no share: not-a-number, which the reply writes as null.
    ASSERT_EQ(series.size(), 2u);
    ASSERT_EQ(series[0].samples.size(), 2u);
    EXPECT_TRUE(std::isnan(series[0].samples[1].mem_used_pct));
    // Not-a-number never equals itself, so it is replaced before the whole series is compared.
    series[0].samples[1].mem_used_pct = 0;
    EXPECT_EQ(series, (std::vector<MemoryNodeMetricsSeries>{
                          {"a",
                           {{.metric_tstamp = 10, .mem_used_pct = 25, .mem_fs_cache = 2, .swap_used = 5, .load_1 = 0.5},
                            {.metric_tstamp = 20, .mem_used_pct = 0}}},
                          {"b", {}}}));
}

}  // namespace
}  // namespace jix
