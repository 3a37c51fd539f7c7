// Browser methods fired many at once against one row, each on a connection of its own, as several browser sessions
// and scripts of a busy installation would: every request must be answered as if the requests had come one after
// the other (the one that comes second gets the refusal it would get then, never a generic failure), and what is
// stored must keep the invariant its check exists for.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "jixshared/auth/passwd.hpp"
#include "jixshared/db/pool.hpp"
#include "jixshared/util/random.hpp"
#include "tests/e2e/api/tenant_fixture.hpp"
#include "tests/support/corvane_process.hpp"
#include "tests/support/db_fixture.hpp"

namespace jix::testing {
namespace {

using nlohmann::json;

// Number of calls fired at once in each round; several checks derive their counts from it, e.g.
// the rename case expects REQUESTS - 1 = 19 refusals and the new-versions case expects numbers 2
// through REQUESTS + 1 = 21.
constexpr int REQUESTS = 20;
// Each case and each catalogue runs this many times; a case's round() is called anew for every
// round, so cases that call new_unit get a fresh unit each time.
constexpr int ROUNDS = 3;
constexpr const char* OK = "OK";
// Matched exactly, not as a substring, by the freeze case, so the handler's wording and these
// texts must change together.
constexpr const char* FROZEN_PORTS = "This version is frozen; create a new version to modify port rules";
constexpr const char* FROZEN_ENV = "This version is frozen; create a new version to modify env variables";

// The first column of every row of `sql` as text (a number made one with CONCAT).
template <class... A>
std::vector<std::string> column(std::string_view sql, const A&... params) {
    // Each call takes its own lease and commits its own transaction, so it reads whatever the
    // server has committed by the time it runs.
    auto lease = test_pool()->acquire();
    db::Tx tx(*lease);
    std::vector<std::string> values;
    // A NULL first column comes back as the text "NULL"; newest_version_id then fails in
    // std::stoull, which throws on it.
    for (const auto& row : tx.query(sql, params...)) values.push_back(row.get_string(0).value_or("NULL"));
    tx.commit();
    return values;
}

// Runs one statement in a transaction of its own and commits; used to empty the event table before
// a round.
template <class... A>
void run_sql(std::string_view sql, const A&... params) {
    auto lease = test_pool()->acquire();
    db::Tx tx(*lease);
    tx.exec(sql, params...);
    tx.commit();
}

// Each test gets a fresh schema, one tenant with its registries, a second active registry, the
// event table with its triggers, and then a server and a client; the server starts last so that
// everything it serves already exists.
class ConcurrentWritesOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        create_latest_schema();
        {
            auto lease = test_pool()->acquire();
            db::Tx tx(*lease);
            tenant_ = add_tenant(tx, "busy", passwd::sha256("busy-password"));
            registries_ = add_registries(tx, tenant_);
            // A second active registry to move a container to.
            second_registry_ = registries_.active;
            second_registry_.container_registry_uuid = random::uuid_v4();
            second_registry_.container_registry_name = "mirror";
            second_registry_.url = "https://mirror.example.com";
            second_registry_.store_as_new(tx);
            // Read in the same transaction, right after the insert; the registry-move case
            // compares the stored container_registry_id with this value.
            second_registry_.container_registry_id = tx.last_insert_id();
            tx.commit();
        }
        // Statement-time order of the writes into versions and of the freezes, across transactions: each row gets
        // its number when its statement runs, and keeps it only when its transaction commits.
        for (const char* sql : {
                 "CREATE TABLE test_version_events (id BIGINT AUTO_INCREMENT PRIMARY KEY, unit_version_id BIGINT, "
                 "what VARCHAR(8))",
                 "CREATE TRIGGER test_port_written AFTER INSERT ON unit_version_ports FOR EACH ROW INSERT INTO "
                 "test_version_events (unit_version_id, what) VALUES (NEW.unit_version_id, 'write')",
                 "CREATE TRIGGER test_env_written AFTER INSERT ON unit_env_variables FOR EACH ROW INSERT INTO "
                 "test_version_events (unit_version_id, what) VALUES (NEW.unit_version_id, 'write')",
                 "CREATE TRIGGER test_version_frozen AFTER UPDATE ON unit_versions FOR EACH ROW INSERT INTO "
                 "test_version_events (unit_version_id, what) SELECT NEW.unit_version_id, 'freeze' FROM DUAL WHERE "
                 "NEW.frozen = 1 AND OLD.frozen = 0",
                 "CREATE TRIGGER test_version_created AFTER INSERT ON unit_versions FOR EACH ROW INSERT INTO "
                 "test_version_events (unit_version_id, what) VALUES (NEW.unit_version_id, 'new')",
             }) {
            // Each statement runs on a lease of its own, outside db::Tx. The freeze trigger
            // records only a 0 to 1 change of frozen, so later updates of an already frozen
            // version add no event.
            auto lease = test_pool()->acquire();
            lease->exec_text(sql);
        }
        // Started after the triggers exist, so every insert made while answering requests fires
        // them.
        server_ = CorvaneProcess::start({});
        // Used for the setup calls that rounds make one by one; the calls of a round go through
        // at_once with the port instead.
        client_.emplace(HttpClient::plain(server_->port()));
    }

    // Returns a copy of `body` with the tenant's session token under "_token".
    json as_tenant(json body) const {
        body["_token"] = tenant_.token;
        return body;
    }

    // A fresh container unit of the tenant, with its first version.
    std::string new_unit() { return create_unit(*client_, tenant_, 2, registries_.active.container_registry_uuid); }

    // MAX over all versions of the unit, as text through CONCAT; the aggregate gives exactly one
    // row, so at(0) always exists, and a unit with no versions gives "NULL", which std::stoull
    // rejects by throwing.
    std::uint64_t newest_version_id(const std::string& unit_uuid) {
        return std::stoull(column("SELECT CONCAT(MAX(v.unit_version_id)) FROM unit_versions v JOIN units u ON "
                                  "u.unit_id = v.unit_id WHERE u.unit_uuid = ?",
                                  unit_uuid)
                               .at(0));
    }

    Tenant tenant_;
    TenantRegistries registries_;
    // Same tenant as registries_.active but its own UUID and id; the registry-move case moves a
    // container to it.
    ContainerRegistry second_registry_;
    std::unique_ptr<CorvaneProcess> server_;
    // Optional because the client can be built only once the server's port is known.
    std::optional<HttpClient> client_;
};

// One round of a case: the calls to fire at once, and the check of their replies and of what is stored.
struct Round {
    // The check reads replies by the position of their call, e.g. the freeze case expects the tag
    // update it pushes first at index 0.
    std::vector<Call> calls;
    std::function<void(const std::vector<json>&)> check;
};

// Every case builds its round, fires its calls at once and checks replies and stored rows, ROUNDS
// times; then both tag catalogues are saved at once, ROUNDS times each.
TEST_F(ConcurrentWritesOverHttp, EveryCheckHoldsAndEveryRequestIsAnsweredAsIfAlone) {
    struct Case {
        const char* what;
        std::function<Round()> round;
    };
    // A port rule of its own (request i's ports), and a variable of its own, for the newest version of `unit`.
    const auto add_port = [&](const std::string& unit, int i) {
        // Each i asks for its own base, 20000 + 10 * i (e.g. 20020 for i = 2) and its own internal
        // port 1000 + i, unlike the first case, where every request asks for 20000.
        return Call{"w_add_unit_port", as_tenant({{"unit_uuid", unit},
                                                  {"internal_port", 1000 + i},
                                                  {"protocol", "TCP"},
                                                  {"external_base_port", 20000 + 10 * i},
                                                  {"stride", 1}})};
    };
    const auto set_variable = [&](const std::string& unit, int i) {
        // One variable named after i (V3 for i = 3), so no two requests write the same name.
        return Call{
            "w_set_env_variables",
            as_tenant({{"unit_uuid", unit}, {"variables", {{{"name", fmt::format("V{}", i)}, {"value", "x"}}}}})};
    };
    const Case cases[] = {
        {"port rules of one version claim one external port: one is stored, the others get the port conflict",
         [&] {
             const auto unit = new_unit();
             const auto version_id = newest_version_id(unit);
             Round round;
             for (int i = 0; i < REQUESTS; ++i) {
                 // Internal ports differ (1000 to 1019) while the external base is the same for
                 // all, so the only clash between requests is the external port.
                 round.calls.push_back({"w_add_unit_port", as_tenant({{"unit_uuid", unit},
                                                                      {"internal_port", 1000 + i},
                                                                      {"protocol", "TCP"},
                                                                      {"external_base_port", 20000},
                                                                      {"stride", 1}})});
             }
             round.check = [version_id](const std::vector<json>& replies) {
                 const auto got = outcomes(replies);
                 EXPECT_EQ(std::ranges::count(got, OK), 1) << json(got).dump();
                 for (const auto& text : got) {
                     if (text != OK) {
                         // The refusal must carry that code; a generic failure text would not
                         // match.
                         EXPECT_THAT(text, ::testing::HasSubstr("\"code\":\"EXTERNAL_PORT_CONFLICT\""));
                     }
                 }
                 // Exactly one port row for the version, so no refused request left a row behind.
                 EXPECT_THAT(
                     column("SELECT CONCAT(COUNT(*)) FROM unit_version_ports WHERE unit_version_id = ?", version_id),
                     ::testing::ElementsAre("1"));
             };
             return round;
         }},
        {"writes into a version and its freeze: no write lands after the freeze, the later ones are refused",
         [&] {
             const auto unit = new_unit();
             const auto version_id = newest_version_id(unit);
             // Clears the events left by setup and by creating this unit, so the write count below
             // counts only this round's requests.
             run_sql("DELETE FROM test_version_events");
             Round round;
             // The check requires a "freeze" event for the version, so this tag update, fired
             // alongside the writes, is what freezes it.
             round.calls.push_back(
                 {"w_update_unit_version_tags", as_tenant({{"unit_uuid", unit}, {"version_tags", 1}})});
             for (int i = 1; i < REQUESTS; ++i) {
                 // Odd i sets a variable and even i adds a port (i = 1 a variable, i = 2 a port);
                 // the check picks FROZEN_ENV or FROZEN_PORTS by the same parity.
                 round.calls.push_back(i % 2 == 0 ? add_port(unit, i) : set_variable(unit, i));
             }
             round.check = [version_id](const std::vector<json>& replies) {
                 const auto got = outcomes(replies);
                 EXPECT_EQ(got.at(0), OK);
                 for (std::size_t i = 1; i < got.size(); ++i) {
                     EXPECT_THAT(got[i], ::testing::AnyOf(OK, i % 2 == 0 ? FROZEN_PORTS : FROZEN_ENV)) << i;
                 }
                 const auto events =
                     column("SELECT what FROM test_version_events WHERE unit_version_id = ? ORDER BY id", version_id);
                 // The first freeze in statement order; any "write" at or after it would be a row
                 // that reached the version once it was frozen.
                 const auto freeze = std::ranges::find(events, "freeze");
                 ASSERT_NE(freeze, events.end());
                 EXPECT_EQ(std::count(freeze, events.end(), "write"), 0) << json(events).dump();
                 // Each write that was answered OK is stored, and only those.
                 const auto oks = std::ranges::count(got, OK) - 1;
                 EXPECT_EQ(std::ranges::count(events, "write"), oks);
             };
             return round;
         }},
        {"writes without a version beside new versions: each lands in the version that is the newest at the time",
         [&] {
             // Calls with i % 4 == 0 create versions (0, 4, 8, 12, 16: five of them); the other
             // fifteen write into whichever version is newest when they run.
             const auto unit = new_unit();
             const auto first_version_id = newest_version_id(unit);
             run_sql("DELETE FROM test_version_events");
             Round round;
             for (int i = 0; i < REQUESTS; ++i) {
                 if (i % 4 == 0) {
                     round.calls.push_back({"w_create_unit_new_version", as_tenant({{"unit_uuid", unit}})});
                 } else {
                     round.calls.push_back(i % 4 == 2 ? add_port(unit, i) : set_variable(unit, i));
                 }
             }
             round.check = [first_version_id](const std::vector<json>& replies) {
                 EXPECT_THAT(outcomes(replies), ::testing::Each(OK));
                 // In statement order: no write goes into a version once a newer one has been inserted (a new
                 // version's copy of the variables goes into the new version itself).
                 std::uint64_t newest = first_version_id;
                 std::size_t writes = 0;
                 // Events come in trigger order (id), so `newest` holds the highest version
                 // inserted so far when each write is met.
                 for (const auto& event :
                      column("SELECT CONCAT(what, ' ', unit_version_id) FROM test_version_events ORDER BY id")) {
                     const auto space = event.find(' ');
                     const std::uint64_t id = std::stoull(event.substr(space + 1));
                     if (event.starts_with("new ")) {
                         newest = std::max(newest, id);
                     } else {
                         ++writes;
                         EXPECT_EQ(id, newest) << event;
                     }
                 }
                 // At least the 15 requested writes (REQUESTS - REQUESTS / 4 = 20 - 5); more are
                 // allowed because copies into new versions are recorded as writes too.
                 EXPECT_GE(writes, static_cast<std::size_t>(REQUESTS - REQUESTS / 4));
             };
             return round;
         }},
        {"tag moves beside variable writes and new versions of one unit: all pass",
         [&] {
             // Five new versions (i % 4 == 0), ten tag moves (odd i) and five variable writes (i %
             // 4 == 2), all against one unit.
             const auto unit = new_unit();
             Round round;
             for (int i = 0; i < REQUESTS; ++i) {
                 if (i % 4 == 0) {
                     round.calls.push_back({"w_create_unit_new_version", as_tenant({{"unit_uuid", unit}})});
                 } else if (i % 2 == 1) {
                     round.calls.push_back(
                         {"w_update_unit_version_tags", as_tenant({{"unit_uuid", unit}, {"version_tags", 0x100}})});
                 } else {
                     round.calls.push_back(set_variable(unit, i));
                 }
             }
             round.check = [unit](const std::vector<json>& replies) {
                 EXPECT_THAT(outcomes(replies), ::testing::Each(OK));
                 // After all of them, exactly one version of the unit carries bit 0x100.
                 EXPECT_THAT(column("SELECT CONCAT(COUNT(*)) FROM unit_versions v JOIN units u ON u.unit_id = "
                                    "v.unit_id WHERE u.unit_uuid = ? AND (v.version_tags & 0x100) != 0",
                                    unit),
                             ::testing::ElementsAre("1"));
             };
             return round;
         }},
        {"the unit's own fields saved beside a web access change: the web access stays as last set",
         [&] {
             const auto unit = new_unit();
             const json before = {{"unit_uuid", unit},
                                  {"hostname", "old.example.com"},
                                  {"node_balancing", false},
                                  {"allow_http", false},
                                  {"internal_port", 80}};
             // Set once, before the round, so the round's web access call replaces an existing row
             // rather than creating the first one.
             EXPECT_EQ(outcome(call(*client_, "w_set_web_access", as_tenant(before))), OK);
             Round round;
             round.calls.push_back({"w_set_web_access", as_tenant({{"unit_uuid", unit},
                                                                   {"hostname", "shop.example.com"},
                                                                   {"node_balancing", true},
                                                                   {"allow_http", true},
                                                                   {"internal_port", 8080}})});
             // Nineteen saves of the unit's own fields race the one web access change; none of
             // them may bring back the "before" values.
             for (int i = 1; i < REQUESTS; ++i) {
                 round.calls.push_back({"w_update_unit", as_tenant({{"unit_uuid", unit},
                                                                    {"unit_name", fmt::format("app {}", i)},
                                                                    {"unit_descr", "busy"},
                                                                    {"node_cnt", 1},
                                                                    {"scale", true},
                                                                    {"cluster_cnt", 2}})});
             }
             round.check = [unit](const std::vector<json>& replies) {
                 EXPECT_THAT(outcomes(replies), ::testing::Each(OK));
                 // allow_http true is read as 1 through CONCAT_WS.
                 EXPECT_THAT(column("SELECT CONCAT_WS('|', w.hostname, w.internal_port, w.allow_http) FROM "
                                    "unit_web_access w JOIN units u ON u.unit_id = w.unit_id WHERE u.unit_uuid = ?",
                                    unit),
                             ::testing::ElementsAre("shop.example.com|8080|1"));
             };
             return round;
         }},
        {"web access of one unit replaced by every request (a delete, then an insert): all pass, one stays whole",
         [&] {
             const auto unit = new_unit();
             Round round;
             for (int i = 0; i < REQUESTS; ++i) {
                 // Every request writes its own hostname and port (h3.example.com with 8003 for i
                 // = 3).
                 round.calls.push_back({"w_set_web_access", as_tenant({{"unit_uuid", unit},
                                                                       {"hostname", fmt::format("h{}.example.com", i)},
                                                                       {"node_balancing", true},
                                                                       {"allow_http", true},
                                                                       {"internal_port", 8000 + i}})});
             }
             round.check = [unit](const std::vector<json>& replies) {
                 EXPECT_THAT(outcomes(replies), ::testing::Each(OK));
                 const auto stored = column(
                     "SELECT CONCAT_WS('|', w.hostname, w.internal_port) FROM unit_web_access w "
                     "JOIN units u ON u.unit_id = w.unit_id WHERE u.unit_uuid = ?",
                     unit);
                 // Exactly one row must remain after every request has deleted and inserted.
                 ASSERT_EQ(stored.size(), 1u);
                 // Ports written run from 8000 to 8019, all matching 80 followed by two digits.
                 EXPECT_THAT(stored.front(), ::testing::MatchesRegex("h([0-9]+)\\.example\\.com\\|80[0-9][0-9]"));
             };
             return round;
         }},
        {"image tag changes beside a move to another registry: the registry stays as last set",
         [&] {
             const auto unit = new_unit();
             Round round;
             // The only call that names a registry; the other nineteen change just the image tag.
             round.calls.push_back({"w_update_container",
                                    as_tenant({{"unit_uuid", unit},
                                               {"container_registry_uuid", second_registry_.container_registry_uuid},
                                               {"version_tag", "moved"},
                                               {"provision_mode", 1}})});
             for (int i = 1; i < REQUESTS; ++i) {
                 round.calls.push_back(
                     {"w_update_container",
                      as_tenant({{"unit_uuid", unit}, {"version_tag", fmt::format("t{}", i)}, {"provision_mode", 1}})});
             }
             // Copied into a local so the check captures the value and not the fixture member.
             const auto registry_id = second_registry_.container_registry_id;
             round.check = [unit, registry_id](const std::vector<json>& replies) {
                 EXPECT_THAT(outcomes(replies), ::testing::Each(OK));
                 // The unit has a single version here, so one element also means a single
                 // container row.
                 EXPECT_THAT(column("SELECT CONCAT(c.container_registry_id) FROM unit_version_containers c JOIN "
                                    "unit_versions v ON v.unit_version_id = c.unit_version_id JOIN units u ON "
                                    "u.unit_id = v.unit_id WHERE u.unit_uuid = ?",
                                    unit),
                             ::testing::ElementsAre(std::to_string(registry_id)));
             };
             return round;
         }},
        {"clusters renamed to one name: one gets it, the others are told it exists",
         [&] {
             // A fresh name per round, so a round does not collide with the cluster that won the
             // previous one.
             const std::string name = "shared-" + random::uuid_v4().substr(0, 8);
             Round round;
             for (int i = 0; i < REQUESTS; ++i) {
                 // Clusters are created one by one, each under a unique name; only the renames
                 // below are fired at once.
                 const auto created = call(*client_, "w_create_cluster",
                                           as_tenant({{"cluster_name", fmt::format("edge-{}", random::uuid_v4())},
                                                      {"cluster_descr", "busy"},
                                                      {"node_cnt", 1},
                                                      {"cluster_tz", "UTC"}}));
                 round.calls.push_back(
                     {"w_update_cluster", as_tenant({{"cluster_uuid", created.value("cluster_uuid", "")},
                                                     {"cluster_name", name},
                                                     {"cluster_descr", "busy"},
                                                     {"cluster_tz", "UTC"}})});
             }
             round.check = [name](const std::vector<json>& replies) {
                 const auto got = outcomes(replies);
                 EXPECT_EQ(std::ranges::count(got, OK), 1) << json(got).dump();
                 // Every loser gets this exact refusal, not a generic failure.
                 EXPECT_EQ(std::ranges::count(got, "Cluster name already exists"), REQUESTS - 1);
                 EXPECT_THAT(column("SELECT CONCAT(COUNT(*)) FROM clusters WHERE cluster_name = ?", name),
                             ::testing::ElementsAre("1"));
             };
             return round;
         }},
        {"new versions of one unit: each gets a number of its own",
         [&] {
             const auto unit = new_unit();
             Round round;
             for (int i = 0; i < REQUESTS; ++i)
                 round.calls.push_back({"w_create_unit_new_version", as_tenant({{"unit_uuid", unit}})});
             // The unit starts with version 1, so twenty distinct numbers must be 2 through 21
             // with no gaps.
             round.check = [](const std::vector<json>& replies) {
                 EXPECT_THAT(outcomes(replies), ::testing::Each(OK));
                 std::set<int> numbers;
                 for (const auto& reply : replies) numbers.insert(reply.value("version", 0));
                 EXPECT_EQ(numbers.size(), static_cast<std::size_t>(REQUESTS));
                 EXPECT_EQ(*numbers.begin(), 2);
                 EXPECT_EQ(*numbers.rbegin(), REQUESTS + 1);
             };
             return round;
         }},
        {"variables of one version replaced: the version holds one request's whole set",
         [&] {
             const auto unit = new_unit();
             const auto version_id = newest_version_id(unit);
             Round round;
             for (int i = 0; i < REQUESTS; ++i) {
                 json variables = json::array();
                 for (const char* name : {"ALPHA", "BETA", "GAMMA"}) {
                     variables.push_back({{"name", name}, {"value", std::to_string(i)}});
                 }
                 // Odd requests send the same three names in the opposite order; the check
                 // requires the version to hold one request's value in all three names, not a mix.
                 if (i % 2 == 1) std::reverse(variables.begin(), variables.end());
                 round.calls.push_back(
                     {"w_set_env_variables", as_tenant({{"unit_uuid", unit}, {"variables", std::move(variables)}})});
             }
             round.check = [version_id](const std::vector<json>& replies) {
                 EXPECT_THAT(outcomes(replies), ::testing::Each(OK));
                 const auto values = column(
                     "SELECT variable_value FROM unit_env_variables WHERE unit_version_id = ? AND variable_name IN "
                     "('ALPHA', 'BETA', 'GAMMA')",
                     version_id);
                 ASSERT_EQ(values.size(), 3u);
                 // All three values are equal, i.e. they come from a single request's set.
                 EXPECT_THAT(values, ::testing::Each(values.front()));
             };
             return round;
         }},
    };
    // The two catalogues: every save writes the same bits, half of them in the opposite order.
    struct Catalogue {
        const char* what;
        const char* method;
        const char* names_key;
        const char* stored;
        // The loop at 618 runs from first_bit while below first_bit << 4, giving 0x100, 0x200,
        // 0x400 and 0x800, the four bits in `stored`.
        std::uint64_t first_bit;
    };
    // Each save sends four names with four bits; odd requests send both lists reversed, keeping
    // each name with its bit.
    const Catalogue catalogues[] = {
        {"version tag catalogue", "w_save_version_tags", "version_tag_names",
         "SELECT version_tag_name FROM version_tags WHERE bit_value IN (0x100, 0x200, 0x400, 0x800)", 0x100},
        {"placement tag catalogue", "w_set_placement_tags", "placement_tag_names",
         "SELECT placement_tag_name FROM placement_tags WHERE bit_value IN (0x100, 0x200, 0x400, 0x800)", 0x100},
    };

    for (const auto& c : cases) {
        for (int r = 0; r < ROUNDS; ++r) {
            SCOPED_TRACE(fmt::format("{}, round {}", c.what, r));
            // Builds fresh state and calls, making any setup calls through client_ before the
            // calls are fired at once.
            auto round = c.round();
            // at_once gets the port, and its replies go straight to this round's check.
            round.check(at_once(server_->port(), round.calls));
        }
    }
    for (const auto& c : catalogues) {
        for (int r = 0; r < ROUNDS; ++r) {
            SCOPED_TRACE(fmt::format("{} saved at once, round {}", c.what, r));
            std::vector<Call> calls;
            for (int i = 0; i < REQUESTS; ++i) {
                json names = json::array();
                json bits = json::array();
                for (std::uint64_t b = c.first_bit; b < c.first_bit << 4; b <<= 1) {
                    // The same name for all four bits of one request, e.g. "r1-7", so a mix of
                    // requests shows as differing names.
                    names.push_back(fmt::format("r{}-{}", r, i));
                    bits.push_back(b);
                }
                if (i % 2 == 1) {
                    std::reverse(names.begin(), names.end());
                    std::reverse(bits.begin(), bits.end());
                }
                calls.push_back(
                    {c.method, as_tenant({{c.names_key, std::move(names)}, {"bit_values", std::move(bits)}})});
            }
            // Every save must succeed, whatever order it reached the bits in.
            EXPECT_THAT(outcomes(at_once(server_->port(), calls)), ::testing::Each(OK));
            // Every save wrote all four bits: as one after the other, the last one's names are all that stays.
            const auto names = column(c.stored);
            ASSERT_EQ(names.size(), 4u);
            // Four rows, all with one name, so the bits came from a single request's save.
            EXPECT_THAT(names, ::testing::Each(names.front()));
        }
    }
}

}  // namespace
}  // namespace jix::testing
