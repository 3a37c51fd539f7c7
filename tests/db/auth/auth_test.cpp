/*
 * Checks how a request body's credential fields become an AuthOutcome against a tenant that
 * AuthTest's SetUp writes to the test database: one entity with three projects, a user holding a
 * session token, an access token and a legacy password digest, and a node of a cluster. The node
 * and cluster pair is tried first, then `_token`, then e-mail and password; a sent but unknown
 * token stops the walk instead of falling through to the password. Each test calls authenticate,
 * then reads the outcome, the captured log lines and the stored password through the fixture
 * helpers. Later tests cover token matching and index use, sha256-to-Argon2 migration and
 * rehashing, and Auth values built directly.
 */
#include "jixshared/auth/auth.hpp"

#include <argon2.h>

#include <algorithm>
#include <cctype>

#include "jixshared/auth/passwd.hpp"
#include "jixshared/util/clock.hpp"
#include "tests/db/auth/caller_fixture.hpp"

namespace jix::testing {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Kind = AuthOutcome::Kind;

class AuthTest : public CallerTest {
protected:
    // One tenant: a user with a session token, an access token and three projects (home = default, other = member,
    // foreign = not a member), and a node of a cluster in home.
    void SetUp() override {
        CallerTest::SetUp();
        entity = add_entity("acme");
        home = add_project(entity, "Home");
        other = add_project(entity, "Other");
        foreign = add_project(entity, "Foreign");
        user = add_user(entity, home.project_id);
        add_member(user, home.project_id);
        add_member(user, other.project_id);
        email = email_of(user);
        session = Auth::generate_token();
        set_session_token(user, session);
        access = Auth::generate_token();
        // The access token expires an hour from now and belongs to project other, not home, so a
        // caller using it acts in other.
        add_access_token(user, other.project_id, access, now_unix() + 3600);
        // A legacy sha256 digest, so password logins take the legacy path unless a test stores
        // another hash.
        set_passwd(user, passwd::sha256("right"));
        cluster = add_cluster(home.project_id);
        node = add_node(cluster);
    }

    bool log_mentions(std::string_view text) const {
        for (const auto& line : log_lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    Entity entity;
    Project home, other, foreign;
    std::uint64_t user = 0;
    std::string email, session, access;
    Cluster cluster;
    Node node;
};

TEST_F(AuthTest, CredentialsAreTriedInOrder) {
    struct Case {
        std::string name;
        nlohmann::json body;
        Kind kind;
        // For an accepted caller: "node", or the project the user acts in.
        std::string who;
        std::uint64_t project_id = 0;
    };
    // A `_token` that is not a string counts as not sent, but an empty string is sent and
    // rejected. An access token ignores `_project_uuid`; a session token may switch only to a
    // member project, and a foreign one is rejected rather than falling back to the default. A
    // node with an unknown cluster falls through to later steps, and with nothing else present the
    // result is NoCredentials.
    const std::vector<Case> cases = {
        {"empty object", nlohmann::json::object(), Kind::NoCredentials, "", 0},
        {"array body", nlohmann::json::array({1}), Kind::NoCredentials, "", 0},
        {"node without cluster", {{"_node", node.node_uuid}}, Kind::NoCredentials, "", 0},
        {"node pair beats a token",
         {{"_node", node.node_uuid}, {"_cluster", cluster.cluster_uuid}, {"_token", "nonsense"}},
         Kind::Authenticated,
         "node",
         home.project_id},
        {"unknown node pair falls through", {{"_node", node.node_uuid}, {"_cluster", "x"}}, Kind::NoCredentials, "", 0},
        {"access token keeps its project",
         {{"_token", access}, {"_project_uuid", foreign.project_uuid}},
         Kind::Authenticated,
         "user",
         other.project_id},
        {"session token acts in the default project",
         {{"_token", session}},
         Kind::Authenticated,
         "user",
         home.project_id},
        {"session token switched to a member project",
         {{"_token", session}, {"_project_uuid", other.project_uuid}},
         Kind::Authenticated,
         "user",
         other.project_id},
        {"session token with a foreign project",
         {{"_token", session}, {"_project_uuid", foreign.project_uuid}},
         Kind::TokenRejected,
         "",
         0},
        {"unknown token blocks a correct password",
         {{"_token", "nope"}, {"_email", email}, {"_passwd", "right"}},
         Kind::TokenRejected,
         "",
         0},
        {"empty token is a sent token", {{"_token", ""}}, Kind::TokenRejected, "", 0},
        {"token that is no text is not sent", {{"_token", 5}}, Kind::NoCredentials, "", 0},
        {"e-mail without password", {{"_email", email}}, Kind::CredentialsFailed, "", 0},
        {"e-mail that is no text", {{"_email", 5}, {"_passwd", "right"}}, Kind::NoCredentials, "", 0},
        {"unknown e-mail", {{"_email", "nobody@example.com"}, {"_passwd", "right"}}, Kind::CredentialsFailed, "", 0},
        {"wrong password", {{"_email", email}, {"_passwd", "wrong"}}, Kind::CredentialsFailed, "", 0},
    };
    for (const auto& c : cases) {
        const auto outcome = authenticate(c.body);
        EXPECT_EQ(outcome.kind, c.kind) << c.name;
        // An Auth is present exactly when the kind is Authenticated.
        EXPECT_EQ(outcome.auth.has_value(), c.kind == Kind::Authenticated) << c.name;
        if (!outcome.auth) continue;
        const Auth& auth = *outcome.auth;
        EXPECT_EQ(auth.project_id, c.project_id) << c.name;
        EXPECT_EQ(auth.entity_id, entity.entity_id) << c.name;
        // Node callers print cluster id, node id and entity; user callers print user id, e-mail
        // and entity.
        if (c.who == "node") {
            EXPECT_EQ(auth.to_string(), fmt::format("Node Auth: cluster={} / node={} entity={}", cluster.cluster_id,
                                                    node.node_id, entity.entity_id))
                << c.name;
        } else {
            EXPECT_EQ(auth.to_string(), fmt::format("User Auth: {} / {} entity={}", user, email, entity.entity_id))
                << c.name;
        }
    }
}

TEST_F(AuthTest, LogLinesNameTheStepAndNeverTheSecret) {
    authenticate({{"_node", node.node_uuid}});
    // Node uuid without a cluster: verify_node_uuid logs that it skips the node step, showing the
    // pair in Some/None wording.
    EXPECT_THAT(log_lines().front(),
                AllOf(HasSubstr("@ [jixshared::auth::Auth::verify_node_uuid@"),
                      EndsWith(fmt::format("Not attempting node / cluster auth: node=Some(\"{}\") cluster=None",
                                           node.node_uuid))));

    authenticate({{"_token", session}, {"_project_uuid", foreign.project_uuid}});
    authenticate({{"_token", access}});
    authenticate({{"_token", "abcdefgh-not-known"}});
    authenticate({{"_email", email}, {"_passwd", "wrong"}});
    // A token is logged as a fingerprint only: its first four characters and its length, 128 for
    // generated tokens and 18 for "abcdefgh-not-known".
    EXPECT_TRUE(
        log_mentions(fmt::format("Authenticated with user token: \"{}\"... (128 characters)", session.substr(0, 4))));
    EXPECT_TRUE(
        log_mentions(fmt::format("_project_uuid Some(\"{}\") submitted, but either non-existant or user "
                                 "doesn't have permission",
                                 foreign.project_uuid)));
    EXPECT_TRUE(
        log_mentions(fmt::format("Authenticated with access token: \"{}\"... (128 characters)", access.substr(0, 4))));
    EXPECT_TRUE(log_mentions("Unknown token: \"abcd\"... (18 characters)"));
    EXPECT_TRUE(log_mentions("Legacy sha256 mismatch for " + email));
    // Neither full token, nor the "abcdefgh" prefix beyond the four characters shown, nor the
    // wrong password appears in any line.
    for (const auto& secret : {session, access, std::string("abcdefgh"), std::string("wrong")}) {
        EXPECT_THAT(log_lines(), Not(Contains(HasSubstr(secret)))) << secret;
    }
}

TEST_F(AuthTest, AccessTokenWinsOverTheSameSessionToken) {
    const auto second = add_user(entity, other.project_id);
    // The same string is now both the first user's access token and the second user's session
    // token; the result is the first user in project other, so access tokens are looked up before
    // session tokens.
    set_session_token(second, access);
    const auto outcome = authenticate({{"_token", access}});
    ASSERT_TRUE(outcome.auth);
    EXPECT_EQ(outcome.auth->user_id, user);
    EXPECT_EQ(outcome.auth->project_id, other.project_id);
}

TEST_F(AuthTest, ExpiredOrOrphanedAccessTokenIsUnknown) {
    const auto expired = Auth::generate_token();
    // Expired one second ago.
    add_access_token(user, other.project_id, expired, now_unix() - 1);
    // A token for a project the user is no member of (left it, or never was one).
    const auto orphaned = Auth::generate_token();
    add_access_token(user, foreign.project_id, orphaned, now_unix() + 3600);

    for (const auto& token : {expired, orphaned}) {
        EXPECT_EQ(authenticate({{"_token", token}}).kind, Kind::TokenRejected);
        // Expired and orphaned tokens both log as unknown, exactly as a string that was never
        // issued.
        EXPECT_TRUE(log_mentions(fmt::format("Unknown token: \"{}\"... (128 characters)", token.substr(0, 4))));
    }
    // Joining the project brings the second token back.
    add_member(user, foreign.project_id);
    // Membership is checked at every lookup, so joining the project makes the stored token valid
    // with no change to the token row.
    EXPECT_EQ(authenticate({{"_token", orphaned}}).auth->project_id, foreign.project_id);
}

TEST_F(AuthTest, TokensMatchOnlyExactly) {
    // Flips the case of every letter; generated tokens are letters and digits, so each variant
    // differs from the original.
    const auto swap_case = [](std::string token) {
        for (char& c : token) c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
        return token;
    };
    for (const auto& [kind, token] : {std::pair{"session", session}, std::pair{"access", access}}) {
        ASSERT_EQ(authenticate({{"_token", token}}).kind, Kind::Authenticated) << kind;
        // Swapped case, a trailing space, a leading space and a 127-character prefix are all
        // rejected: matching is case-sensitive, untrimmed and full-length.
        for (const auto& variant : {swap_case(token), token + " ", " " + token, token.substr(0, 127)}) {
            EXPECT_EQ(authenticate({{"_token", variant}}).kind, Kind::TokenRejected) << kind << " " << variant;
        }
    }
}

// The statements of verify_access_token and verify_user_token, with a few hundred tokens beside the tenant's:
// each reads one row of each table it touches, through an index.
TEST_F(AuthTest, TokenLookUpsReadOneRowThroughAnIndex) {
    // 200 extra users with both kinds of token give the planner enough rows that a full scan would
    // be visible in EXPLAIN.
    for (int i = 0; i < 200; ++i) {
        const auto someone = add_user(entity, home.project_id);
        set_session_token(someone, Auth::generate_token());
        add_access_token(someone, home.project_id, Auth::generate_token(), now_unix() + 3600);
    }
    // In this EXPLAIN layout column 2 is the table, 3 the access type, 5 the key and 8 the row
    // estimate. Type ALL would be a full scan, and a row estimate of 1 means a single-row lookup.
    // Steps are sorted so the join order the planner picks does not matter.
    const auto plan = [&](const char* sql, auto... params) {
        std::vector<std::string> steps;
        for (const auto& row : tx().query(std::string("EXPLAIN ") + sql, params...)) {
            const auto table = row.get_string(2).value_or("");
            EXPECT_NE(row.get_string(3).value_or(""), "ALL") << table;
            EXPECT_EQ(row.get_string(8).value_or(""), "1") << table;
            steps.push_back(table + ":" + row.get_string(5).value_or("-"));
        }
        std::sort(steps.begin(), steps.end());
        return steps;
    };
    // The access token query must find the token through idx_token and join users and
    // users2projects on their primary keys.
    EXPECT_THAT(plan("SELECT a.user_id, u.email, u.entity_id, a.project_id FROM users u, access_tokens a, "
                     "users2projects u2p WHERE a.user_id=u.user_id AND a.token=? AND a.expire >= ? AND "
                     "u2p.user_id=a.user_id AND u2p.project_id=a.project_id",
                     access, now_unix()),
                ::testing::ElementsAre("a:idx_token", "u2p:PRIMARY", "u:PRIMARY"));
    EXPECT_THAT(plan("SELECT user_id, email, entity_id, default_project_id FROM users WHERE session_token=?", session),
                ::testing::ElementsAre("users:idx_session_token"));
}

TEST_F(AuthTest, LegacyDigestIsComparedTrimmedAndCaseSensitive) {
    std::string upper = passwd::sha256("right");
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    set_passwd(user, upper);
    // The stored digest is compared case-sensitively, so an upper-case hex digest of the right
    // password fails and stays stored unchanged.
    EXPECT_EQ(authenticate({{"_email", email}, {"_passwd", "right"}}).kind, Kind::CredentialsFailed);
    EXPECT_EQ(passwd_of(user), upper);
}

TEST_F(AuthTest, CorrectLegacyPasswordIsMigratedThenVerifiedAsArgon2) {
    // Whitespace around the stored digest is trimmed before comparing, and the correct password
    // migrates it to Argon2id with m=65536, t=3, p=1.
    set_passwd(user, " " + passwd::sha256("right") + "\n");
    const auto first = authenticate({{"_email", email}, {"_passwd", "right"}});
    ASSERT_EQ(first.kind, Kind::Authenticated);
    EXPECT_EQ(first.auth->project_id, home.project_id);
    EXPECT_THAT(passwd_of(user), StartsWith("$argon2id$v=19$m=65536,t=3,p=1$"));
    EXPECT_TRUE(log_mentions(fmt::format("Migrated user {} to Argon2", user)));
    EXPECT_TRUE(log_mentions(fmt::format("Authenticated with user / passwd: \"{}\"", email)));

    const auto migrated = passwd_of(user);
    EXPECT_EQ(authenticate({{"_email", email}, {"_passwd", "right"}}).kind, Kind::Authenticated);
    // The second login verifies the Argon2 hash and stores nothing new, since its costs already
    // match.
    EXPECT_EQ(passwd_of(user), migrated);
}

TEST_F(AuthTest, OutdatedArgon2HashIsReplaced) {
    // A cheap hash under other costs, written by libargon2 itself.
    const std::string salt = "0123456789abcdef";
    // t=1, m=256 KiB, p=1 with a 16-byte salt and a 32-byte hash are cheaper than the costs the
    // code writes. The encoded string ends at a NUL inside the buffer, so the resize cuts it
    // there.
    std::string encoded(argon2_encodedlen(1, 256, 1, salt.size(), 32, Argon2_id), '\0');
    ASSERT_EQ(argon2_hash(1, 256, 1, "right", 5, salt.data(), salt.size(), nullptr, 32, encoded.data(), encoded.size(),
                          Argon2_id, ARGON2_VERSION_13),
              ARGON2_OK);
    encoded.resize(encoded.find('\0'));
    set_passwd(user, encoded);

    EXPECT_EQ(authenticate({{"_email", email}, {"_passwd", "wrong"}}).kind, Kind::CredentialsFailed);
    // A wrong password fails and leaves the outdated hash in place; only a successful verification
    // rehashes.
    EXPECT_EQ(passwd_of(user), encoded);
    EXPECT_TRUE(log_mentions(fmt::format("Argon2 verification failed for {}: ", email)));

    EXPECT_EQ(authenticate({{"_email", email}, {"_passwd", "right"}}).kind, Kind::Authenticated);
    EXPECT_THAT(passwd_of(user), StartsWith("$argon2id$v=19$m=65536,t=3,p=1$"));
    EXPECT_TRUE(log_mentions(fmt::format("Rehashed password for user_id={}", user)));
}

TEST_F(AuthTest, CallerKindChecks) {
    // As the logged strings below show, 7 is the user id and 3 the entity for the user; for the
    // node, 5 is the cluster, 6 the node and 3 the entity.
    const Auth as_user = Auth::for_user(7, "a@b.c", 3, 4);
    const Auth as_node = Auth::for_node(5, 6, 3, 4);
    EXPECT_EQ(as_user.user_or_err().user_id, 7u);
    EXPECT_EQ(as_node.node_or_err().node_id, 6u);
    // A wrong-kind accessor throws "Auth Error" and logs the mismatch with the Auth's to_string; a
    // default Auth prints "Invalid Auth" and also fails.
    EXPECT_EQ(error_of([&] { as_node.user_or_err(); }), "Auth Error");
    EXPECT_EQ(error_of([&] { as_user.node_or_err(); }), "Auth Error");
    EXPECT_EQ(error_of([&] { Auth{}.node_or_err(); }), "Auth Error");
    EXPECT_EQ(Auth{}.to_string(), "Invalid Auth");
    EXPECT_TRUE(log_mentions("Auth OK but not user: Node Auth: cluster=5 / node=6 entity=3"));
    EXPECT_TRUE(log_mentions("Auth OK but not node: User Auth: 7 / a@b.c entity=3"));
    // These failures ask for the task log to be dumped.
    EXPECT_TRUE(task_log::current()->dump_requested());
}

TEST(AuthTokens, TokensAreLettersAndDigitsOfFixedLength) {
    const auto a = Auth::generate_token();
    const auto b = Auth::generate_token();
    EXPECT_EQ(a.size(), 128u);
    EXPECT_NE(a, b);
    EXPECT_THAT(a, ::testing::MatchesRegex("[A-Za-z0-9]+"));
    // The number of leading characters shown varies with the length: two for the 2- and
    // 8-character inputs here, four for the 18- and 128-character tokens in the log checks.
    EXPECT_EQ(Auth::fingerprint("ab"), "\"ab\"... (2 characters)");
    EXPECT_EQ(Auth::fingerprint("pa$$word"), "\"pa\"... (8 characters)");
}

}  // namespace
}  // namespace jix::testing
