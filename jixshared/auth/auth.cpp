/*
 * Authenticates requests and makes the session and access tokens they carry. authenticate tries
 * the node UUID pair, then the access token, then the session token, then e-mail with password,
 * all on the caller's transaction. The verify_ helpers log a failed query and report it as "not
 * accepted" rather than throwing. Password hashing is kept in PasswordCheck, so verify_user_passwd
 * can defer it, reuse a matching earlier check or run it inline. It then writes any upgraded hash
 * back, but only over the exact value that was checked.
 */
#include "jixshared/auth/auth.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <array>

#include "jixshared/auth/passwd.hpp"
#include "jixshared/auth/password_hash.hpp"
#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/util/base64.hpp"
#include "jixshared/util/clock.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/quote.hpp"
#include "jixshared/util/random.hpp"

namespace jix {
namespace {

// 62 characters; a 128-character token thus holds 128 × log2(62), about 762 bits.
constexpr std::string_view TOKEN_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t TOKEN_LENGTH = 128;

// Every session and access token is TOKEN_LENGTH characters of TOKEN_ALPHABET. Anything else is refused before a
// look-up: the columns' binary collation alone would still match a token with trailing spaces.
bool has_token_form(std::string_view token) {
    // Any other length is refused before the characters are even looked at.
    if (token.size() != TOKEN_LENGTH) return false;
    for (const char c : token) {
        // Explicit ASCII ranges, not a locale-dependent classification, so the accepted set is
        // exactly the 62 characters of TOKEN_ALPHABET.
        const bool letter_or_digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!letter_or_digit) return false;
    }
    return true;
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Strips whitespace at both ends, e.g. "abc\n" becomes "abc"; it is applied to both sides of the
// legacy comparison, so stray whitespace in the stored digest still matches.
std::string_view trim_ascii_space(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
    // The lengths of a digest are no secret; only the bytes are compared without an early exit.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Any stored value that does not start with "$argon2" is handled by PasswordCheck::run as a legacy
// sha256 digest.
bool is_argon2_form(std::string_view stored) {
    return stored.size() >= 7 && stored.starts_with("$argon2");
}

// A stored value at the current costs that no password matches (its output is zeros, its salt drawn at start):
// verified against when there is no Argon2 value to verify, so that every check costs one computation.
const std::string& decoy_hash() {
    // A function-local static: built on the first call, once per process, and the language
    // guarantees only one thread builds it.
    static const std::string decoy = [] {
        std::array<std::uint8_t, 16> salt{};
        random::fill(salt);
        const std::array<std::uint8_t, 32> output{};
        return fmt::format("$argon2id$v=19$m={},t={},p={}${}${}", password_hash::M_COST, password_hash::T_COST,
                           password_hash::P_COST, base64::encode_unpadded(salt), base64::encode_unpadded(output));
    }();
    return decoy;
}

// Verifies against the decoy: the cost of a check without a hash of its own.
void spend_decoy_check(std::string_view passwd) {
    // A mismatch is reported by throwing, which here is the normal outcome.
    try {
        password_hash::verify_password_argon2(decoy_hash(), passwd);
    } catch (const Error&) {
        // Expected: nothing matches the decoy.
    }
}

}  // namespace

Auth Auth::for_user(std::uint64_t user_id, std::string email, std::uint64_t entity_id, std::uint64_t project_id) {
    Auth auth;
    auth.user_id = user_id;
    auth.email = std::move(email);
    auth.entity_id = entity_id;
    auth.project_id = project_id;
    return auth;
}

Auth Auth::for_node(std::uint64_t cluster_id, std::uint64_t node_id, std::uint64_t entity_id,
                    std::uint64_t project_id) {
    Auth auth;
    auth.cluster_id = cluster_id;
    auth.node_id = node_id;
    auth.entity_id = entity_id;
    auth.project_id = project_id;
    return auth;
}

// All results are reset first, so running the same object again never leaves results from the
// previous run.
void PasswordCheck::run() {
    done = true;
    correct = false;
    fresh.reset();
    failure.clear();
    try {
        // Unknown e-mail: correct stays false and failure stays empty; the decoy check only spends
        // the time.
        if (!stored) {
            spend_decoy_check(passwd);
            return;
        }
        if (is_argon2_form(*stored)) {
            try {
                password_hash::verify_password_argon2(*stored, passwd);
            } catch (const Error& e) {
                failure = e.message();
                return;
            }
            correct = true;
            // A correct Argon2 value stored at weaker costs gets a fresh hash at the current ones;
            // verify_user_passwd writes it.
            if (password_hash::needs_rehash(*stored)) fresh = password_hash::hash_password_argon2(passwd);
            return;
        }
        // On a legacy match, the new Argon2 hash below is the one computation; on a mismatch, the
        // decoy check is. Either way the cost matches the other paths.
        if (!equal_in_constant_time(trim_ascii_space(passwd::sha256(passwd)), trim_ascii_space(*stored))) {
            failure = "Legacy sha256 mismatch";
            spend_decoy_check(passwd);
            return;
        }
        // The unsalted digest is replaced at the first correct login.
        correct = true;
        fresh = password_hash::hash_password_argon2(passwd);
    } catch (const std::exception& e) {
        // A new hash that cannot be computed only costs another attempt at the next login.
        failure = e.what();
    }
}

AuthOutcome Auth::authenticate(db::Tx& tx, const nlohmann::json& body, const PasswordStep& password) {
    using Kind = AuthOutcome::Kind;
    // Both `_node` and `_cluster` must be present for the node check to run at all.
    const auto node = json_util::get_opt_string(body, "/_node");
    const auto cluster = json_util::get_opt_string(body, "/_cluster");
    if (auto auth = verify_node_uuid(tx, node, cluster)) return {Kind::Authenticated, std::move(auth)};

    const auto token = json_util::get_opt_string(body, "/_token");
    // The same `_token` is tried first as an access token, then as a session token.
    if (auto auth = verify_access_token(tx, token)) return {Kind::Authenticated, std::move(auth)};
    if (auto auth = verify_user_token(tx, token, json_util::get_opt_string(body, "/_project_uuid"))) {
        return {Kind::Authenticated, std::move(auth)};
    }
    // A refused token ends here, before any password: the client holds a token it must drop.
    if (token) return {Kind::TokenRejected, std::nullopt};

    const auto email = json_util::get_opt_string(body, "/_email");
    std::optional<PasswordCheck> pending;
    // With defer and no usable earlier check, `pending` is filled and the call returns nullopt.
    if (auto auth = verify_user_passwd(tx, email, json_util::get_opt_string(body, "/_passwd"), password, pending)) {
        return {Kind::Authenticated, std::move(auth)};
    }
    if (pending) return {Kind::PasswordPending, std::nullopt, std::move(pending)};
    // Without a `_token`, the outcome depends only on whether `_email` was sent, whether or not
    // `_passwd` came with it.
    return {email ? Kind::CredentialsFailed : Kind::NoCredentials, std::nullopt};
}

std::optional<Auth> Auth::verify_node_uuid(db::Tx& tx, const std::optional<std::string>& node_uuid,
                                           const std::optional<std::string>& cluster_uuid) {
    if (!node_uuid || !cluster_uuid) {
        JIX_LOG("Not attempting node / cluster auth: node={} cluster={}", jix::optional_quoted(node_uuid),
                jix::optional_quoted(cluster_uuid));
        return std::nullopt;
    }
    try {
        const auto rows = tx.query(
            "SELECT c.cluster_id, n.node_id, p.entity_id, p.project_id FROM nodes n, clusters c, projects p WHERE "
            "n.cluster_id=c.cluster_id AND c.project_id = p.project_id\n"
            "            AND n.node_uuid=? AND c.cluster_uuid=?",
            *node_uuid, *cluster_uuid);
        // Zero rows or several rows are both treated as not accepted.
        if (rows.size() == 1) {
            const auto& row = rows.front();
            // A NULL column becomes 0 through value_or.
            return for_node(row.get_u64(0).value_or(0), row.get_u64(1).value_or(0), row.get_u64(2).value_or(0),
                            row.get_u64(3).value_or(0));
        }
        JIX_LOG("No such cluster:node combo {}:{}", *cluster_uuid, *node_uuid);
    } catch (const Error& e) {
        JIX_LOG("Could not verify_node_uuid, unable to execute statement: {}", e.what());
    }
    return std::nullopt;
}

std::optional<Auth> Auth::verify_access_token(db::Tx& tx, const std::optional<std::string>& token) {
    if (!token) {
        JIX_LOG("No token, so not verifying access token.");
        return std::nullopt;
    }
    if (!has_token_form(*token)) {
        JIX_LOG("Unknown token: {}", fingerprint(*token));
        return std::nullopt;
    }
    try {
        // A token stops working when its expiry has passed or when its user has left the token's project: it would
        // otherwise keep acting in a project its user may no longer see.
        const auto rows = tx.query(
            "SELECT a.user_id, u.email, u.entity_id, a.project_id FROM users u, access_tokens a, users2projects u2p "
            "WHERE a.user_id=u.user_id AND a.token=? AND a.expire >= ? AND u2p.user_id=a.user_id "
            "AND u2p.project_id=a.project_id",
            *token, now_unix());
        if (rows.size() == 1) {
            const auto& row = rows.front();
            JIX_LOG("Authenticated with access token: {}", fingerprint(*token));
            return for_user(row.get_u64(0).value_or(0), row.get_string(1).value_or(""), row.get_u64(2).value_or(0),
                            row.get_u64(3).value_or(0));
        }
        JIX_LOG("Unknown token: {}", fingerprint(*token));
    } catch (const Error& e) {
        JIX_LOG("Could not verify_access_token, unable to execute statement: {}", e.what());
    }
    return std::nullopt;
}

std::optional<Auth> Auth::verify_user_token(db::Tx& tx, const std::optional<std::string>& token,
                                            const std::optional<std::string>& project_uuid) {
    if (!token) {
        JIX_LOG("No token, so not verifying user.");
        return std::nullopt;
    }
    if (!has_token_form(*token)) {
        JIX_LOG("Unknown token: {}", fingerprint(*token));
        return std::nullopt;
    }
    // Declared outside the try, so a failed query returns here while an unknown token is logged
    // separately below.
    std::vector<db::Row> rows;
    try {
        rows =
            tx.query("SELECT user_id, email, entity_id, default_project_id FROM users WHERE session_token=?", *token);
    } catch (const Error& e) {
        JIX_LOG("Could not verify_user_token, unable to execute statement: {}", e.what());
        return std::nullopt;
    }
    if (rows.size() != 1) {
        JIX_LOG("Unknown token: {}", fingerprint(*token));
        return std::nullopt;
    }
    const auto& row = rows.front();
    const std::uint64_t user_id = row.get_u64(0).value_or(0);
    JIX_LOG("Authenticated with user token: {}", fingerprint(*token));

    // The user's default project applies unless `_project_uuid` names another project.
    std::uint64_t project_id = row.get_u64(3).value_or(0);
    if (project_uuid) {
        try {
            const auto projects = tx.query(
                "SELECT p.project_id FROM projects p, users2projects u2p WHERE p.project_id = u2p.project_id AND "
                "p.project_uuid = ? AND u2p.user_id= ?",
                *project_uuid, user_id);
            // Zero rows means the project is unknown or the user is not a member. authenticate
            // then answers TokenRejected even though the token itself was valid.
            if (projects.size() != 1) {
                JIX_LOG("_project_uuid {} submitted, but either non-existant or user doesn't have permission",
                        jix::optional_quoted(project_uuid));
                return std::nullopt;
            }
            project_id = projects.front().get_u64(0).value_or(0);
        } catch (const Error& e) {
            JIX_LOG("Could not verify_user_token, unable to execute statement 2: {}", e.what());
            return std::nullopt;
        }
    }
    return for_user(user_id, row.get_string(1).value_or(""), row.get_u64(2).value_or(0), project_id);
}

std::optional<Auth> Auth::verify_user_passwd(db::Tx& tx, const std::optional<std::string>& email,
                                             const std::optional<std::string>& passwd, const PasswordStep& step,
                                             std::optional<PasswordCheck>& pending) {
    if (!email) {
        JIX_LOG("No email, so not verifying user_passwd.");
        return std::nullopt;
    }
    if (!passwd) {
        JIX_LOG("No passwd, so not verifying user_passwd.");
        return std::nullopt;
    }
    std::vector<db::Row> rows;
    try {
        rows = tx.query(
            "SELECT u.user_id, u.email, u.passwd, u.entity_id, u.default_project_id FROM users u WHERE u.email=?",
            *email);
    } catch (const Error& e) {
        JIX_LOG("Could not verify_user_passwd, unable to execute statement: {}", e.what());
        return std::nullopt;
    }
    // An unknown e-mail goes through the same check as a known one (against nothing): it takes as long.
    std::optional<std::string> stored;
    // A NULL passwd column becomes "", which is not Argon2 form and is checked as a legacy value.
    if (rows.size() == 1) stored = rows.front().get_string(2).value_or("");

    // A check made before this transaction counts only when made against what the user's row holds now.
    const PasswordCheck* checked = step.checked;
    // All four must agree: the check ran, and its e-mail, password and stored value equal this
    // request's. Otherwise a fresh check is made here.
    if (checked != nullptr &&
        !(checked->done && checked->email == *email && checked->passwd == *passwd && checked->stored == stored)) {
        checked = nullptr;
    }
    PasswordCheck here;
    if (checked == nullptr) {
        here.email = *email;
        here.stored = stored;
        here.passwd = *passwd;
        if (step.defer) {
            pending = std::move(here);
            return std::nullopt;
        }
        here.run();
        checked = &here;
    }

    // Only now is the unknown e-mail rejected, after the check has run, so it has cost the same
    // time as a known one.
    if (!stored) {
        JIX_LOG("Unknown email: {}", jix::quoted(*email));
        return std::nullopt;
    }
    const auto& row = rows.front();
    const std::uint64_t user_id = row.get_u64(0).value_or(0);
    const std::string stored_email = row.get_string(1).value_or("");
    JIX_LOG("Attempting password auth for: {}", jix::quoted(stored_email));
    if (!checked->correct) {
        if (is_argon2_form(*stored)) {
            JIX_LOG("Argon2 verification failed for {}: {}", stored_email, jix::quoted(checked->failure));
        } else {
            JIX_LOG("Legacy sha256 mismatch for {}", stored_email);
        }
        return std::nullopt;
    }
    // From here the password is correct; failing to store a better hash only costs another attempt next time. The
    // row is replaced only while it still holds the value that was checked.
    const bool legacy = !is_argon2_form(*stored);
    if (checked->fresh) {
        try {
            // The `passwd=?` guard makes this update match no row if the stored value changed
            // after it was read, so a newer hash is not overwritten.
            tx.exec("UPDATE users SET passwd=? WHERE user_id=? AND passwd=?", *checked->fresh, user_id, *stored);
            if (legacy) {
                JIX_LOG("Migrated user {} to Argon2", user_id);
            } else {
                JIX_LOG("Rehashed password for user_id={}", user_id);
            }
        } catch (const Error& e) {
            if (legacy) {
                JIX_LOG("Failed to migrate password for {}: {}", user_id, jix::quoted(e.message()));
            } else {
                JIX_LOG("Failed to update password hash for {}: {}", user_id, jix::quoted(e.message()));
            }
        }
    } else if (!checked->failure.empty()) {
        if (legacy) {
            JIX_LOG("Failed to hash during migration for {}: {}", user_id, jix::quoted(checked->failure));
        } else {
            JIX_LOG("Failed to rehash password for {}: {}", user_id, jix::quoted(checked->failure));
        }
    }
    JIX_LOG("Authenticated with user / passwd: {}", jix::quoted(stored_email));
    return for_user(user_id, stored_email, row.get_u64(3).value_or(0), row.get_u64(4).value_or(0));
}

UserCaller Auth::user_or_err() const {
    // A node Auth has no user_id, so it fails here, as does a hand-built value with no ids.
    if (!user_id) {
        JIX_LOG("Auth OK but not user: {}", to_string());
        task_log::task_log_request_dump();
        throw Error("Auth Error");
    }
    return UserCaller{*user_id, email.value_or(""), entity_id, project_id};
}

NodeCaller Auth::node_or_err() const {
    // Both node ids are needed; either one alone is refused.
    if (!cluster_id || !node_id) {
        JIX_LOG("Auth OK but not node: {}", to_string());
        task_log::task_log_request_dump();
        throw Error("Auth Error");
    }
    return NodeCaller{*cluster_id, *node_id, entity_id, project_id};
}

std::string Auth::to_string() const {
    // A user_id takes precedence, so a value built with both user and node ids prints as a user.
    if (user_id) return fmt::format("User Auth: {} / {} entity={}", *user_id, email.value_or(""), entity_id);
    if (cluster_id && node_id) {
        return fmt::format("Node Auth: cluster={} / node={} entity={}", *cluster_id, *node_id, entity_id);
    }
    return "Invalid Auth";
}

std::string Auth::generate_token() {
    // Each character is TOKEN_ALPHABET indexed by random::below of its size, 62.
    std::string token;
    token.reserve(TOKEN_LENGTH);
    for (std::size_t i = 0; i < TOKEN_LENGTH; ++i)
        token.push_back(TOKEN_ALPHABET[random::below(TOKEN_ALPHABET.size())]);
    return token;
}

std::string Auth::generate_and_set_session_token(db::Tx& tx, std::uint64_t user_id) {
    std::string token = generate_token();
    // users holds a single session_token, so each user has at most one live session token at a
    // time.
    tx.exec("UPDATE users SET session_token=? WHERE user_id=?", token, user_id);
    return token;
}

std::string Auth::create_access_token(db::Tx& tx, std::uint64_t user_id, std::uint64_t project_id,
                                      std::string_view comment) {
    std::string token = generate_token();
    const std::int64_t now = now_unix();
    // Refused so that the expiry, now + 31,536,000, cannot come out below the lifetime; e.g. now =
    // 1,000 gives expire = 31,537,000.
    if (now < 0) throw Error("System clock is before 1970");
    tx.exec("INSERT INTO access_tokens (user_id, project_id, token, expire, descr) VALUES (?, ?, ?, ?, ?)", user_id,
            project_id, token, now + ACCESS_TOKEN_LIFETIME_SECONDS, comment);
    return token;
}

// The prefix stops at the fourth character or at the first one outside TOKEN_ALPHABET. For
// example, "Ab#x..." of length 9 yields "Ab"... (9 characters).
std::string Auth::fingerprint(std::string_view token) {
    // Only letters and digits are shown: a token is made of nothing else, and anything else sent in its place
    // (a pasted password, say) stops the prefix early.
    std::size_t shown = 0;
    while (shown < 4 && shown < token.size() && TOKEN_ALPHABET.find(token[shown]) != std::string_view::npos) ++shown;
    return fmt::format("{}... ({} characters)", jix::quoted(token.substr(0, shown)), token.size());
}

}  // namespace jix
