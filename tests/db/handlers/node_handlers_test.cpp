// The browser node methods against a real database: the address guard of active nodes, the three node shapes, the
// storage-server minimum, added versus kept mask bits, and what another project or tenant gets.
#include "corvane/handlers/node_handlers.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "jixshared/records/node.hpp"
#include "jixshared/records/node_specs.hpp"
#include "jixshared/util/clock.hpp"
#include "tests/db/handlers/cluster_handler_fixture.hpp"

namespace jix::testing {
namespace {

using corvane::NodeHandlers;
using nlohmann::json;

// The helpers read and write node rows directly through tx(). Tests can therefore set stored
// addresses, last-seen times and flags that the handlers would not produce, then check how the
// handlers react.
class NodeHandlerTest : public ClusterHandlerTest {
protected:
    // The node_ids of a new cluster of alice's project, by node_index.
    std::vector<std::uint64_t> nodes_of(const std::string& cluster_uuid) {
        std::vector<std::uint64_t> ids;
        // Ordering by node_index makes ids[0] the node with index 0, which the listing test later
        // checks as "node_index" 0.
        for (const auto& row : tx().query("SELECT node_id FROM nodes WHERE cluster_id=? ORDER BY node_index",
                                          cluster_id_of(cluster_uuid)))
            ids.push_back(row.get_u64(0).value());
        return ids;
    }
    std::string text_of(std::string_view column, std::uint64_t node_id) {
        // The column name is formatted into the statement and only node_id is bound, so callers
        // pass fixed column names.
        return tx()
            .query_first(fmt::format("SELECT {} FROM nodes WHERE node_id=?", column), node_id)
            ->get_string(0)
            .value();
    }
    void set_ips(std::uint64_t node_id, std::string_view frontend, std::string_view backend) {
        // The texts are written as stored, joined by commas. This lets a case start from a form
        // such as ",A," that a handler call would not store.
        tx().exec("UPDATE nodes SET frontend_ips=?, backend_ips=? WHERE node_id=?", frontend, backend, node_id);
    }
    void seen_at(std::uint64_t node_id, std::int64_t at) {
        // Times are unix seconds; the activity tests compute them from now_unix().
        tx().exec("UPDATE nodes SET last_seen_tstamp=? WHERE node_id=?", at, node_id);
    }
    // The reply's dump, or the error's text.
    template <class F>
    static std::string outcome(F&& f) {
        std::string result;
        const auto error = error_of([&] { result = f().dump(); });
        // error_of yields "(no error)" when nothing was thrown, so the result is either the
        // reply's JSON text or the error's text.
        return error == "(no error)" ? result : error;
    }
    // Runs `attempt(now)` until the clock second stayed the same while it ran, so a boundary computed from `now` is
    // the one the handler saw. `attempt` must set up every row it relies on itself.
    template <class F>
    static auto at_one_clock_second(F&& attempt) {
        for (;;) {
            // If the second changes while attempt runs, the whole attempt runs again. Because
            // attempt rewrites its own rows, the earlier pass leaves nothing it depends on.
            const std::int64_t now = now_unix();
            auto result = attempt(now);
            if (now_unix() == now) return result;
        }
    }
};

constexpr const char* REFUSED = "Cannot remove or change IP addresses on active nodes. Only adding new IPs is allowed.";

// Each vector becomes a JSON array of strings, so an empty vector sends [] rather than omitting
// the key.
json ips_body(const std::string& uuid, std::vector<std::string> frontend, std::vector<std::string> backend) {
    return {{"node_uuid", uuid}, {"frontend_ips", frontend}, {"backend_ips", backend}};
}

TEST_F(NodeHandlerTest, ActiveNodesMayOnlyGainAddresses) {
    const auto node_id = nodes_of(create(alice, "edge", 1)).front();
    const auto uuid = node_uuid(node_id);
    struct Case {
        const char* name;
        std::string stored_front, stored_back;
        std::vector<std::string> front, back;
        const char* expected;  // nullptr: accepted
        std::string logged_ip = "";
    };
    // Accepted changes are compared as sets of addresses per list: order does not matter, " A"
    // does not match "A", and empty pieces of the stored text are ignored. When both lists lose an
    // address, the front-end one is reported.
    const std::vector<Case> cases = {
        {"reordered and added", "A,B", "", {"B", "A", "C"}, {}, nullptr},
        {"front-end address dropped", "A,B", "", {"B"}, {}, REFUSED, "frontend IP 'A'"},
        {"leading blank is another address", "A", "", {" A"}, {}, REFUSED, "frontend IP 'A'"},
        {"empty pieces are no addresses", ",A,", "", {"A"}, {}, nullptr},
        {"moved to the other list", "A", "", {}, {"A"}, REFUSED, "frontend IP 'A'"},
        {"back-end address dropped", "", "X,Y", {}, {"Y", "", "Y"}, REFUSED, "backend IP 'X'"},
        {"both dropped: the front-end is named", "A", "X", {}, {}, REFUSED, "frontend IP 'A'"},
        {"repeated and empty elements", "A", "X", {"A", "A", ""}, {"", "X"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_ips(node_id, c.stored_front, c.stored_back);
        // Ten seconds ago keeps the node active, so every case goes through the guard.
        seen_at(node_id, now_unix() - 10);
        // A refusal must add exactly one log line, and that line ends with the first address that
        // would be removed.
        const auto lines_before = log_lines().size();
        const auto got =
            outcome([&] { return NodeHandlers::set_node_ips(tx(), alice, ips_body(uuid, c.front, c.back)); });
        if (c.expected == nullptr) {
            EXPECT_EQ(got, "{}");
            // An accepted list is stored joined exactly as sent, repeats and empty elements
            // included; for example {"A","A",""} becomes "A,A,".
            EXPECT_EQ(text_of("frontend_ips", node_id), fmt::format("{}", fmt::join(c.front, ",")));
            EXPECT_EQ(text_of("backend_ips", node_id), fmt::format("{}", fmt::join(c.back, ",")));
        } else {
            EXPECT_EQ(got, c.expected);
            // A refusal leaves both stored texts as they were.
            EXPECT_EQ(text_of("frontend_ips", node_id), c.stored_front);
            EXPECT_EQ(text_of("backend_ips", node_id), c.stored_back);
            ASSERT_EQ(log_lines().size(), lines_before + 1);
            EXPECT_THAT(log_lines().back(), ::testing::EndsWith("attempting to remove " + c.logged_ip));
        }
    }
}

TEST_F(NodeHandlerTest, ActiveMeansSeenWithinThirtyDaysLessOneSecond) {
    const auto node_id = nodes_of(create(alice, "edge", 1)).front();
    const auto uuid = node_uuid(node_id);
    // Seconds before now; a negative age is a last-seen time ahead of the clock. 0 stands for never seen.
    const struct {
        std::int64_t age;
        bool active;
    } cases[] = {{2591999, true}, {2592000, false}, {-3600, true}, {1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age);
        // The 30-day boundary is exact to the second, so the age has to be measured from the same
        // second the handler reads.
        const auto got = at_one_clock_second([&](std::int64_t now) {
            set_ips(node_id, "A", "B");
            seen_at(node_id, now - c.age);
            // Two empty lists drop the stored A and B, so a refusal here means the node counted as
            // active.
            return outcome([&] { return NodeHandlers::set_node_ips(tx(), alice, ips_body(uuid, {}, {})); });
        });
        EXPECT_EQ(got, c.active ? REFUSED : "{}");
    }
    // Never seen: two empty lists are stored as two empty texts.
    set_ips(node_id, "A", "B");
    seen_at(node_id, 0);
    EXPECT_EQ(outcome([&] { return NodeHandlers::set_node_ips(tx(), alice, ips_body(uuid, {}, {})); }), "{}");
    EXPECT_EQ(text_of("frontend_ips", node_id), "");
    EXPECT_EQ(text_of("backend_ips", node_id), "");
}

TEST_F(NodeHandlerTest, AddressAndDescriptionRefusals) {
    const auto node_id = nodes_of(create(alice, "edge", 1)).front();
    const auto uuid = node_uuid(node_id);
    // lab_user belongs to acme's lab project, a different project of the same entity, while bob
    // belongs to another tenant.
    const auto lab_user = user_in(acme, lab);
    set_ips(node_id, "A", "B");
    tx().exec("UPDATE nodes SET node_descr='kept' WHERE node_id=?", node_id);

    const json number_in_list = {{"node_uuid", uuid}, {"frontend_ips", {"A", 5}}, {"backend_ips", json::array()}};
    const std::string too_long(513, 'x');
    const struct {
        const char* name;
        std::function<json()> call;
        const char* expected;
    } cases[] = {
        {"a number in a list", [&] { return NodeHandlers::set_node_ips(tx(), alice, number_in_list); },
         "Invalid Input"},
        // The lists are stored joined by ",": an element holding one would come back as two addresses.
        {"the separator in a front-end element",
         [&] {
             return NodeHandlers::set_node_ips(tx(), alice, ips_body(uuid, {"A", "10.9.9.1,10.9.9.2"}, {"B"}));
         },
         "Invalid Input"},
        {"the separator alone in a back-end element",
         [&] {
             return NodeHandlers::set_node_ips(tx(), alice, ips_body(uuid, {"A"}, {"B", ","}));
         },
         "Invalid Input"},
        {"other tenant", [&] { return NodeHandlers::set_node_ips(tx(), bob, ips_body(uuid, {"Z"}, {})); },
         "Failed to get node"},
        {"other project of the entity",
         [&] { return NodeHandlers::set_node_ips(tx(), lab_user, ips_body(uuid, {"Z"}, {})); }, "Failed to get node"},
        {"text longer than its column",
         [&] { return NodeHandlers::set_node_ips(tx(), alice, ips_body(uuid, {too_long}, {})); },
         "Failed to update node IPs"},
        {"description of another tenant",
         [&] {
             return NodeHandlers::set_node_descr(tx(), bob, {{"node_uuid", uuid}, {"node_descr", "x"}});
         },
         "Failed to get node"},
        {"description not a text",
         [&] {
             return NodeHandlers::set_node_descr(tx(), alice, {{"node_uuid", uuid}, {"node_descr", 1}});
         },
         "Invalid Input"},
        {"description longer than its column",
         [&] {
             return NodeHandlers::set_node_descr(tx(), alice,
                                                 {{"node_uuid", uuid}, {"node_descr", std::string(1025, 'd')}});
         },
         "Failed to update node description"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.call), c.expected);
        // Every refusal, whether from input checks, lookup or the database, leaves all three
        // columns untouched.
        EXPECT_EQ(text_of("frontend_ips", node_id), "A");
        EXPECT_EQ(text_of("backend_ips", node_id), "B");
        EXPECT_EQ(text_of("node_descr", node_id), "kept");
    }
    // A number in a list is refused before the node is looked up: the getter's line is the only one.
    // (Checked through the lines of a fresh call.)
    const auto before = log_lines().size();
    outcome([&] { return NodeHandlers::set_node_ips(tx(), alice, number_in_list); });
    ASSERT_EQ(log_lines().size(), before + 1);
    EXPECT_THAT(log_lines().back(), ::testing::HasSubstr("set_node_ips: /frontend_ips not found in"));

    EXPECT_EQ(outcome([&] {
                  return NodeHandlers::set_node_descr(tx(), alice, {{"node_uuid", uuid}, {"node_descr", ""}});
              }),
              "{}");
    // An empty description is accepted and stored as empty.
    EXPECT_EQ(text_of("node_descr", node_id), "");
    EXPECT_EQ(outcome([&] {
                  return NodeHandlers::set_node_descr(tx(), alice, {{"node_uuid", uuid}, {"node_descr", " rack 4 \n"}});
              }),
              "{}");
    // Descriptions are stored verbatim, with no trimming of spaces or newlines.
    EXPECT_EQ(text_of("node_descr", node_id), " rack 4 \n");
}
TEST_F(NodeHandlerTest, ThreeNodeShapesSplitAddressesDifferently) {
    const auto cluster_uuid = create(alice, "edge", 4);
    const auto ids = nodes_of(cluster_uuid);
    // The empty middle piece and the empty front-end text show how each read splits stored
    // addresses.
    set_ips(ids[0], "", "10.0.0.1,,10.0.0.2");
    tx().exec("UPDATE nodes SET is_storage_server=1, node_descr='rack' WHERE node_id=?", ids[0]);
    NodeSpecs specs;
    specs.cpu_model = "Xeon";
    // Only ids[1] gets a specs row, so only its listing carries specs.
    specs.store(tx(), ids[1]);
    const auto uuid = node_uuid(ids[0]);

    const auto one = NodeHandlers::get_node_by_uuid(tx(), alice, {{"node_uuid", uuid}});
    EXPECT_EQ(one, json({{"node_uuid", uuid},
                         {"node_name", "-"},
                         {"node_descr", "rack"},
                         {"frontend_ips", json::array()},
                         {"backend_ips", {"10.0.0.1", "10.0.0.2"}},
                         {"is_storage_server", true},
                         {"placement_tag_mask", 0},
                         {"last_seen_tstamp", 0}}));

    const auto listed = NodeHandlers::get_nodes_by_cluster_uuid(tx(), alice, {{"cluster_uuid", cluster_uuid}});
    ASSERT_EQ(listed["nodes"].size(), 4u);
    for (const auto& node : listed["nodes"]) {
        if (node["node_uuid"] == uuid) {
            // The cluster listing keeps empty pieces: "" gives [""] and the middle piece stays "".
            EXPECT_EQ(node["frontend_ips"], json({""}));
            EXPECT_EQ(node["backend_ips"], json({"10.0.0.1", "", "10.0.0.2"}));
            EXPECT_EQ(node["node_index"], 0);
            EXPECT_EQ(
                node["blockserver"],
                json({{"engine", "rocksdb"}, {"network", "backend"}, {"path", "/var/lib/velmorfs"}, {"port", 14990}}));
            EXPECT_TRUE(node["specs"].is_null());
        } else {
            EXPECT_FALSE(node.contains("blockserver"));
            if (node["node_uuid"] == node_uuid(ids[1])) {
                EXPECT_EQ(node["specs"]["cpu_model"], "Xeon");
            }
        }
    }

    const auto by_name = corvane::ClusterHandlers::get_cluster_by_name(tx(), alice, {{"cluster_name", "edge"}});
    for (const auto& node : by_name["nodes"]) {
        if (node["node_uuid"] != uuid) continue;
        // Lookup by cluster name splits addresses like the listing but adds no block-server entry.
        EXPECT_EQ(node["frontend_ips"], json({""}));
        EXPECT_EQ(node["backend_ips"], json({"10.0.0.1", "", "10.0.0.2"}));
        EXPECT_FALSE(node.contains("blockserver"));
    }
    const auto by_uuid = corvane::ClusterHandlers::get_cluster_by_uuid(tx(), alice, {{"cluster_uuid", cluster_uuid}});
    for (const auto& node : by_uuid["nodes"]) {
        if (node["node_uuid"] == uuid) {
            // Lookup by cluster UUID gives an empty front-end list, like the single-node read.
            EXPECT_EQ(node["frontend_ips"], json::array());
        }
    }
}

TEST_F(NodeHandlerTest, ReadsStayInTheCallersProject) {
    const auto cluster_uuid = create(alice, "edge", 1);
    const auto node_id = nodes_of(cluster_uuid).front();
    const auto uuid = node_uuid(node_id);
    const auto lab_user = user_in(acme, lab);
    // std::as_const makes &bob a const Auth*, the same type as &lab_user, so the two fit one
    // initializer list.
    for (const Auth* caller : {&std::as_const(bob), &lab_user}) {
        // Each method reports a different text for a caller outside the project.
        EXPECT_EQ(outcome([&] {
                      return NodeHandlers::get_node_by_uuid(tx(), *caller, {{"node_uuid", uuid}});
                  }),
                  "Node not found");
        EXPECT_EQ(outcome([&] {
                      return NodeHandlers::get_nodes_by_cluster_uuid(tx(), *caller, {{"cluster_uuid", cluster_uuid}});
                  }),
                  "Failed to get cluster");
        EXPECT_EQ(outcome([&] {
                      return NodeHandlers::get_node_specs(tx(), *caller, {{"node_uuid", uuid}});
                  }),
                  "Failed to get node");
    }
    // Without specifications the owner is told so; with them, the request's UUID is added.
    EXPECT_EQ(outcome([&] {
                  return NodeHandlers::get_node_specs(tx(), alice, {{"node_uuid", uuid}});
              }),
              "Failed to get node specs");
    NodeSpecs specs;
    specs.ram_total_kb = 1024;
    specs.store(tx(), node_id);
    const auto got = NodeHandlers::get_node_specs(tx(), alice, {{"node_uuid", uuid}});
    EXPECT_EQ(got["node_uuid"], uuid);
    EXPECT_EQ(got["ram_total_kb"], 1024);
    // Fields left unset come back as null, not omitted, and the request's UUID is added to the
    // reply.
    EXPECT_TRUE(got["cpu_max_frequency_mhz"].is_null());

    // A cluster created without nodes lists an empty array rather than an error.
    EXPECT_EQ(NodeHandlers::get_nodes_by_cluster_uuid(tx(), alice, {{"cluster_uuid", create(alice, "bare")}}),
              json::parse(R"({"nodes": []})"));
}

TEST_F(NodeHandlerTest, CountsByTenantOrOwnProject) {
    const auto ids = nodes_of(create(alice, "edge", 3));
    const auto lab_ids = nodes_of(create(user_in(acme, lab), "lab", 1));
    create(bob, "remote", 2);
    const auto count_of = [&](const Auth& caller, const std::string& scope) {
        return outcome([&] { return NodeHandlers::get_nodes_count(tx(), caller, {{"scope", scope}}); });
    };
    // Online means seen 120 seconds ago or later, pinned to one clock second.
    const auto home_counts = at_one_clock_second([&](std::int64_t now) {
        // Seen at now-120 counts as online and now-121 does not. ids[2] was never seen, so home
        // has 3 nodes with 1 online.
        seen_at(ids[0], now - 120);
        seen_at(ids[1], now - 121);
        // The lab node, seen 50 seconds ahead, counts as online. "all" covers home and lab, giving
        // 4 nodes with 2 online, and excludes bob's clusters.
        seen_at(lab_ids[0], now + 50);
        return std::make_pair(count_of(alice, home.project_uuid), count_of(alice, "all"));
    });
    EXPECT_EQ(home_counts.first, R"({"nodes_count":3,"nodes_online":1})");
    EXPECT_EQ(home_counts.second, R"({"nodes_count":4,"nodes_online":2})");
    EXPECT_EQ(count_of(alice, lab.project_uuid), R"({"nodes_count":1,"nodes_online":1})");
    EXPECT_EQ(count_of(bob, "all"), R"({"nodes_count":2,"nodes_online":0})");
    // Another tenant's project is no project, like an unknown UUID or "all" in other letters.
    EXPECT_EQ(count_of(bob, home.project_uuid), "No project");
    EXPECT_EQ(count_of(alice, away.project_uuid), "No project");
    EXPECT_EQ(count_of(alice, "ALL"), "No project");
    const auto quiet = add_entity("quiet");
    // An entity without clusters gets zero counts, not an error.
    EXPECT_EQ(count_of(user_in(quiet, add_project(quiet, "q")), "all"), R"({"nodes_count":0,"nodes_online":0})");
}

TEST_F(NodeHandlerTest, StorageServerFlagNeedsFourNodesInEitherDirection) {
    const auto small = nodes_of(create(alice, "small", 3));
    const auto large = nodes_of(create(alice, "large", 4));
    const auto flag_of = [&](std::uint64_t id) {
        return tx().query_first("SELECT is_storage_server FROM nodes WHERE node_id=?", id)->get_u64(0).value();
    };
    const auto set = [&](const Auth& caller, std::uint64_t id, json enable) {
        return outcome([&] {
            return NodeHandlers::set_node_storage_server(tx(), caller,
                                                         {{"node_uuid", node_uuid(id)}, {"enable", enable}});
        });
    };
    constexpr const char* TOO_SMALL = "VelmorFS needs at least 4 nodes per cluster to configure storage servers";
    // A 3-node cluster refuses both enabling and disabling the flag, and the flag stays 0.
    EXPECT_EQ(set(alice, small[0], true), TOO_SMALL);
    EXPECT_EQ(set(alice, small[0], false), TOO_SMALL);
    EXPECT_EQ(flag_of(small[0]), 0u);
    EXPECT_EQ(set(alice, large[0], true), R"({"ok":true})");
    // Setting the same value again still succeeds.
    EXPECT_EQ(set(alice, large[0], true), R"({"ok":true})");
    EXPECT_EQ(flag_of(large[0]), 1u);
    // "enable" must be a JSON boolean; 1 and "true" are refused.
    EXPECT_EQ(set(alice, large[1], 1), "Invalid Input");
    EXPECT_EQ(set(alice, large[1], "true"), "Invalid Input");
    EXPECT_EQ(set(bob, large[0], false), "Failed to get node");
    EXPECT_EQ(set(user_in(acme, lab), large[0], false), "Failed to get node");
    // None of the refused calls changed the stored flag.
    EXPECT_EQ(flag_of(large[0]), 1u);

    // The read echoes the UUID as sent.
    const auto uuid = node_uuid(large[0]);
    EXPECT_EQ(NodeHandlers::get_node_storage_server(tx(), alice, {{"node_uuid", uuid}}),
              json({{"is_storage_server", true}, {"node_uuid", uuid}}));
    EXPECT_EQ(outcome([&] {
                  return NodeHandlers::get_node_storage_server(tx(), bob, {{"node_uuid", uuid}});
              }),
              "Failed to get storage server status");
}

TEST_F(NodeHandlerTest, OnlyAddedBitsAboveTheReservedByteNeedANonBlankName) {
    const auto node_id = nodes_of(create(alice, "edge", 1)).front();
    const auto uuid = node_uuid(node_id);
    // The bit values of 256 ('ssd'), 512 ('old') and 1024 (a blank name) lie above the low byte.
    // Bit 2048 has no row.
    tx().exec(
        "INSERT INTO placement_tags (bit_value, placement_tag_name) VALUES (256, 'ssd'), (512, 'old'), "
        "(1024, '  ')");
    const auto mask_of = [&] {
        return tx().query_first("SELECT placement_tag_mask FROM nodes WHERE node_id=?", node_id)->get_u64(0).value();
    };
    const auto set = [&](const Auth& caller, json body) {
        // As the request parser reads it: a non-negative integer is an unsigned number.
        return outcome([&] { return NodeHandlers::set_node_placement_tags(tx(), caller, json::parse(body.dump())); });
    };
    const auto mask_body = [&](json mask) { return json{{"node_uuid", uuid}, {"placement_tag_mask", mask}}; };
    const struct {
        json body;
        const char* expected;
        std::uint64_t mask_after;
    } cases[] = {
        {mask_body(0x1 | 0x4), R"({"ok":true})", 0x5},         // reserved bits only, no lookup
        {mask_body(0x5 | 0x100), R"({"ok":true})", 0x105},     // named bit added
        {mask_body(0x105 | 0x800), "Invalid request", 0x105},  // no catalogue row
        {mask_body(0x105 | 0x400), "Invalid request", 0x105},  // a blank name
        {mask_body(0x10000), "Invalid request", 0x105},
        {mask_body(-1), "Invalid request", 0x105},
        {mask_body(1.5), "Invalid request", 0x105},
        {mask_body("5"), "Invalid request", 0x105},
        {json{{"node_uuid", uuid}}, "Invalid request", 0x105},
        {json{{"placement_tag_mask", 1}}, "Invalid request", 0x105},
        {mask_body(0x200), R"({"ok":true})", 0x200},
        {mask_body(0), R"({"ok":true})", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        EXPECT_EQ(set(alice, c.body), c.expected);
        EXPECT_EQ(mask_of(), c.mask_after);
    }
    // A bit the node already holds stays settable after its name went blank: nothing is added.
    EXPECT_EQ(set(alice, mask_body(0x200)), R"({"ok":true})");
    tx().exec("UPDATE placement_tags SET placement_tag_name=' ' WHERE bit_value=512");
    // 0x200 is already held and 0x2 lies in the low byte, so nothing needs a name.
    EXPECT_EQ(set(alice, mask_body(0x200 | 0x2)), R"({"ok":true})");
    EXPECT_EQ(set(alice, mask_body(0x2)), R"({"ok":true})");
    // 0x200 is no longer held after the previous call, so it counts as added, and its blank name
    // refuses it.
    EXPECT_EQ(set(alice, mask_body(0x2 | 0x200)), "Invalid request");

    // A missing mask names the node_uuid that was read; an unknown node is not looked up for a bad mask.
    const auto before = log_lines().size();
    set(alice, json{{"node_uuid", uuid}});
    EXPECT_THAT(log_lines().back(),
                ::testing::HasSubstr("missing/invalid placement_tag_mask node_uuid='" + uuid + "'"));
    EXPECT_EQ(log_lines().size(), before + 2);  // the getter's line, then the handler's

    // Another tenant and another project of the same entity both get the setter's failure text,
    // and the mask stays 0x2.
    EXPECT_EQ(set(bob, mask_body(0)), "Failed to set node placement tags");
    EXPECT_EQ(set(user_in(acme, lab), mask_body(0)), "Failed to set node placement tags");
    EXPECT_EQ(mask_of(), 0x2u);
    EXPECT_EQ(NodeHandlers::get_node_placement_tags(tx(), alice, {{"node_uuid", uuid}}),
              json({{"node_uuid", uuid}, {"placement_tag_mask", 2}}));
    EXPECT_EQ(outcome([&] {
                  return NodeHandlers::get_node_placement_tags(tx(), bob, {{"node_uuid", uuid}});
              }),
              "Failed to get node placement tags");
    EXPECT_EQ(outcome([&] {
                  // A node_uuid that is not a text is refused before any lookup.
                  return NodeHandlers::get_node_placement_tags(tx(), alice, {{"node_uuid", 5}});
              }),
              "Invalid request");
}

}  // namespace
}  // namespace jix::testing
