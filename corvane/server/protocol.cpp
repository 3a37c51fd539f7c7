#include "corvane/server/protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <thread>
#include <utility>

#include "corvane/handlers/basic_handlers.hpp"
#include "corvane/handlers/cluster_handlers.hpp"
#include "corvane/handlers/instance_assets_handlers.hpp"
#include "corvane/handlers/jix_ctl_handlers.hpp"
#include "corvane/handlers/jixtask_handlers.hpp"
#include "corvane/handlers/login_handlers.hpp"
#include "corvane/handlers/method_table.hpp"
#include "corvane/handlers/node_handlers.hpp"
#include "corvane/handlers/node_log_handlers.hpp"
#include "corvane/handlers/support_bundle_handlers.hpp"
#include "corvane/server/browser.hpp"
#include "corvane/server/fibers.hpp"
#include "corvane/server/static_files.hpp"
#include "jixshared/db/db_error.hpp"
#include "jixshared/json/json_reader.hpp"
#include "jixshared/json/json_util.hpp"
#include "jixshared/records/node.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/fiber.hpp"
#include "jixshared/util/random.hpp"

namespace corvane::protocol {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Body limits by method: the branding upload carries three images, every other method a small JSON object.
constexpr std::uint64_t INSTANCE_ASSETS_BODY_BYTES = 42'205'184;
constexpr std::uint64_t DEFAULT_BODY_BYTES = 65'536;
// Bodies larger than any method's default limit (uploads, up to tens of megabytes) are parsed on a helper thread,
// so that the parse does not hold up the other connections of the request's network thread.
constexpr std::size_t PARSE_ELSEWHERE_BYTES = DEFAULT_BODY_BYTES;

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

// Runs `work` with the connection's task log installed, hands its result (or exception) to `handler` on the
// connection's own executor.
template <class Result, class Work, class Handler>
void run_and_resume(jix::task_log::LogStruct& log, Work& work, Handler& handler) {
    std::exception_ptr failure;
    Result res;
    {
        jix::task_log::Scope scope(log);
        try {
            res = work();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    const auto resume_on = asio::get_associated_executor(handler);
    asio::post(resume_on, asio::append(std::move(handler), std::move(failure), std::move(res)));
}

// Runs `work` on a fiber of the connection's thread once the request has a turn, and resumes the connection with the
// result; when no turn comes by `deadline`, answers `refuse()` (with the connection's task log installed) instead.
template <class Work, class Refuse>
auto on_workers(const RequestContext& ctx, std::chrono::steady_clock::time_point deadline, Work work, Refuse refuse)
    -> asio::awaitable<decltype(work())> {
    using Result = decltype(work());
    auto turn = ctx.workers.take_turn(deadline);
    if (!co_await std::move(turn)) {
        jix::task_log::Scope scope(ctx.log);
        co_return Result(refuse());
    }
    auto initiate = [&ctx, &work](auto handler) {
        // std::function copies what it holds: the move-only handler travels in a shared state.
        struct State {
            Work work;
            decltype(handler) resume;
        };
        auto state = std::make_shared<State>(State{std::move(work), std::move(handler)});
        Workers& workers = ctx.workers;
        auto run = [state, &workers, &log = ctx.log] {
            run_and_resume<Result>(log, state->work, state->resume);
            workers.give_back_turn();
        };
        try {
            start_fiber(asio::get_associated_executor(state->resume), workers.helpers, run);
        } catch (const std::exception&) {
            // No stack for a fiber: a helper thread does the work, blocking where it waits.
            asio::post(workers.helpers, std::move(run));
        }
    };
    // Every operand of a co_await below is a named object: GCC 12 may destroy a temporary of a co_await
    // full-expression twice.
    auto hop = asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Result)>(
        std::move(initiate), asio::use_awaitable);
    co_return co_await std::move(hop);
}

// How long the health probe may wait for its turn and the database together, from the moment it was read: it is
// answered within the 10 s that load balancers and monitors commonly allow, whatever the database does.
constexpr std::chrono::milliseconds PROBE_DEADLINE{8'000};

constexpr std::string_view TURN_TIMED_OUT = "Timed out waiting for a request turn";
constexpr std::string_view UNAVAILABLE_TEXT = "Service is temporarily unavailable. Please try again later";

// How long after its first try a request that met another one in the database may still be tried again. A further
// try starts only when it may end, taking as long as the last one, within this time: a deadlock or a certification
// conflict is reported at once and a retry soon passes, while a lock wait that timed out has used most of it, and
// the request then gets the answer instead. Requests that write one unit through several nodes of the database
// cluster meet each other at certification again and again while they last: a request waits such a run out, with
// growing pauses, rather than be refused after a few tries.
constexpr std::chrono::milliseconds CONFLICT_RETRY_TIME{4'000};
// The pause before a further try is random, up to 10 ms after the first try and doubling with each try up to
// 320 ms, so that the requests that met do not meet again at once.
constexpr unsigned CONFLICT_PAUSE_MS = 10;
constexpr unsigned CONFLICT_PAUSE_DOUBLINGS = 5;

// The pipeline's answer when the pool gives no connection (also when no turn came in time): logged with `why`.
Response refuse_unavailable(std::string_view target, std::string_view why);

Response from_browser_reply(const BrowserReply& reply) {
    Response res = reply.cross_origin ? base_response() : Response{};
    res.result(reply.status);
    if (!reply.content_type.empty()) res.insert(http::field::content_type, reply.content_type);
    res.body().assign(reply.body.data(), reply.body.size());
    return res;
}

}  // namespace

Workers::Workers(const asio::any_io_executor& executor, std::size_t turns)
    : helpers(std::max(1u, std::thread::hardware_concurrency())),
      password_checks(std::max(1u, std::thread::hardware_concurrency())),
      turns_(executor, turns) {}

asio::awaitable<bool> Workers::take_turn(std::chrono::steady_clock::time_point deadline) {
    // Most of the time a turn is free.
    if (turns_.try_send(boost::system::error_code{})) co_return true;
    // Otherwise the wait is cancelled when the deadline comes first. The signal outlives this frame: the timer's
    // handler may run after the turn came and the coroutine went on.
    auto cancel = std::make_shared<asio::cancellation_signal>();
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    timer.async_wait([cancel](const boost::system::error_code& ec) {
        if (!ec) cancel->emit(asio::cancellation_type::all);
    });
    boost::system::error_code ec;
    auto send =
        turns_.async_send(boost::system::error_code{},
                          asio::bind_cancellation_slot(cancel->slot(), asio::redirect_error(asio::use_awaitable, ec)));
    co_await std::move(send);
    timer.cancel();
    co_return !ec;
}

jix::db::PoolOptions server_pool_options() {
    jix::db::PoolOptions options{
        .implicit_transactions = true,
        .statement_timeout = jix::db::STATEMENT_TIMEOUT,
        .lock_wait_timeout = jix::db::LOCK_WAIT_TIMEOUT,
    };
    if (const char* text = std::getenv("JIX_TEST_STATEMENT_TIMEOUT_MS")) {
        const std::string_view value(text);
        unsigned ms = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
        if (ec == std::errc{} && end == value.data() + value.size() && ms > 0 &&
            ms <= static_cast<unsigned>(jix::db::STATEMENT_TIMEOUT.count())) {
            options.statement_timeout = std::chrono::milliseconds(ms);
            options.lock_wait_timeout = std::max(std::chrono::seconds(1), std::chrono::seconds(ms * 2 / 3 / 1000));
        }
    }
    return options;
}

void Workers::give_back_turn() noexcept {
    turns_.try_receive([](boost::system::error_code) {});
}

asio::awaitable<Response> handle_protocol(Request req, const RequestContext& ctx, BodyRead body_read) {
    switch (req.method()) {
        case http::verb::options: {
            jix::task_log::Scope scope(ctx.log);
            co_return handle_options(req);
        }
        case http::verb::get: {
            // Files come from memory and are answered here; only the health probe waits for the database.
            if (!is_health_probe(req.target())) {
                jix::task_log::Scope scope(ctx.log);
                co_return from_browser_reply(handle_browser(req.target(), *ctx.pool));
            }
            const auto deadline = std::chrono::steady_clock::now() + PROBE_DEADLINE;
            auto work = [target = std::string(req.target()), pool = ctx.pool, deadline] {
                return from_browser_reply(handle_browser(target, *pool, deadline));
            };
            auto op = on_workers(ctx, deadline, std::move(work), [] { return from_browser_reply(unhealthy_reply()); });
            co_return co_await std::move(op);
        }
        case http::verb::post: {
            // The wait for a turn and the pooled connection's together end by the pool's acquire timeout.
            auto deadline = std::chrono::steady_clock::now() + ctx.pool->acquire_timeout();
            std::string target(req.target());
            const auto refuse = [&target] { return ApiStep(refuse_unavailable(target, TURN_TIMED_OUT)); };
            auto work = [&target, body = std::move(req.body()), body_read = std::move(body_read), pool = ctx.pool,
                         cfg = ctx.cfg, deadline]() mutable {
                return handle_api_step(target, std::move(body), std::move(body_read), *pool, cfg, deadline,
                                       jix::PasswordStep{.defer = true});
            };
            auto first = on_workers(ctx, deadline, std::move(work), refuse);
            ApiStep step = co_await std::move(first);
            if (step.reply) co_return std::move(*step.reply);

            // A password to check: on a hashing thread, holding no turn and no connection meanwhile.
            jix::PasswordCheck check = std::move(*step.password);
            auto hashed = ctx.workers.password_checks.run(check);
            if (!co_await std::move(hashed)) {
                jix::task_log::Scope scope(ctx.log);
                co_return refuse_unavailable(target, "Timed out waiting for a password check");
            }
            deadline = std::chrono::steady_clock::now() + ctx.pool->acquire_timeout();
            auto again = [&target, &check, body = std::move(step.body), pool = ctx.pool, cfg = ctx.cfg,
                          deadline]() mutable {
                return handle_api_step(target, std::move(body), BodyRead{}, *pool, cfg, deadline,
                                       jix::PasswordStep{.checked = &check});
            };
            auto second = on_workers(ctx, deadline, std::move(again), refuse);
            step = co_await std::move(second);
            if (!step.reply) throw jix::Error("A password check was asked for twice");
            co_return std::move(*step.reply);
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

Framing read_framing(const Request& head) {
    Framing framing;
    // What follows a CONNECT's head is a tunnel's bytes, and any 2xx reply tells an intermediary that one is open:
    // refused as the parser refuses a method it does not know.
    if (head.method() == http::verb::connect) {
        framing.refused = http::error::bad_method;
        return framing;
    }
    const auto [coding, codings_end] = head.equal_range(http::field::transfer_encoding);
    if (coding != codings_end) {
        // The server decodes no coding but chunked, and reads it only as the body's one coding, framed by nothing
        // else: what a proxy reads as the body's end must be where the server reads it.
        const bool only_chunked = std::next(coding) == codings_end && boost::beast::iequals(coding->value(), "chunked");
        if (!only_chunked || head.version() < 11 || head.count(http::field::content_length) != 0) {
            framing.refused = http::error::bad_transfer_encoding;
            return framing;
        }
    }
    for (auto [expect, expect_end] = head.equal_range(http::field::expect); expect != expect_end; ++expect) {
        if (!boost::beast::iequals(expect->value(), "100-continue")) {
            framing.expectation_failed = true;
            return framing;
        }
        // An HTTP/1.0 client does not know the interim reply; it sends its body anyway.
        framing.continue_first = head.version() >= 11;
    }
    return framing;
}

Response expectation_failed(const Request& req) {
    JIX_LOG("Unsupported expectation from: {}", request_debug(req));
    jix::task_log::task_log_dump();
    Response res = mk_error("Expectation Failed", false);
    res.result(http::status::expectation_failed);
    res.keep_alive(false);
    return res;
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

std::string_view method_name(std::string_view target) {
    std::string_view path = StaticFiles::request_path(target);
    if (path.starts_with('/')) path.remove_prefix(1);
    return path;
}

std::uint64_t body_limit(std::string_view method, const jix::JixCfg& cfg) {
    if (method == "h_upload_node_log_chunk") {
        // 1.4 times the configured chunk size (room for the Base64 text and the envelope around it) plus 256,
        // saturating rather than wrapping.
        constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
        const double scaled = static_cast<double>(cfg.corvane.node_log_upload_max_chunk_bytes) * 1.4;
        const std::uint64_t chunk_limit = scaled >= 18446744073709551616.0 ? MAX : static_cast<std::uint64_t>(scaled);
        return chunk_limit > MAX - 256 ? MAX : chunk_limit + 256;
    }
    if (method == "w_set_instance_assets") return INSTANCE_ASSETS_BODY_BYTES;
    return DEFAULT_BODY_BYTES;
}

std::uint64_t body_read_limit(const jix::JixCfg& cfg) {
    return std::max({body_limit("h_upload_node_log_chunk", cfg), INSTANCE_ASSETS_BODY_BYTES, DEFAULT_BODY_BYTES});
}

namespace {

using nlohmann::json;

// Every line of the pipeline names handle_api as its place, also when a helper below writes it.
const std::string HANDLE_API_PATH = "corvane::protocol::handle_api";
#define API_LOG(...) ::jix::task_log::log_at(HANDLE_API_PATH, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__))

// A failed step as log lines show it: Err(<the error's debug form>).
std::string err_form(std::string_view message) {
    return fmt::format("Err({:?})", message);
}

// What the dispatcher of a name's first character gave back: a JSON value, or (file methods) a ready reply.
struct Dispatched {
    std::optional<json> value;
    std::optional<Response> file;
};

Dispatched dispatch(jix::db::Tx& tx, std::string_view method, const json& body,
                    const std::shared_ptr<const jix::JixCfg>& cfg, const std::optional<jix::Auth>& auth) {
    // The first character decides; a name beginning with a multi-byte character matches none of these bytes.
    const char first = method.empty() ? '_' : method.front();
    switch (first) {
        case '_':
            return {handle_unauthenticated_api(tx, method, body, cfg, auth), std::nullopt};
        case 'b':
            // The pipeline lets no "b" name through without a caller.
            return {std::nullopt, handle_file_api(tx, method, body, *auth)};
        case 'c':
            return {handle_cluster_api(tx, method, body, auth), std::nullopt};
        case 'h':
            return {handle_node_api(tx, method, body, cfg, auth), std::nullopt};
        case 'w':
            return {handle_web_api(tx, method, body, cfg, auth), std::nullopt};
        default:
            basic_handlers::BasicHandlers::not_yet_implemented(std::string(method));
    }
}

// What a client is told of a database failure no method answered with its own text. A conflict with another
// transaction or a lost connection passes when the request is sent again; anything else is the server's fault.
std::string database_failure_text(const jix::db::DbError& e) {
    return e.may_pass_on_retry() ? "Service is temporarily unavailable. Please try again later"
                                 : "Internal Server Error";
}

std::string summary_line(std::string_view method, const std::optional<jix::Auth>& auth) {
    return fmt::format("{} for {} successful", method, auth ? auth->to_string() : std::string("<unauthenticated>"));
}

// An answer that ends the connection: the rest of the request's body was never read.
Response closing(Response res) {
    res.keep_alive(false);
    return res;
}

Response refuse_unavailable(std::string_view target, std::string_view why) {
    API_LOG("Request to {} rejected due to DB error {}", target, err_form(why));
    jix::task_log::task_log_dump();
    return mk_error("Service is temporarily unavailable. Please try again later", false);
}

// Commits `tx`; false when the commit failed on a conflict with another transaction (a Galera certification
// failure). Throws any other failure.
bool commit(jix::db::Tx& tx) {
    try {
        tx.commit();
        return true;
    } catch (const jix::db::DbError&) {
        if (tx.conflicted()) return false;
        throw;
    }
}

// Ends a try that met another transaction: rolled back (a failed rollback throws: no reply, the connection closes).
std::nullopt_t conflict(jix::db::Tx& tx) {
    tx.rollback();
    return std::nullopt;
}

// One try of a request, from authentication to commit (below handle_api_step).
std::optional<ApiStep> run_request(jix::db::Tx& tx, std::string_view method, const json& value, std::string& body,
                                   const std::shared_ptr<const jix::JixCfg>& cfg,
                                   const jix::PasswordStep& password_step);

}  // namespace

Response handle_api(std::string_view target, std::string body, BodyRead body_read, jix::db::Pool& pool,
                    const std::shared_ptr<const jix::JixCfg>& cfg, std::chrono::steady_clock::time_point deadline) {
    ApiStep step =
        handle_api_step(target, std::move(body), std::move(body_read), pool, cfg, deadline, jix::PasswordStep{});
    return std::move(*step.reply);
}

ApiStep handle_api_step(std::string_view target, std::string body, BodyRead body_read, jix::db::Pool& pool,
                        const std::shared_ptr<const jix::JixCfg>& cfg, std::chrono::steady_clock::time_point deadline,
                        const jix::PasswordStep& password) {
    const std::string_view method = method_name(target);
    API_LOG("Path: {}", method);

    const auto unavailable = [&](std::string_view why) { return refuse_unavailable(target, why); };
    // The transaction is declared after the lease so that it ends (rolled back, unless committed) before the
    // connection goes back.
    std::optional<jix::db::Lease> lease;
    std::optional<jix::db::Tx> started;
    for (std::size_t attempt = 0; !started; ++attempt) {
        try {
            lease.emplace(pool.acquire(deadline));
        } catch (const std::exception& e) {
            return unavailable(e.what());
        }
        API_LOG("Database Connected");
        try {
            started.emplace(**lease);
        } catch (const jix::db::DbError& e) {
            // A transaction that cannot be started gets no reply: the error ends the connection. But a pooled
            // connection whose server went away since its last use in a way the pool could not see (it drops those
            // whose socket shows the close) fails here first when the transaction is opened explicitly: it is
            // retired (the pool closes a broken connection) and the pool asked again, so a database that is down
            // shows as one that gives no connection. Every idle connection may be dead: one more try than the pool
            // holds reaches a fresh connection.
            if (!(*lease)->broken()) throw;
            API_LOG("Retiring a database connection that failed: {}", e.what());
            lease.reset();
            if (attempt == pool.max_size()) return unavailable(e.what());
        }
    }
    switch (body_read.status) {
        case BodyRead::Status::unreadable:
            API_LOG("Could not read body {}", err_form(body_read.error));
            jix::task_log::task_log_dump();
            return closing(mk_error("Invalid request format", false));
        case BodyRead::Status::too_large: {
            const auto limit = body_limit(method, *cfg);
            // The body was read only up to its limit: its length is known when the client declared it.
            const std::string length = body_read.declared_length ? std::to_string(*body_read.declared_length)
                                                                 : fmt::format("at least {}", limit + 1);
            API_LOG("Request to {} rejected due to body too large: {} > {}", target, length, limit);
            jix::task_log::task_log_dump();
            return closing(mk_error("Request Too Large", false));
        }
        case BodyRead::Status::complete:
            break;
    }
    API_LOG("Body read");
    if (const auto limit = body_limit(method, *cfg); body.size() > limit) {
        API_LOG("Request to {} rejected due to body too large: {} > {}", target, body.size(), limit);
        jix::task_log::task_log_dump();
        return mk_error("Request Too Large", false);
    }

    json value = json::object();
    if (!body.empty()) {
        try {
            if (body.size() > PARSE_ELSEWHERE_BYTES) {
                jix::run_blocking([&] { value = jix::json_util::parse_body(body); });
            } else {
                value = jix::json_util::parse_body(body);
            }
        } catch (const jix::Error& e) {
            API_LOG("Could not parse body Error({:?})", e.message());
            jix::task_log::task_log_dump();
            return mk_error("JSON Parse Error", false);
        }
        API_LOG("JSON Parsed");
    }
    // The bytes are no longer needed; a large upload should not stay twice in memory. A small body is kept for a
    // second pass after a password check.
    jix::PasswordStep password_step = password;
    password_step.defer = password.defer && body.size() <= PARSE_ELSEWHERE_BYTES;
    if (!password_step.defer) body = std::string();

    // A request that meets another one in the database (a deadlock, a lock wait that timed out) is run again from
    // its start in a new transaction: its work is all in that transaction, so nothing of the failed try remains.
    const auto first_try = std::chrono::steady_clock::now();
    for (unsigned tries = 1;; ++tries) {
        const auto this_try = std::chrono::steady_clock::now();
        if (auto step = run_request(*started, method, value, body, cfg, password_step)) return std::move(*step);
        const auto pause = std::chrono::milliseconds(
            jix::random::between(1, CONFLICT_PAUSE_MS << std::min(tries - 1, CONFLICT_PAUSE_DOUBLINGS)));
        const auto now = std::chrono::steady_clock::now();
        if ((*lease)->broken() || (now - first_try) + pause + (now - this_try) >= CONFLICT_RETRY_TIME) {
            API_LOG("resp: {}", UNAVAILABLE_TEXT);
            jix::task_log::task_log_dump();
            return mk_error(std::string(UNAVAILABLE_TEXT), false);
        }
        API_LOG("Conflict with another request: running it again, try {}", tries + 1);
        // The pause lets the other transaction finish and keeps two retries from meeting again.
        jix::sleep_for(pause);
        started.emplace(**lease);
    }
}

namespace {

// One try of a request in the transaction `tx`, from authentication to commit: the reply (or the password check to
// run), or nullopt when the transaction met another one and has been rolled back, so that the request may be run
// again from its start.
std::optional<ApiStep> run_request(jix::db::Tx& tx, std::string_view method, const json& value, std::string& body,
                                   const std::shared_ptr<const jix::JixCfg>& cfg,
                                   const jix::PasswordStep& password_step) {
    std::optional<jix::Auth> auth;
    auto outcome = jix::Auth::authenticate(tx, value, password_step);
    if (tx.conflicted()) return conflict(tx);
    switch (outcome.kind) {
        case jix::AuthOutcome::Kind::PasswordPending:
            // This pass only read: its transaction ends here and the next pass writes the request's lines anew.
            try {
                tx.commit();
            } catch (const jix::Error&) {
                // Nothing was written; a connection that failed is retired by the pool.
            }
            jix::task_log::task_log_clear_content();
            return ApiStep(std::move(*outcome.password_check), std::move(body));
        case jix::AuthOutcome::Kind::Authenticated:
            auth = std::move(outcome.auth);
            API_LOG("Authenticated as: {}", auth->to_string());
            break;
        case jix::AuthOutcome::Kind::TokenRejected:
            API_LOG("Token rejected");
            jix::task_log::task_log_dump();
            return mk_error("Unauthenticated", true);
        case jix::AuthOutcome::Kind::NoCredentials:
        case jix::AuthOutcome::Kind::CredentialsFailed:
            if (!method.empty() && method.front() == '_') {
                API_LOG("Unauthenticated for: {}", method);
                break;
            }
            API_LOG("Authentication failed");
            jix::task_log::task_log_dump();
            return mk_error("Unauthenticated", false);
    }

    const bool file_method = !method.empty() && method.front() == 'b';
    Dispatched result;
    std::optional<std::string> failure;
    try {
        result = dispatch(tx, method, value, cfg, auth);
    } catch (const jix::db::DbError& e) {
        // A database failure that the method did not turn into a text of its own: the client gets the system's
        // text, the database's words stay in the log.
        API_LOG("Database failure in {}: {}", method, err_form(e.message()));
        failure = database_failure_text(e);
    } catch (const jix::Error& e) {
        failure = e.message();
    } catch (const std::exception& e) {
        // Handlers report what a client may see as jix::Error; anything else is a fault in the server, kept in the
        // log in full and answered without its details.
        API_LOG("Unexpected failure in {}: {}", method, e.what());
        failure = "Internal Server Error";
    }
    if (tx.conflicted()) {
        API_LOG("Database conflict in {}{}", method, failure ? ": " + *failure : std::string());
        return conflict(tx);
    }
    if (failure) {
        API_LOG("{}{}", file_method ? "b_ handler error: " : "resp: ", *failure);
        jix::task_log::task_log_dump();
        tx.rollback();  // a failed rollback throws: no reply, the connection closes
        return mk_error(*failure, false);
    }

    if (result.file) {
        if (!commit(tx)) return conflict(tx);
        jix::task_log::task_log_clear_content();
        API_LOG("{}", summary_line(method, auth));
        jix::task_log::task_log_dump();
        return std::move(*result.file);
    }

    json& reply_value = *result.value;
    if (reply_value.is_object()) {
        reply_value["_status"] = "OK";
        if (const auto* id = jix::json_util::select(value, "/_id"); id != nullptr && id->is_string())
            reply_value["_id"] = *id;
    }
    Response res = base_response();
    try {
        res.body() = to_pretty_json(reply_value);
    } catch (const nlohmann::json::exception& e) {
        // The serialiser's own words (a byte offset, the byte it refused) stay in the log.
        API_LOG("Created invalid reply json {}", err_form(e.what()));
        jix::task_log::task_log_dump();
        tx.rollback();
        return mk_error("Internal Server Error", false);
    }
    API_LOG("JSON Serialized");
    if (!commit(tx)) return conflict(tx);  // any other failed commit throws: no reply, the connection closes

    if (jix::json_util::get_opt_bool(value, "/_dump").value_or(false)) {
        API_LOG("Task log dump requested by request...");
        jix::task_log::task_log_dump();
    }
    if (jix::task_log::task_log_should_dump()) {
        // Credentials the reply hands out (a session token) are masked in the logged copy only, which keeps the
        // reply's first few KiB and its length.
        ::jix::task_log::log_block_at(HANDLE_API_PATH, __FILE__, __LINE__,
                                      "Returning json: " + jix::json_util::pretty_for_log(reply_value));
        jix::task_log::task_log_dump();
    } else {
        jix::task_log::task_log_clear_content();
        API_LOG("{}", summary_line(method, auth));
        jix::task_log::task_log_dump();
    }
    return res;
}

}  // namespace

json handle_unauthenticated_api(jix::db::Tx& tx, std::string_view method, const json& body,
                                std::shared_ptr<const jix::JixCfg> cfg, const std::optional<jix::Auth>& auth) {
    (void)body;
    (void)cfg;
    (void)auth;  // these methods answer the same with or without a caller
    if (method == "_ver") return LoginHandlers::version(tx);
    if (method == "_w_get_instance_assets") return InstanceAssetsHandlers::get_instance_assets(tx);
    basic_handlers::BasicHandlers::not_yet_implemented(std::string(method));
}

json handle_cluster_api(jix::db::Tx& tx, std::string_view method, const json& body,
                        const std::optional<jix::Auth>& auth) {
    if (!auth) throw jix::Error("Unauthenticated");
    auth->node_or_err();
    if (method == "c_get_cluster_cfg") return ClusterHandlers::get_node_cluster_cfg(tx, *auth);
    if (method == "c_get_cluster_units") return JixTaskHandlers::get_cluster_units(tx, *auth, body);
    basic_handlers::BasicHandlers::not_yet_implemented(std::string(method));
}

json handle_node_api(jix::db::Tx& tx, std::string_view method, const json& body, std::shared_ptr<const jix::JixCfg> cfg,
                     const std::optional<jix::Auth>& auth) {
    if (!auth) throw jix::Error("Unauthenticated");
    // The caller is checked before the name is looked at: a user gets "Auth Error" for every "h" name.
    const auto node = auth->node_or_err();
    // The configuration document only reads: it does not count as the node being seen.
    if (method == "h_get_current_node_config_files")
        return JixCtlHandlers::get_current_node_config_files(tx, *auth, body);
    // The specification upload stamps the node it resolves from "/_node" itself, before its other reads.
    if (method == "h_upload_node_specs") return NodeHandlers::set_node_specs(tx, *auth, body);
    // The others stamp the node before reading their arguments; a request that then fails rolls the stamp back.
    if (method == "h_get_known_log_lengths") {
        jix::Node::update_last_seen_to_now_by_id(tx, node.node_id);
        return NodeLogHandlers::get_known_node_log_upload_lengths(tx, *auth, body);
    }
    if (method == "h_upload_node_log_chunk") {
        jix::Node::update_last_seen_to_now_by_id(tx, node.node_id);
        return NodeLogHandlers::upload_log_chunk(tx, *auth, body, cfg->corvane.node_log_upload_max_chunk_bytes);
    }
    basic_handlers::BasicHandlers::not_yet_implemented(std::string(method));
}

Response handle_file_api(jix::db::Tx& tx, std::string_view method, const json& body, const jix::Auth& auth) {
    auth.user_or_err();
    if (method != "b_download_support_bundle") return mk_error("Not implemented", false);
    auto file = SupportBundleHandler::download_support_bundle_zip(tx, auth, body);
    return mk_binary_response(file.file_name, file.content_type, std::move(file.content));
}

#undef API_LOG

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
