// The arithmetic and order of the cluster unit manifest, without a database.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/handlers/jixtask_handlers.hpp"

namespace {

using corvane::ClusterUnitManifestRow;
using corvane::JixTaskHandlers;
using corvane::ManifestCounts;
using nlohmann::json;

// The value counts_of returns when a product exceeds the 64-bit range.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Each count is the ceiling of factor times count, computed in double. It is clamped to 0 for
// negative or NaN products and to U64_MAX above the range, and 2^53 + 1 turns into 2^53 in the
// conversion. When both counts come out non-zero, the node count drops to 0 and the third field is
// set.
TEST(ManifestCounts, CeilingOfFactorTimesCountSaturatingAndPerClusterWinning) {
    struct Case {
        bool scale;
        double node_scale;
        std::uint64_t node_cnt;
        double cluster_scale;
        std::uint64_t cluster_cnt;
        ManifestCounts expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        // The scale flag forces both factors to 1.0.
        {true, 0.0, 3, 0.0, 0, {3, 0, false}},
        {true, 0.25, 2, 5.0, 1, {0, 1, true}},
        // Ceilings in double precision.
        {false, 0.5, 3, 0.0, 0, {2, 0, false}},
        {false, 0.1, 10, 0.0, 0, {1, 0, false}},
        {false, 0.3, 10, 0.0, 0, {3, 0, false}},
        {false, 1.5, 0, 0.1, 10, {0, 1, false}},
        {false, 0.0001, 1, 0.0, 5, {1, 0, false}},
        // Negative, zero, NaN and overflowing products.
        {false, -1.0, 4, -0.5, 4, {0, 0, false}},
        {false, nan, 4, 0.0, 7, {0, 0, false}},
        {false, inf, 1, 0.0, 0, {U64_MAX, 0, false}},
        {false, 2.0, U64_MAX, 0.0, 0, {U64_MAX, 0, false}},
        {false, 1.0, U64_MAX, 0.0, 0, {U64_MAX, 0, false}},
        {false, 1.0, 9007199254740993ULL, 0.0, 0, {9007199254740992ULL, 0, false}},
        // Both non-zero: the per-cluster count wins.
        {false, 1.0, 3, 1.0, 2, {0, 2, true}},
    };
    for (const auto& c : cases) {
        // Fields left out of the designated initializer keep their defaults, so only the five
        // inputs of counts_of vary between cases.
        const ClusterUnitManifestRow row{.cluster_cnt = c.cluster_cnt,
                                         .cluster_scale = c.cluster_scale,
                                         .node_cnt = c.node_cnt,
                                         .node_scale = c.node_scale,
                                         .scale = c.scale};
        EXPECT_EQ(JixTaskHandlers::counts_of(row), c.expected)
            << "scale=" << c.scale << " node " << c.node_scale << "x" << c.node_cnt << " cluster " << c.cluster_scale
            << "x" << c.cluster_cnt;
    }
}

TEST(ManifestOrder, ByUnitUuidBytesThenPriorityKeepingTies) {
    // Builds a row holding only the sort keys, plus a version that marks input order among equal
    // keys.
    const auto row = [](std::string uuid, std::uint64_t priority, std::uint64_t version) {
        return ClusterUnitManifestRow{.unit_uuid = std::move(uuid), .version = version, .priority = priority};
    };
    std::vector<ClusterUnitManifestRow> rows = {
        row("b", 7, 1), row("ab", 0, 1), row("b", 2, 1),        row("a", 9, 1),
        row("b", 2, 2), row("B", 5, 1),  row("\xc3\xa9", 1, 1), row("b", 2, 3),
    };
    // sort_rows orders by unit_uuid bytes, then by priority, and is stable. The three ("b", 2)
    // rows keep versions 1, 2, 3, and ("b", 7) comes after them although it came first in the
    // input.
    JixTaskHandlers::sort_rows(rows);
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> order;
    for (const auto& r : rows) order.emplace_back(r.unit_uuid, r.priority, r.version);
    // Upper case before lower case, a prefix before its extensions, bytes above 0x7f last; equal keys in input order.
    const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> expected = {
        {"B", 5, 1}, {"a", 9, 1}, {"ab", 0, 1}, {"b", 2, 1}, {"b", 2, 2}, {"b", 2, 3}, {"b", 7, 1}, {"\xc3\xa9", 1, 1},
    };
    EXPECT_EQ(order, expected);
}

TEST(ManifestKnownUnits, OnlyTheStringsOfAnArray) {
    // known_units must be an array inside an object body, and anything else yields no keys. Only
    // its string elements are kept, duplicates included, in order.
    const std::pair<json, std::vector<std::string>> cases[] = {
        {json::object(), {}},
        {{{"known_units", nullptr}}, {}},
        {{{"known_units", "u/1"}}, {}},
        {{{"known_units", {{"k", "u/1"}}}}, {}},
        {json::parse(R"({"known_units": ["u/1", 5, {"a": "u/2"}, null, "u/1", "v/2", ["u/3"]]})"),
         {"u/1", "u/1", "v/2"}},
        {json::array({"u/1"}), {}},
    };
    for (const auto& [body, keys] : cases) EXPECT_EQ(JixTaskHandlers::known_unit_keys(body), keys) << body.dump();
    // unit_version_key joins the unit id and the version with a slash.
    EXPECT_EQ(JixTaskHandlers::unit_version_key("6f1c", 12), "6f1c/12");
}

TEST(ManifestEnvVars, EmptyIsNullAndTheLaterOfOneNameWins) {
    // No variables gives JSON null, not an empty object. For a repeated name the later value wins,
    // and an empty value is kept.
    EXPECT_EQ(JixTaskHandlers::env_vars_to_manifest_json({}), json(nullptr));
    EXPECT_EQ(JixTaskHandlers::env_vars_to_manifest_json({{"A", "1"}, {"B", ""}, {"A", "2"}}),
              json({{"A", "2"}, {"B", ""}}));
}

}  // namespace
