// Signing in over a real connection: password logins by the stored form of the password, session tokens that
// rotate and switch projects, the admin flag and the landing project, password guessers that starve nobody, and
// that no credential of these requests reaches the server's standard output or error.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "jixshared/auth/passwd.hpp"
#include "jixshared/auth/password_hash.hpp"
#include "jixshared/db/pool.hpp"
#include "jixshared/records/project.hpp"
#include "jixshared/records/user.hpp"
#include "jixshared/records/user2project.hpp"
#include "tests/e2e/api/tenant_fixture.hpp"
#include "tests/support/corvane_process.hpp"
#include "tests/support/db_fixture.hpp"

namespace jix::testing {
namespace {

using nlohmann::json;

constexpr const char* ALICE_PASSWORD = "alice-login-password";
constexpr const char* BOB_PASSWORD = "bob-login-password";
constexpr const char* WRONG_PASSWORD = "not-the-password-at-all";

// Two tenants, alice and bob, both with their password in the legacy digest form; alice also belongs to a second
// project of her entity (`alice_extra_`), and her entity has a project she is no member of (`alice_foreign_`).
class LoginOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        create_latest_schema();
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        alice_ = add_tenant(tx, "alice", passwd::sha256(ALICE_PASSWORD));
        bob_ = add_tenant(tx, "bob", passwd::sha256(BOB_PASSWORD));
        alice_extra_ = Project::make(alice_.entity, "extra", std::nullopt, std::nullopt);
        alice_extra_.store_as_new(tx);
        User2Project{alice_.user_id, alice_extra_.project_id}.store_as_new(tx);
        alice_foreign_ = Project::make(alice_.entity, "foreign", std::nullopt, std::nullopt);
        alice_foreign_.store_as_new(tx);
        tx.commit();
        server_ = CorvaneProcess::start({});
    }

    // Neither a password nor any part of a token that could stand for it may appear in what the server wrote.
    void expect_no_secret_in_output(const std::vector<std::string>& tokens) {
        const auto out = server_->settled_stdout();
        const auto err = server_->stderr_text();
        for (const std::string secret : {ALICE_PASSWORD, BOB_PASSWORD, WRONG_PASSWORD}) {
            EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in:\n" << out;
            EXPECT_EQ(err.find(secret), std::string::npos) << secret << " in:\n" << err;
        }
        for (const auto& token : tokens) {
            ASSERT_EQ(token.size(), 128u);
            // A log line may name a token by its first few characters, never by more.
            for (std::size_t at = 0; at + 16 <= token.size(); at += 16) {
                const auto piece = token.substr(at, 16);
                EXPECT_EQ(out.find(piece), std::string::npos) << piece << " in:\n" << out;
                EXPECT_EQ(err.find(piece), std::string::npos) << piece << " in:\n" << err;
            }
        }
    }

    std::string stored_passwd(std::uint64_t user_id) {
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        return tx.query_first("SELECT passwd FROM users WHERE user_id=?", user_id)->get_string(0).value();
    }

    static json with_token(const std::string& token, json body = json::object()) {
        body["_token"] = token;
        return body;
    }

    Tenant alice_;
    Tenant bob_;
    Project alice_extra_;
    Project alice_foreign_;
    std::unique_ptr<CorvaneProcess> server_;
};

TEST_F(LoginOverHttp, PasswordLoginByStoredForm) {
    {
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        // Only the stored form changes: bob keeps his session token (a password change would end it).
        tx.exec("UPDATE users SET passwd=? WHERE user_id=?", password_hash::hash_password_argon2(BOB_PASSWORD),
                bob_.user_id);
        tx.commit();
    }
    const auto bob_hash = stored_passwd(bob_.user_id);
    ASSERT_EQ(bob_hash.substr(0, 7), "$argon2");

    struct Case {
        const char* name;
        std::string email;
        const char* password;
        const Tenant* user;  // who signs in; nullptr: the login is refused
    };
    const std::vector<Case> cases = {
        {"legacy digest, migrated on the way", alice_.email, ALICE_PASSWORD, &alice_},
        {"Argon2 with current parameters, kept", bob_.email, BOB_PASSWORD, &bob_},
        {"wrong password against Argon2", bob_.email, WRONG_PASSWORD, nullptr},
        {"unknown e-mail", "nobody@" + bob_.entity.domain, BOB_PASSWORD, nullptr},
    };
    auto client = HttpClient::plain(server_->port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json reply = call(client, "w_login", {{"_email", c.email}, {"_passwd", c.password}, {"_id", "login"}});
        if (c.user == nullptr) {
            EXPECT_EQ(user_msg(reply), "Unauthenticated");
            EXPECT_FALSE(reply.contains("_cleartoken"));
            EXPECT_FALSE(reply.contains("_id"));
            continue;
        }
        ASSERT_EQ(reply.value("_status", ""), "OK") << reply.dump();
        EXPECT_EQ(reply.value("_id", ""), "login");
        EXPECT_EQ(reply.value("token", ""), c.user->token);
        EXPECT_EQ(reply.value("email", ""), c.user->email);
        EXPECT_EQ(reply.value("default_project", ""), c.user->project.project_uuid);
    }
    const auto alice_hash = stored_passwd(alice_.user_id);
    EXPECT_EQ(alice_hash.substr(0, 7), "$argon2");
    EXPECT_FALSE(password_hash::needs_rehash(alice_hash));
    EXPECT_EQ(stored_passwd(bob_.user_id), bob_hash);

    // The migrated hash serves the next login (and is not written again).
    const json again = call(client, "w_login", {{"_email", alice_.email}, {"_passwd", ALICE_PASSWORD}});
    EXPECT_EQ(again.value("token", ""), alice_.token) << again.dump();
    EXPECT_EQ(stored_passwd(alice_.user_id), alice_hash);

    expect_no_secret_in_output({alice_.token, bob_.token});
}

TEST_F(LoginOverHttp, SessionTokenRotatesAndSwitchesOnlyToTheUsersProjects) {
    auto client = HttpClient::plain(server_->port());

    // The current project follows _project_uuid: a cluster made in the extra project is listed there only.
    const json created = call(client, "w_create_cluster",
                              with_token(alice_.token, {{"_project_uuid", alice_extra_.project_uuid},
                                                        {"cluster_name", "extra-cluster"},
                                                        {"cluster_descr", ""},
                                                        {"node_cnt", 0},
                                                        {"cluster_tz", "UTC"}}));
    ASSERT_EQ(created.value("_status", ""), "OK") << created.dump();
    const auto listed = [&](json body) {
        const json reply = call(client, "w_get_project_clusters", with_token(alice_.token, std::move(body)));
        return reply.contains("clusters") ? reply["clusters"].size() : 99u;
    };
    EXPECT_EQ(listed({{"_project_uuid", alice_extra_.project_uuid}}), 1u);
    EXPECT_EQ(listed(json::object()), 0u);
    EXPECT_EQ(listed({{"_project_uuid", alice_.project.project_uuid}}), 0u);

    // A project the user is no member of rejects the token itself, in her entity or another.
    struct Refusal {
        const char* name;
        json body;
    };
    const std::vector<Refusal> refusals = {
        {"project of her entity she is no member of",
         with_token(alice_.token, {{"_project_uuid", alice_foreign_.project_uuid}})},
        {"project of another entity", with_token(alice_.token, {{"_project_uuid", bob_.project.project_uuid}})},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        const json reply = call(client, "w_get_is_admin", r.body);
        EXPECT_EQ(user_msg(reply), "Unauthenticated");
        EXPECT_EQ(reply.value("_cleartoken", false), true);
    }

    // The admin flag as stored.
    EXPECT_EQ(call(client, "w_get_is_admin", with_token(alice_.token)), json({{"_status", "OK"}, {"is_admin", false}}));
    {
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        tx.exec("UPDATE users SET is_admin=1 WHERE user_id=?", bob_.user_id);
        tx.commit();
    }
    EXPECT_EQ(call(client, "w_get_is_admin", with_token(bob_.token)), json({{"_status", "OK"}, {"is_admin", true}}));

    // The landing project: one of hers is taken and shown at the next login, another's is refused, "" clears it.
    const auto landing = [&] {
        return call(client, "w_login", with_token(alice_.token)).value("login_landing_project_uuid", json("?"));
    };
    EXPECT_EQ(landing(), json(nullptr));
    EXPECT_EQ(
        call(client, "w_set_login_project", with_token(alice_.token, {{"project_uuid", alice_extra_.project_uuid}})),
        json({{"_status", "OK"}}));
    EXPECT_EQ(landing(), json(alice_extra_.project_uuid));
    for (const auto& uuid : {bob_.project.project_uuid, alice_foreign_.project_uuid}) {
        EXPECT_EQ(user_msg(call(client, "w_set_login_project", with_token(alice_.token, {{"project_uuid", uuid}}))),
                  "Project not found with UUID: " + uuid);
    }
    EXPECT_EQ(landing(), json(alice_extra_.project_uuid));
    EXPECT_EQ(call(client, "w_set_login_project", with_token(alice_.token, {{"project_uuid", ""}})),
              json({{"_status", "OK"}}));
    EXPECT_EQ(landing(), json(nullptr));

    // clear_sessions hands out a new token; the old one is then rejected and the browser told to forget it.
    const json rotated = call(client, "w_login", with_token(alice_.token, {{"clear_sessions", true}}));
    const std::string new_token = rotated.value("token", "");
    ASSERT_EQ(new_token.size(), 128u) << rotated.dump();
    EXPECT_NE(new_token, alice_.token);
    const json stale = call(client, "w_login", with_token(alice_.token));
    EXPECT_EQ(user_msg(stale), "Unauthenticated");
    EXPECT_EQ(stale.value("_cleartoken", false), true);
    EXPECT_EQ(call(client, "w_login", with_token(new_token)).value("token", ""), new_token);

    expect_no_secret_in_output({alice_.token, bob_.token, new_token});
}

// A storm of wrong-password logins, each on a connection of its own: the guessers wait for the hashing threads
// without holding what other requests need, so `_ver` and session-token requests keep answering quickly, a correct
// login made during the storm succeeds, and an unknown e-mail costs as much as a known one.
TEST_F(LoginOverHttp, PasswordGuessersStarveNeitherTheFleetNorALogin) {
    using Clock = std::chrono::steady_clock;
    {
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        // Only the stored form changes: bob keeps his session token (a password change would end it).
        tx.exec("UPDATE users SET passwd=? WHERE user_id=?", password_hash::hash_password_argon2(BOB_PASSWORD),
                bob_.user_id);
        tx.commit();
    }
    CorvaneOptions options;
    options.max_con = 1000;
    server_ = CorvaneProcess::start(options);
    const json wrong = {{"_email", bob_.email}, {"_passwd", WRONG_PASSWORD}};
    const json unknown = {{"_email", "nobody@" + bob_.entity.domain}, {"_passwd", WRONG_PASSWORD}};

    // Unknown and known e-mails take the same hash: the quickest of a few tries of each are alike.
    {
        auto client = HttpClient::plain(server_->port());
        const auto quickest = [&](const json& body) {
            auto best = Clock::duration::max();
            for (int i = 0; i < 3; ++i) {
                const auto start = Clock::now();
                EXPECT_EQ(user_msg(call(client, "w_login", body)), "Unauthenticated");
                best = std::min(best, Clock::now() - start);
            }
            return best;
        };
        const auto known_time = quickest(wrong);
        const auto unknown_time = quickest(unknown);
        EXPECT_GT(unknown_time * 3, known_time) << "unknown " << std::chrono::duration<double>(unknown_time).count()
                                                << " s, known " << std::chrono::duration<double>(known_time).count();
    }

    // `count` wrong logins, each on a connection of its own, all sent once `go` turns true; `sent` counts those
    // sent, and every answer (or what went wrong) lands in `outcomes`. Nothing in the threads throws.
    const auto launch_guessers = [&](int count, std::atomic<bool>& go, std::atomic<int>& sent,
                                     std::vector<std::string>& outcomes) {
        outcomes.assign(count, "");
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([&, i] {
                try {
                    auto client = HttpClient::plain(server_->port(), std::chrono::seconds(60));
                    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    client.send(boost::beast::http::verb::post, "/w_login", wrong.dump());
                    ++sent;
                    const auto res = client.receive(std::chrono::seconds(60));
                    outcomes[i] = res ? user_msg(json::parse(res->body())) : "no reply";
                } catch (const std::exception& e) {
                    ++sent;
                    outcomes[i] = e.what();
                }
            });
        }
        return threads;
    };

    // How many wrong logins this machine checks in a second when they come at once (the hashing threads share the
    // cores with the database and everything else running). The storm is sized by it: as many guesses as are checked
    // in about 8 s, at least 48 (more than the server has request turns) and at most 200, so the correct login queued
    // behind them is checked well inside the 30 s a check may wait, also on a small machine running other tests.
    int guessers_count = 0;
    {
        const int count = 4 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        std::atomic<bool> go{false};
        std::atomic<int> sent{0};
        std::vector<std::string> outcomes;
        auto threads = launch_guessers(count, go, sent, outcomes);
        const auto start = Clock::now();
        go = true;
        for (auto& t : threads) t.join();
        const double per_second = count / std::chrono::duration<double>(Clock::now() - start).count();
        for (const auto& outcome : outcomes) EXPECT_EQ(outcome, "Unauthenticated");
        guessers_count = std::clamp(static_cast<int>(per_second * 8), 48, 200);
    }

    std::atomic<bool> go{false};
    std::atomic<int> sent{0};
    std::vector<std::string> outcomes;
    auto guessers = launch_guessers(guessers_count, go, sent, outcomes);

    // Meanwhile a node of the fleet: `_ver` and a session-token request, one after the other on keep-alive
    // connections, their times noted.
    std::atomic<bool> storm{true};
    std::vector<double> ver_ms;
    std::vector<double> token_ms;
    std::string probe_failure;
    std::thread prober([&] {
        try {
            auto client = HttpClient::plain(server_->port());
            while (storm) {
                auto start = Clock::now();
                const json ver = call(client, "_ver", json::object());
                ver_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                if (ver.value("_status", "") != "OK") probe_failure = ver.dump();
                start = Clock::now();
                const json token = call(client, "w_login", with_token(alice_.token));
                token_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                if (token.value("token", "") != alice_.token) probe_failure = token.dump();
                // A node polls; it does not hammer. Flat out, the probe alone would keep a small machine's cores
                // from the hashing threads, which take only what is left.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } catch (const std::exception& e) {
            probe_failure = e.what();
        }
    });

    go = true;
    while (sent < guessers_count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A correct login made while every guess is still queued or hashed.
    // Its reply may take as long as a hash may wait; nothing here may throw while the other threads run.
    std::string login_token;
    try {
        auto client = HttpClient::plain(server_->port(), std::chrono::seconds(60));
        client.send(boost::beast::http::verb::post, "/w_login",
                    json({{"_email", bob_.email}, {"_passwd", BOB_PASSWORD}}).dump());
        const auto res = client.receive(std::chrono::seconds(60));
        login_token = res ? json::parse(res->body()).value("token", res->body()) : "no reply";
    } catch (const std::exception& e) {
        login_token = e.what();
    }
    EXPECT_EQ(login_token, bob_.token);

    for (auto& t : guessers) t.join();
    storm = false;
    prober.join();

    for (const auto& outcome : outcomes) {
        EXPECT_TRUE(outcome == "Unauthenticated" ||
                    outcome == "Service is temporarily unavailable. Please try again later")
            << outcome;
    }
    EXPECT_EQ(probe_failure, "");
    const auto p99 = [](std::vector<double> ms) {
        if (ms.empty()) return 0.0;
        std::sort(ms.begin(), ms.end());
        return ms[(ms.size() * 99 + 99) / 100 - 1];
    };
    EXPECT_FALSE(ver_ms.empty());
    EXPECT_LT(p99(ver_ms), 500.0) << ver_ms.size() << " requests";
    EXPECT_LT(p99(token_ms), 500.0) << token_ms.size() << " requests";
    expect_no_secret_in_output({alice_.token, bob_.token});
}

}  // namespace
}  // namespace jix::testing
