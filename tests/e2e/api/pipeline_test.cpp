// The JSON method pipeline over a real connection: the refusals a client can see and their order, the reply
// envelope, bodies over their method's limit, commit and rollback, and what reaches standard output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "jixshared/auth/passwd.hpp"
#include "jixshared/db/client.hpp"
#include "jixshared/db/pool.hpp"
#include "jixshared/db/schema_versions.hpp"
#include "jixshared/records/entity.hpp"
#include "jixshared/records/project.hpp"
#include "jixshared/records/user2project.hpp"
#include "jixshared/util/random.hpp"
#include "tests/support/corvane_process.hpp"
#include "tests/support/db_fixture.hpp"

namespace {

namespace http = boost::beast::http;
using jix::testing::CorvaneOptions;
using jix::testing::CorvaneProcess;
using jix::testing::HttpClient;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* PASSWORD = "pipeline-test-password";
const std::string SESSION_TOKEN = std::string(64, 'S') + std::string(64, 'q');

// The process's database at the latest schema with one entity, project and user (password stored in the legacy
// digest form, a session token set), and a server on it.
class ApiPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        auto lease = jix::testing::test_pool()->acquire();
        {
            jix::db::Tx schema(*lease);
            jix::schema_upgrade::create_or_upgrade(schema);
            schema.commit();
        }
        jix::db::Tx tx(*lease);
        const auto uuid = jix::random::uuid_v4();
        auto entity = jix::Entity::make("pipeline", "pipeline-" + uuid + ".example.com");
        entity.store_as_new(tx);
        auto project = jix::Project::make(entity, "pipeline project", std::nullopt, std::nullopt);
        project.store_as_new(tx);
        email_ = "user@" + entity.domain;
        tx.exec(
            "INSERT INTO users (email, passwd, default_project_id, entity_id, is_admin, session_token) "
            "VALUES (?, ?, ?, ?, 0, ?)",
            email_, jix::passwd::sha256(PASSWORD), project.project_id, entity.entity_id, SESSION_TOKEN);
        user_id_ = tx.last_insert_id();
        jix::User2Project{user_id_, project.project_id}.store_as_new(tx);
        cluster_uuid_ = jix::random::uuid_v4();
        tx.exec(
            "INSERT INTO clusters (cluster_uuid, cluster_name, project_id, cluster_descr, cluster_tz, velmorfs_config, "
            "cluster_ip, warning_nodes, critical_nodes, normal_nodes, last_updated, last_seen_tstamp, "
            "shared_storage_type, nfs_options) VALUES (?, 'pipeline-cluster', ?, '', 'UTC', 0, NULL, 0, 0, 0, 0, 0, 0, "
            "0)",
            cluster_uuid_, project.project_id);
        const auto cluster_id = tx.last_insert_id();
        node_uuid_ = jix::random::uuid_v4();
        tx.exec(
            "INSERT INTO nodes (node_uuid, cluster_id, node_name, frontend_ips, backend_ips, node_index, node_descr, "
            "is_storage_server, placement_tag_mask, last_seen_tstamp) VALUES (?, ?, 'node', '', '', 0, '', 0, 0, 0)",
            node_uuid_, cluster_id);
        tx.commit();
        server_ = CorvaneProcess::start({});
    }

    json with_password(json body = json::object()) const {
        body["_email"] = email_;
        body["_passwd"] = PASSWORD;
        return body;
    }
    json as_node(json body = json::object()) const {
        body["_node"] = node_uuid_;
        body["_cluster"] = cluster_uuid_;
        return body;
    }
    json with_token(json body = json::object()) const {
        body["_token"] = SESSION_TOKEN;
        return body;
    }

    static json post(HttpClient& client, const std::string& target, const std::string& body) {
        const auto res = client.request(http::verb::post, target, body);
        EXPECT_EQ(res.result_int(), 200u);
        return json::parse(res.body());
    }
    static std::string user_msg(const json& reply) {
        return reply.value("/_error/user_msg"_json_pointer, std::string("(no error: ") + reply.dump() + ")");
    }

    std::string stored_passwd() {
        auto lease = jix::testing::test_pool()->acquire();
        jix::db::Tx tx(*lease);
        return tx.query_first("SELECT passwd FROM users WHERE user_id=?", user_id_)->get_string(0).value();
    }

    std::string email_;
    std::uint64_t user_id_ = 0;
    std::string cluster_uuid_;
    std::string node_uuid_;
    std::unique_ptr<CorvaneProcess> server_;
};

// Writes `bytes` on a new connection to the server, half-closes nothing, and returns everything the server sends
// until it closes the connection; empty when it does not close within 30 s. For requests the HTTP client cannot
// write (a length it does not send, a hand-made chunked body).
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may close before it has read everything: that is what is tested
        sent += static_cast<std::size_t>(n);
    }
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            received.clear();
            break;
        }
        char buf[4096];
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        received.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return received;
}

// The user message of the error envelope in a raw HTTP reply.
std::string raw_user_msg(const std::string& reply) {
    const auto body = reply.find("\r\n\r\n");
    if (body == std::string::npos) return "(no reply: " + reply + ")";
    return json::parse(reply.substr(body + 4)).value("/_error/user_msg"_json_pointer, std::string("(none)"));
}

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST_F(ApiPipeline, RefusalsComeInTheirOrderWithTheirTexts) {
    const std::string padding(65'537, ' ');
    struct Case {
        const char* name;
        std::string target;
        std::string body;
        std::string user_msg;
        bool clear_token;
    };
    const std::vector<Case> cases = {
        {"too large beats a parse error and a rejected token", "/w_login", "{\"_token\": \"stale\"" + padding,
         "Request Too Large", false},
        {"a parse error beats a rejected token", "/_ver", "{\"_token\": \"stale\",", "JSON Parse Error", false},
        {"128 nested arrays", "/_ver", nested_arrays(128), "JSON Parse Error", false},
        {"more values than any real body holds, with a token", "/w_set_instance_assets",
         [] {
             std::string body = "{\"_token\": \"stale\", \"a\": [{}";
             for (int i = 0; i < 65'536; ++i) body += ",{}";
             return body + "]}";
         }(),
         "JSON Parse Error", false},
        {"rejected token, also for _ver", "/_ver", with_password({{"_token", "stale"}}).dump(), "Unauthenticated",
         true},
        {"no credentials", "/w_get_is_admin", "", "Unauthenticated", false},
        {"wrong password", "/w_get_is_admin", json({{"_email", email_}, {"_passwd", "wrong"}}).dump(),
         "Unauthenticated", false},
        {"empty name without credentials", "/", "{}", "Unauthenticated", false},
        {"empty name with credentials", "/", with_token().dump(), "Not yet implemented", false},
        {"unknown _ name", "/_nothing", "", "Not yet implemented", false},
        {"w name in another case", "/w_Login", with_token().dump(), "Not yet implemented", false},
        {"w name with a character more", "/w_loginx", with_token().dump(), "Not yet implemented", false},
        // Every row has its handler now; a row without one answers like this name in no row (the method table's
        // own tests pin that).
        {"browser name in no row", "/w_not_built", with_token().dump(), "Not yet implemented", false},
        {"other first letter", "/x_call", with_token().dump(), "Not yet implemented", false},
        {"multi-byte first letter", "/\xc3\xa9t\xc3\xa9", with_token().dump(), "Not yet implemented", false},
        {"user on a cluster method", "/c_get_cluster_units", with_token().dump(), "Auth Error", false},
        {"user on a node method", "/h_upload_node_specs", with_token().dump(), "Auth Error", false},
        {"user on an unknown file method", "/b_other", with_token().dump(), "Not implemented", false},
        {"node on a browser method", "/w_get_is_admin", as_node().dump(), "Auth Error", false},
        {"node on a w name in no row", "/w_no_such", as_node().dump(), "Auth Error", false},
        {"node on the support bundle", "/b_download_support_bundle", as_node().dump(), "Auth Error", false},
        {"node on any file method", "/b_other", as_node().dump(), "Auth Error", false},
        {"node on a cluster method in no row", "/c_get_cluster_unit", as_node().dump(), "Not yet implemented", false},
        {"node on a node-agent name in no row", "/h_upload_node_spec", as_node().dump(), "Not yet implemented", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = HttpClient::plain(server_->port());
        const json reply = post(client, c.target, c.body);
        EXPECT_EQ(user_msg(reply), c.user_msg);
        EXPECT_EQ(reply.value("_status", ""), "ERR");
        EXPECT_EQ(reply.contains("_cleartoken"), c.clear_token);
        EXPECT_FALSE(reply.contains("_id"));
    }
}

TEST_F(ApiPipeline, UnavailableDatabaseIsRefusedBeforeTheBodyIsLookedAt) {
    CorvaneOptions options;
    options.db_name = "no_such_database_" + std::to_string(::getpid());
    auto server = CorvaneProcess::start(options);
    auto client = HttpClient::plain(server->port());
    const json reply = post(client, "/w_login", std::string(70'000, '{'));
    EXPECT_EQ(user_msg(reply), "Service is temporarily unavailable. Please try again later");
    ASSERT_TRUE(server->wait_for_stdout(" rejected due to DB error Err(", 30s));
    EXPECT_NE(server->stdout_text().find("Request to /w_login rejected due to DB error"), std::string::npos);
}

TEST_F(ApiPipeline, ReplyEnvelopeEchoesOnlyATextId) {
    auto client = HttpClient::plain(server_->port());
    const json with_text_id = post(client, "/_ver", R"({"_id": "req-7", "_status": "mine"})");
    EXPECT_EQ(with_text_id.value("_status", ""), "OK");
    EXPECT_EQ(with_text_id.value("_id", ""), "req-7");
    EXPECT_EQ(with_text_id.value("login_msg", ""), "Please Login Below");
    EXPECT_TRUE(with_text_id.contains("version"));

    for (const char* body : {R"({"_id": 5})", R"({"_id": null})", "", "[1, 2]", "  {}  "}) {
        SCOPED_TRACE(body);
        const json reply = post(client, "/_ver", body);
        EXPECT_EQ(reply.value("_status", ""), "OK");
        EXPECT_FALSE(reply.contains("_id"));
    }
    EXPECT_EQ(post(client, "/_ver", nested_arrays(127)).value("_status", ""), "OK");

    // The reply is the pretty-printed envelope with one final line feed.
    const auto raw = client.request(http::verb::post, "/_ver?x=1", R"({"_id": "a"})");
    EXPECT_EQ(raw.body(), json::parse(raw.body()).dump(2) + "\n");
    EXPECT_EQ(raw.count(http::field::content_type), 0u);
}

TEST_F(ApiPipeline, BodyOverItsMethodsLimitIsRefusedAndEndsTheConnection) {
    {
        auto client = HttpClient::plain(server_->port());
        const std::string exact = "{}" + std::string(65'534, ' ');
        EXPECT_EQ(post(client, "/_ver", exact).value("_status", ""), "OK");
        // The connection serves on after a body of exactly the limit.
        EXPECT_EQ(user_msg(post(client, "/_ver", exact + " ")), "Request Too Large");
        EXPECT_TRUE(client.closed_by_peer(30s));
    }
    ASSERT_TRUE(server_->wait_for_stdout("rejected due to body too large: 65537 > 65536", 30s));

    {
        // The limit follows the whole name: a name that merely begins with the large upload's has the small one.
        auto client = HttpClient::plain(server_->port());
        EXPECT_EQ(user_msg(post(client, "/w_set_instance_assets_copy", std::string(65'537, ' '))), "Request Too Large");
        auto large = HttpClient::plain(server_->port());
        EXPECT_EQ(user_msg(post(large, "/w_set_instance_assets", std::string(65'537, ' '))), "JSON Parse Error");
    }
    // A declared length beyond the limit is answered at once, without waiting for a byte of the body.
    EXPECT_EQ(raw_user_msg(raw_exchange(server_->port(),
                                        "POST /w_login HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000000\r\n\r\n{")),
              "Request Too Large");
    ASSERT_TRUE(server_->wait_for_stdout("rejected due to body too large: 1000000000000 > 65536", 30s));

    // A client still sending a large body gets the refusal, not a reset connection.
    const std::string large(4 << 20, ' ');
    EXPECT_EQ(raw_user_msg(raw_exchange(server_->port(), "POST /w_login HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                                             std::to_string(large.size()) + "\r\n\r\n" + large)),
              "Request Too Large");

    // A chunked body is cut off one byte past the limit; its length was never declared.
    std::string chunked = "POST /_ver HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 20; ++i) chunked += "1000\r\n" + std::string(0x1000, ' ') + "\r\n";
    chunked += "0\r\n\r\n";
    EXPECT_EQ(raw_user_msg(raw_exchange(server_->port(), chunked)), "Request Too Large");
    EXPECT_TRUE(server_->wait_for_stdout("rejected due to body too large: at least 65537 > 65536", 30s));
}

TEST_F(ApiPipeline, FailedRequestLeavesNothingItWroteAndASuccessfulOneCommits) {
    // A correct password stored in the legacy form is rehashed on the request's transaction.
    auto client = HttpClient::plain(server_->port());
    EXPECT_EQ(user_msg(post(client, "/w_not_built", with_password().dump())), "Not yet implemented");
    EXPECT_EQ(stored_passwd(), jix::passwd::sha256(PASSWORD)) << "rolled back with the failed method";

    // An unknown file method answers its error envelope on the success road: committed.
    EXPECT_EQ(user_msg(post(client, "/b_other", with_password().dump())), "Not implemented");
    EXPECT_EQ(stored_passwd().substr(0, 7), "$argon2");
}

TEST_F(ApiPipeline, StandardOutputShowsSummaryLinesAndNeverACredential) {
    auto client = HttpClient::plain(server_->port());
    const json login = post(client, "/w_login", with_password().dump());
    ASSERT_EQ(login.value("_status", ""), "OK") << login.dump();
    EXPECT_EQ(login.value("token", ""), SESSION_TOKEN);
    // A request slower than 3 s prints its whole log instead of its summary, and a password check in a sanitized
    // build on a loaded machine can take that long: the summary is looked for after a login by token.
    EXPECT_EQ(post(client, "/w_login", with_token().dump()).value("_status", ""), "OK");
    const std::string caller = "User Auth: " + std::to_string(user_id_) + " / " + email_;
    ASSERT_TRUE(server_->wait_for_stdout("w_login for " + caller, 30s));

    EXPECT_EQ(post(client, "/_ver", "").value("_status", ""), "OK");
    ASSERT_TRUE(server_->wait_for_stdout("_ver for <unauthenticated> successful\n", 30s));

    // A failed required argument prints that request's lines. The next request on the connection decides for itself:
    // `_dump` prints its own lines (none of the failed one's again) and then its summary, not the reply.
    EXPECT_EQ(user_msg(post(client, "/b_download_support_bundle", with_token().dump())), "Invalid Input");
    EXPECT_EQ(post(client, "/w_login", with_token({{"_dump", true}}).dump()).value("_status", ""), "OK");
    ASSERT_TRUE(server_->wait_for_stdout("Task log dump requested by request...", 30s));

    const auto out = server_->settled_stdout();
    const auto summary = out.find("@ [corvane::protocol::handle_api@corvane/server/protocol.cpp:");
    EXPECT_NE(summary, std::string::npos) << out;
    EXPECT_NE(out.find(" ms: w_login for " + caller + " entity="), std::string::npos) << out;
    const auto failed = out.find("b_ handler error: Invalid Input");
    EXPECT_NE(failed, std::string::npos) << out;
    EXPECT_EQ(out.find("b_ handler error: Invalid Input", failed + 1), std::string::npos) << out;
    const auto dumped = out.find("Task log dump requested by request...");
    EXPECT_NE(out.find(" ms: w_login for " + caller + " entity=", dumped), std::string::npos) << out;
    EXPECT_EQ(out.find("Returning json"), std::string::npos) << out;
    EXPECT_EQ(out.find(PASSWORD), std::string::npos) << out;
    EXPECT_EQ(out.find(SESSION_TOKEN.substr(0, 32)), std::string::npos) << out;
    EXPECT_EQ(server_->stderr_text().find(SESSION_TOKEN.substr(0, 32)), std::string::npos);
}

TEST_F(ApiPipeline, DatabaseFailuresAnswerTheSystemsTextAndOnlyTheLogHasTheDatabases) {
    {
        auto lease = jix::testing::test_pool()->acquire();
        jix::db::Tx tx(*lease);
        tx.exec_drop("RENAME TABLE nodes TO nodes_gone");
        tx.commit();
    }
    const struct {
        std::string target;
        json body;
        std::string user_msg;
        std::string line;  // what the log says of the failure
    } cases[] = {
        // A count the method passes on as it fails: the pipeline answers for it.
        {"/w_get_nodes_count", with_token({{"scope", "all"}}), "Internal Server Error",
         "Database failure in w_get_nodes_count: Err(\"ERROR 1146 (42S02): Table "},
        // A read the method answers with its own text.
        {"/w_get_node_storage_server", with_token({{"node_uuid", node_uuid_}}), "Failed to get storage server status",
         "get_node_storage_server: failed to read storage_server flag for node_uuid '" + node_uuid_ + "'"},
    };
    auto client = HttpClient::plain(server_->port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto res = client.request(http::verb::post, c.target, c.body.dump());
        EXPECT_EQ(user_msg(json::parse(res.body())), c.user_msg);
        EXPECT_EQ(res.body().find("exist"), std::string::npos) << res.body();
        EXPECT_EQ(res.body().find("ERROR"), std::string::npos) << res.body();
        EXPECT_TRUE(server_->wait_for_stdout(c.line, 30s)) << server_->stdout_text();
    }
    EXPECT_NE(server_->stdout_text().find(".nodes' doesn't exist"), std::string::npos);
}

TEST_F(ApiPipeline, RequestValuesCannotForgeLinesOrShowANodesCredentials) {
    // A made-up line after a line feed, and a terminal escape, in each value the log names.
    const std::string forged =
        "4242 @ [corvane::protocol::handle_api@corvane/server/protocol.cpp:377] 0 ms: Authenticated as: Node Auth";
    const std::string other_cluster = jix::random::uuid_v4();
    const struct {
        const char* name;
        std::string target;
        json body;
        std::string user_msg;
        std::string line;  // the one line the value shows in, escaped
    } cases[] = {
        {"unknown node",
         "/h_get_known_log_lengths",
         {{"_node", "n\n" + forged + "\x1b[2J"}, {"_cluster", other_cluster}},
         "Unauthenticated",
         "No such cluster:node combo " + other_cluster + ":n\\n" + forged + "\\u001b[2J"},
        {"required argument missing", "/h_upload_node_log_chunk", as_node({{"filename", "f\r\n" + forged}}),
         "Invalid Input",
         R"(upload_log_chunk: /offset not found in Object {"_cluster": String("***"), "_node": String("***"), )"
         R"("filename": String("f\r\n)" +
             forged + "\")}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A connection's log keeps its printed lines: each case on its own connection prints its own once.
        auto client = HttpClient::plain(server_->port());
        EXPECT_EQ(user_msg(post(client, c.target, c.body.dump())), c.user_msg);
        ASSERT_TRUE(server_->wait_for_stdout(c.line + "\n", 30s)) << server_->stdout_text();
    }
    const auto out = server_->stdout_text();
    std::size_t shown = 0;
    for (std::size_t at = out.find(forged); at != std::string::npos; at = out.find(forged, at + 1)) {
        EXPECT_NE(out[at - 1], '\n') << "a line of its own at " << at;
        ++shown;
    }
    EXPECT_EQ(shown, 2u);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(out.find(node_uuid_), std::string::npos) << out;
    EXPECT_EQ(out.find(cluster_uuid_), std::string::npos) << out;
}

}  // namespace
