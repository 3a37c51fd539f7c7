// The profile and workload methods over a real connection with two tenants: what one tenant owns, the other can
// neither read nor change by its UUIDs; the replies and stored rows of the owner's calls; the limits of the desktop
// and local management page settings at their boundaries; counts by "all", own and foreign project.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jixshared/auth/passwd.hpp"
#include "jixshared/db/pool.hpp"
#include "tests/e2e/api/tenant_fixture.hpp"
#include "tests/support/corvane_process.hpp"
#include "tests/support/db_fixture.hpp"

namespace jix::testing {
namespace {

using nlohmann::json;

// Each test calls create_latest_schema, adds two tenants with the same password hash in one
// committed transaction, then starts a server process and a plain HTTP client on its port. Calls
// go through `as`, which stamps a tenant's token into the body, and through `ok` or `err`, which
// record a wrong `_status` as a failed expectation but still hand back the reply. `stored_rows`
// snapshots the profile, assignment, workload, link and desktop tables as one json value. Tests
// compare that value before and after a call to show the call wrote nothing.
class WorkloadOverHttp : public ::testing::Test {
protected:
    // The tenants are committed before the server is started. `client_` can only be built after
    // `server_`, because it needs the port the running server reports.
    void SetUp() override {
        create_latest_schema();
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        const auto passwd_hash = passwd::sha256("workload-test-password");
        owner_ = add_tenant(tx, "owner", passwd_hash);
        rival_ = add_tenant(tx, "rival", passwd_hash);
        tx.commit();
        server_ = CorvaneProcess::start({});
        client_.emplace(HttpClient::plain(server_->port()));
    }

    // The body is taken by value, so the caller's json stays as it was. Assigning `_token`
    // replaces any token the body already carried, so the call runs as exactly this tenant.
    static json as(const Tenant& tenant, json body) {
        body["_token"] = tenant.token;
        return body;
    }
    // The reply of a call that must succeed.
    json ok(const Tenant& tenant, std::string_view method, const json& body) {
        const json reply = call(*client_, method, as(tenant, body));
        // EXPECT rather than ASSERT: a wrong status is recorded with the method and full reply,
        // and the test goes on with whatever came back.
        EXPECT_EQ(reply.value("_status", ""), "OK") << method << " " << reply.dump();
        return reply;
    }
    // The user message of a call that must fail.
    std::string err(const Tenant& tenant, std::string_view method, const json& body) {
        const json reply = call(*client_, method, as(tenant, body));
        // The user message is returned even when the status was not ERR, so the caller's
        // comparison of texts still runs and fails on its own.
        EXPECT_EQ(reply.value("_status", ""), "ERR") << method << " " << reply.dump();
        return user_msg(reply);
    }

    // Every row the profile and workload methods write, of every tenant, as one value to compare.
    static json stored_rows() {
        // The snapshot uses its own lease and an uncommitted transaction that only reads, so
        // taking it changes none of the rows it compares.
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        json rows = json::object();
        // Each row becomes an array of its column values in table order: NULL becomes null, a
        // double is kept as a number, a string as text, and every other value is read as a 64-bit
        // integer.
        const auto dump = [&](const char* name, const char* sql) {
            auto list = json::array();
            for (const auto& row : tx.query(sql)) {
                auto values = json::array();
                for (std::size_t i = 0; i < row.size(); ++i) {
                    if (row.is_null(i)) {
                        values.push_back(nullptr);
                    } else if (const auto* d = std::get_if<double>(&row.value(i))) {
                        values.push_back(*d);
                    } else if (std::holds_alternative<std::string>(row.value(i))) {
                        values.push_back(*row.get_string(i));
                    } else {
                        values.push_back(*row.get_i64(i));
                    }
                }
                list.push_back(std::move(values));
            }
            rows[name] = std::move(list);
        };
        dump("profiles", "SELECT * FROM profiles ORDER BY profile_id");
        // The ORDER BY uses four columns because one profile can hold two identical assignments to
        // one cluster, as the second test shows. This gives two snapshots of equal tables the same
        // order.
        dump("profiles2clusters",
             "SELECT * FROM profiles2clusters ORDER BY profile_id, cluster_id, version_tag, priority");
        dump("workloads", "SELECT * FROM workloads ORDER BY workload_id");
        dump("workloads2profiles", "SELECT * FROM workloads2profiles ORDER BY workload_id, profile_id");
        dump("desktop_config", "SELECT * FROM desktop_config ORDER BY workload_id");
        return rows;
    }

    Tenant owner_;
    Tenant rival_;
    // The server process lives as long as the fixture. Each test gets a new one, started in SetUp.
    std::unique_ptr<CorvaneProcess> server_;
    // Kept optional so the client can be created only after the server's port is known.
    std::optional<HttpClient> client_;
};

// The owner builds one cluster, profile and workload. Each case then has the owner make a call and
// the rival repeat it with the owner's UUIDs. The rival must get the stated error, or an empty
// list or zero count, and the stored rows must not move.
TEST_F(WorkloadOverHttp, TheOtherTenantCanNeitherSeeNorChangeWhatTheOwnerMade) {
    const std::string cluster =
        ok(owner_, "w_create_cluster",
           {{"cluster_name", "edge"}, {"cluster_descr", ""}, {"node_cnt", 0}, {"cluster_tz", "UTC"}})
            .value("cluster_uuid", "");
    const json created_profile = ok(owner_, "w_create_profile", {{"profile_name", "base"}});
    const std::string profile = created_profile.value("profile_uuid", "");
    EXPECT_EQ(created_profile.value("profile_name", ""), "base");
    const json created_workload =
        ok(owner_, "w_create_workload", {{"name", "desk"}, {"descr", "d"}, {"workload_type", 3}});
    const std::string workload = created_workload.value("workload_uuid", "");
    // A newly created workload has no profiles, so the empty array is the baseline the later link
    // is checked against.
    EXPECT_EQ(created_workload.at("profiles"), json::array());
    // 36 is the length of a hyphenated UUID (32 hex digits and 4 hyphens). ASSERT stops here,
    // because every case below would otherwise run with an empty UUID.
    ASSERT_EQ(profile.size(), 36u);
    ASSERT_EQ(workload.size(), 36u);

    // The rival gets the same text as the second test expects for a UUID no row holds, so a
    // foreign workload looks absent rather than forbidden.
    const std::string no_workload = "Workload with UUID " + workload + " not found";
    // One cluster with every parallel list of length one. The scales 0.1 and 1.0 come back
    // unchanged in the details checked after the loop.
    const json assign = {{"profile_uuid", profile}, {"cluster_uuids", {cluster}}, {"version_tags", {1}},
                         {"priorities", {2}},       {"cluster_scales", {0.1}},    {"node_scales", {1.0}}};
    using Check = std::function<void(const json&)>;
    struct Case {
        const char* method;
        json body;
        std::string rival_error;  // empty: the rival's call succeeds and `rival_sees` checks it
        Check rival_sees;
    };
    // Builds a checker for a rival call that succeeds: the reply's `key` must equal `value`, with
    // the whole reply printed on a mismatch.
    const auto sees = [](const char* key, json value) {
        return [key, value](const json& r) { EXPECT_EQ(r.at(key), value) << r.dump(); };
    };
    // The order matters. The owner's writes come first, so the assignment, link, desktop and page
    // settings exist when the later reads run, and they make up the state checked after the loop.
    // The count cases pass the owner's project UUID, which the rival is refused, and "all", where
    // the rival counts 0.
    const std::vector<Case> cases = {
        {"w_assign_profile_to_cluster", assign, "Failed to assign profile to clusters", nullptr},
        {"w_assign_workload_to_profile",
         {{"workload_uuids", {workload}}, {"profile_uuid", profile}},
         "Failed to get profiles",
         nullptr},
        {"w_save_desktop_config",
         {{"workload_uuid", workload}, {"username", "ann"}, {"vm_image", "img"}, {"cpu", 2}, {"memory_gb", 4}},
         no_workload,
         nullptr},
        {"w_set_workload_lmp_config",
         {{"workload_uuid", workload}, {"config", {{"url", "https://lmp.example/"}, {"priority", 5}}}},
         no_workload,
         nullptr},
        {"w_get_profiles", json::object(), "", sees("profiles", json::array())},
        {"w_get_profile_details", {{"profile_uuid", profile}}, "Failed to load profile details", nullptr},
        {"w_get_p2c_by_cluster_uuid", {{"cluster_uuid", cluster}}, "Failed to load profiles for cluster", nullptr},
        {"w_get_workloads", json::object(), "", sees("workloads", json::array())},
        {"w_get_workload_2_profiles", {{"workload_uuid", workload}}, no_workload, nullptr},
        {"w_get_desktop_config", {{"workload_uuid", workload}}, no_workload, nullptr},
        {"w_get_workload_lmp_config", {{"workload_uuid", workload}}, no_workload, nullptr},
        {"w_get_profiles_count", {{"scope", owner_.project.project_uuid}}, "No project", nullptr},
        {"w_get_profiles_count", {{"scope", "all"}}, "", sees("profiles_count", 0)},
        {"w_get_workloads_count", {{"scope", owner_.project.project_uuid}}, "No project", nullptr},
        {"w_get_workloads_count", {{"scope", "all"}}, "", sees("workloads_count", 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body.dump());
        // The owner's call runs before the snapshot, so its own writes are part of `before` and
        // only the rival's call is measured.
        ok(owner_, c.method, c.body);
        const json before = stored_rows();
        // A raw call rather than `err`, because in some cases the rival's call must succeed.
        const json rival = call(*client_, c.method, as(rival_, c.body));
        if (!c.rival_error.empty()) {
            // In the error branch only the user message is compared; the rival's status is not
            // checked.
            EXPECT_EQ(user_msg(rival), c.rival_error);
        } else {
            ASSERT_EQ(rival.value("_status", ""), "OK") << rival.dump();
            c.rival_sees(rival);
        }
        // Read calls are compared too, so a read that wrote rows would also fail here.
        EXPECT_EQ(stored_rows(), before);
    }

    // What the owner's calls left, as the owner reads it back.
    const json details = ok(owner_, "w_get_profile_details", {{"profile_uuid", profile}});
    // One assignment with exactly the values sent. `profile_descr` reads back as an empty string
    // although the profile was created with no description.
    EXPECT_EQ(details.at("clusters"),
              json::parse(R"([{"cluster_name": "edge", "cluster_scale": 0.1, "cluster_uuid": ")" + cluster +
                          R"(", "node_scale": 1.0, "priority": 2, "version_tag": 1}])"));
    EXPECT_EQ(details.at("profile_descr"), "");
    ASSERT_EQ(details.at("workloads").size(), 1u);
    EXPECT_EQ(details.at("workloads")[0].at("workload_uuid"), workload);
    // One row per assignment, each an array of the profile UUID, the name and a null third
    // element.
    EXPECT_EQ(ok(owner_, "w_get_p2c_by_cluster_uuid", {{"cluster_uuid", cluster}}).at("profiles"),
              json::array({json::array({profile, "base", nullptr})}));
    const json workloads = ok(owner_, "w_get_workloads", json::object()).at("workloads");
    // The workload list embeds the page settings and the linked profiles. Here the same profile's
    // `profile_descr` is null, and `units` is empty.
    EXPECT_EQ(workloads, json::parse(R"([{"lmp_config": {"priority": 5, "url": "https://lmp.example/"},
        "profiles": [{"profile_descr": null, "profile_name": "base", "profile_uuid": ")" +
                                     profile + R"("}],
        "units": [], "workload_descr": "d", "workload_name": "desk", "workload_type": 3, "workload_uuid": ")" +
                                     workload + R"("}])"));
    const json desktop = ok(owner_, "w_get_desktop_config", {{"workload_uuid", workload}}).at("config");
    EXPECT_EQ(desktop.value("username", ""), "ann");
    EXPECT_EQ(desktop.value("cpu", 0), 2);
    // The desktop config exposes the numeric `workload_id`, checked only to be an unsigned number.
    EXPECT_TRUE(desktop.at("workload_id").is_number_unsigned()) << desktop.dump();

    // Unassigning by the rival changes nothing; by the owner it removes the links.
    const json unassign_profile = {{"profile_uuid", profile}, {"cluster_uuids", {cluster}}};
    const json unassign_workload = {{"profile_uuid", profile}, {"workload_uuids", {workload}}};
    const json before = stored_rows();
    EXPECT_EQ(err(rival_, "w_unassign_profile_from_cluster", unassign_profile),
              "Failed to unassign profile from clusters");
    EXPECT_EQ(err(rival_, "w_unassign_workload_from_profile", unassign_workload), "Failed to get profiles");
    EXPECT_EQ(stored_rows(), before);
    ok(owner_, "w_unassign_profile_from_cluster", unassign_profile);
    ok(owner_, "w_unassign_workload_from_profile", unassign_workload);
    const json after = ok(owner_, "w_get_profile_details", {{"profile_uuid", profile}});
    EXPECT_EQ(after.at("clusters"), json::array());
    EXPECT_EQ(after.at("workloads"), json::array());
}

// Duplicate assignments and links, then each failure text the owner gets for bad or unknown input.
// Empty lists are accepted even with an unknown profile, and counts cover "all", the own project
// and a foreign one.
TEST_F(WorkloadOverHttp, AssigningTwiceAndTheFailureTexts) {
    const std::string cluster =
        ok(owner_, "w_create_cluster",
           {{"cluster_name", "edge"}, {"cluster_descr", ""}, {"node_cnt", 0}, {"cluster_tz", "UTC"}})
            .value("cluster_uuid", "");
    const std::string profile =
        ok(owner_, "w_create_profile", {{"profile_name", "p"}, {"profile_descr", "about p"}}).value("profile_uuid", "");
    const std::string w = ok(owner_, "w_create_workload", {{"name", "w"}, {"descr", ""}, {"workload_type", 0}})
                              .value("workload_uuid", "");

    // A profile assigned to a cluster twice holds two assignments; a workload assigned twice, one link.
    const json assign = {{"profile_uuid", profile}, {"cluster_uuids", {cluster}}, {"version_tags", {1}},
                         {"priorities", {2}},       {"cluster_scales", {1}},      {"node_scales", {1}}};
    ok(owner_, "w_assign_profile_to_cluster", assign);
    ok(owner_, "w_assign_profile_to_cluster", assign);
    // Linking the same workload twice leaves one link, so the workloads count stays 1.
    for (int i = 0; i < 2; ++i)
        ok(owner_, "w_assign_workload_to_profile", {{"workload_uuids", {w}}, {"profile_uuid", profile}});
    const json details = ok(owner_, "w_get_profile_details", {{"profile_uuid", profile}});
    EXPECT_EQ(details.at("clusters").size(), 2u);
    EXPECT_EQ(details.at("workloads").size(), 1u);
    EXPECT_EQ(details.at("profile_descr"), "about p");
    EXPECT_EQ(
        ok(owner_, "w_get_workload_2_profiles", {{"workload_uuid", w}}).at("profiles"),
        json::parse(R"([{"profile_descr": "about p", "profile_name": "p", "profile_uuid": ")" + profile + R"("}])"));
    // Two rows, one per assignment, even though both name the same cluster.
    EXPECT_EQ(ok(owner_, "w_get_p2c_by_cluster_uuid", {{"cluster_uuid", cluster}}).at("profiles").size(), 2u);

    struct Case {
        const char* method;
        json body;
        std::string error;
    };
    const std::string unknown = "00000000-0000-4000-8000-000000000000";
    // `node_scales` is shortened to zero elements while the other lists keep one. The mismatch is
    // refused with the assignment failure text, not "Invalid Input".
    json short_lists = assign;
    short_lists["node_scales"] = json::array();
    json unknown_cluster = assign;
    unknown_cluster["cluster_uuids"] = {unknown};
    const std::vector<Case> cases = {
        {"w_assign_profile_to_cluster", short_lists, "Failed to assign profile to clusters"},
        {"w_assign_profile_to_cluster", unknown_cluster, "Failed to assign profile to clusters"},
        {"w_assign_profile_to_cluster", {{"profile_uuid", profile}}, "Invalid Input"},
        {"w_get_profile_details", {{"profile_uuid", unknown}}, "Failed to load profile details"},
        {"w_assign_workload_to_profile",
         {{"workload_uuids", {w, unknown}}, {"profile_uuid", profile}},
         "Workload with UUID " + unknown + " not found"},
        {"w_assign_workload_to_profile",
         {{"workload_uuids", {w}}, {"profile_uuid", unknown}},
         "Failed to get profiles"},
        {"w_create_workload", {{"name", "x"}, {"workload_type", 1}}, "Invalid Input"},
        {"w_get_profiles_count", {{"scope", "ALL"}}, "No project"},
        {"w_get_workloads_count", {{"scope", "All"}}, "No project"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body.dump());
        EXPECT_EQ(err(owner_, c.method, c.body), c.error);
    }
    // Empty lists change nothing and look nothing up.
    ok(owner_, "w_unassign_profile_from_cluster", {{"profile_uuid", unknown}, {"cluster_uuids", json::array()}});
    ok(owner_, "w_assign_workload_to_profile", {{"profile_uuid", unknown}, {"workload_uuids", json::array()}});
    ok(owner_, "w_unassign_workload_from_profile", {{"profile_uuid", unknown}, {"workload_uuids", json::array()}});
    // Even with an unknown profile, empty lists succeed. The full details reply, `_status`
    // included, must equal the one read before the failing cases.
    EXPECT_EQ(ok(owner_, "w_get_profile_details", {{"profile_uuid", profile}}), details);

    // Counts: all of the entity, the own project, another entity's project refused.
    EXPECT_EQ(ok(owner_, "w_get_profiles_count", {{"scope", "all"}}).value("profiles_count", -1), 1);
    EXPECT_EQ(ok(owner_, "w_get_profiles_count", {{"scope", owner_.project.project_uuid}}).value("profiles_count", -1),
              1);
    EXPECT_EQ(
        ok(owner_, "w_get_workloads_count", {{"scope", owner_.project.project_uuid}}).value("workloads_count", -1), 1);
    // Another tenant's project gets the same "No project" as a nonexistent one.
    EXPECT_EQ(err(owner_, "w_get_workloads_count", {{"scope", rival_.project.project_uuid}}), "No project");
    EXPECT_EQ(err(owner_, "w_get_profiles_count", {{"scope", rival_.project.project_uuid}}), "No project");
}

// A list holding one element of the wrong kind is refused whole: skipping the element would leave lists that still
// match in length and write rows the caller never asked for.
TEST_F(WorkloadOverHttp, ListsWithAnElementOfTheWrongKindAreRefusedWhole) {
    const std::string cluster =
        ok(owner_, "w_create_cluster",
           {{"cluster_name", "edge"}, {"cluster_descr", ""}, {"node_cnt", 0}, {"cluster_tz", "UTC"}})
            .value("cluster_uuid", "");
    const std::string profile = ok(owner_, "w_create_profile", {{"profile_name", "p"}}).value("profile_uuid", "");
    const std::string w = ok(owner_, "w_create_workload", {{"name", "w"}, {"descr", ""}, {"workload_type", 0}})
                              .value("workload_uuid", "");
    const json assign = {{"profile_uuid", profile}, {"cluster_uuids", {cluster}}, {"version_tags", {1}},
                         {"priorities", {2}},       {"cluster_scales", {1}},      {"node_scales", {1}}};
    const json link = {{"profile_uuid", profile}, {"workload_uuids", {w}}};
    ok(owner_, "w_assign_profile_to_cluster", assign);
    ok(owner_, "w_assign_workload_to_profile", link);
    // Taken after one valid assignment and one valid link, so the refused calls below must leave
    // these rows exactly as they are.
    const json before = stored_rows();

    // Returns a copy of `body` with one list replaced, leaving `assign` and `link` intact for the
    // next case.
    const auto with = [](json body, const char* key, json list) {
        body[key] = std::move(list);
        return body;
    };
    // Every list has a valid first element and a second of the wrong kind: a number for a UUID, a
    // negative tag, a fractional priority, a string or null scale, an object, a boolean. Each
    // changed list has length 2 while the others have 1, yet the expected text is "Invalid Input"
    // rather than the length-mismatch failure. The element kinds are therefore checked before the
    // lengths.
    const struct {
        const char* method;
        json body;
    } cases[] = {
        {"w_assign_profile_to_cluster", with(assign, "cluster_uuids", json::array({cluster, 5}))},
        {"w_assign_profile_to_cluster", with(assign, "version_tags", json::array({1, -1}))},
        {"w_assign_profile_to_cluster", with(assign, "priorities", json::array({2, 2.5}))},
        {"w_assign_profile_to_cluster", with(assign, "cluster_scales", json::array({1, "2"}))},
        {"w_assign_profile_to_cluster", with(assign, "node_scales", json::array({1, nullptr}))},
        {"w_unassign_profile_from_cluster",
         {{"profile_uuid", profile}, {"cluster_uuids", json::array({cluster, json::object()})}}},
        {"w_assign_workload_to_profile", with(link, "workload_uuids", json::array({w, 5}))},
        {"w_unassign_workload_from_profile", with(link, "workload_uuids", json::array({w, true}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body.dump());
        EXPECT_EQ(err(owner_, c.method, c.body), "Invalid Input");
    }
    EXPECT_EQ(stored_rows(), before);
}

// Limits of the desktop settings and of the local management page settings, each tried just inside
// and just outside its range, then a stored half-filled page setting that the reads refuse.
TEST_F(WorkloadOverHttp, DesktopAndPageLimitsAtTheirBoundaries) {
    const std::string w = ok(owner_, "w_create_workload", {{"name", "w"}, {"descr", ""}, {"workload_type", 0}})
                              .value("workload_uuid", "");
    // A workload with no saved desktop settings reads back null, not an error.
    EXPECT_EQ(ok(owner_, "w_get_desktop_config", {{"workload_uuid", w}}).at("config"), nullptr);

    struct Desktop {
        json username;
        json cpu;
        json memory_gb;
        std::string error;  // empty: stored
    };
    // The cases run in order against one workload, and each success overwrites the previous one.
    // cpu outside 1..8, memory outside 1..64, and an empty or whitespace-only username give
    // "Invalid payload". The values 256, 65536, -1 and 1.5 are already refused with "Invalid
    // Input". "  ann  " is accepted and read back with its spaces.
    const std::vector<Desktop> desktops = {
        {"ann", 0, 4, "Invalid payload"},
        {"ann", 9, 4, "Invalid payload"},
        {"ann", 1, 0, "Invalid payload"},
        {"ann", 8, 65, "Invalid payload"},
        {" \t ", 2, 4, "Invalid payload"},
        {"", 2, 4, "Invalid payload"},
        {"ann", 256, 4, "Invalid Input"},
        {"ann", 2, 65536, "Invalid Input"},
        {"ann", -1, 4, "Invalid Input"},
        {"ann", 1.5, 4, "Invalid Input"},
        {"  ann  ", 8, 64, ""},
        {"bob", 1, 1, ""},
    };
    for (const auto& d : desktops) {
        SCOPED_TRACE(d.username.dump() + " " + d.cpu.dump() + " " + d.memory_gb.dump());
        const json body = {{"workload_uuid", w},
                           {"username", d.username},
                           {"vm_image", ""},
                           {"cpu", d.cpu},
                           {"memory_gb", d.memory_gb}};
        if (d.error.empty()) {
            // A successful save replies with exactly `_status` and `ok: true`.
            EXPECT_EQ(ok(owner_, "w_save_desktop_config", body), json({{"_status", "OK"}, {"ok", true}}));
            const json stored = ok(owner_, "w_get_desktop_config", {{"workload_uuid", w}}).at("config");
            EXPECT_EQ(stored.at("username"), d.username);
            EXPECT_EQ(stored.at("cpu"), d.cpu);
            EXPECT_EQ(stored.at("memory_gb"), d.memory_gb);
        } else {
            EXPECT_EQ(err(owner_, "w_save_desktop_config", body), d.error);
        }
    }

    const std::string host = "https://lmp.example/";
    struct Page {
        json config;
        std::string error;  // empty: stored as sent
    };
    const std::vector<Page> pages = {
        {{{"url", host + std::string(512 - host.size(), 'a')}, {"priority", 9999}}, ""},
        {{{"url", host + std::string(513 - host.size(), 'a')}, {"priority", 1}}, "Invalid request"},
        {{{"url", host}, {"priority", 10000}}, "Invalid request"},
        {{{"url", "HTTPS://Lmp.Example/Path"}, {"priority", 0}}, ""},
        {{{"url", " " + host}, {"priority", 1}}, "Invalid request"},
        {{{"url", host + "\n"}, {"priority", 1}}, "Invalid request"},
        {{{"url", "http://lmp.example/"}, {"priority", 1}}, "Invalid request"},
        {{{"url", "ftp://lmp.example/"}, {"priority", 1}}, "Invalid request"},
        {{{"url", "lmp.example"}, {"priority", 1}}, "Invalid request"},
        {{{"url", "https://"}, {"priority", 1}}, "Invalid request"},
        {{{"url", host}}, "Invalid Input"},
        {{{"url", host}, {"priority", -1}}, "Invalid Input"},
        {"text", "Invalid request"},
        {json::array(), "Invalid request"},
    };
    for (const auto& p : pages) {
        SCOPED_TRACE(p.config.dump());
        const json body = {{"workload_uuid", w}, {"config", p.config}};
        if (p.error.empty()) {
            ok(owner_, "w_set_workload_lmp_config", body);
            // The whole reply must equal the config as sent, so the upper-case URL comes back
            // unchanged.
            EXPECT_EQ(ok(owner_, "w_get_workload_lmp_config", {{"workload_uuid", w}}),
                      json({{"_status", "OK"}, {"workload_uuid", w}, {"config", p.config}}));
        } else {
            EXPECT_EQ(err(owner_, "w_set_workload_lmp_config", body), p.error);
        }
    }
    // A body without `config` is refused, while an explicit null at 386 is accepted and clears the
    // setting, as 387 reads back.
    EXPECT_EQ(err(owner_, "w_set_workload_lmp_config", {{"workload_uuid", w}}), "Invalid request");
    ok(owner_, "w_set_workload_lmp_config", {{"workload_uuid", w}, {"config", nullptr}});
    EXPECT_EQ(ok(owner_, "w_get_workload_lmp_config", {{"workload_uuid", w}}).at("config"), nullptr);

    // A row holding half a page cannot be read back.
    {
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        // Only the URL is set on a workload whose page setting was just cleared, leaving the row
        // half filled.
        tx.exec("UPDATE workloads SET lmp_url='https://half.example/' WHERE workload_uuid=?", w);
        tx.commit();
    }
    // Both reads refuse the half-filled row, each with its own text: the single read and the list
    // of workloads.
    EXPECT_EQ(err(owner_, "w_get_workload_lmp_config", {{"workload_uuid", w}}), "Failed to load LMP");
    EXPECT_EQ(err(owner_, "w_get_workloads", json::object()), "Invalid workload state");
}

}  // namespace
}  // namespace jix::testing
