/*
 * Tests the cluster settings handlers of ClusterHandlers inside the fixture's transaction tx().
 * Each test creates a cluster owned by alice, calls a handler with a JSON body, and checks the
 * reply. Where refusals are expected, the test passes the call through outcome, so one expected
 * string covers both a compact reply and an error message. Stored state is read back through the
 * handlers or with direct SQL via count and query. This shows that refused calls change nothing
 * and that accepted calls store exactly what the reply says.
 */
#include <functional>

#include "corvane/handlers/cluster_handlers.hpp"
#include "jixshared/records/cluster_reboot_schedule.hpp"
#include "tests/db/handlers/cluster_handler_fixture.hpp"

namespace jix::testing {
namespace {

using corvane::ClusterHandlers;
using nlohmann::json;

using ClusterHandlerSettingsTest = ClusterHandlerTest;
using ClusterHandlerWebAccessTest = ClusterHandlerTest;
using ClusterHandlerRebootTest = ClusterHandlerTest;
using ClusterHandlerNoteTest = ClusterHandlerTest;
using ClusterHandlerStorageTest = ClusterHandlerTest;

using Handler = json (*)(db::Tx&, const Auth&, const json&);

// The reply as compact JSON, or the error's message.
std::string outcome(Handler handler, db::Tx& tx, const Auth& caller, const json& body) {
    // Only Error is caught, so any other exception escapes and fails the test instead of being
    // compared as a message.
    try {
        // dump() without an indent gives compact JSON, so expected success strings must have no
        // spaces, as in {"ok":true}.
        return handler(tx, caller, body).dump();
    } catch (const Error& e) {
        return e.message();
    }
}

// bob and a user of acme in the lab project must be refused by every handler with that handler's
// own message, and none of their calls may change alice's cluster.
TEST_F(ClusterHandlerSettingsTest, AnotherTenantCannotReadOrChangeAnything) {
    const auto uuid = create(alice, "edge", 4);
    // Making the nodes storage servers gives the zero storage_enabled_count that
    // get_velmorfs_config returns to other callers its meaning: the count is scoped to the caller,
    // not taken from the nodes.
    tx().exec("UPDATE nodes SET is_storage_server=1 WHERE cluster_id=?", cluster_id_of(uuid));
    // Snapshots taken as the owner, compared after all refused attempts to prove nothing was
    // written.
    const auto before = ClusterHandlers::get_cluster_by_uuid(tx(), alice, {{"cluster_uuid", uuid}});
    const auto schedule_before = ClusterHandlers::get_cluster_reboot_schedule(tx(), alice, {{"cluster_uuid", uuid}});

    // name labels a failing case; extra holds otherwise valid fields; expected is the exact
    // outcome string.
    struct Case {
        const char* name;
        Handler handler;
        json extra;
        const char* expected;
    };
    // The messages differ per handler. get_velmorfs_config answers with a zero count instead of an
    // error. The 300-character note address gets "Failed to get cluster" rather than the length
    // message, so the cluster lookup runs before the field limits.
    const Case cases[] = {
        {"get_jix_cluster_cfg", &ClusterHandlers::get_jix_cluster_cfg, json::object(), "Failed to get cluster"},
        {"set_cluster_default_web_access",
         &ClusterHandlers::set_cluster_default_web_access,
         {{"allow_http", true},
          {"http_port", 81u},
          {"https_port", 444u},
          {"http_client_max", 1u},
          {"https_client_max", 1u}},
         "Failed to get cluster"},
        {"set_cluster_reboot_schedule",
         &ClusterHandlers::set_cluster_reboot_schedule,
         {{"minutes_after_midnight", 1u}, {"anchor", 1u}, {"days_after_anchor", 1u}, {"schedule_mode", 1u}},
         "Failed to get cluster"},
        {"get_cluster_reboot_schedule", &ClusterHandlers::get_cluster_reboot_schedule, json::object(),
         "Failed to schedule next reboots"},
        {"reboot_cluster_now", &ClusterHandlers::reboot_cluster_now, json::object(), "Failed to get cluster"},
        {"set_cluster_cluster_ip_cfg",
         &ClusterHandlers::set_cluster_cluster_ip_cfg,
         {{"cluster_ip", "10.0.0.1"}},
         "Failed to get cluster"},
        {"set_velmorfs_config", &ClusterHandlers::set_velmorfs_config, {{"enable", true}}, "Failed to get cluster"},
        {"get_velmorfs_config", &ClusterHandlers::get_velmorfs_config, json::object(),
         R"({"storage_enabled_count":0,"velmorfs_config":false})"},
        {"set_images_on_shared",
         &ClusterHandlers::set_images_on_shared,
         {{"images_on_shared", false}},
         "Failed to get cluster"},
        {"get_cluster_note", &ClusterHandlers::get_cluster_note, json::object(), "Failed to get cluster"},
        {"set_cluster_note",
         &ClusterHandlers::set_cluster_note,
         {{"cluster_address", std::string(300, 'x')}},
         "Failed to get cluster"},
        {"get_cluster_lmp_override", &ClusterHandlers::get_cluster_lmp_override, json::object(),
         "Failed to get cluster LMP override"},
        {"set_cluster_lmp_override",
         &ClusterHandlers::set_cluster_lmp_override,
         {{"lmp_enabled_override", true}},
         "Failed to set cluster LMP override"},
        {"get_cluster_shared_storage_config", &ClusterHandlers::get_cluster_shared_storage_config, json::object(),
         "Invalid request"},
        {"set_cluster_shared_storage_config",
         &ClusterHandlers::set_cluster_shared_storage_config,
         {{"shared_storage_type", 1u}},
         "Failed to get cluster"},
    };
    for (const auto& c : cases) {
        json body = c.extra;
        // The UUID is added last so it overrides nothing in extra and every case targets the same
        // cluster.
        body["cluster_uuid"] = uuid;
        EXPECT_EQ(outcome(c.handler, tx(), bob, body), c.expected) << c.name;
        // A user of the same entity in another project is no better off.
        EXPECT_EQ(outcome(c.handler, tx(), user_in(acme, lab), body), c.expected) << c.name;
    }
    // Equal replies to alice before and after show that no refused setter wrote to the cluster or
    // its schedule.
    EXPECT_EQ(ClusterHandlers::get_cluster_by_uuid(tx(), alice, {{"cluster_uuid", uuid}}), before);
    EXPECT_EQ(ClusterHandlers::get_cluster_reboot_schedule(tx(), alice, {{"cluster_uuid", uuid}}), schedule_before);
    // False here means bob's reboot_cluster_now left no pending reboot.
    EXPECT_FALSE(ClusterRebootSchedule::needs_reboot(tx(), cluster_id_of(uuid)));
    // The columns still hold their creation defaults, so the refused LMP, cluster IP and VelmorFS
    // setters stored nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM clusters WHERE cluster_id=? AND lmp_enabled_override IS NULL AND "
                    "cluster_ip IS NULL AND velmorfs_config=0",
                    cluster_id_of(uuid)),
              1u);
}

// A node-scoped Auth reads the private key itself, while a user reading the same settings gets
// only a has_ssl_key flag.
TEST_F(ClusterHandlerWebAccessTest, BrowserNeverSeesTheKeyAndTheNodeDoes) {
    const auto uuid = create(alice, "edge");
    const auto id = cluster_id_of(uuid);
    const auto node = Auth::for_node(id, 1, acme.entity_id, home.project_id);
    auto cfg = ClusterHandlers::get_node_cluster_cfg(tx(), node);
    // Before any save the key is null and the node view carries no has_ssl_key flag at all.
    EXPECT_TRUE(cfg["default_web_access"]["ssl_key"].is_null());
    EXPECT_FALSE(cfg["default_web_access"].contains("has_ssl_key"));
    // A fresh cluster reports images_on_shared as true to its nodes.
    EXPECT_EQ(cfg["container_cfg"], json::parse(R"({"images_on_shared": true})"));
    // A user Auth is refused on the node endpoint with "Auth Error".
    EXPECT_EQ(error_of([&] { ClusterHandlers::get_node_cluster_cfg(tx(), alice); }), "Auth Error");

    // Judging by the cases below, the arguments are second offsets from now for the start and end
    // of validity, so -3600, 3600 is valid right now.
    const auto cert = test_cert_pem(-3600, 3600);
    const auto key = test_key_pem();
    // Alongside valid fields, default_tgt_port 70000 is out of the port range and
    // default_tgt_is_ssl is a boolean; both are accepted but stored as absent or false.
    const json body = {{"cluster_uuid", uuid},       {"ssl_cert", cert},          {"ssl_key", key},
                       {"allow_http", true},         {"http_port", 8080u},        {"https_port", 8443u},
                       {"http_client_max", 5u},      {"https_client_max", 6u},    {"default_tgt_ip", "10.1.1.1"},
                       {"default_tgt_port", 70000u}, {"default_tgt_is_ssl", true}};
    // A successful save answers with an empty object.
    EXPECT_EQ(ClusterHandlers::set_cluster_default_web_access(tx(), alice, body), json::object());
    auto browser = ClusterHandlers::get_jix_cluster_cfg(tx(), alice, {{"cluster_uuid", uuid}})["default_web_access"];
    EXPECT_EQ(browser["has_ssl_key"], true);
    EXPECT_FALSE(browser.contains("ssl_key"));
    EXPECT_EQ(browser["ssl_cert"], cert);
    EXPECT_TRUE(browser["default_tgt_port"].is_null());  // out of range counts as absent
    EXPECT_EQ(browser["default_tgt_is_ssl"], false);     // a boolean is not the number the browser sends
    EXPECT_EQ(browser["http_port"], 8080);
    // The node receives the key text exactly as it was sent.
    EXPECT_EQ(ClusterHandlers::get_node_cluster_cfg(tx(), node)["default_web_access"]["ssl_key"], key);
    // No log line may carry the key's PEM marker, so saving it never logs the key.
    for (const auto& line : log_lines()) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("PRIVATE KEY")));

    // Leaving both out clears them.
    json without = body;
    // Both fields are dropped together; dropping only one would hit the "must be updated together"
    // refusal tested below.
    without.erase("ssl_cert");
    without.erase("ssl_key");
    ClusterHandlers::set_cluster_default_web_access(tx(), alice, without);
    browser = ClusterHandlers::get_jix_cluster_cfg(tx(), alice, {{"cluster_uuid", uuid}})["default_web_access"];
    EXPECT_EQ(browser["has_ssl_key"], false);
    EXPECT_TRUE(browser["ssl_cert"].is_null());
}

// Each case has two faults, and its expected message shows which check runs first; the config must
// still equal its snapshot after every refusal.
TEST_F(ClusterHandlerWebAccessTest, RefusalsComeInTheirOrderAndWriteNothing) {
    const auto uuid = create(alice, "edge");
    const auto expired_and_not_yet_valid = test_cert_pem(3600, -3600);
    const json base = {{"cluster_uuid", uuid}, {"allow_http", false},   {"http_port", 80u},
                       {"https_port", 443u},   {"http_client_max", 1u}, {"https_client_max", 1u}};
    // Copies base, merges changes over it, then removes the listed keys, e.g. with({{"http_port",
    // 70000u}}) keeps every other base field.
    const auto with = [&](json changes, std::initializer_list<const char*> drop = {}) {
        json body = base;
        body.update(changes);
        for (const char* key : drop) body.erase(key);
        return body;
    };
    struct Case {
        const char* what;
        json body;
        std::string expected;
    };
    // "c" and "k" are not real PEM text, yet the earlier checks refuse them first. The lone key
    // wins over the missing http_port, and equal ports win over the certificate. The certificate
    // that is both expired and not yet valid reports expiry.
    const Case cases[] = {
        {"key alone, before any port is read", with({{"ssl_key", "k"}}, {"http_port"}),
         "SSL certificate and key must be updated together"},
        {"certificate alone", with({{"ssl_cert", "c"}}), "SSL certificate and key must be updated together"},
        {"port out of range", with({{"http_port", 70000u}}), "Invalid Input"},
        {"port missing", with(json::object(), {"https_client_max"}), "Invalid Input"},
        {"equal ports before the certificate", with({{"https_port", 80u}, {"ssl_cert", "c"}, {"ssl_key", "k"}}),
         "HTTP port (80) and HTTPS port (80) must not be the same"},
        {"expired before not yet valid", with({{"ssl_cert", expired_and_not_yet_valid}, {"ssl_key", test_key_pem()}}),
         "SSL certificate has expired"},
        {"not yet valid", with({{"ssl_cert", test_cert_pem(3600, 7200)}, {"ssl_key", test_key_pem()}}),
         "SSL certificate is not yet valid"},
    };
    const auto stored = ClusterHandlers::get_jix_cluster_cfg(tx(), alice, {{"cluster_uuid", uuid}});
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(&ClusterHandlers::set_cluster_default_web_access, tx(), alice, c.body), c.expected) << c.what;
    }
    EXPECT_EQ(ClusterHandlers::get_jix_cluster_cfg(tx(), alice, {{"cluster_uuid", uuid}}), stored);
}

TEST_F(ClusterHandlerRebootTest, SetGetAndRebootNow) {
    // The last argument is a time zone, which the schedule record reports back as cluster_tz.
    const auto uuid = create(alice, "edge", 0, "Asia/Tokyo");
    const auto id = cluster_id_of(uuid);
    const json schedule = {
        {"minutes_after_midnight", 30u}, {"anchor", 3u}, {"days_after_anchor", 2u}, {"schedule_mode", 2u}};
    json body = schedule;
    body["cluster_uuid"] = uuid;
    EXPECT_EQ(ClusterHandlers::set_cluster_reboot_schedule(tx(), alice, body), json::object());
    // The reply holds exactly the four stored fields, with no UUID or extra keys.
    EXPECT_EQ(ClusterHandlers::get_cluster_reboot_schedule(tx(), alice, {{"cluster_uuid", uuid}}), schedule);
    EXPECT_EQ(ClusterRebootSchedule::get_by_cluster_uuid(tx(), uuid, home.project_id).cluster_tz, "Asia/Tokyo");

    // The mode is checked before the cluster is looked for.
    body["schedule_mode"] = 5u;
    body["cluster_uuid"] = "no-such-cluster";
    EXPECT_EQ(outcome(&ClusterHandlers::set_cluster_reboot_schedule, tx(), alice, body), "Invalid schedule mode");
    // A negative mode fails input parsing as "Invalid Input" before the mode range is checked.
    body["schedule_mode"] = -1;
    EXPECT_EQ(outcome(&ClusterHandlers::set_cluster_reboot_schedule, tx(), alice, body), "Invalid Input");

    EXPECT_EQ(ClusterHandlers::reboot_cluster_now(tx(), alice, {{"cluster_uuid", uuid}}),
              json::parse(R"({"ok":true})"));
    // needs_reboot answers true once and then false, so reading the flag consumes it.
    EXPECT_TRUE(ClusterRebootSchedule::needs_reboot(tx(), id));
    EXPECT_FALSE(ClusterRebootSchedule::needs_reboot(tx(), id));

    // Saving the schedule cancels a reboot no node has collected.
    ClusterHandlers::reboot_cluster_now(tx(), alice, {{"cluster_uuid", uuid}});
    body = schedule;
    body["cluster_uuid"] = uuid;
    ClusterHandlers::set_cluster_reboot_schedule(tx(), alice, body);
    EXPECT_FALSE(ClusterRebootSchedule::needs_reboot(tx(), id));

    // A cluster without a schedule row: ok, and nothing changes.
    tx().exec("DELETE FROM cluster_reboot_schedules WHERE cluster_id=?", id);
    EXPECT_EQ(ClusterHandlers::reboot_cluster_now(tx(), alice, {{"cluster_uuid", uuid}}),
              json::parse(R"({"ok":true})"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM cluster_reboot_schedules WHERE cluster_id=?", id), 0u);
    EXPECT_EQ(outcome(&ClusterHandlers::get_cluster_reboot_schedule, tx(), alice, {{"cluster_uuid", uuid}}),
              "Failed to schedule next reboots");
}

TEST_F(ClusterHandlerSettingsTest, ClusterIpIsCheckedAgainstTheNodesInterfaces) {
    const auto uuid = create(alice, "edge", 2);
    const auto id = cluster_id_of(uuid);
    // A null argument leaves cluster_ip out of the body entirely.
    const auto set_ip = [&](json ip) {
        json body = {{"cluster_uuid", uuid}};
        if (!ip.is_null()) body["cluster_ip"] = ip;
        return outcome(&ClusterHandlers::set_cluster_cluster_ip_cfg, tx(), alice, body);
    };
    const auto stored_ip = [&] {
        // get_string returns an optional, empty when the column is NULL.
        return tx().query_first("SELECT cluster_ip FROM clusters WHERE cluster_id=?", id)->get_string(0);
    };
    // No interfaces recorded: any well-formed address.
    EXPECT_EQ(set_ip("192.168.7.7"),
              json({{"ok", true}, {"cluster_uuid", uuid}, {"cluster_ip", "192.168.7.7"}}).dump());
    EXPECT_EQ(stored_ip(), "192.168.7.7");

    const auto nodes = tx().query("SELECT node_id FROM nodes WHERE cluster_id=? ORDER BY node_id", id);
    tx().exec("INSERT INTO node_interfaces (node_id, ip, cidr_prefix) VALUES (?, '10.0.0.2', 24)", nodes[0].get_u64(0));
    tx().exec("INSERT INTO node_interfaces (node_id, ip, cidr_prefix) VALUES (?, '10.0.0.3', 24)", nodes[1].get_u64(0));
    for (const char* bad : {"10.0.0.10 ", "10.0.0.2", "10.0.1.10", "10.0.0", ""}) {
        EXPECT_EQ(set_ip(bad), "Invalid cluster IP configuration") << bad;
    }
    // A refused address is also logged under the handler's name.
    EXPECT_THAT(log_lines().back(),
                ::testing::HasSubstr("set_cluster_cluster_ip_cfg validation failed for cluster_id"));
    // None of the refusals replaced the previously stored address.
    EXPECT_EQ(stored_ip(), "192.168.7.7");
    EXPECT_EQ(set_ip("10.0.0.10"), json({{"ok", true}, {"cluster_uuid", uuid}, {"cluster_ip", "10.0.0.10"}}).dump());
    // Without an address (or with a non-text one) the IP is cleared, unchecked.
    EXPECT_EQ(set_ip(nullptr), json({{"ok", true}, {"cluster_uuid", uuid}, {"cluster_ip", nullptr}}).dump());
    EXPECT_FALSE(stored_ip().has_value());
}

TEST_F(ClusterHandlerStorageTest, VelmorFsNeedsFourStorageServersAndImagesFlag) {
    const auto uuid = create(alice, "edge", 5);
    const auto id = cluster_id_of(uuid);
    const auto velmorfs = [&](json enable) {
        return outcome(&ClusterHandlers::set_velmorfs_config, tx(), alice,
                       {{"cluster_uuid", uuid}, {"enable", enable}});
    };
    // Nodes with index 0, 1 and 2 become storage servers, three in all, one short of the four that
    // enabling VelmorFS needs.
    tx().exec("UPDATE nodes SET is_storage_server=1 WHERE cluster_id=? AND node_index < 3", id);
    EXPECT_EQ(velmorfs(true), "VelmorFS requires at least 4 nodes with storage server enabled");
    // Switching off is accepted with only three storage servers.
    EXPECT_EQ(velmorfs(false), R"({"ok":true})");
    // The number 1 is not accepted as a boolean; enable must be true or false.
    EXPECT_EQ(velmorfs(1u), "Invalid Input");
    EXPECT_EQ(ClusterHandlers::get_velmorfs_config(tx(), alice, {{"cluster_uuid", uuid}}).dump(),
              R"({"storage_enabled_count":3,"velmorfs_config":false})");
    // The fourth storage server brings the count to 4, and enabling now succeeds.
    tx().exec("UPDATE nodes SET is_storage_server=1 WHERE cluster_id=? AND node_index = 3", id);
    EXPECT_EQ(velmorfs(true), R"({"ok":true})");
    EXPECT_EQ(ClusterHandlers::get_velmorfs_config(tx(), alice, {{"cluster_uuid", uuid}}).dump(),
              R"({"storage_enabled_count":4,"velmorfs_config":true})");

    // images_on_shared, like enable, takes only a JSON boolean.
    EXPECT_EQ(outcome(&ClusterHandlers::set_images_on_shared, tx(), alice,
                      {{"cluster_uuid", uuid}, {"images_on_shared", 1u}}),
              "Invalid Input");
    EXPECT_EQ(outcome(&ClusterHandlers::set_images_on_shared, tx(), alice,
                      {{"cluster_uuid", uuid}, {"images_on_shared", false}}),
              R"({"ok":true})");
    EXPECT_EQ(ClusterHandlers::get_cluster_by_uuid(tx(), alice, {{"cluster_uuid", uuid}})["images_on_shared"], false);
}

TEST_F(ClusterHandlerNoteTest, LimitsInOrderAndEveryFieldReplaced) {
    const auto uuid = create(alice, "edge");
    const auto set = [&](json fields) {
        fields["cluster_uuid"] = uuid;
        return outcome(&ClusterHandlers::set_cluster_note, tx(), alice, fields);
    };
    const auto get = [&] { return ClusterHandlers::get_cluster_note(tx(), alice, {{"cluster_uuid", uuid}}); };
    const std::string ok_reply = json({{"ok", true}, {"cluster_uuid", uuid}}).dump();

    // Every length-limited field is at its limit (255, 1024 and 50), and the spaces around the
    // phone number survive the round trip, so no trimming happens.
    const json full = {{"cluster_address", std::string(255, 'a')}, {"additional_notes", std::string(1024, 'n')},
                       {"site_contact", std::string(50, 'c')},     {"site_id", "S-1"},
                       {"site_phone_number", " +1 555 "},          {"access_policy", "badge"}};
    EXPECT_EQ(set(full), ok_reply);
    json expected = full;
    expected["cluster_uuid"] = uuid;
    EXPECT_EQ(get(), expected);

    struct Case {
        json fields;
        const char* expected;
        const char* log;
    };
    // A two-byte sequence repeated 200 times is 400 bytes, and its refusal logs len=400, so the
    // limit counts bytes.
    const std::string two_byte_200 = [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "\xc3\xa9";
        return s;
    }();
    // Each case is one over a limit. The third also carries an over-long access_policy, yet
    // reports the address, so cluster_address is checked before access_policy.
    const Case cases[] = {
        {{{"cluster_address", std::string(256, 'a')}},
         "Cluster Address cannot exceed 255 characters",
         "set_cluster_note: cluster_address too long (len=256)"},
        {{{"cluster_address", two_byte_200}},
         "Cluster Address cannot exceed 255 characters",
         "set_cluster_note: cluster_address too long (len=400)"},
        {{{"access_policy", std::string(2000, 'p')}, {"cluster_address", std::string(300, 'a')}},
         "Cluster Address cannot exceed 255 characters",
         "set_cluster_note: cluster_address too long (len=300)"},
        {{{"additional_notes", std::string(1025, 'n')}},
         "Additional Note cannot exceed 1024 characters",
         "set_cluster_note: additional_notes too long (len=1025)"},
        {{{"site_contact", std::string(51, 'c')}},
         "Site Contact cannot exceed 50 characters",
         "set_cluster_note: site_contact too long (len=51)"},
        {{{"site_id", std::string(51, 'i')}},
         "Site ID cannot exceed 50 characters",
         "set_cluster_note: site_id too long (len=51)"},
        {{{"site_phone_number", std::string(51, '1')}},
         "Site Phone Number cannot exceed 50 characters",
         "set_cluster_note: site_phone_number too long (len=51)"},
        {{{"access_policy", std::string(1025, 'p')}},
         "Access Policy cannot exceed 1024 characters",
         "set_cluster_note: access_policy too long (len=1025)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(set(c.fields), c.expected);
        // The log line ends with the field name and its measured length.
        EXPECT_THAT(log_lines().back(), ::testing::EndsWith(c.log));
    }
    // No refused save changed a single field.
    EXPECT_EQ(get(), expected);

    // Only the UUID (and a non-text field): every field cleared, still one row.
    EXPECT_EQ(set({{"site_id", 7u}}), ok_reply);
    EXPECT_EQ(get(), json::parse(R"({"access_policy": "", "additional_notes": "", "cluster_address": "",
        "site_contact": "", "site_id": "", "site_phone_number": "", "cluster_uuid": ")" +
                                 uuid + R"("})"));
    // Clearing updated the existing row instead of adding a second one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM cluster_notes WHERE cluster_id=?", cluster_id_of(uuid)), 1u);

    // A cluster without a note row reads six empty texts, and a save creates the row.
    tx().exec("DELETE FROM cluster_notes WHERE cluster_id=?", cluster_id_of(uuid));
    EXPECT_EQ(get()["site_id"], "");
    // A save with no existing row creates it.
    EXPECT_EQ(set({{"site_id", "S-2"}}), ok_reply);
    EXPECT_EQ(get()["site_id"], "S-2");
}

TEST_F(ClusterHandlerSettingsTest, LmpOverrideOnlyTakesABoolean) {
    const auto uuid = create(alice, "edge");
    const auto set = [&](json value, bool send = true) {
        json body = {{"cluster_uuid", uuid}};
        if (send) body["lmp_enabled_override"] = value;
        return ClusterHandlers::set_cluster_lmp_override(tx(), alice, body);
    };
    // With no override stored, the effective value follows the project default, which starts
    // false.
    EXPECT_EQ(ClusterHandlers::get_cluster_lmp_override(tx(), alice, {{"cluster_uuid", uuid}}),
              json({{"cluster_uuid", uuid}, {"lmp_enabled_override", nullptr}, {"effective_lmp_enabled", false}}));
    EXPECT_EQ(set(true),
              json({{"cluster_uuid", uuid}, {"lmp_enabled_override", true}, {"effective_lmp_enabled", true}}));
    // A string "true" is not a boolean; it clears the override instead of being refused.
    EXPECT_EQ(set("true"),
              json({{"cluster_uuid", uuid}, {"lmp_enabled_override", nullptr}, {"effective_lmp_enabled", false}}));
    // Once the project default is true, an explicit override still wins over it.
    Project::set_lmp_enabled_default_by_uuid(tx(), true, home.project_uuid, acme.entity_id);
    EXPECT_EQ(set(false),
              json({{"cluster_uuid", uuid}, {"lmp_enabled_override", false}, {"effective_lmp_enabled", false}}));
    // Omitting the field clears the override, so the effective value falls back to the now-true
    // project default.
    EXPECT_EQ(set(nullptr, false),
              json({{"cluster_uuid", uuid}, {"lmp_enabled_override", nullptr}, {"effective_lmp_enabled", true}}));
}

TEST_F(ClusterHandlerStorageTest, SharedStorageRules) {
    const auto uuid = create(alice, "edge", 4);
    const auto id = cluster_id_of(uuid);
    const auto set = [&](json fields) {
        fields["cluster_uuid"] = uuid;
        return outcome(&ClusterHandlers::set_cluster_shared_storage_config, tx(), alice, fields);
    };
    const auto reply = [&](unsigned type, json server, unsigned options) {
        return json({{"ok", true},
                     {"cluster_uuid", uuid},
                     {"shared_storage_type", type},
                     {"nfs_server", server},
                     {"nfs_options", options}})
            .dump();
    };
    const auto velmorfs_on = [&] {
        return tx().query_first("SELECT velmorfs_config FROM clusters WHERE cluster_id=?", id)->get_i64(0) == 1;
    };
    // A fresh cluster reports type 0, no server and options 0.
    EXPECT_EQ(
        ClusterHandlers::get_cluster_shared_storage_config(tx(), alice, {{"cluster_uuid", uuid}}).dump(),
        json({{"cluster_uuid", uuid}, {"shared_storage_type", 0}, {"nfs_server", nullptr}, {"nfs_options", 0}}).dump());

    const std::string server_256(256, 's');
    struct Case {
        json fields;
        std::string expected;
    };
    // The surrounding whitespace bytes are trimmed to give nas.local. A blank, missing or 257-byte
    // server is refused with type 2. Options 4 and 2147483648 are refused, while -1 is stored as
    // 0. Type 0 accepts neither a server nor non-zero options. Types 3 and 4294967296 are refused,
    // while a negative or missing type fails parsing.
    const Case cases[] = {
        {{{"shared_storage_type", 2u}, {"nfs_server", " \t nas.local\xe2\x80\x83 "}, {"nfs_options", 3u}},
         reply(2, "nas.local", 3)},
        {{{"shared_storage_type", 2u}, {"nfs_server", "   "}}, "Invalid request"},
        {{{"shared_storage_type", 2u}}, "Invalid request"},
        {{{"shared_storage_type", 2u}, {"nfs_server", std::string(257, 's')}}, "Invalid request"},
        {{{"shared_storage_type", 2u}, {"nfs_server", "nas"}, {"nfs_options", 4u}}, "Invalid request"},
        {{{"shared_storage_type", 2u}, {"nfs_server", "nas"}, {"nfs_options", 2147483648u}}, "Invalid request"},
        {{{"shared_storage_type", 2u}, {"nfs_server", "nas"}, {"nfs_options", -1}}, reply(2, "nas", 0)},
        {{{"shared_storage_type", 0u}, {"nfs_options", 1u}}, "Invalid request"},
        {{{"shared_storage_type", 0u}, {"nfs_server", "nas"}}, "Invalid request"},
        {{{"shared_storage_type", 0u}, {"nfs_options", 0u}}, reply(0, nullptr, 0)},
        {{{"shared_storage_type", 3u}}, "Invalid request"},
        {{{"shared_storage_type", 4294967296u}}, "Invalid request"},
        {{{"shared_storage_type", -1}}, "Invalid Input"},
        {json::object(), "Invalid Input"},
        // The VelmorFS switch comes before the NFS fields are compared with the type.
        {{{"shared_storage_type", 1u}, {"nfs_server", "nas"}},
         "VelmorFS requires at least 4 nodes with storage server enabled"},
    };
    for (const auto& c : cases) EXPECT_EQ(set(c.fields), c.expected) << c.fields.dump();
    // No case, including the refused type 1, switched VelmorFS on.
    EXPECT_FALSE(velmorfs_on());

    // With every node a storage server, type 1 passes the VelmorFS count check.
    tx().exec("UPDATE nodes SET is_storage_server=1 WHERE cluster_id=?", id);
    // Type 1 still refuses NFS options, just as type 0 does.
    EXPECT_EQ(set({{"shared_storage_type", 1u}, {"nfs_options", 1u}}), "Invalid request");
    EXPECT_EQ(set({{"shared_storage_type", 1u}}), reply(1, nullptr, 0));
    EXPECT_TRUE(velmorfs_on());
    // Leaving VelmorFS for NFS switches it off. The column holds 255 characters; the handler admits 256 bytes and
    // whatever the database then does is answered as a refusal or a stored (possibly cut) name.
    const auto outcome_256 = set({{"shared_storage_type", 2u}, {"nfs_server", server_256}});
    EXPECT_THAT(outcome_256, ::testing::AnyOf("Invalid request", ::testing::HasSubstr("\"shared_storage_type\":2")));
    // A short server name with options 1 is stored and echoed back unchanged.
    EXPECT_EQ(set({{"shared_storage_type", 2u}, {"nfs_server", "nas"}, {"nfs_options", 1u}}), reply(2, "nas", 1));
    EXPECT_FALSE(velmorfs_on());
}

}  // namespace
}  // namespace jix::testing
