/*
 * Drives NodeMetricsEval::step with CPU samples under one fixed policy. Each step takes the
 * previous MetricAccumulator and a sample. It returns a new accumulator, the current level of that
 * sample alone, and a tab-separated trace line, so a caller must pass the returned accumulator
 * into the next call. The accumulator's state is the displayed level. It moves only after a level
 * has held for its duration or a calm has lasted its recovery time. t_green, t_yellow and t_red
 * record when the running calm, warning and critical episodes began.
 */
#include "jixshared/records/node_metrics_eval.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace jix {
namespace {

using L = MetricLevel;

// Warning starts at 80% held for 300 s and critical at 90% held for 120 s; the level returns to
// normal after 600 s of calm from warning or 900 s from critical.
constexpr MetricThresholds POLICY{.warning_pct = 80,
                                  .critical_pct = 90,
                                  .warning_duration_sec = 300,
                                  .critical_duration_sec = 120,
                                  .warning_recovery_sec = 600,
                                  .critical_recovery_sec = 900};

struct Case {
    const char* name;
    MetricAccumulator start;
    std::vector<MetricSample> samples;
    std::vector<MetricLevel> shown;  // the displayed level after each sample
};

TEST(CpuLevel, StateMachine) {
    const MetricAccumulator fresh{.node_id = 1};
    const MetricAccumulator critical{.node_id = 1, .state = L::Critical, .t_yellow = 500, .t_red = 500};
    const MetricAccumulator warning{.node_id = 1, .state = L::Warning, .t_yellow = 500};
    // Worked case: 85% at 1000 starts the warning episode. At 1200 it has run 200 s, short of 300,
    // and at 1300 it reaches 300 s and shows Warning. In the spike case the 50% sample ends the
    // red episode, so 95% at 1200 starts the timing again instead of counting 200 s.
    const Case cases[] = {
        {"first sample", fresh, {{50, 1000}}, {L::Normal}},
        {"warning after its duration", fresh, {{85, 1000}, {85, 1200}, {85, 1300}}, {L::Normal, L::Normal, L::Warning}},
        {"thresholds are inclusive", fresh, {{80, 1000}, {80, 1300}}, {L::Normal, L::Warning}},
        {"critical after its duration",
         fresh,
         {{95, 1000}, {95, 1100}, {95, 1120}},
         {L::Normal, L::Normal, L::Critical}},
        {"exactly critical", fresh, {{90, 1000}, {90, 1120}}, {L::Normal, L::Critical}},
        {"a short spike changes nothing",
         fresh,
         {{95, 1000}, {50, 1100}, {95, 1200}},
         {L::Normal, L::Normal, L::Normal}},
        {"critical holds in the warning band", critical, {{85, 1000}}, {L::Critical}},
        {"critical recovers to normal",
         critical,
         {{50, 2000}, {50, 2899}, {50, 2900}},
         {L::Critical, L::Critical, L::Normal}},
        {"warning recovers to normal",
         warning,
         {{50, 3000}, {50, 3599}, {50, 3600}},
         {L::Warning, L::Warning, L::Normal}},
        {"critical falls to warning only after a calm and a new warning duration",
         critical,
         {{50, 1000}, {85, 1100}, {85, 1400}},
         {L::Critical, L::Critical, L::Warning}},
        {"a sample before the stored times counts 0", {.node_id = 1, .t_yellow = 2000}, {{85, 1000}}, {L::Normal}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MetricAccumulator acc = c.start;
        for (std::size_t i = 0; i < c.samples.size(); ++i) {
            // Only the displayed level is checked here; the current level and the stored times are
            // checked in the next test.
            acc = NodeMetricsEval::step(acc, c.samples[i], POLICY).accumulator;
            EXPECT_EQ(acc.state, c.shown[i]) << "after sample " << i;
        }
    }
}

TEST(CpuLevel, StepSetsAndClearsTheEpisodeTimes) {
    const MetricAccumulator fresh{.node_id = 1};
    // 95% opens both the warning and the critical episode at 1000 and is Critical at once, yet the
    // stored state stays Normal until 120 s have passed.
    auto s = NodeMetricsEval::step(fresh, {95, 1000}, POLICY);
    EXPECT_EQ(s.current, L::Critical);
    EXPECT_EQ(s.accumulator, (MetricAccumulator{.node_id = 1, .t_yellow = 1000, .t_red = 1000}));
    s = NodeMetricsEval::step(s.accumulator, {85, 1050}, POLICY);  // the red episode keeps running
    EXPECT_EQ(s.current, L::Warning);
    EXPECT_EQ(s.accumulator, (MetricAccumulator{.node_id = 1, .t_yellow = 1000, .t_red = 1000}));
    // A normal sample clears both episode times and starts the calm at 1060.
    s = NodeMetricsEval::step(s.accumulator, {10, 1060}, POLICY);
    EXPECT_EQ(s.current, L::Normal);
    EXPECT_EQ(s.accumulator, (MetricAccumulator{.node_id = 1, .t_green = 1060}));
}

TEST(CpuLevel, TraceLine) {
    const MetricAccumulator fresh{.node_id = 1};
    // Unset times and counters print as a blank after '='. Counters are now minus the episode
    // start: 1100 minus 900 gives warn_counter 200, and 1100 minus 950 gives crit_counter 150.
    EXPECT_EQ(NodeMetricsEval::step(fresh, {50, 1000}, POLICY).trace,
              "now=1000\tvalue=50%\tdisplay_level=Normal\tcurrent_level=Normal\ttG=1000\ttY= \ttR= \twarn_counter= "
              "\tcrit_counter= \trec_counter=0\n");
    const MetricAccumulator red{.node_id = 1, .t_yellow = 900, .t_red = 950};
    EXPECT_EQ(NodeMetricsEval::step(red, {95.25, 1100}, POLICY).trace,
              "now=1100\tvalue=95.25%\tdisplay_level=Critical\tcurrent_level=Critical\ttG= \ttY=900\ttR=950"
              "\twarn_counter=200\tcrit_counter=150\trec_counter= \n");
    // Values print in plain decimal, with no exponent and no trailing zeros.
    EXPECT_NE(NodeMetricsEval::step(fresh, {1e-7, 5}, POLICY).trace.find("\tvalue=0.0000001%\t"), std::string::npos);
    EXPECT_NE(NodeMetricsEval::step(fresh, {0.1, 5}, POLICY).trace.find("\tvalue=0.1%\t"), std::string::npos);
}

}  // namespace
}  // namespace jix
