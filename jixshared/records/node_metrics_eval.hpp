// The level of a node's metric (Normal, Warning, Critical) and the per-cluster counts of nodes per level.
//
// A level is not raised the moment a sample crosses a threshold: the condition must last for the policy's duration,
// and it falls back to Normal only after the samples stayed below the warning threshold for the recovery time of
// the level held. Every evaluated sample writes one trace line to standard output.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "jixshared/db/client.hpp"
#include "jixshared/records/node_metric_accumulator.hpp"
#include "jixshared/records/node_metrics_policy.hpp"

namespace jix {

// One sample of one metric: its value in percent and its time (the agent's clock, Unix seconds).
struct MetricSample {
    double value = 0;
    std::int64_t now = 0;
};

// What one sample did to an accumulator.
struct MetricStep {
    MetricAccumulator accumulator;              // the new times and, as its state, the displayed level
    MetricLevel current = MetricLevel::Normal;  // the level of the sample's value alone
    std::string trace;                          // the trace line, ending in a line feed
};

struct NodeMetricsEval {
    // The state machine, without the database: the accumulator after `sample` given the one before (whose state is
    // the level shown so far) and the thresholds of the metric type.
    static MetricStep step(const MetricAccumulator& before, MetricSample sample, const MetricThresholds& thresholds);

    // Evaluates one sample of the node: takes the lock row of the node's cluster (so evaluations of one cluster's
    // nodes pass one at a time until their transactions end), loads (or creates, Normal) the node's accumulator of
    // that type, steps it, prints the trace line, stores it and refreshes the cluster's counts with the sample's time.
    // Errors of the accumulator operations pass on; refresh_cluster_status_counts' too. Writes done before a failure
    // stay.
    static void process_metric_sample_with_policy(db::Tx& tx, std::uint64_t node_id, std::uint8_t metric_type,
                                                  double value, std::int64_t now, const NodeMetricsPolicy& policy);
    // The same for a run of samples of one node in order, with the accumulator held in memory between them: one
    // trace line per sample, then one store and one refresh with the last sample's time. The stored accumulator and
    // counts are those the samples one by one would leave. Nothing happens for an empty list.
    static void process_metric_samples_with_policy(db::Tx& tx, std::uint64_t node_id, std::uint8_t metric_type,
                                                   const std::vector<MetricSample>& samples,
                                                   const NodeMetricsPolicy& policy);

    // Takes the lock row of the node's cluster, recounts the cluster's nodes per level (the highest level of each
    // node's accumulators, read as committed and without a lock; nodes never evaluated are not counted), then writes
    // the counts with `now` as last_updated to the cluster's row (clusters), last. Throws "Cluster not found" (not
    // logged) for an unknown node; passes a database failure on as DbError, unlogged.
    static void refresh_cluster_status_counts(db::Tx& tx, std::uint64_t node_id, std::int64_t now);
};

}  // namespace jix
