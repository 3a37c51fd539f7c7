#include "jixshared/records/node_metrics_eval.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "jixshared/util/error.hpp"

namespace jix {

namespace {

// The node's cluster, its lock row taken until the transaction ends: the evaluations of one cluster's nodes pass one
// at a time from here to their commit, also through different nodes of the database cluster (the counts written at
// the end may come out the same for two evaluations, and a write that changes nothing orders nothing). Nodes of
// other clusters do not wait. Throws "Cluster not found" for an unknown node.
std::uint64_t lock_cluster_of(db::Tx& tx, std::uint64_t node_id) {
    const auto cluster = tx.query_first("SELECT cluster_id FROM nodes WHERE node_id=?", node_id);
    if (!cluster) throw Error("Cluster not found");
    const std::uint64_t cluster_id = cluster->get_u64(0).value_or(0);
    db::lock_row(tx, db::LockKind::cluster, cluster_id);
    return cluster_id;
}

// Seconds since `since`, 0 when absent or in the future.
std::uint64_t elapsed(const std::optional<std::int64_t>& since, std::int64_t now) {
    if (!since || now <= *since) return 0;
    // In unsigned arithmetic: two sample times far apart (an agent's clock may say anything) differ by more than a
    // signed 64-bit value holds.
    return static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(*since);
}

// The shortest decimal that reads back as the same double, never with an exponent ("45", "0.1", "1e-7" as
// "0.0000001").
std::string shortest_fixed(double value) {
    char buf[400];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buf, end);
}

std::string time_text(const std::optional<std::int64_t>& t) {
    return t ? std::to_string(*t) : std::string(" ");
}

std::string counter_text(bool shown, std::uint64_t value) {
    return shown ? std::to_string(value) : std::string(" ");
}

}  // namespace

MetricStep NodeMetricsEval::step(const MetricAccumulator& before, MetricSample sample,
                                 const MetricThresholds& thresholds) {
    const std::int64_t now = sample.now;
    const double v = sample.value;
    MetricAccumulator acc = before;

    MetricLevel current;
    if (v >= thresholds.critical_pct) {
        current = MetricLevel::Critical;
        if (!acc.t_yellow) acc.t_yellow = now;
        if (!acc.t_red) acc.t_red = now;
        acc.t_green.reset();
    } else if (v >= thresholds.warning_pct) {
        current = MetricLevel::Warning;
        if (!acc.t_yellow) acc.t_yellow = now;
        acc.t_green.reset();  // a critical episode keeps running in the warning band
    } else {
        current = MetricLevel::Normal;
        acc.t_yellow.reset();
        acc.t_red.reset();
        if (!acc.t_green) acc.t_green = now;
    }

    const std::uint64_t green = elapsed(acc.t_green, now);
    const std::uint64_t yellow = elapsed(acc.t_yellow, now);
    const std::uint64_t red = elapsed(acc.t_red, now);

    // The level held falls back to Normal only after a long enough calm; it never falls from Critical to Warning
    // by recovery.
    MetricLevel base = MetricLevel::Normal;
    switch (before.state) {
        case MetricLevel::Critical:
            base = current == MetricLevel::Normal && green >= thresholds.critical_recovery_sec ? MetricLevel::Normal
                                                                                               : MetricLevel::Critical;
            break;
        case MetricLevel::Warning:
            base = current == MetricLevel::Normal && green >= thresholds.warning_recovery_sec ? MetricLevel::Normal
                                                                                              : MetricLevel::Warning;
            break;
        case MetricLevel::Normal:
            break;
    }
    const MetricLevel raised =
        current != MetricLevel::Normal && yellow >= thresholds.warning_duration_sec ? MetricLevel::Warning : base;
    const MetricLevel shown = acc.t_red && red >= thresholds.critical_duration_sec ? MetricLevel::Critical : raised;
    acc.state = shown;

    std::string trace = fmt::format(
        "now={}\tvalue={}%\tdisplay_level={}\tcurrent_level={}\ttG={}\ttY={}\ttR={}\twarn_counter={}\tcrit_counter={}"
        "\trec_counter={}\n",
        now, shortest_fixed(v), metric_level_name(shown), metric_level_name(current), time_text(acc.t_green),
        time_text(acc.t_yellow), time_text(acc.t_red), counter_text(acc.t_yellow.has_value(), yellow),
        counter_text(acc.t_red.has_value(), red), counter_text(current == MetricLevel::Normal, green));
    return {acc, current, std::move(trace)};
}

void NodeMetricsEval::process_metric_sample_with_policy(db::Tx& tx, std::uint64_t node_id, std::uint8_t metric_type,
                                                        double value, std::int64_t now,
                                                        const NodeMetricsPolicy& policy) {
    process_metric_samples_with_policy(tx, node_id, metric_type, {{value, now}}, policy);
}

void NodeMetricsEval::process_metric_samples_with_policy(db::Tx& tx, std::uint64_t node_id, std::uint8_t metric_type,
                                                         const std::vector<MetricSample>& samples,
                                                         const NodeMetricsPolicy& policy) {
    if (samples.empty()) return;
    const MetricThresholds& thresholds = policy.for_type(metric_type);
    // The cluster before the accumulator: an evaluation of another node of the cluster waits here, before it locks
    // anything the counts below read.
    lock_cluster_of(tx, node_id);
    MetricAccumulator acc = MetricAccumulator::lock_or_create(tx, node_id, metric_type);
    for (const auto& sample : samples) {
        MetricStep next = step(acc, sample, thresholds);
        // On standard output, once the request's work is final: a try that met another request prints nothing.
        tx.print_when_done(std::move(next.trace));
        acc = std::move(next.accumulator);
    }
    acc.store(tx);
    refresh_cluster_status_counts(tx, node_id, samples.back().now);
}

void NodeMetricsEval::refresh_cluster_status_counts(db::Tx& tx, std::uint64_t node_id, std::int64_t now) {
    const std::uint64_t cluster_id = lock_cluster_of(tx, node_id);
    // The levels as committed: every evaluation of the cluster's nodes takes its lock row before it writes an
    // accumulator, so none changes before this transaction ends, and the counts hold every other node's last
    // evaluation. Nothing is locked here: a node's request holds its own row from its start and may be waiting for
    // this cluster (lock_row.hpp).
    std::string sql = "SELECT node_id, MAX(state) FROM metric_accumulators WHERE node_id IN (";
    std::vector<db::Param> nodes;
    for (const auto& row : tx.query("SELECT node_id FROM nodes WHERE cluster_id = ?", cluster_id)) {
        sql += nodes.empty() ? "?" : ", ?";
        nodes.push_back(db::param_of(row.get_u64(0).value_or(0)));
    }
    sql += ") GROUP BY node_id";
    std::int64_t counts[3] = {0, 0, 0};
    if (!nodes.empty()) {
        for (const auto& row : tx.query_params(sql, nodes)) {
            const auto state = row.get_i64(1);
            if (state && *state >= 0 && *state <= 2) ++counts[*state];
        }
    }
    tx.exec(
        "UPDATE clusters SET warning_nodes = ?, critical_nodes = ?, normal_nodes = ?, last_updated = ? WHERE "
        "cluster_id = ?",
        counts[1], counts[2], counts[0], now, cluster_id);
}

}  // namespace jix
