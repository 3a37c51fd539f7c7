#include "corvane/server/protocol.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <limits>
#include <utility>

#include "corvane/server/browser.hpp"
#include "jixshared/util/error.hpp"

namespace corvane::protocol {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Size caps of the methods that take large bodies; every other method takes far less (the pipeline checks each).
constexpr std::uint64_t INSTANCE_ASSETS_BODY_BYTES = 42'205'184;

constexpr std::string_view MK_ERROR_FALLBACK =
    "{\"_status\":\"ERR\",\"_error\":{\"user_msg\":\"Unexpected error\",\"internal_msg\":\"JSON serialization failed "
    "in mk_error\"}}\n";

void add_cross_origin(Response& res) {
    res.insert(http::field::access_control_allow_origin, "*");
    res.insert(http::field::access_control_allow_methods, "GET, POST");
    res.insert(http::field::access_control_allow_headers, "Content-Type");
}

bool valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// Runs `work` on a request worker with the connection's task log installed there, and resumes the connection with
// its result (or its exception). The worker-side coroutine never suspends, so the Scope never outlives its thread.
template <class Work>
asio::awaitable<Response> on_workers(const RequestContext& ctx, Work work) {
    // Every operand of a co_await below is a named object: GCC 12 may destroy a temporary of a co_await
    // full-expression twice.
    auto job = [&log = ctx.log, work = std::move(work)]() mutable -> asio::awaitable<Response> {
        jix::task_log::Scope scope(log);
        co_return work();
    };
    auto hop = asio::co_spawn(ctx.workers, std::move(job), asio::use_awaitable);
    co_return co_await std::move(hop);
}

Response from_browser_reply(const BrowserReply& reply) {
    Response res = reply.cross_origin ? base_response() : Response{};
    res.result(reply.status);
    if (!reply.content_type.empty()) res.insert(http::field::content_type, reply.content_type);
    res.body().assign(reply.body.data(), reply.body.size());
    return res;
}

}  // namespace

asio::awaitable<Response> handle_protocol(Request req, const RequestContext& ctx) {
    switch (req.method()) {
        case http::verb::options: {
            jix::task_log::Scope scope(ctx.log);
            co_return handle_options(req);
        }
        case http::verb::get: {
            auto work = [target = std::string(req.target()), pool = ctx.pool] {
                return from_browser_reply(handle_browser(target, *pool));
            };
            auto op = on_workers(ctx, std::move(work));
            co_return co_await std::move(op);
        }
        case http::verb::post: {
            auto work = [target = std::string(req.target()), body = std::move(req.body()), pool = ctx.pool,
                         cfg = ctx.cfg]() mutable { return handle_api(target, std::move(body), *pool, cfg); };
            auto op = on_workers(ctx, std::move(work));
            co_return co_await std::move(op);
        }
        default: {
            jix::task_log::Scope scope(ctx.log);
            co_return handle_other(req);
        }
    }
}

Response handle_options(const Request& req) {
    JIX_LOG("Handling Options from: {}", request_debug(req));
    return base_response();
}

Response handle_other(const Request& req) {
    JIX_LOG("Unexpected request from: {}", request_debug(req));
    jix::task_log::task_log_dump();
    return mk_error("Unsupported method", false);
}

Response base_response() {
    Response res{http::status::ok, 11};
    add_cross_origin(res);
    return res;
}

Response mk_error(std::string message, bool clear_token) {
    nlohmann::json envelope = {{"_status", "ERR"}, {"_error", {{"user_msg", std::move(message)}}}};
    if (clear_token) envelope["_cleartoken"] = true;
    Response res = base_response();
    try {
        res.body() = to_pretty_json(envelope);
    } catch (const nlohmann::json::exception&) {
        res.body() = MK_ERROR_FALLBACK;
    }
    return res;
}

Response mk_binary_response(const std::string& file_name, const std::string& content_type, std::string content) {
    const std::string disposition = "attachment; filename=\"" + file_name + "\"";
    if (!valid_header_value(content_type)) throw jix::Error("invalid HTTP header value for Content-Type");
    if (!valid_header_value(disposition)) throw jix::Error("invalid HTTP header value for Content-Disposition");
    Response res{http::status::ok, 11};
    add_cross_origin(res);
    res.insert(http::field::content_type, content_type);
    res.insert(http::field::content_disposition, disposition);
    res.body() = std::move(content);
    return res;
}

std::string to_pretty_json(const nlohmann::json& value) {
    // nlohmann keeps object members in a std::map, so the keys already come out in byte order.
    std::string text = value.dump(2);
    text.push_back('\n');
    return text;
}

Response handle_api(std::string_view target, std::string body, jix::db::Pool& pool,
                    const std::shared_ptr<const jix::JixCfg>& cfg) {
    // The method pipeline is not served yet: every call gets the same refusal, whatever its name and body.
    (void)target;
    (void)body;
    (void)pool;
    (void)cfg;
    return mk_error("Not yet implemented", false);
}

std::uint64_t body_read_limit(const jix::JixCfg& cfg) {
    // The node log upload's limit follows the configured chunk size: 1.4 times it (room for the Base64 text and the
    // envelope around it) plus 256, saturating rather than wrapping.
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    const double scaled = static_cast<double>(cfg.corvane.node_log_upload_max_chunk_bytes) * 1.4;
    std::uint64_t chunk_limit = scaled >= 18446744073709551616.0 ? MAX : static_cast<std::uint64_t>(scaled);
    chunk_limit = chunk_limit > MAX - 256 ? MAX : chunk_limit + 256;
    return std::max(chunk_limit, INSTANCE_ASSETS_BODY_BYTES);
}

std::string request_debug(const Request& req) {
    std::string headers;
    for (const auto& field : req) {
        if (!headers.empty()) headers += ", ";
        const auto name = field.name_string();
        // Credentials a client may send in its headers never reach a log line.
        const bool secret = field.name() == http::field::authorization ||
                            field.name() == http::field::proxy_authorization || field.name() == http::field::cookie;
        headers += fmt::format(
            "{:?}: {:?}", std::string_view(name.data(), name.size()),
            secret ? std::string_view("****") : std::string_view(field.value().data(), field.value().size()));
    }
    const auto method = req.method_string();
    return fmt::format("Request {{ method: {}, uri: {}, version: HTTP/{}.{}, headers: {{{}}} }}",
                       std::string_view(method.data(), method.size()),
                       std::string_view(req.target().data(), req.target().size()), req.version() / 10,
                       req.version() % 10, headers);
}

}  // namespace corvane::protocol
