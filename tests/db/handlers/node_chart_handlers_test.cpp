// The node charts and the statistics listing against a real database, with samples written at chosen times: the
// bucket rules (range over width, capped at an hour; finer for a short history; aligned to the epoch), the data
// check on the first node only, repeated and unknown UUIDs, null for 0/0, and the caller's project as the limit.
#include <functional>
#include <string>
#include <vector>

#include "corvane/handlers/node_metric_handlers.hpp"
#include "corvane/handlers/node_stats_handlers.hpp"
#include "jixshared/util/clock.hpp"
#include "tests/db/handlers/cluster_handler_fixture.hpp"

namespace jix::testing {
namespace {

using corvane::NodeMetricHandlers;
using corvane::NodeStatsHandlers;
using nlohmann::json;

class NodeChartTest : public ClusterHandlerTest {
protected:
    void SetUp() override {
        ClusterHandlerTest::SetUp();
        const auto cluster = create(alice, "edge", 2);
        for (const auto& row : tx().query("SELECT node_id, node_uuid FROM nodes WHERE cluster_id=? ORDER BY node_index",
                                          cluster_id_of(cluster))) {
            ids.push_back(row.get_u64(0).value());
            uuids.push_back(row.get_string(1).value());
        }
    }

    // A CPU sample and a memory sample of the node at `at`; FLOAT holds these values exactly.
    void cpu_at(std::uint64_t node_id, std::int64_t at, double cpu_load, double mem_free_pct = 10) {
        tx().exec("INSERT INTO node_metrics (node_id, metric_tstamp, mem_free_pct, cpu_load) VALUES (?, ?, ?, ?)",
                  node_id, at, mem_free_pct, cpu_load);
    }
    void memory_at(std::uint64_t node_id, std::int64_t at, double mem_used, double mem_fs_cache,
                   double mem_free_excl_cache, double load_1 = 0.5) {
        tx().exec(
            "INSERT INTO node_stats (node_id, collected_tstamp, uptime, load_1, load_5, load_15, mem_used, "
            "mem_fs_cache, mem_free_excl_cache, swap_used) VALUES (?, ?, 'up', ?, 1, 2, ?, ?, ?, 0)",
            node_id, at, load_1, mem_used, mem_fs_cache, mem_free_excl_cache);
    }
    void clear_samples() {
        tx().exec("DELETE FROM node_metrics");
        tx().exec("DELETE FROM node_stats");
    }

    // The reply (as the request parser reads the body) or the error's text.
    std::string cpu(json body, const Auth* caller = nullptr) {
        return outcome([&] {
            return NodeMetricHandlers::get_cpu_usage_by_node_uuid(tx(), caller ? *caller : alice,
                                                                  json::parse(body.dump()));
        });
    }
    std::string memory(json body, const Auth* caller = nullptr) {
        return outcome([&] {
            return NodeStatsHandlers::get_memory_usage_by_node_uuid(tx(), caller ? *caller : alice,
                                                                    json::parse(body.dump()));
        });
    }
    template <class F>
    static std::string outcome(F&& f) {
        std::string result;
        const auto error = error_of([&] { result = f().dump(); });
        return error == "(no error)" ? result : error;
    }
    // Runs `attempt(now)` until the clock second stayed the same while it ran; `attempt` writes its own samples.
    template <class F>
    auto at_one_clock_second(F&& attempt) {
        for (;;) {
            const std::int64_t now = now_unix();
            clear_samples();
            auto result = attempt(now);
            if (now_unix() == now) return result;
        }
    }

    std::vector<std::uint64_t> ids;
    std::vector<std::string> uuids;
};

// {"node_uuid": uuid, "series": [cpu points (time, cpu_load), mem_free_pct 10]}.
json cpu_series(const std::string& uuid, std::vector<std::pair<std::int64_t, double>> points) {
    json series = json::array();
    for (const auto& [at, load] : points) {
        series.push_back({{"metric_tstamp", at}, {"mem_free_pct", 10.0}, {"cpu_load", load}});
    }
    return {{"node_uuid", uuid}, {"series", series}};
}

TEST_F(NodeChartTest, BucketsComeFromRangeWidthAndTheHistorysSpan) {
    // One day at the default width would be 72 s buckets; a history of one hour and one second at width 1200
    // gets (3600 + 1) / 1200 = 3 s buckets, counted from the epoch: base and base + 2 share one, base + 3 starts
    // the next.
    const auto [got, expected] = at_one_clock_second([&](std::int64_t now) {
        const std::int64_t base = (now - 3600) - (now - 3600) % 3;
        cpu_at(ids[0], base, 10);
        cpu_at(ids[0], base + 2, 0.5);
        cpu_at(ids[0], base + 3, 4);
        cpu_at(ids[0], base + 3600, 2);
        cpu_at(ids[0], now - 2 * 86400, 99);  // before the window
        return std::make_pair(
            cpu({{"node_uuids", {uuids[0]}}, {"time_range", "1D"}}),
            json({{"has_any_data", true},
                  {"metrics", {cpu_series(uuids[0], {{base + 2, 5.25}, {base + 3, 4}, {base + 3600, 2}})}}})
                .dump());
    });
    EXPECT_EQ(got, expected);
}

TEST_F(NodeChartTest, RangeBucketIsCappedAtAnHourAndAllTimeUsesAnHour) {
    // Width 1 over a year: 31536000 s, capped at 3600; the span (3601 s) does not make it finer.
    const auto results = at_one_clock_second([&](std::int64_t now) {
        const std::int64_t hour = (now - 2 * 86400) / 3600 * 3600;
        cpu_at(ids[0], hour, 10);
        cpu_at(ids[0], hour + 3599, 0.5);
        cpu_at(ids[0], hour + 3600, 2);
        const json expected = {{"has_any_data", true},
                               {"metrics", {cpu_series(uuids[0], {{hour + 3599, 5.25}, {hour + 3600, 2}})}}};
        return std::vector<std::string>{
            expected.dump(),
            cpu({{"node_uuids", {uuids[0]}}, {"time_range", "1y"}, {"widget_width", 1}}),
            // No range, or a range that is not a text: all time, 3600 s buckets.
            cpu({{"node_uuids", {uuids[0]}}, {"widget_width", 1}}),
            cpu({{"node_uuids", {uuids[0]}}, {"time_range", 5}, {"widget_width", 1}}),
        };
    });
    for (std::size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i], results[0]) << i;
}

TEST_F(NodeChartTest, ShortRangesAndWidths) {
    // "5m" at width 1200: 300 / 1200 = 0, raised to 1 s; "1m" keeps the five-minute window; width 0 counts as 1,
    // and a width that is no non-negative integer is 1200.
    const auto results = at_one_clock_second([&](std::int64_t now) {
        cpu_at(ids[0], now - 200, 10);
        cpu_at(ids[0], now - 200, 0.5);
        cpu_at(ids[0], now - 199, 4);
        cpu_at(ids[0], now - 400, 99);  // outside five minutes
        return std::vector<std::string>{
            json({{"has_any_data", true}, {"metrics", {cpu_series(uuids[0], {{now - 200, 5.25}, {now - 199, 4}})}}})
                .dump(),
            cpu({{"node_uuids", {uuids[0]}}, {"time_range", "5m"}}),
            cpu({{"node_uuids", {uuids[0]}}, {"time_range", "1m"}}),
            cpu({{"node_uuids", {uuids[0]}}, {"time_range", "5M"}, {"widget_width", "wide"}}),
            cpu({{"node_uuids", {uuids[0]}}, {"time_range", "5m"}, {"widget_width", -3}}),
            // Width 0 counts as 1.
            cpu({{"node_uuids", {uuids[0]}}, {"time_range", "5m"}, {"widget_width", 1}}),
            cpu({{"node_uuids", {uuids[0]}}, {"time_range", "5m"}, {"widget_width", 0}}),
        };
    });
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(results[i], results[0]) << i;
    EXPECT_EQ(results[6], results[5]);
}

TEST_F(NodeChartTest, OnlyTheFirstNodeDecidesWhetherThereIsData) {
    const std::int64_t now = now_unix();
    cpu_at(ids[1], now - 60, 10);
    memory_at(ids[1], now - 60, 10, 10, 20);
    const auto nothing = R"({"has_any_data":false,"metrics":[]})";
    EXPECT_EQ(cpu({{"node_uuids", {uuids[0], uuids[1]}}}), nothing);
    EXPECT_EQ(memory({{"node_uuids", {uuids[0], uuids[1]}}}), nothing);

    // Older samples outside the window still count as data: the first series is empty.
    cpu_at(ids[0], now - 10 * 86400, 10);
    EXPECT_EQ(
        cpu({{"node_uuids", {uuids[0], uuids[1]}}, {"time_range", "1d"}}),
        json({{"has_any_data", true}, {"metrics", {cpu_series(uuids[0], {}), cpu_series(uuids[1], {{now - 60, 10}})}}})
            .dump());
}

TEST_F(NodeChartTest, RepeatedAndUnknownUuids) {
    const std::int64_t at = now_unix() - 60;
    cpu_at(ids[0], at, 10);
    // The node is read once per mention; all its rows land at its first position, the later one is empty.
    EXPECT_EQ(
        cpu({{"node_uuids", {uuids[0], "no-such-node", uuids[0]}}, {"time_range", "1d"}}),
        json({{"has_any_data", true},
              {"metrics",
               {cpu_series(uuids[0], {{at, 10}, {at, 10}}), cpu_series("no-such-node", {}), cpu_series(uuids[0], {})}}})
            .dump());
}

TEST_F(NodeChartTest, MemoryPointsAndNullForNoMemoryAtAll) {
    const std::int64_t now = now_unix();
    memory_at(ids[0], now - 100, 10, 10, 20);
    memory_at(ids[0], now - 100, 20, 10, 10, 1.5);
    memory_at(ids[0], now - 50, 0, 0, 0);
    const auto reply = json::parse(memory({{"node_uuids", {uuids[0]}}, {"time_range", "1d"}}));
    EXPECT_EQ(reply, json::parse(fmt::format(R"({{"has_any_data": true, "metrics": [{{"node_uuid": "{}", "series": [
        {{"load_1": 1.0, "load_15": 2.0, "load_5": 1.0, "mem_fs_cache": 10.0, "mem_used_pct": 37.5,
          "metric_tstamp": {}, "swap_used": 0.0}},
        {{"load_1": 0.5, "load_15": 2.0, "load_5": 1.0, "mem_fs_cache": 0.0, "mem_used_pct": null,
          "metric_tstamp": {}, "swap_used": 0.0}}]}}]}})",
                                             uuids[0], now - 100, now - 50)));
}

TEST_F(NodeChartTest, RequestRefusals) {
    const struct {
        json body;
        const char* cpu;
        const char* memory;
    } cases[] = {
        {{{"node_uuids", {uuids[0]}}, {"time_range", "2d"}},
         "Invalid time range parameter",
         "Invalid time range parameter"},
        // The range is read before the list is found empty.
        {{{"node_uuids", json::array()}, {"time_range", "2d"}},
         "Invalid time range parameter",
         "Invalid time range parameter"},
        {{{"node_uuids", json::array()}}, "Failed to get CPU Usage", "No node_uuid provided"},
        {{{"node_uuids", {uuids[0], 7}}}, "Invalid Input", "Invalid Input"},
        {{{"time_range", "1d"}}, "Invalid Input", "Invalid Input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        EXPECT_EQ(cpu(c.body), c.cpu);
        EXPECT_EQ(memory(c.body), c.memory);
    }
}

TEST_F(NodeChartTest, ChartsAndListingStayInTheCallersProject) {
    const std::int64_t now = now_unix();
    cpu_at(ids[0], now - 60, 10);
    memory_at(ids[0], now - 60, 10, 10, 20);
    const auto lab_user = user_in(acme, lab);
    const auto lab_cluster = create(lab_user, "lab-edge", 1);
    const auto lab_node =
        tx().query_first("SELECT node_id, node_uuid FROM nodes WHERE cluster_id=?", cluster_id_of(lab_cluster));
    const auto lab_id = lab_node->get_u64(0).value();
    const auto lab_uuid = lab_node->get_string(1).value();
    cpu_at(lab_id, now - 60, 0.5);
    memory_at(lab_id, now - 60, 10, 10, 20);

    for (const Auth* caller : {&std::as_const(bob), &lab_user}) {
        EXPECT_EQ(cpu({{"node_uuids", {uuids[0]}}}, caller), R"({"has_any_data":false,"metrics":[]})");
        EXPECT_EQ(memory({{"node_uuids", {uuids[0]}}}, caller), R"({"has_any_data":false,"metrics":[]})");
        EXPECT_EQ(outcome([&] {
                      return NodeStatsHandlers::get_by_node_uuid(tx(), *caller, {{"node_uuid", uuids[0]}});
                  }),
                  "Failed to get node");
    }
    // Behind the caller's own node, the other project's node is a series without points.
    const auto mixed = json::parse(cpu({{"node_uuids", {lab_uuid, uuids[0]}}}, &lab_user));
    EXPECT_EQ(mixed["metrics"][0]["series"].size(), 1u);
    EXPECT_EQ(mixed["metrics"][1], cpu_series(uuids[0], {}));
    const auto mixed_memory = json::parse(memory({{"node_uuids", {lab_uuid, uuids[0]}}}, &lab_user));
    EXPECT_EQ(mixed_memory["metrics"][1], json({{"node_uuid", uuids[0]}, {"series", json::array()}}));
}

TEST_F(NodeChartTest, ListingHoldsEverySampleOldestFirst) {
    EXPECT_EQ(NodeStatsHandlers::get_by_node_uuid(tx(), alice, {{"node_uuid", uuids[0]}}),
              json::parse(R"({"stats": []})"));
    memory_at(ids[0], 300, 10, 10, 20);
    memory_at(ids[0], 100, 0.5, 0, 0);
    memory_at(ids[0], 200, 10, 10, 20);
    memory_at(ids[1], 150, 10, 10, 20);  // another node's
    const auto stats = NodeStatsHandlers::get_by_node_uuid(tx(), alice, {{"node_uuid", uuids[0]}})["stats"];
    ASSERT_EQ(stats.size(), 3u);
    EXPECT_EQ(stats[0], json::parse(R"({"collected_tstamp": 100, "load_1": 0.5, "load_15": 2.0, "load_5": 1.0,
        "mem_free_excl_cache": 0.0, "mem_fs_cache": 0.0, "mem_used": 0.5, "swap_used": 0.0, "uptime": "up"})"));
    EXPECT_EQ(stats[1]["collected_tstamp"], 200);
    EXPECT_EQ(stats[2]["collected_tstamp"], 300);
    EXPECT_EQ(outcome([&] {
                  return NodeStatsHandlers::get_by_node_uuid(tx(), alice, {{"node_uuid", 1}});
              }),
              "Invalid Input");
}

}  // namespace
}  // namespace jix::testing
