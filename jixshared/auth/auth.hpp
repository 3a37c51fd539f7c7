// Who is calling: the one authentication of every POST request, and the caller record handlers read their ids from.
//
// Four kinds of credentials are tried, in this order, on the request's own transaction: a node agent's node and
// cluster UUIDs, an access token, a user's session token (optionally switched to another of the user's projects),
// and an e-mail address with a password. The first accepted wins; a token that is sent and refused ends the search,
// so a client holding a stale token is told to forget it even when a password accompanies it. A `_token` that is not
// exactly 128 ASCII letters and digits (the only form generate_token makes) is refused as unknown without a look-up;
// a well-formed one is matched byte for byte, through the token columns' binary collation and index.
//
// Tokens and passwords never reach the task log: a token is written only as its fingerprint (fingerprint()).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "jixshared/db/client.hpp"

namespace jix {

// The ids of a user caller, all present (what Auth::user_or_err hands out).
struct UserCaller {
    std::uint64_t user_id = 0;
    std::string email;
    std::uint64_t entity_id = 0;
    // The project the request acts in.
    std::uint64_t project_id = 0;
};

// The ids of a node-agent caller, all present (what Auth::node_or_err hands out).
struct NodeCaller {
    std::uint64_t cluster_id = 0;
    std::uint64_t node_id = 0;
    // The entity of the project that owns the node's cluster.
    std::uint64_t entity_id = 0;
    // The project of the node's cluster.
    std::uint64_t project_id = 0;
};

struct AuthOutcome;

// One password check: the hashing part of a password login, which needs no database and may run on any thread,
// before the request's transaction (the server then holds no connection while the login waits for a hashing slot).
// Every check costs the same one Argon2 computation at the current costs, whether the e-mail is known, stored in
// the legacy form or unknown: the time of the answer does not tell whether an account exists.
struct PasswordCheck {
    // The `_email` sent.
    std::string email;
    // The user's stored `passwd` the check is made against; nullopt when no user has that e-mail.
    std::optional<std::string> stored;
    // The `_passwd` sent. Never logged.
    std::string passwd;

    // Results of run().
    bool done = false;
    bool correct = false;
    // A new Argon2 value for the user, when the password is correct and the stored form is legacy or weaker.
    std::optional<std::string> fresh;
    // What went wrong, for the log (never the password): the verification's error, a legacy mismatch.
    std::string failure;

    // Computes the results. Logs nothing; never throws.
    void run();
};

// How authenticate treats the password of `_email` / `_passwd`.
struct PasswordStep {
    // A check made earlier for this request: used when it was made against the user's current stored value.
    const PasswordCheck* checked = nullptr;
    // When no usable check is at hand: true stops authenticate with AuthOutcome::Kind::PasswordPending (the caller
    // runs the check elsewhere and authenticates again with it), false runs it here.
    bool defer = false;
};

// The authenticated caller of one request. A user has user_id and email and no node ids; a node has cluster_id and
// node_id and no user fields. authenticate builds no other combination; a value built by hand that is neither is
// "Invalid Auth" and passes neither check.
struct Auth {
    std::optional<std::uint64_t> user_id;
    std::optional<std::uint64_t> cluster_id;
    std::optional<std::uint64_t> node_id;
    // As stored in `users`.
    std::optional<std::string> email;
    std::uint64_t entity_id = 0;
    // The current project of the request: the node's cluster's, the access token's, the session user's default or
    // the `_project_uuid` it switched to, or the password user's default.
    std::uint64_t project_id = 0;

    static Auth for_user(std::uint64_t user_id, std::string email, std::uint64_t entity_id, std::uint64_t project_id);
    static Auth for_node(std::uint64_t cluster_id, std::uint64_t node_id, std::uint64_t entity_id,
                         std::uint64_t project_id);

    // Authenticates the request whose parsed body is `body` (any JSON value; only the top-level text members
    // `_node`, `_cluster`, `_token`, `_project_uuid`, `_email` and `_passwd` are read). Runs its lookups on `tx`,
    // which must be open; a correct password stored in an old form is replaced by a new hash on the same `tx`, so
    // it lasts only if the caller commits. Never throws jix::Error: a failed lookup is logged and counts as not
    // accepted. May take a noticeable time (an Argon2 verification, and a new hash on a migration).
    static AuthOutcome authenticate(db::Tx& tx, const nlohmann::json& body, const PasswordStep& password = {});

    // The user's ids. Otherwise logs "Auth OK but not user: " with to_string(), marks the task log for printing and
    // throws "Auth Error".
    UserCaller user_or_err() const;
    // The node's ids. Otherwise logs "Auth OK but not node: " with to_string(), marks the task log for printing and
    // throws "Auth Error".
    NodeCaller node_or_err() const;

    // The text form for log lines: "User Auth: <user id> / <e-mail> entity=<entity id>", "Node Auth: cluster=<id> /
    // node=<id> entity=<entity id>", or "Invalid Auth". The project id is never shown.
    std::string to_string() const;

    // A new session or access token: 128 characters drawn uniformly from A-Z, a-z and 0-9 by the operating
    // system's random source. Throws the random source's error when it cannot deliver.
    static std::string generate_token();
    // Makes a new session token for the user, stores it in place of the old one (ending every other session of
    // that user) and returns it. Throws the database's error (not logged) or the random source's.
    static std::string generate_and_set_session_token(db::Tx& tx, std::uint64_t user_id);

    // How long an access token is valid: 365 days.
    static constexpr std::int64_t ACCESS_TOKEN_LIFETIME_SECONDS = 31'536'000;
    // Makes a new access token that acts for the user in the project until ACCESS_TOKEN_LIFETIME_SECONDS from now,
    // stores it with `comment` (as given) and returns it. The caller has checked that the user may act in the
    // project. Throws the database's error (not logged; a comment longer than its column included) or the random
    // source's.
    static std::string create_access_token(db::Tx& tx, std::uint64_t user_id, std::uint64_t project_id,
                                           std::string_view comment);

    // How a token appears in a log line: its first (up to) 4 letters or digits, quoted, and its length, e.g.
    // "AbC1"... (128 characters). Never the whole token.
    static std::string fingerprint(std::string_view token);

private:
    static std::optional<Auth> verify_node_uuid(db::Tx& tx, const std::optional<std::string>& node_uuid,
                                                const std::optional<std::string>& cluster_uuid);
    static std::optional<Auth> verify_access_token(db::Tx& tx, const std::optional<std::string>& token);
    static std::optional<Auth> verify_user_token(db::Tx& tx, const std::optional<std::string>& token,
                                                 const std::optional<std::string>& project_uuid);
    // Nullopt when not accepted; with defer and no usable check, `pending` receives the check to run.
    static std::optional<Auth> verify_user_passwd(db::Tx& tx, const std::optional<std::string>& email,
                                                  const std::optional<std::string>& passwd, const PasswordStep& step,
                                                  std::optional<PasswordCheck>& pending);
};

// The result of Auth::authenticate.
struct AuthOutcome {
    enum class Kind {
        // One check accepted the caller; `auth` holds it.
        Authenticated,
        // A `_token` was sent and no token check accepted it (also a valid session token with a `_project_uuid`
        // that is unknown or not the user's): the client must forget its token.
        TokenRejected,
        // No node pair was accepted and neither `_token` nor `_email` was sent.
        NoCredentials,
        // No node pair was accepted, no `_token` was sent, and the `_email` sent (with or without `_passwd`) was
        // not accepted.
        CredentialsFailed,
        // Only with PasswordStep::defer: the `_email` / `_passwd` sent need `password_check` run first.
        PasswordPending,
    };
    Kind kind = Kind::NoCredentials;
    // Present exactly when kind is Authenticated.
    std::optional<Auth> auth;
    // Present exactly when kind is PasswordPending.
    std::optional<PasswordCheck> password_check{};
};

}  // namespace jix
