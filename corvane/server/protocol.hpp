// The HTTP front of corvane: the per-request service that routes by method (OPTIONS answered here, GET to the
// browser side, POST to the JSON method pipeline, anything else refused with the error envelope) and the reply
// builders every handler uses. All replies of the JSON interface go through base_response, mk_error or
// mk_binary_response so their headers are set in one place, and every JSON body is written by to_pretty_json.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "jixshared/cfg/jix_cfg.hpp"
#include "jixshared/db/pool.hpp"
#include "jixshared/log/task_log.hpp"

namespace corvane::protocol {

// One request, head and body read whole by the connection.
using Request = boost::beast::http::request<boost::beast::http::string_body>;
// One reply, its body held whole in memory. Status 200 unless a builder or caller sets another.
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// The request workers: every piece of work that may block (database, Argon2, host checks) runs here, never on the
// network threads. Sized like the database pool so a worker rarely waits for a pooled connection.
using Workers = boost::asio::thread_pool;

// What a connection hands to every request: all shared, read-only or internally synchronised, living as long as the
// server. `log` is the connection's task log; the front installs it (jix::task_log::Scope) around every piece of
// work it runs for the request, on whichever thread runs it.
struct RequestContext {
    std::shared_ptr<jix::db::Pool> pool;
    std::shared_ptr<const jix::JixCfg> cfg;
    Workers& workers;
    jix::task_log::LogStruct& log;
};

// Answers one request, looking only at its method: OPTIONS -> handle_options, GET -> handle_browser on the workers,
// POST -> handle_api on the workers, any other method -> handle_other. Throws (jix::Error or whatever a handler let
// escape) when the request gets no reply at all: the connection then closes without answering.
// Call it with no task-log Scope open (it opens its own around each piece of work).
boost::asio::awaitable<Response> handle_protocol(Request req, const RequestContext& ctx);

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

// The JSON method pipeline: runs one POST call named by `target` (the request target as received) with the body
// bytes read whole by the connection, and returns its reply. Runs on a request worker with the connection's task
// log installed; may block on the database. Throws when the request must get no reply at all.
// For now every method answers the error envelope "Not yet implemented".
Response handle_api(std::string_view target, std::string body, jix::db::Pool& pool,
                    const std::shared_ptr<const jix::JixCfg>& cfg);

// The largest request body the connection reads into memory before handing a request on; a longer one ends the
// connection. The pipeline compares each body with its method's own, smaller limit.
std::uint64_t body_read_limit(const jix::JixCfg& cfg);

// The request as one log text: method, target, version and headers (credentials headers masked).
std::string request_debug(const Request& req);

}  // namespace corvane::protocol
