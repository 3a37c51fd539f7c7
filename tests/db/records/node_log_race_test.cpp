// Two requests of one node appending to the same file at once, each on its own connection and transaction: the
// later one waits for the earlier one's row and is placed against its known length, so no line is taken twice. The
// first metrics of several new nodes at once each get their node's level without one request being rolled back.
#include <fmt/format.h>

#include <chrono>
#include <future>
#include <thread>

#include "jixshared/records/node_log.hpp"
#include "jixshared/records/seed_defaults.hpp"
#include "tests/db/records/cluster_fixture.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/test_helpers.hpp"

namespace jix::testing {
namespace {

std::string race_line(int i) {
    return fmt::format(R"({{"timestamp": {}, "cpu_load": {}, "memory": {{"total": 10, "used": 5}}}})"
                       "\n",
                       1000 + i, i);
}

class NodeLogRaceTest : public ClusterTest {
protected:
    void SetUp() override {
        ClusterTest::SetUp();
        project_ = add_tenant("acme");
        node_id_ = add_cluster(project_, "edge", 1).node_ids[0];
        new_nodes_ = add_cluster(project_, "new", 3).node_ids;
        seed_defaults::store_default_metric_policy(tx(), project_.project_id);
        tx().commit();  // the racing connections below see the rows
    }
    ChunkResult append(db::Tx& tx, std::string_view name, std::string_view data) {
        return NodeLog::append_chunk(tx, node_id_, project_.project_id, name, LogType{0}, 0, data, MAX_LOG_CHUNK);
    }
    std::uint64_t count_on(db::Tx& tx, std::string_view sql, std::string_view name) {
        return tx.query_first(sql, node_id_, name)->get_u64(0).value();
    }

    Project project_;
    std::uint64_t node_id_ = 0;
    std::vector<std::uint64_t> new_nodes_;  // nodes that have sent no metrics yet
};

TEST_F(NodeLogRaceTest, LaterChunkSeesTheEarlierOnesKnownLength) {
    const std::string two = race_line(1) + race_line(2);
    const std::string three = two + race_line(3);
    struct Case {
        const char* file;
        bool registered;  // the file's row exists before the race
        std::string second;
        ChunkResult second_result;
        std::uint64_t samples;
    };
    const Case cases[] = {
        {"metrics.log.same", true, two, {ChunkStatus::Accepted, two.size()}, 2},
        {"metrics.log.new", false, two, {ChunkStatus::Accepted, two.size()}, 2},
        {"metrics.log.longer", true, three, {ChunkStatus::Accepted, three.size()}, 3},
        {"metrics.log.longer-new", false, three, {ChunkStatus::Accepted, three.size()}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string name = c.file;
        const std::string data = c.second;
        if (c.registered) {
            auto lease = test_pool()->acquire();
            db::Tx setup(*lease);
            NodeLog::get_known_lengths(setup, node_id_, {name}, LogType{0});
            setup.commit();
        }
        auto lease_a = test_pool()->acquire();
        auto lease_b = test_pool()->acquire();
        db::Tx a(*lease_a);
        db::Tx b(*lease_b);
        // b has begun and read, as a request's authentication does, before a commits.
        b.query_first("SELECT COUNT(*) FROM log_files");

        EXPECT_EQ(append(a, name, two), (ChunkResult{ChunkStatus::Accepted, two.size()}));
        auto later = std::async(std::launch::async, [&] { return append(b, name, data); });
        a.commit();
        EXPECT_EQ(later.get(), c.second_result);
        b.commit();

        auto lease = test_pool()->acquire();
        db::Tx check(*lease);
        EXPECT_EQ(count_on(check, "SELECT COUNT(*) FROM log_files WHERE node_id=? AND filename=?", name), 1u);
        EXPECT_EQ(count_on(check, "SELECT known_length FROM log_files WHERE node_id=? AND filename=?", name),
                  data.size());
        EXPECT_EQ(check.query_first("SELECT COUNT(*) FROM node_stats WHERE node_id=?", node_id_)->get_u64(0),
                  c.samples);
        EXPECT_EQ(count_on(check,
                           "SELECT COUNT(*) FROM log_segments s JOIN log_files f ON s.log_file_id = f.log_file_id "
                           "WHERE f.node_id=? AND f.filename=?",
                           name),
                  0u);
        check.exec("DELETE FROM node_stats WHERE node_id=?", node_id_);
        check.commit();
    }
}

// Two nodes upload a metrics file at once, each chunk a request of its own sent from the known length the previous
// reply returned, until only a line still being written is left: each file's known length is the bytes of its whole
// lines, and neither file keeps a byte as log content.
TEST_F(NodeLogRaceTest, MetricsUploadsKeepNoContent) {
    std::string content;
    for (int i = 0; i < 12; ++i) content += race_line(i);
    const std::uint64_t whole = content.size();
    content += R"({"timestamp": 2000, "cpu_lo)";
    const std::uint64_t nodes[] = {node_id_, new_nodes_[0]};
    std::vector<std::future<std::uint64_t>> uploads;
    for (const auto node : nodes) {
        uploads.push_back(std::async(std::launch::async, [&, node] {
            auto lease = test_pool()->acquire();
            std::uint64_t known = 0;
            for (;;) {
                db::Tx tx(*lease);
                const auto result =
                    NodeLog::append_chunk(tx, node, project_.project_id, "metrics.log.up", LogType{0}, known,
                                          std::string_view(content).substr(known, 200), MAX_LOG_CHUNK);
                tx.commit();
                if (result.new_known_length == known) return known;  // the rest waits for its line feed
                known = result.new_known_length;
            }
        }));
    }
    for (auto& upload : uploads) EXPECT_EQ(upload.get(), whole);

    auto lease = test_pool()->acquire();
    db::Tx check(*lease);
    for (const auto node : nodes) {
        EXPECT_EQ(
            check.query_first("SELECT known_length FROM log_files WHERE node_id=? AND filename='metrics.log.up'", node)
                ->get_u64(0),
            whole);
        EXPECT_EQ(check.query_first("SELECT COUNT(*) FROM node_metrics WHERE node_id=?", node)->get_u64(0), 12u);
    }
    EXPECT_EQ(check
                  .query_first("SELECT COUNT(*) FROM log_segments s JOIN log_files f ON s.log_file_id = "
                               "f.log_file_id WHERE f.filename='metrics.log.up'")
                  ->get_u64(0),
              0u);
}

TEST_F(NodeLogRaceTest, FirstMetricsOfNewNodesAtOnce) {
    const auto& nodes = new_nodes_;
    const std::string chunk = race_line(1);
    auto first = [&](db::Tx& tx, std::uint64_t node_id) {
        return NodeLog::append_chunk(tx, node_id, project_.project_id, "metrics.log.first", LogType{0}, 0, chunk,
                                     MAX_LOG_CHUNK);
    };
    const ChunkResult taken{ChunkStatus::Accepted, chunk.size()};

    // The first node's request holds its locks while the other two make their nodes' first levels.
    auto lease = test_pool()->acquire();
    db::Tx held(*lease);
    EXPECT_EQ(first(held, nodes[0]), taken);
    auto other = [&](std::uint64_t node_id) {
        return std::async(std::launch::async, [&, node_id] {
            auto own = test_pool()->acquire();
            db::Tx tx(*own);
            const auto result = first(tx, node_id);
            tx.commit();
            return result;
        });
    };
    auto second = other(nodes[1]);
    auto third = other(nodes[2]);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both are waiting by now
    held.commit();
    EXPECT_EQ(second.get(), taken);
    EXPECT_EQ(third.get(), taken);

    auto check_lease = test_pool()->acquire();
    db::Tx check(*check_lease);
    for (const auto node_id : nodes) {
        EXPECT_EQ(check.query_first("SELECT COUNT(*) FROM metric_accumulators WHERE node_id=?", node_id)->get_u64(0),
                  1u);
        EXPECT_EQ(check.query_first("SELECT COUNT(*) FROM node_metrics WHERE node_id=?", node_id)->get_u64(0), 1u);
    }
}

}  // namespace
}  // namespace jix::testing
