// Port rules of container unit versions and their per-replica listing, against a real database.
#include <fmt/format.h>

#include "corvane/handlers/unit_handlers.hpp"
#include "jixshared/records/unit_version.hpp"
#include "jixshared/records/unit_version_port.hpp"
#include "tests/db/handlers/unit_handler_fixture.hpp"

namespace jix::testing {
namespace {

using corvane::UnitHandlers;
using nlohmann::json;

// Each test starts from one container unit of the owner in `uuid_`. A unit made with create(…, 1),
// as in the cases below, is refused as a command unit, so kind 2 is the one that takes port rules.
class UnitPortTest : public UnitHandlerTest {
protected:
    void SetUp() override {
        UnitHandlerTest::SetUp();
        // The base set-up runs before create(), which uses the fixture's callers. A fresh unit per
        // test makes every rule count below start from zero.
        uuid_ = create(alice, 2);
    }
    // w_add_unit_port on `uuid_` with a rule 80/TCP -> 8000 stride 1, `changes` merged in (a null removes a key).
    json add(const json& changes, const Auth* caller = nullptr, const std::string* uuid = nullptr) {
        json body = {{"unit_uuid", uuid ? *uuid : uuid_},
                     {"internal_port", 80},
                     {"protocol", "TCP"},
                     {"external_base_port", 8000},
                     {"stride", 1}};
        // merge_patch replaces or adds top-level keys, so changes can also bring fields the
        // defaults lack, such as replicas, id or unit_version. For example, {{"stride", nullptr}}
        // sends a body with no stride at all.
        body.merge_patch(changes);
        // The owner calls unless another caller is given. The raw reply comes back, so tests
        // compare success objects and err(...) replies alike.
        return call(&UnitHandlers::add_unit_port, caller ? *caller : alice, body);
    }
    // EXPECT rather than ASSERT keeps the test running after a refused add, which then yields id
    // 0; the dump shows the refusal text.
    std::uint64_t add_ok(const json& changes) {
        const auto reply = add(changes);
        EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
        return reply.value("id", std::uint64_t{0});
    }
    // Reads the newest version's rows straight from the table, not through a handler, so a count
    // shows exactly what refusals did or did not write.
    std::vector<UnitVersionPort> rules(const std::string& uuid) {
        return UnitVersionPort::list_by_unit_version(tx(), newest_version_id(uuid));
    }

    std::string uuid_;
};

TEST_F(UnitPortTest, ProtocolsAndRangeChecks) {
    struct ProtocolCase {
        const char* sent;
        Protocol stored;
    };
    // Only the exact texts "udp" and "UDP" store UDP. Mixed case, an empty text and a trailing
    // space all fall back to TCP rather than being refused.
    const ProtocolCase protocols[] = {
        {"udp", Protocol::UDP}, {"UDP", Protocol::UDP}, {"Udp", Protocol::TCP},
        {"tcp", Protocol::TCP}, {"", Protocol::TCP},    {"UDP ", Protocol::TCP},
    };
    // Gives ports 101 to 106, one per case. A second rule with the same internal port and
    // protocol, or the same external port at the same replica, is refused as a conflict in the
    // next test.
    std::uint64_t port = 100;
    for (const auto& p : protocols) {
        ++port;
        const auto id = add_ok({{"internal_port", port}, {"external_base_port", port}, {"protocol", p.sent}});
        // The id from add_ok is read back from the table, so the check sees the stored protocol
        // rather than the one sent.
        EXPECT_EQ(UnitVersionPort::get_by_id(tx(), id).protocol, p.stored) << p.sent;
    }

    struct Case {
        const char* what;
        json changes;
        std::string text;  // empty: accepted
    };
    // Worked overflows. Base 65535 at replica 1 is 65536. Stride 2^63 at replica 2 is 8000 + 2^64,
    // which wrapping would turn back into the valid 8000, so the refusal shows the sum does not
    // wrap. 4294967298 is 2^32 + 2, and base 65535 overflows at replica 1 whether the count is
    // taken whole or narrowed to 2.
    const Case cases[] = {
        {"internal port 0", {{"internal_port", 0}}, "Internal port must be 1..=65535"},
        {"internal port 65536", {{"internal_port", 65536}}, "Internal port must be 1..=65535"},
        {"external base 0", {{"external_base_port", 0}}, "External base port must be 1..=65535"},
        {"external base 65536", {{"external_base_port", 65536}}, "External base port must be 1..=65535"},
        {"stride 0", {{"stride", 0}}, "Stride must be >= 1"},
        {"the top port for two replicas",
         {{"external_base_port", 65535}, {"replicas", 2}},
         "Candidate rule would overflow ports for replicas"},
        {"a huge stride saturates",
         {{"stride", std::uint64_t{1} << 63}, {"replicas", 3}},
         "Candidate rule would overflow ports for replicas"},
        {"4294967298 replicas are two",
         {{"external_base_port", 65535}, {"replicas", 4294967298ULL}},
         "Candidate rule would overflow ports for replicas"},
        {"missing stride", {{"stride", nullptr}}, "Invalid Input"},
        {"a command unit", {{"unit_uuid", create(alice, 1)}}, "Only container units support port forwarding"},
        {"no such version", {{"unit_version", 5}}, "No Such UnitVersion"},
    };
    // Each refusal must match the whole error reply built by err(), not just its text.
    for (const auto& c : cases) EXPECT_EQ(add(c.changes), err(c.text)) << c.what;
    // Only the six protocol rules exist, so no refused case wrote a row.
    EXPECT_EQ(rules(uuid_).size(), std::size(protocols));

    // Accepted at the edges: the top port for one replica, and any port for no replica at all.
    add_ok({{"internal_port", 65535}, {"external_base_port", 65535}, {"replicas", 1}});
    // With replicas 0 no replica port is computed, so even base 65535 with stride 1000 passes the
    // overflow check.
    add_ok({{"internal_port", 90}, {"external_base_port", 65535}, {"stride", 1000}, {"replicas", 0}});
}

TEST_F(UnitPortTest, ConflictsAreJsonTextsWithSortedKeys) {
    // Rule A is 80/TCP from 8000 with stride 1, so it gets port 8000 at replica 0 and 8001 at
    // replica 1.
    const auto a = add_ok({{"replicas", 2}});
    // A's replica 1 and B's replica 0 share 8001, at different replica indexes.
    add_ok({{"internal_port", 81}, {"external_base_port", 8001}, {"replicas", 2}});
    // Internal 80 again, but as UDP from 9000. Internal ports clash only within one protocol, so
    // this rule is accepted.
    add_ok({{"protocol", "UDP"}, {"external_base_port", 9000}, {"replicas", 2}});
    // The candidate's replica 0 port 8000 meets A's replica 0, and the unsaved candidate appears
    // as rule 0. The error text is itself JSON with keys in sorted order: code, details, message,
    // and inside details port, prev_rule_id, protocol, replica, rule_id. Replica 1 at 8001 would
    // also meet A, but only replica 0 is reported.
    EXPECT_EQ(
        add({{"internal_port", 82}, {"replicas", 2}}),
        err(fmt::format(R"j({{"code":"EXTERNAL_PORT_CONFLICT","details":{{"port":8000,"prev_rule_id":{},)j"
                        R"j("protocol":"TCP","replica":0,"rule_id":0}},"message":"Port conflict between rule {} )j"
                        R"j(and rule 0 at replica 0: port 8000 protocol TCP"}})j",
                        a, a)));
    // External 12000 with stride 7 is free, but the default internal 80/TCP is A's, so this is the
    // internal conflict, reported with A's id.
    EXPECT_EQ(add({{"external_base_port", 12000}, {"stride", 7}}),
              err(fmt::format(R"j({{"code":"INTERNAL_PORT_CONFLICT","details":{{"existing_rule_id":{},)j"
                              R"j("internal_port":80,"protocol":"TCP"}},"message":"internal_port 80 (TCP) already )j"
                              R"j(exists on this unit version (rule id {})"}})j",
                              a, a)));
    // A rule updated to its own values does not conflict with itself.
    EXPECT_EQ(add({{"id", a}, {"replicas", 2}}), (json{{"id", a}, {"ok", true}}));

    // A stored rule that overflows under the request's count fails every change of the version.
    const auto d = add_ok({{"internal_port", 83}, {"external_base_port", 65000}, {"replicas", 1}});
    // D, at base 65000 with stride 1, reaches 65535 at replica 535 and 65536 at replica 536. So
    // 600 replicas fail on the stored rule D, while the candidate itself, using ports 100 to 699,
    // fits.
    EXPECT_EQ(add({{"internal_port", 84}, {"external_base_port", 100}, {"replicas", 600}}),
              err(fmt::format(R"j({{"code":"EXTERNAL_PORT_OVERFLOW","details":{{"replica":536,"rule_id":{}}},)j"
                              R"j("message":"Rule {} would produce invalid external port at replica 536"}})j",
                              d, d)));

    // An id that names no rule of the addressed version, here or elsewhere, is not found and writes nothing.
    const auto other = create(alice, 2);
    // A rule with the same defaults on another unit is accepted: rules of a different unit's
    // version do not conflict with these.
    const auto elsewhere = add_ok({{"unit_uuid", other}});
    // One id belongs to a rule on the other unit, and d + 1000 is taken to name no rule. Both give
    // "Not Found" when used to update through uuid_.
    for (const auto id : {elsewhere, d + 1000}) {
        EXPECT_EQ(add({{"id", id}, {"internal_port", 85}}), err("Not Found")) << id;
    }
    // The other unit's rule still has internal port 80, so the refused update did not touch it.
    EXPECT_EQ(UnitVersionPort::get_by_id(tx(), elsewhere).internal_port, 80u);
    // The four rows are A, B, C and D; none of the refused adds or updates added a row.
    EXPECT_EQ(rules(uuid_).size(), 4u);
}

TEST_F(UnitPortTest, FrozenOnlyGuardsTheNewestVersion) {
    // The rule goes to version 1, the newest at this point.
    const auto v1_rule = add_ok(json::object());
    // ASSERT, because every later step needs version 2 to exist and be the newest.
    ASSERT_EQ(call(&UnitHandlers::create_unit_new_version, alice, {{"unit_uuid", uuid_}}).value("version", 0), 2);
    // There is no unit_version in the body, so this rule goes to version 2.
    const auto v2_rule = add_ok(json::object());
    // Setting tags on version 1 leaves that older version frozen, which the next two changes rely
    // on.
    ASSERT_EQ(call(&UnitHandlers::update_unit_version_tags_for_version, alice,
                   {{"unit_uuid", uuid_}, {"version", 1}, {"version_tags", 1}}),
              (json{{"ok", true}}));
    // The older frozen version is changed without a frozen check.
    EXPECT_EQ(add({{"unit_version", 1}, {"id", v1_rule}, {"stride", 2}}), (json{{"id", v1_rule}, {"ok", true}}));
    // Deleting from the frozen version 1 is accepted as well.
    EXPECT_EQ(call(&UnitHandlers::delete_unit_port, alice, {{"unit_uuid", uuid_}, {"id", v1_rule}}),
              (json{{"ok", true}}));

    // Setting tags through the unnumbered call freezes the newest version, version 2.
    ASSERT_EQ(call(&UnitHandlers::update_unit_version_tags, alice, {{"unit_uuid", uuid_}, {"version_tags", 1}}),
              (json{{"ok", true}}));
    const std::string frozen = "This version is frozen; create a new version to modify port rules";
    // Without unit_version the newest version, version 2, is addressed and meets the frozen guard.
    EXPECT_EQ(add({{"internal_port", 81}}), err(frozen));
    // Naming version 2 explicitly meets the same guard.
    EXPECT_EQ(add({{"unit_version", 2}, {"internal_port", 81}}), err(frozen));
    // Deleting a rule of the frozen newest version is refused with the same text.
    EXPECT_EQ(error(&UnitHandlers::delete_unit_port, alice, {{"unit_uuid", uuid_}, {"id", v2_rule}}), frozen);
    // rules() reads version 2, which keeps its one rule.
    EXPECT_EQ(rules(uuid_).size(), 1u);
}

TEST_F(UnitPortTest, DeleteTakesOnlyARuleOfTheAddressedUnit) {
    const auto rule = add_ok(json::object());
    const auto mine_too = create(alice, 2);
    // This is a container unit of the other tenant, created with that tenant's registry.
    const auto bobs = create(bob, 2, {{"container_registry_uuid", away_registry.container_registry_uuid}});
    struct Case {
        const char* what;
        const Auth* caller;
        json body;
        std::string text;
    };
    // "Not Found" means the unit resolved but the rule is not one of its rules. "No Such Unit"
    // means the caller cannot see the unit at all, and that is checked before the rule.
    const Case cases[] = {
        {"through another tenant's unit", &bob, {{"unit_uuid", bobs}, {"id", rule}}, "Not Found"},
        {"through another unit of the owner", &alice, {{"unit_uuid", mine_too}, {"id", rule}}, "Not Found"},
        {"another tenant naming the unit", &bob, {{"unit_uuid", uuid_}, {"id", rule}}, "No Such Unit"},
        {"a command unit",
         &alice,
         {{"unit_uuid", create(alice, 1)}, {"id", rule}},
         "Only container units support port forwarding"},
        {"no such rule", &alice, {{"unit_uuid", uuid_}, {"id", rule + 1000}}, "Not Found"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error(&UnitHandlers::delete_unit_port, *c.caller, c.body), c.text) << c.what;
    }
    // The refusals removed nothing; the owner's own delete then succeeds.
    EXPECT_EQ(rules(uuid_).size(), 1u);
    EXPECT_EQ(call(&UnitHandlers::delete_unit_port, alice, {{"unit_uuid", uuid_}, {"id", rule}}), (json{{"ok", true}}));
    EXPECT_TRUE(rules(uuid_).empty());
}

TEST_F(UnitPortTest, ListingShowsEveryReplicasPort) {
    // At add time one replica is checked, and 65534 fits.
    const auto id = add_ok({{"external_base_port", 65534}, {"replicas", 1}});
    const auto version_id = newest_version_id(uuid_);
    // For 3 replicas, replica 0 gets 65534 and replica 1 gets 65535. Replica 2 would get 65536, so
    // it is listed in invalid_replicas instead of failing the request.
    const json rule_3 = {
        {"assignments", {{{"external_port", 65534}, {"replica", 0}}, {{"external_port", 65535}, {"replica", 1}}}},
        {"external_base_port", 65534},
        {"id", id},
        {"internal_port", 80},
        {"invalid_replicas", {2}},
        {"protocol", "TCP"},
        {"stride", 1},
        {"unit_version_id", version_id}};
    const json body = {{"unit_uuid", uuid_}, {"replicas", 3}};
    EXPECT_EQ(call(&UnitHandlers::list_unit_ports, alice, body),
              (json{{"ports", {rule_3}}, {"replicas", 3}, {"unit_version_id", version_id}}));
    // Preview returns the same rule entries as the listing, under "preview" instead of "ports".
    EXPECT_EQ(call(&UnitHandlers::preview_unit_ports, alice, body),
              (json{{"preview", {rule_3}}, {"replicas", 3}, {"unit_version_id", version_id}}));

    // With replicas 0 the rule is still listed, with both arrays empty.
    auto rule_0 = rule_3;
    rule_0["assignments"] = json::array();
    rule_0["invalid_replicas"] = json::array();
    EXPECT_EQ(call(&UnitHandlers::list_unit_ports, alice, {{"unit_uuid", uuid_}, {"replicas", 0}}),
              (json{{"ports", {rule_0}}, {"replicas", 0}, {"unit_version_id", version_id}}));

    // Without /replicas a unit with node_cnt 0 counts one replica.
    const auto empty = create(alice, 2, {{"node_cnt", 0}});
    EXPECT_EQ(call(&UnitHandlers::list_unit_ports, alice, {{"unit_uuid", empty}}),
              (json{{"ports", json::array()}, {"replicas", 1}, {"unit_version_id", newest_version_id(empty)}}));

    // 65536 is one past the bound. 2^32 - 1 and 2^32 show the bound is checked on the full value,
    // since 2^32 narrowed to 32 bits would be 0 and pass.
    for (const std::uint64_t replicas : {65536ULL, 4294967295ULL, 4294967296ULL}) {
        for (const auto handler : {&UnitHandlers::list_unit_ports, &UnitHandlers::preview_unit_ports}) {
            EXPECT_EQ(error(handler, alice, {{"unit_uuid", uuid_}, {"replicas", replicas}}),
                      "Replicas must be 0..=65535")
                << replicas;
        }
    }
    // The other tenant cannot see the unit, so it cannot list its rules.
    EXPECT_EQ(error(&UnitHandlers::list_unit_ports, bob, {{"unit_uuid", uuid_}}), "No Such Unit");
}

TEST_F(UnitPortTest, ListingIsBoundedBeforeAnythingIsBuilt) {
    const std::string too_many = "Too many replicas to list";
    // The count taken from the unit is bounded like a sent one, before any narrowing (2^32 is not 0); any node
    // count is still stored and listed with a /replicas of the request's own.
    struct NodeCase {
        std::uint64_t node_cnt;
        std::uint64_t replicas;  // 0 with `refused`
        bool refused;
    };
    // 65535 is the largest node count that lists. Every larger one is refused, 2^32 and 2^32 + 1
    // included, though narrowed to 32 bits they would be 0 and 1.
    const NodeCase nodes[] = {{65535, 65535, false},
                              {65536, 0, true},
                              {4294967295ULL, 0, true},
                              {4294967296ULL, 0, true},
                              {4294967297ULL, 0, true}};
    for (const auto& c : nodes) {
        const auto unit = create(alice, 2, {{"node_cnt", c.node_cnt}});
        // Adding a one-replica rule works whatever the unit's node count, because the request's
        // own replicas is used.
        EXPECT_EQ(add({{"replicas", 1}}, nullptr, &unit).value("ok", false), true);
        for (const auto handler : {&UnitHandlers::list_unit_ports, &UnitHandlers::preview_unit_ports}) {
            if (c.refused) {
                EXPECT_EQ(error(handler, alice, {{"unit_uuid", unit}}), too_many) << c.node_cnt;
            } else {
                EXPECT_EQ(call(handler, alice, {{"unit_uuid", unit}}).at("replicas"), c.replicas) << c.node_cnt;
            }
        }
        // With replicas 2 in the request, the unit's node count plays no part: the ports are 8000
        // and 8001.
        EXPECT_EQ(call(&UnitHandlers::list_unit_ports, alice, {{"unit_uuid", unit}, {"replicas", 2}})
                      .at("/ports/0/assignments"_json_pointer),
                  json::parse(R"([{"external_port":8000,"replica":0},{"external_port":8001,"replica":1}])"))
            << c.node_cnt;
    }

    // Rules x replicas: every replica of one rule fits, a second rule halves them. Only replica 0 of these rules
    // has a port, so the entries are small.
    add_ok({{"internal_port", 1000}, {"external_base_port", 1000}, {"stride", 65535}, {"replicas", 1}});
    // Counts the entries per rule, assignments plus invalid replicas, which for these rules add up
    // to the requested count.
    const auto sizes = [&](std::uint64_t replicas) {
        const auto reply =
            call(&UnitHandlers::preview_unit_ports, alice, {{"unit_uuid", uuid_}, {"replicas", replicas}});
        std::vector<std::size_t> out;
        for (const auto& r : reply.at("preview"))
            out.push_back(r.at("assignments").size() + r.at("invalid_replicas").size());
        return out;
    };
    // 1 rule x 65535 replicas = 65535 entries, and this is accepted.
    EXPECT_EQ(sizes(65535), (std::vector<std::size_t>{65535}));
    add_ok({{"internal_port", 1001}, {"external_base_port", 1001}, {"stride", 65535}, {"replicas", 1}});
    // 2 rules x 32768 = 65536 entries are accepted, while 2 x 32769 = 65538 is refused below, so
    // the bound lies between the two.
    EXPECT_EQ(sizes(32768), (std::vector<std::size_t>{32768, 32768}));
    for (const auto handler : {&UnitHandlers::list_unit_ports, &UnitHandlers::preview_unit_ports}) {
        for (const std::uint64_t replicas : {32769, 65535}) {
            EXPECT_EQ(error(handler, alice, {{"unit_uuid", uuid_}, {"replicas", replicas}}), too_many) << replicas;
        }
    }
}

TEST_F(UnitPortTest, ConflictCheckIsBoundedInRulesTimesReplicas) {
    // Rules added one by one at one replica, then one more at a count where every rule still has a port: the check
    // would pair each rule with each replica.
    for (std::uint64_t base = 1; base <= 5; ++base) {
        add_ok({{"internal_port", base}, {"external_base_port", base}, {"replicas", 1}});
    }
    // 6 rules x 60000 replicas = 360000 pairs, and this is refused. Every port still fits, the
    // highest being 6 + 59999 = 60005, so the refusal is about the count alone.
    EXPECT_EQ(add({{"internal_port", 6}, {"external_base_port", 6}, {"replicas", 60000}}),
              err("Too many port rules to check at this replica count"));
    // The refusal wrote nothing.
    EXPECT_EQ(rules(uuid_).size(), 5u);
    // The same rule at 40000 replicas, 6 x 40000 = 240000 pairs, is accepted.
    add_ok({{"internal_port", 6}, {"external_base_port", 6}, {"replicas", 40000}});
}

}  // namespace
}  // namespace jix::testing
