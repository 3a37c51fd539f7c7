// The HTTP front of corvane: the per-request service that routes by method (OPTIONS answered here, GET to the
// browser side, POST to the JSON method pipeline, anything else refused with the error envelope) and the reply
// builders every handler uses. All replies of the JSON interface go through base_response, mk_error or
// mk_binary_response so their headers are set in one place, and every JSON body is written by to_pretty_json.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/server/password_checks.hpp"
#include "jixshared/auth/auth.hpp"
#include "jixshared/cfg/jix_cfg.hpp"
#include "jixshared/db/client.hpp"
#include "jixshared/db/pool.hpp"
#include "jixshared/log/task_log.hpp"

namespace corvane::protocol {

// One request, head and body read whole by the connection.
using Request = boost::beast::http::request<boost::beast::http::string_body>;
// One reply, its body held whole in memory. Status 200 unless a builder or caller sets another.
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Where the work of a request runs, never blocking a network thread. A request's work (database, Argon2, host
// checks) runs on a fiber of its connection's network thread, which serves its other connections whenever the work
// waits; the blocking steps of such work (Argon2 outside logins, opening a database connection, file systems'
// sizes, compressing a support bundle) run on the helper threads, the hashes of logins on threads of their own
// (PasswordChecks). At most as many requests as the database pool has connections have work out at once, so that
// their fibers find a connection free; the next ones wait for a turn without holding any thread.
//
// Bounds: the wait for a turn and the wait for a pooled connection together end by one deadline, the pool's
// acquire timeout (10 s) after the request was read; a request that reaches it is answered "Service is temporarily
// unavailable. Please try again later" (the health probe: 503). The database's own waits are bounded by the pool's
// statement and lock wait timeouts (jixshared/db/pool.hpp), so a turn is never held much longer than those.
class Workers {
public:
    // `turns`: how many requests may have work out at once. Helper threads and hashing threads: one per core.
    Workers(const boost::asio::any_io_executor& executor, std::size_t turns);

    // Waits for a turn until `deadline`; true once it has one (give_back_turn ends it), false when the deadline
    // came first.
    boost::asio::awaitable<bool> take_turn(std::chrono::steady_clock::time_point deadline);
    void give_back_turn() noexcept;

    boost::asio::thread_pool helpers;
    PasswordChecks password_checks;

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> turns_;
};

// The server's database pool: every statement runs in a request's transaction (the connections open them
// implicitly), with the statement and lock wait timeouts of jixshared/db/pool.hpp. The environment variable
// JIX_TEST_STATEMENT_TIMEOUT_MS (milliseconds, 1 to 30000) shortens the statement timeout, the lock waits becoming
// two thirds of it (at least 1 s), for the tests of these bounds only; it is not a setting of the product.
jix::db::PoolOptions server_pool_options();

// What a connection hands to every request: all shared, read-only or internally synchronised, living as long as the
// server. `log` is the connection's task log; the front installs it (jix::task_log::Scope) around every piece of
// work it runs for the request, on whichever fiber or thread runs it.
struct RequestContext {
    std::shared_ptr<jix::db::Pool> pool;
    std::shared_ptr<const jix::JixCfg> cfg;
    Workers& workers;
    jix::task_log::LogStruct& log;
};

// How the connection's read of a request body ended. The connection reads a POST body only up to its method's
// limit (body_limit), so a longer one is never held whole; the pipeline still answers it, in its turn among the
// other refusals, and the reply then closes the connection (the rest of the body was never read).
struct BodyRead {
    enum class Status {
        // The body was read whole; it is in the request.
        complete,
        // The body is longer than its method's limit: declared so, or more bytes arrived than the limit allows.
        too_large,
        // The body could not be decoded (a broken chunked encoding); the request holds no usable body.
        unreadable,
    };
    Status status = Status::complete;
    // The length the request declared in Content-Length, when it declared one.
    std::optional<std::uint64_t> declared_length;
    // For unreadable: what went wrong, for the log.
    std::string error;
};

// How a request's body is framed and what its client waits for, as its head says before any byte of the body.
struct Framing {
    // Set when the head lets the body be framed in more than one way: Transfer-Encoding other than exactly one
    // field holding the one coding "chunked" (any case), Transfer-Encoding beside Content-Length, or
    // Transfer-Encoding on an HTTP/1.0 request. A proxy in front could frame such a request otherwise, and take
    // what the server reads as a request of its own for part of a body (or the reverse), so the connection closes
    // without a reply and nothing behind the head is read. The error (the parser's own "bad Transfer-Encoding")
    // names the header, for the log. A CONNECT is refused so too (the parser's "bad method"): the bytes behind its
    // head belong to a tunnel, which no reply of the server may seem to open.
    boost::system::error_code refused;
    // An HTTP/1.1 client holds its body back until "100 Continue" ("Expect: 100-continue", any case; HTTP/1.0
    // clients' are ignored).
    bool continue_first = false;
    // The client expects something else (another or an empty Expect value): it gets expectation_failed() and its
    // body is never read.
    bool expectation_failed = false;
};

// Reads the framing of a request from its head: its method, its version and its Transfer-Encoding, Content-Length
// and Expect fields, nothing else. The parser has already refused the conflicts it knows (Content-Length beside a
// chunked coding, conflicting lengths, a second Transfer-Encoding after a chunked one).
Framing read_framing(const Request& head);

// The answer to an Expect the server does not meet: logs "Unsupported expectation from: " and the request, prints
// the task log at once and returns mk_error("Expectation Failed") with status 417 and keep_alive() false (the body
// was never read). Logs into the current task log.
Response expectation_failed(const Request& req);

// Answers one request, looking only at its method: OPTIONS -> handle_options, GET -> handle_browser on the workers,
// POST -> handle_api on the workers (with `body_read`, which the other methods ignore), any other method ->
// handle_other. Throws (jix::Error or whatever a handler let escape) when the request gets no reply at all: the
// connection then closes without answering. A reply that must end the connection says so itself (its keep_alive()
// is false). Call it with no task-log Scope open (it opens its own around each piece of work).
boost::asio::awaitable<Response> handle_protocol(Request req, const RequestContext& ctx, BodyRead body_read = {});

// The preflight answer: logs "Handling Options from: " and the request (the line stays in the task log) and returns
// the three cross-origin headers with an empty body. Logs into the current task log.
Response handle_options(const Request& req);

// The answer to a method the server does not serve: logs "Unexpected request from: " and the request, prints the
// task log at once and returns mk_error("Unsupported method"). Logs into the current task log.
Response handle_other(const Request& req);

// A fresh status-200 reply holding exactly "Access-Control-Allow-Origin: *", "Access-Control-Allow-Methods: GET,
// POST" and "Access-Control-Allow-Headers: Content-Type", in this order, and no body yet. No Content-Type.
Response base_response();

// The error envelope {"_cleartoken": true (only when `clear_token`), "_error": {"user_msg": message},
// "_status": "ERR"} written by to_pretty_json, on base_response with status 200. Never throws for a message that
// cannot be serialised (invalid UTF-8): the body is then a fixed compact envelope saying "Unexpected error".
Response mk_error(std::string message, bool clear_token);

// A download: the cross-origin headers, "Content-Type: <content_type>" and
// "Content-Disposition: attachment; filename=\"<file_name>\"" (the name unchanged, nothing escaped), status 200,
// `content` moved in as the body. Throws jix::Error when the file name or the content type cannot stand in a header
// value (a line break or another control character).
Response mk_binary_response(const std::string& file_name, const std::string& content_type, std::string content);

// The one writer of JSON replies: two blanks per level, members in byte order of their keys, one final line feed.
// Throws nlohmann::json::exception for a string that is not valid UTF-8.
std::string to_pretty_json(const nlohmann::json& value);

// The JSON method pipeline: runs one POST call named by `target` (the request target as received) and returns its
// reply. `body` holds the bytes when `body_read` is complete. In this order: pooled connection, transaction, body
// checks (unreadable, then longer than body_limit), JSON parse, authentication, dispatch by the method's first
// character, then commit with the reply envelope, or rollback with the error envelope. Every early answer is an
// error envelope after the task log was printed; the "Request Too Large" and "Invalid request format" replies have
// keep_alive() false. Runs as a request's work (Workers) with the connection's task log installed; waits for the
// database.
// Throws (no reply at all) when the transaction cannot be started, committed or rolled back. The pooled connection
// is waited for until `deadline` at the latest. A password is checked in the request's own transaction, holding
// its connection (the server runs logins in two passes instead: handle_api_step).
Response handle_api(std::string_view target, std::string body, BodyRead body_read, jix::db::Pool& pool,
                    const std::shared_ptr<const jix::JixCfg>& cfg,
                    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// One pass of handle_api: the reply, or (with `defer_password` and a password to check) the check to run, after
// which the same request goes through again with the check in `checked`. The first pass's transaction has then
// only read and is ended; the second authenticates afresh in a transaction of its own, using the check only when
// the user's stored value is still the one checked.
struct ApiStep {
    ApiStep() = default;
    ApiStep(Response res) : reply(std::move(res)) {}  // NOLINT(google-explicit-constructor): every reply is a step
    ApiStep(jix::PasswordCheck check, std::string kept) : password(std::move(check)), body(std::move(kept)) {}

    std::optional<Response> reply;
    // Set instead of reply: the password check to run, and the request's body for the next pass.
    std::optional<jix::PasswordCheck> password;
    std::string body;
};
ApiStep handle_api_step(std::string_view target, std::string body, BodyRead body_read, jix::db::Pool& pool,
                        const std::shared_ptr<const jix::JixCfg>& cfg, std::chrono::steady_clock::time_point deadline,
                        const jix::PasswordStep& password);

// The method name of a request target: its path without the query ("/" for an empty path) with one leading "/"
// removed. Nothing is decoded: "/w_login?a=b" gives "w_login", "/" gives "", "//x" gives "/x".
std::string_view method_name(std::string_view target);

// The largest body `method` accepts, in bytes: "h_upload_node_log_chunk" 1.4 times the configured chunk size plus
// 256 (saturating), "w_set_instance_assets" 42,205,184, every other name 65,536. Matched on the whole name.
std::uint64_t body_limit(std::string_view method, const jix::JixCfg& cfg);

// The largest body of any method (the most body_limit gives): what the connection may read for requests that are
// not POST, whose bodies nobody reads.
std::uint64_t body_read_limit(const jix::JixCfg& cfg);

// The method dispatchers the pipeline calls by the first character of the name; each runs on the request's
// transaction and throws jix::Error with the text the client is shown. `auth` is the caller, or nullopt.

// "_" and the empty name: "_ver" (no caller needed) and "_w_get_instance_assets"; any other name is not served.
nlohmann::json handle_unauthenticated_api(jix::db::Tx& tx, std::string_view method, const nlohmann::json& body,
                                          std::shared_ptr<const jix::JixCfg> cfg, const std::optional<jix::Auth>& auth);
// "c": the node agents' cluster methods. Throws "Unauthenticated" without a caller and "Auth Error" for a user.
nlohmann::json handle_cluster_api(jix::db::Tx& tx, std::string_view method, const nlohmann::json& body,
                                  const std::optional<jix::Auth>& auth);
// "h": the node-agent methods. Throws "Unauthenticated" without a caller and "Auth Error" for a user.
nlohmann::json handle_node_api(jix::db::Tx& tx, std::string_view method, const nlohmann::json& body,
                               std::shared_ptr<const jix::JixCfg> cfg, const std::optional<jix::Auth>& auth);
// "b": the file methods. Throws "Auth Error" for a node caller (checked before the name). A "b" name other than
// "b_download_support_bundle" answers the error envelope "Not implemented" as its (successful) reply.
Response handle_file_api(jix::db::Tx& tx, std::string_view method, const nlohmann::json& body, const jix::Auth& auth);

// The request as one log text: method, target, version and headers (credentials headers masked).
std::string request_debug(const Request& req);

}  // namespace corvane::protocol
