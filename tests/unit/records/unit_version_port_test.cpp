/*
 * Tests the rules that map a unit version's internal ports to external ports for each replica.
 * assigned_port gives replica n the port base plus stride times n, or no port when the result is
 * 0, passes 65535 or overflows. validate_with_existing rejects a candidate whose internal port
 * already exists in another rule with the same protocol. It also rejects a candidate whose
 * external port meets another rule's on the same protocol and replica, and it throws an Error with
 * a compact JSON message. row_to_model names the column that fails to convert.
 */
#include "jixshared/records/unit_version_port.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "jixshared/util/error.hpp"

namespace jix::testing {
namespace {

using nlohmann::json;

// Every rule built here belongs to unit version 1; stride and protocol default to 1 and TCP.
UnitVersionPort rule(std::uint64_t id, std::uint64_t internal, std::uint64_t base, std::uint64_t stride = 1,
                     Protocol protocol = Protocol::TCP) {
    return {.id = id,
            .unit_version_id = 1,
            .internal_port = internal,
            .external_base_port = base,
            .stride = stride,
            .protocol = protocol};
}

// The JSON error of the check, or null when it passes.
json check(const std::vector<UnitVersionPort>& stored, const UnitVersionPort& candidate, std::uint32_t replicas) {
    try {
        UnitVersionPort::validate_with_existing(stored, candidate, replicas);
        return nullptr;
    } catch (const Error& e) {
        // Parsing the message lets the expected JSON be written with any key order and spacing.
        return json::parse(e.message());
    }
}

TEST(AssignedPort, SaturatesAndAcceptsOnlyPorts1To65535) {
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t base, stride;
        std::uint32_t replica;
        AssignedPort expected;
    };
    // Worked cases: 30000 + 100 × 3 gives 30300. 65535 + 1 × 1 passes 65535 and gives no port.
    // Stride 0 keeps the base for every replica. MAX/2 × 3 overflows 64 bits and saturates instead
    // of wrapping, so it is rejected too.
    for (const auto& c :
         {Case{65535, 1, 0, {true, 65535}}, Case{65535, 1, 1, {}}, Case{1, 0, 7, {true, 1}}, Case{0, 0, 0, {}},
          Case{30000, 100, 3, {true, 30300}}, Case{1, MAX / 2, 3, {}}, Case{MAX, 0, 0, {}}}) {
        EXPECT_EQ(assigned_port(c.base, c.stride, c.replica), c.expected)
            << c.base << " " << c.stride << " " << c.replica;
    }
}

TEST(PortRuleCheck, InternalPortsAreUniquePerProtocol) {
    const std::vector<UnitVersionPort> stored = {rule(1, 80, 30080), rule(2, 443, 30443)};
    EXPECT_EQ(check(stored, rule(0, 80, 31000), 1), json::parse(R"j({"code": "INTERNAL_PORT_CONFLICT",
        "message": "internal_port 80 (TCP) already exists on this unit version (rule id 1)",
        "details": {"internal_port": 80, "protocol": "TCP", "existing_rule_id": 1}})j"));
    EXPECT_EQ(check(stored, rule(0, 80, 31000, 1, Protocol::UDP), 1), nullptr);
    // A rule updated with its own internal port does not conflict with itself.
    EXPECT_EQ(check(stored, rule(1, 80, 31000), 1), nullptr);
    // The error text is compact JSON with its keys in byte order.
    try {
        // Zero replicas still runs the internal port check, and base port 1 is itself valid.
        UnitVersionPort::validate_with_existing(stored, rule(0, 443, 1), 0);
        ADD_FAILURE() << "no conflict found";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(),
                  R"j({"code":"INTERNAL_PORT_CONFLICT","details":{"existing_rule_id":2,"internal_port":443,)j"
                  R"j("protocol":"TCP"},"message":"internal_port 443 (TCP) already exists on this unit version )j"
                  R"j((rule id 2)"})j");
    }
}

TEST(PortRuleCheck, ExternalPortsAreClaimedPerProtocolAndReplica) {
    // 30000/30001 at replica 0, 30001/30002 at replica 1: each key differs in its replica number.
    EXPECT_EQ(check({rule(1, 80, 30000)}, rule(0, 81, 30001), 2), nullptr);
    // The stored rule is reported as prev_rule_id and the candidate as rule_id.
    EXPECT_EQ(check({rule(1, 80, 30000)}, rule(0, 81, 30000), 2), json::parse(R"j({"code": "EXTERNAL_PORT_CONFLICT",
        "message": "Port conflict between rule 1 and rule 0 at replica 0: port 30000 protocol TCP",
        "details": {"prev_rule_id": 1, "rule_id": 0, "replica": 0, "port": 30000, "protocol": "TCP"}})j"));
    EXPECT_EQ(check({rule(1, 80, 30000)}, rule(0, 81, 30000, 1, Protocol::UDP), 2), nullptr);
    // No replicas, no external check.
    EXPECT_EQ(check({rule(1, 80, 30000)}, rule(0, 81, 30000), 0), nullptr);
    // A stored rule that overflows fails the check even when the candidate is fine.
    EXPECT_EQ(check({rule(1, 80, 65535)}, rule(0, 81, 1000), 2), json::parse(R"j({"code": "EXTERNAL_PORT_OVERFLOW",
        "message": "Rule 1 would produce invalid external port at replica 1",
        "details": {"rule_id": 1, "replica": 1}})j"));
}

TEST(PortRuleRow, AColumnThatDoesNotConvertIsNamed) {
    using V = db::Row::Value;
    // Builds a valid row in the column order id, unit_version_id, internal_port, protocol,
    // external_base_port, stride, then puts a string into the one column under test. The Error
    // message is that column's name alone.
    const auto row_with = [](std::size_t bad) {
        std::vector<V> values = {V{std::uint64_t{1}}, V{std::uint64_t{2}},     V{std::uint64_t{80}},
                                 V{std::uint64_t{0}}, V{std::uint64_t{30080}}, V{std::uint64_t{1}}};
        values[bad] = V{std::string("x")};
        return db::Row(values);
    };
    const char* names[] = {"id", "unit_version_id", "internal_port", "protocol", "external_base_port", "stride"};
    for (std::size_t column = 0; column < 6; ++column) {
        try {
            UnitVersionPort::row_to_model(row_with(column));
            ADD_FAILURE() << column;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), names[column]);
        }
    }
}

}  // namespace
}  // namespace jix::testing
