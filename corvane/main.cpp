// corvane: the management server. Start-up (configuration, database pool, TLS configuration, listening socket),
// then the accept loop under the connection limit and one coroutine per connection serving HTTP/1.1 over plain TCP
// or TLS. Every request goes to the HTTP front (server/protocol.hpp).
#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvane/handlers/basic_handlers.hpp"
#include "corvane/server/connection_limits.hpp"
#include "corvane/server/protocol.hpp"
#include "corvane/server/request_reader.hpp"
#include "corvane/server/tls_config.hpp"
#include "jixshared/cfg/jix_arg.hpp"
#include "jixshared/cfg/jix_cfg.hpp"
#include "jixshared/db/db_util.hpp"
#include "jixshared/log/log_writer.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// How long a request may take to arrive and its reply to leave: a new connection must have completed its TLS handshake
// and the head of its first request within this time of its accept, a later request's head must be complete within this
// time of its first byte, a body may pause no longer between two bytes, and the client must take some of the reply
// within this time of each write step (a plain connection's steps end whenever the client took some bytes, a TLS one's
// after a record of at most 16 KiB), else the connection is closed. Every body must moreover be whole within
// body_time() of its read's start (the end of its head, or once a large body found room): this limit plus one second
// per 256 KiB of its length (declared, or its method's limit when it comes in chunks), 31 s for the small bodies of
// most methods, 34 s for 1 MiB. Without these limits a few hundred clients sending a byte a minute, reading none of
// their replies, or sending nothing at all would hold every connection slot (or, with large bodies, the room for them).
// A keep-alive connection that waits for its next request's first byte has no limit (node agents keep theirs open
// between polls on purpose) but gives up its slot to a newcomer when every slot is taken (connection_limits.hpp).
//
// The environment variable JIX_TEST_REQUEST_TIMEOUT_MS (milliseconds, 1 to 30000) shortens it, for the tests of
// these limits only; it is not a setting of the product.
std::chrono::milliseconds request_timeout() {
    static const std::chrono::milliseconds timeout = [] {
        constexpr std::chrono::milliseconds DEFAULT{30'000};
        const char* text = std::getenv("JIX_TEST_REQUEST_TIMEOUT_MS");
        if (text == nullptr) return DEFAULT;
        const std::string_view value(text);
        unsigned ms = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
        if (ec != std::errc{} || end != value.data() + value.size() || ms == 0 || ms > DEFAULT.count()) return DEFAULT;
        return std::chrono::milliseconds(ms);
    }();
    return timeout;
}

// The limit as log lines write it: "30 s", "0.5 s".
std::string timeout_text(std::chrono::milliseconds timeout) {
    return fmt::format("{} s", static_cast<double>(timeout.count()) / 1000.0);
}

// How long the accept loop waits before it tries again when the process (or the system) has no file descriptor left.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};

// Bytes asked for by the read that waits for a request's first byte.
constexpr std::size_t FIRST_READ_BYTES = 4096;

// The interim reply that tells a client waiting with "Expect: 100-continue" to send its body.
constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

std::string peer_text(const tcp::endpoint& ep) {
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// True when the read ended because the client closed the connection between two requests. A TLS client that
// closes without sending close_notify first counts as clean too: most clients do, and no request was cut short.
bool closed_between_requests(const error_code& ec, bool got_some) {
    if (ec == http::error::end_of_stream) return true;
    return !got_some && (ec == ssl::error::stream_truncated || ec == asio::error::eof);
}

// Writes `res` (only its head when `head_only`: a HEAD reply announces its body's length but never sends the body), one
// write step at a time, each of which must hand bytes to the client within `timeout`: a reply that the client takes,
// however slowly, is never cut, one that it stops taking is. On plain TCP the first step is a write that does not
// wait (the socket is non-blocking), so the common small reply leaves in one system call with no timer armed; each
// later step sets the expiry once. beast::error::timeout when a step ran out (the socket is then closed).
template <class Stream>
asio::awaitable<error_code> write_reply(Stream& stream, protocol::Response& res, bool head_only,
                                        std::chrono::milliseconds timeout) {
    auto& timed = beast::get_lowest_layer(stream);
    http::response_serializer<http::string_body> serializer(res);
    serializer.split(head_only);
    const auto done = [&] { return head_only ? serializer.is_header_done() : serializer.is_done(); };
    error_code ec;
    // Not on TLS: a record the kernel took only part of cannot be left for later by a synchronous write.
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        if (stream.socket().non_blocking()) http::write_some(stream.socket(), serializer, ec);
        if (ec == asio::error::would_block) ec = {};
    }
    while (!ec && !done()) {
        timed.expires_after(timeout);
        co_await http::async_write_some(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return ec;
}

// The one line of a connection ended by an exception that its handling let escape (a request's own failures are
// answered or logged by the pipeline): the same line as any other failure that ends a connection.
void log_connection_failure(jix::task_log::LogStruct& log, const std::string& peer, std::string_view what) {
    jix::task_log::Scope scope(log);
    JIX_LOG("Error serving connection: {} from {}", what, peer);
    jix::task_log::task_log_dump();
}

// Ends the write direction after the last reply of a connection that asked to be closed. A TLS client gets its
// close_notify first; asio then waits for the client's own, which any client sends or answers by closing.
asio::awaitable<void> shut_down(beast::tcp_stream& stream) {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
}
asio::awaitable<void> shut_down(ssl::stream<beast::tcp_stream>& stream) {
    error_code ec;
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    stream.next_layer().socket().shutdown(tcp::socket::shutdown_send, ec);
}

// After a reply that leaves the rest of its request's body unread: how long, and how many more bytes at most, the
// server reads and throws away while it waits for the client to close. Enough for the rest of a refused body of the
// common sizes on a slow link; a client that goes on sending beyond them is cut.
constexpr std::chrono::milliseconds DRAIN_TIME{5'000};
constexpr std::size_t DRAIN_BYTES = 4 * 1024 * 1024;

// Reads and throws away what the client sends until it closes, the stream's expiry set by the caller passes (which
// closes the socket) or DRAIN_BYTES went. Leaves `buffer` empty.
asio::awaitable<void> discard_until_closed(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
    buffer.consume(buffer.size());
    std::size_t left = DRAIN_BYTES;
    error_code ec;
    while (!ec && left > 0) {
        const std::size_t n = co_await stream.async_read_some(buffer.prepare(std::min(READ_BYTES, left)),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        left -= std::min(n, left);
    }
}

// Ends a connection whose reply has left while the rest of its request's body may still be coming (a body too large
// for its method, one that found no room, one whose expectation was refused): the sending side is ended, and what
// the client still sends is read and thrown away until it closes, within DRAIN_TIME and DRAIN_BYTES. Closed with
// those bytes unread, the connection would be reset, and the client's system may then drop the reply before the
// client read it.
asio::awaitable<void> close_after_unread_body(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
    stream.expires_after(std::min(DRAIN_TIME, request_timeout()));
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_await discard_until_closed(stream, buffer);
}
asio::awaitable<void> close_after_unread_body(ssl::stream<beast::tcp_stream>& stream, beast::flat_buffer& buffer) {
    auto& tcp_stream = stream.next_layer();
    tcp_stream.expires_after(std::min(DRAIN_TIME, request_timeout()));
    // The close_notify tells a TLS client where the reply ends. The wait for the client's own ends at the first
    // record of the body still on its way (the TLS library refuses data after its close_notify): the rest is
    // thrown away below the TLS layer.
    error_code ec;
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    tcp_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_await discard_until_closed(tcp_stream, buffer);
}

}  // namespace

// Serves HTTP/1.1 on one accepted connection (plain TCP or TLS after its handshake) until the client closes it or an
// error ends it: requests strictly one after the other, keep-alive on. The first request's head must be complete within
// request_timeout of the accept (the connection's timer runs since then); a later request may be as long in coming as
// the client likes, unless `slot` goes to a new connection meanwhile; a request that has begun must keep moving, and so
// must its reply (request_timeout); a body must arrive whole within body_time(). A body larger than SMALL_BODY_BYTES is
// read only once `room` has room for it, counted for the client's address `client`. The bytes pass through a
// RequestReader: a head with a folded line, a chunk-size line or trailer section that does not fit in its buffer, and a
// head whose framing is refused (protocol::read_framing) end the connection unanswered, with the parser's own refusals.
// A client that waits for "100 Continue" gets it just before its body is read, one that expects anything else gets
// protocol::expectation_failed. Every other request goes to protocol::handle_protocol. Logs into ctx.log, opening its
// own task-log Scopes.
template <class Stream>
asio::awaitable<void> handle_stream(Stream& stream, std::string peer, asio::ip::address client,
                                    protocol::RequestContext ctx, ConnectionSlot& slot, BodyRoom& room) {
    {
        jix::task_log::Scope scope(ctx.log);
        const bool https = ctx.cfg->corvane.ssl_cert.has_value() && ctx.cfg->corvane.ssl_key.has_value();
        JIX_LOG("{} connection from {} started...", https ? "HTTPS" : "HTTP", peer);
    }
    std::string failure;
    RequestReader reader;
    beast::flat_buffer& buffer = reader.buffer();
    auto& timed = beast::get_lowest_layer(stream);
    const auto timeout = request_timeout();
    for (bool first = true;; first = false) {
        // The head first: a POST body is then read only up to its method's limit, so a client cannot make the
        // server hold more than that, whatever length it announces or sends.
        RequestParser parser;
        parser.header_limit(HEAD_BYTES);
        parser.body_limit(boost::none);  // checked below, once the method is known
        error_code ec;
        if (!first) timed.expires_never();
        if (buffer.size() == 0) {
            // Between requests the connection holds its slot only as long as no new connection needs it.
            if (!first && !slot.wait_begins()) break;
            const std::size_t n = co_await stream.async_read_some(buffer.prepare(FIRST_READ_BYTES),
                                                                  asio::redirect_error(asio::use_awaitable, ec));
            buffer.commit(n);
            if (!slot.request_begins()) break;
            if (ec == beast::error::timeout) {
                failure = fmt::format("no request within {} of the connection's start", timeout_text(timeout));
                break;
            }
            if (ec) {
                if (closed_between_requests(ec, false)) co_return;
                failure = ec.message();
                break;
            }
        }
        if (!first) timed.expires_after(timeout);
        auto read_head = reader.read_header(stream, parser);
        ec = co_await std::move(read_head);
        if (ec == beast::error::timeout) {
            failure = first
                          ? fmt::format("request head not complete within {} of the connection's start",
                                        timeout_text(timeout))
                          : fmt::format("request head not complete within {} of its first byte", timeout_text(timeout));
            break;
        }
        if (ec) {
            if (closed_between_requests(ec, parser.got_some())) co_return;
            failure = ec.message();
            break;
        }
        // One reading of every request: a head that a proxy in front could frame otherwise ends the connection
        // before anything behind it is read, as the parser's own refusals do.
        const protocol::Framing framing = protocol::read_framing(parser.get());
        if (framing.refused) {
            failure = framing.refused.message();
            break;
        }
        timed.expires_never();
        // "Slow" is measured per request: a keep-alive connection older than 3 s must not print every request.
        ctx.log.begin_work();
        const bool post = parser.get().method() == http::verb::post;
        const std::uint64_t limit = post ? protocol::body_limit(protocol::method_name(parser.get().target()), *ctx.cfg)
                                         : protocol::body_read_limit(*ctx.cfg);
        protocol::BodyRead body_read;
        if (const auto declared = parser.content_length()) body_read.declared_length = *declared;
        // A large body is read only with room for it among the large bodies in flight: all its bytes are held at
        // once. The room is kept until the request's reply is ready.
        std::optional<BodyRoom::Reservation> reservation;
        bool no_room = false;
        std::uint64_t expected = 0;  // the bytes the body may have
        if (framing.expectation_failed) {
            // Answered without its body, which is never read.
        } else if (body_read.declared_length && *body_read.declared_length > limit) {
            body_read.status = protocol::BodyRead::Status::too_large;
        } else {
            const bool sized = body_read.declared_length.has_value() || !parser.chunked();
            expected = sized ? body_read.declared_length.value_or(0) : limit;
            if (expected > SMALL_BODY_BYTES) {
                auto reserve = room.reserve(expected, client, timeout);
                reservation = co_await std::move(reserve);
                no_room = !reservation;
            }
        }
        if (no_room) {
            if (!post) {
                failure = fmt::format("no room for the request body within {}", timeout_text(timeout));
                break;
            }
        } else if (body_read.status == protocol::BodyRead::Status::complete && !framing.expectation_failed) {
            // A client that waits to be told gets told once its body is sure to be read; one that sent some of it
            // already waits no longer. A failed write ends the read below.
            if (framing.continue_first && !parser.is_done() && buffer.size() == 0) {
                timed.expires_after(timeout);
                co_await asio::async_write(stream, asio::buffer(CONTINUE.data(), CONTINUE.size()),
                                           asio::redirect_error(asio::use_awaitable, ec));
            }
            // A chunked body is counted as it arrives: one byte past the limit ends the read. A body may not stall,
            // and must arrive at a rate, so that trickling it cannot keep its slot (or its room) for long.
            parser.body_limit(limit);
            using Clock = std::chrono::steady_clock;
            const auto whole_by = Clock::now() + body_time(expected, timeout);
            bool whole_by_ran_out = false;
            while (!ec && !parser.is_done()) {
                const auto next_by = Clock::now() + timeout;
                whole_by_ran_out = whole_by < next_by;
                timed.expires_at(whole_by_ran_out ? whole_by : next_by);
                auto read_body = reader.read_some(stream, parser);
                ec = co_await std::move(read_body);
            }
            timed.expires_never();
            if (ec == beast::error::timeout) {
                failure = whole_by_ran_out
                              ? fmt::format("request body of {} bytes not complete within {}", expected,
                                            timeout_text(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                body_time(expected, timeout))))
                              : fmt::format("no byte of the request body for {}", timeout_text(timeout));
                break;
            }
            if (ec == http::error::body_limit) {
                body_read.status = protocol::BodyRead::Status::too_large;
            } else if (ec && post && ec.category() == http::make_error_code(http::error::body_limit).category() &&
                       ec != http::error::partial_message && ec != http::error::end_of_stream) {
                // The bytes arrived but do not form a body (a broken chunked encoding): the pipeline answers it.
                body_read.status = protocol::BodyRead::Status::unreadable;
                body_read.error = ec.message();
            } else if (ec) {
                failure = ec.message();
                break;
            }
        }
        if (body_read.status != protocol::BodyRead::Status::complete && !post) {
            // Nobody reads the body of other methods; one beyond every method's limit ends the connection.
            failure = http::make_error_code(http::error::body_limit).message();
            break;
        }
        protocol::Request req = parser.release();
        const bool head = req.method() == http::verb::head;
        // A body left partly unread ends the connection after the reply: its rest cannot be told from a request.
        const bool body_unread =
            no_room || framing.expectation_failed || body_read.status != protocol::BodyRead::Status::complete;
        const bool keep_alive = !body_unread && req.keep_alive();

        std::optional<protocol::Response> res;
        if (no_room) {
            // Refused before anything else, as a request that finds no database connection is: the same answer.
            jix::task_log::Scope scope(ctx.log);
            JIX_LOG("Request to {} rejected: no room for its body within {}",
                    std::string_view(req.target().data(), req.target().size()), timeout_text(timeout));
            jix::task_log::task_log_dump();
            res = protocol::mk_error("Service is temporarily unavailable. Please try again later", false);
        } else if (framing.expectation_failed) {
            jix::task_log::Scope scope(ctx.log);
            res = protocol::expectation_failed(req);
        } else {
            try {
                auto op = protocol::handle_protocol(std::move(req), ctx, std::move(body_read));
                res = co_await std::move(op);
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }
        reservation.reset();
        if (!res) break;  // a handler failure: the connection closes without a reply

        res->keep_alive(keep_alive && res->keep_alive());
        res->prepare_payload();
        auto write = write_reply(stream, *res, head, timeout);
        ec = co_await std::move(write);
        if (ec == beast::error::timeout) {
            failure = fmt::format("no byte of the reply accepted for {}", timeout_text(timeout));
            break;
        }
        if (ec) {
            failure = ec.message();
            break;
        }
        if (body_unread) {
            co_await close_after_unread_body(stream, buffer);
            co_return;
        }
        if (res->need_eof()) {
            // A TLS client that never answers the close_notify must not keep the slot either.
            timed.expires_after(timeout);
            co_await shut_down(stream);
            co_return;
        }
        reader.request_done();
    }
    jix::task_log::Scope scope(ctx.log);
    if (slot.given_up())
        JIX_LOG("Closing the connection from {}: it waited without a request while every connection slot was taken",
                peer);
    else
        JIX_LOG("Error serving connection: {} from {}", failure, peer);
    jix::task_log::task_log_dump();
}

// The network threads: an event loop of its own for each, so that everything of one connection (its reads, writes,
// time limits and the fibers of its requests' work) runs on one thread, in turn, without a lock between them. The
// accept loop runs on the first and deals the connections out in turn.
class NetworkThreads {
public:
    explicit NetworkThreads(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            // One thread runs each loop: asio then keeps the work a thread posts to its own loop off every lock.
            contexts_.push_back(std::make_unique<asio::io_context>(1));
            // The loop's descriptors (epoll, its wake-up and timer descriptors) are made now: made lazily with the
            // first connection, they could meet a process with no descriptor left and end the accept loop.
            tcp::socket make_reactor(*contexts_.back());
            // A loop with no connection yet must not return from run().
            guards_.emplace_back(contexts_.back()->get_executor());
        }
    }

    asio::io_context& first() { return *contexts_.front(); }

    // The loop for the next connection. Called from the accept loop only.
    asio::io_context::executor_type next() { return contexts_[next_++ % contexts_.size()]->get_executor(); }

    // Runs every loop, the first on the calling thread; returns once stop() has been called and all have returned.
    void run() {
        std::vector<std::thread> runners;
        for (std::size_t i = 1; i < contexts_.size(); ++i)
            runners.emplace_back([&ctx = *contexts_[i]] { run_loop(ctx); });
        run_loop(*contexts_.front());
        for (auto& runner : runners) runner.join();
    }

    void stop() {
        for (auto& ctx : contexts_) ctx->stop();
    }

private:
    // Runs `ctx` until it is stopped. Asio lets an exception thrown by a handler leave run(), and then goes on where
    // it stopped when run() is called again. A connection's own code catches what it throws (handle_connection_loop),
    // but an exception out of a completion handler that runs outside its coroutine (an intermediate step of an
    // asynchronous operation) would end the thread, and with it the process. It ends only what that handler served:
    // the handler is destroyed, and with it the coroutine that waited for it, whose socket then closes.
    static void run_loop(asio::io_context& ctx) {
        for (;;) {
            try {
                ctx.run();
                return;
            } catch (const std::exception& e) {
                JIX_LOG("A network thread's handler failed: {}", e.what());
            } catch (...) {
                JIX_LOG("A network thread's handler failed: unknown exception");
            }
        }
    }

    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::size_t next_ = 0;
};

// Accepts connections forever: takes a slot for each (ConnectionSlots::take: the connection waiting longest without
// a request gives up its own when all are taken; while every connection is in a request, the accepted connection
// waits in hand), then runs the connection as a detached coroutine with a task log of its own on the next network
// thread. Running out of file descriptors is a load condition: the first failed accept of a run of them is logged,
// and the loop pauses briefly before each new try while connections already open go on being served. Returns only
// by throwing, when the slots can no longer be had.
asio::awaitable<void> handle_connection_loop(NetworkThreads& threads, tcp::acceptor listener,
                                             std::shared_ptr<ConnectionSlots> slots,
                                             std::shared_ptr<jix::db::Pool> pool,
                                             std::shared_ptr<const jix::JixCfg> cfg, std::shared_ptr<ssl::context> tls,
                                             protocol::Workers& workers) {
    const auto executor = listener.get_executor();
    const auto room = std::make_shared<BodyRoom>(LARGE_BODY_BYTES, workers.helpers);
    bool out_of_descriptors = false;
    for (;;) {
        error_code accept_ec;
        tcp::endpoint peer;
        tcp::socket socket(threads.next());
        co_await listener.async_accept(socket, peer, asio::redirect_error(asio::use_awaitable, accept_ec));
        const bool no_descriptors = accept_ec == boost::system::errc::too_many_files_open ||
                                    accept_ec == boost::system::errc::too_many_files_open_in_system;
        if (no_descriptors) {
            // The waiting connection stays queued until a descriptor is free again.
            const bool first = !std::exchange(out_of_descriptors, true);
            if (!first) {
                asio::steady_timer pause(executor, ACCEPT_PAUSE);
                co_await pause.async_wait(asio::use_awaitable);
                continue;
            }
        } else {
            out_of_descriptors = false;
        }

        const auto connection_executor = socket.get_executor();
        std::shared_ptr<ConnectionSlot> slot;
        if (!accept_ec) {
            auto take = slots->take(connection_executor);
            slot = co_await std::move(take);
        }
        jix::task_log::LogStruct log;

        // The connection task. It takes everything by value (a coroutine lambda must not capture): it owns its
        // socket, slot and log for its whole life, and one connection's failure ends only that connection.
        auto task = [](tcp::socket socket, error_code accept_ec, tcp::endpoint peer,
                       std::shared_ptr<ConnectionSlot> slot, jix::task_log::LogStruct log,
                       std::shared_ptr<jix::db::Pool> pool, std::shared_ptr<const jix::JixCfg> cfg,
                       std::shared_ptr<ssl::context> tls, std::shared_ptr<BodyRoom> room,
                       protocol::Workers& workers) -> asio::awaitable<void> {
            const std::string peer_addr = peer_text(peer);
            // Whatever the handling of the connection throws ends it here (the socket is closed on the way out):
            // out of this coroutine it would be lost without a word.
            try {
                if (accept_ec) {
                    jix::task_log::Scope scope(log);
                    JIX_LOG("Unable to accept a TCP connection: Error accepting incoming connection: {}",
                            accept_ec.message());
                    jix::task_log::task_log_dump();
                    co_return;
                }
                // Each write goes out at once: a reply written after other bytes (the session tickets that follow a TLS
                // handshake) must not wait for the client's delayed acknowledgement of those.
                error_code no_delay_ec;
                socket.set_option(tcp::no_delay(true), no_delay_ec);
                // A synchronous write then never blocks the network thread (write_reply tries one before it waits).
                // Asio would make the socket non-blocking for its first asynchronous operation anyway: no extra cost.
                error_code non_blocking_ec;
                socket.non_blocking(true, non_blocking_ec);
                const auto client = peer.address();
                protocol::RequestContext ctx{std::move(pool), std::move(cfg), workers, log};
                beast::tcp_stream tcp_stream(std::move(socket));
                // The handshake and the first request's head must be done within the request time limit of the accept.
                tcp_stream.expires_after(request_timeout());
                // Until the connection ends, a newcomer that needs its slot closes it.
                slot->on_close([&tcp_stream] { tcp_stream.close(); });
                struct ForgetClose {
                    ConnectionSlot& slot;
                    ~ForgetClose() { slot.on_close(nullptr); }
                } forget_close{*slot};
                if (slot->given_up()) {
                    jix::task_log::Scope scope(log);
                    JIX_LOG(
                        "Closing the connection from {}: it waited without a request while every connection slot "
                        "was taken",
                        peer_addr);
                    jix::task_log::task_log_dump();
                    co_return;
                }
                if (!tls) {
                    auto serve = handle_stream(tcp_stream, peer_addr, client, ctx, *slot, *room);
                    co_await std::move(serve);
                    co_return;
                }
                ssl::stream<beast::tcp_stream> stream(std::move(tcp_stream), *tls);
                // The stream now lives inside the TLS stream.
                slot->on_close([&stream] { stream.next_layer().close(); });
                error_code ec;
                co_await stream.async_handshake(ssl::stream_base::server,
                                                asio::redirect_error(asio::use_awaitable, ec));
                if (ec) {
                    jix::task_log::Scope scope(log);
                    if (slot->given_up())
                        JIX_LOG(
                            "Closing the connection from {}: it waited without a request while every connection "
                            "slot was taken",
                            peer_addr);
                    else
                        JIX_LOG("Unable to accept TLS connection from {}: {}", peer_addr, ec.message());
                    jix::task_log::task_log_dump();
                    co_return;
                }
                auto serve = handle_stream(stream, peer_addr, client, ctx, *slot, *room);
                co_await std::move(serve);
            } catch (const std::exception& e) {
                log_connection_failure(log, peer_addr, e.what());
            } catch (...) {
                log_connection_failure(log, peer_addr, "unknown exception");
            }
        };
        asio::co_spawn(
            connection_executor,
            task(std::move(socket), accept_ec, peer, std::move(slot), std::move(log), pool, cfg, tls, room, workers),
            asio::detached);
        if (no_descriptors) {
            asio::steady_timer pause(executor, ACCEPT_PAUSE);
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
}

namespace {

// The listening socket on 0.0.0.0:`port`: address reuse on, backlog 128, closed on exec.
tcp::acceptor bind_listener(asio::io_context& ioc, std::uint16_t port) {
    const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
    tcp::acceptor acceptor(ioc);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(128, ec);
    if (ec)
        throw jix::Error(
            fmt::format("Failed to bind to address 0.0.0.0:{}: {} (os error {})", port, ec.message(), ec.value()));
    return acceptor;
}

void announce(const char* scheme, std::uint16_t port) {
    std::printf("Starting %s server on port %u\n", scheme, static_cast<unsigned>(port));
    std::fflush(stdout);
}

}  // namespace

// Plain HTTP: the connection limit, the listener, the announcement, then the accept loop for good.
asio::awaitable<void> http_handler(NetworkThreads& threads, std::shared_ptr<const jix::JixCfg> cfg,
                                   std::shared_ptr<jix::db::Pool> pool, protocol::Workers& workers) {
    auto slots = std::make_shared<ConnectionSlots>(threads.first().get_executor(), cfg->corvane.max_con);
    auto listener = bind_listener(threads.first(), cfg->corvane.port);
    announce("HTTP", cfg->corvane.port);
    auto loop = handle_connection_loop(threads, std::move(listener), std::move(slots), std::move(pool), std::move(cfg),
                                       nullptr, workers);
    co_await std::move(loop);
}

// HTTPS: as http_handler, with the TLS configuration built from the certificate and key before anything is bound,
// so a server with a broken certificate never listens.
asio::awaitable<void> https_handler(NetworkThreads& threads, std::shared_ptr<const jix::JixCfg> cfg,
                                    std::shared_ptr<jix::db::Pool> pool, protocol::Workers& workers) {
    auto slots = std::make_shared<ConnectionSlots>(threads.first().get_executor(), cfg->corvane.max_con);
    auto tls = std::make_shared<ssl::context>(build_tls_context(*cfg->corvane.ssl_cert, *cfg->corvane.ssl_key));
    auto listener = bind_listener(threads.first(), cfg->corvane.port);
    announce("HTTPS", cfg->corvane.port);
    auto loop = handle_connection_loop(threads, std::move(listener), std::move(slots), std::move(pool), std::move(cfg),
                                       std::move(tls), workers);
    co_await std::move(loop);
}

namespace {

// The task logs' output goes through one buffer: a worker hands its lines over and goes on, and they reach standard
// output within this delay (and at exit, also when the process is stopped by SIGTERM or SIGINT).
constexpr std::chrono::milliseconds LOG_FLUSH_DELAY{20};

// Installs `writer` for the task logs' standard output while alive; writes out what is left when it ends.
class BufferedLogOutput {
public:
    explicit BufferedLogOutput(jix::task_log::LogWriter& writer) : writer_(writer) {
        jix::task_log::set_stdout_writer(&writer_);
    }
    ~BufferedLogOutput() { stop(); }
    BufferedLogOutput(const BufferedLogOutput&) = delete;
    BufferedLogOutput& operator=(const BufferedLogOutput&) = delete;
    // From here on lines go straight to standard output; everything buffered is written first.
    void stop() {
        jix::task_log::set_stdout_writer(nullptr);
        writer_.flush();
    }

private:
    jix::task_log::LogWriter& writer_;
};

}  // namespace

// The program: returns the exit status. Start-up failures are written as "Error: <message>" on standard error with
// status 1; once the server listens it runs until the process is stopped from outside.
int main(int argc, char** argv) {
    // A peer that vanishes mid-write must cost only its connection, never the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Three quarters of the cores: MariaDB runs beside the server on a management node, and a network thread that
    // finds more connections ready at each wake-up costs the host fewer thread switches, the server and the database
    // alike. Measured on 8 CPUs (bench/README.md): `POST /_ver` cost the server 73 to 93 microseconds of CPU and
    // MariaDB 67 to 91 with 6 threads, 91 to 106 and 86 to 100 with 8; 4 threads cost less still but served files
    // below nginx.
    NetworkThreads threads(std::max(1u, std::thread::hardware_concurrency() * 3 / 4));
    jix::task_log::LogWriter log_writer(stdout, LOG_FLUSH_DELAY);
    BufferedLogOutput log_output(log_writer);
    const jix::db::PoolOptions pool_options = protocol::server_pool_options();
    protocol::Workers workers(threads.first().get_executor(), pool_options.max_size);

    jix::JixArg::RootArgs args;
    const auto app = jix::JixArg::new_default_with_cfg(args);
    if (const auto status = jix::JixArg::parse_args(*app, argc, argv)) return *status;

    std::exception_ptr failure;
    try {
        std::shared_ptr<const jix::JixCfg> cfg;
        try {
            cfg = std::make_shared<const jix::JixCfg>(jix::JixCfg::load(args.cfg_file));
        } catch (const jix::Error& e) {
            throw jix::Error(fmt::format("Failed to load config file '{}': {}", args.cfg_file, e.message()));
        }
        basic_handlers::JIX_CFG.set(cfg);

        const auto url = cfg->db.get_url();
        std::shared_ptr<jix::db::Pool> pool;
        try {
            pool = jix::DBUtil::get_pool(url, pool_options);
        } catch (const jix::Error& e) {
            // The URL is shown without its password: the message lands in logs and terminals.
            throw jix::Error(fmt::format("Failed to connect to DB '{}': {}", cfg->db.masked_url(), e.message()));
        }

        // Stopping the server loses no log line: what is buffered is written, then the signal ends the process as it
        // would have without this handler.
        asio::signal_set stop_signals(threads.first(), SIGTERM, SIGINT);
        stop_signals.async_wait([&log_output](const error_code& ec, int signal_number) {
            if (ec) return;
            log_output.stop();
            std::signal(signal_number, SIG_DFL);
            std::raise(signal_number);
        });
        const bool https = cfg->corvane.ssl_cert.has_value() && cfg->corvane.ssl_key.has_value();
        asio::co_spawn(threads.first(),
                       https ? https_handler(threads, cfg, pool, workers) : http_handler(threads, cfg, pool, workers),
                       [&](std::exception_ptr e) {
                           failure = e;
                           threads.stop();
                       });
        threads.run();
    } catch (...) {
        failure = std::current_exception();
    }

    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const jix::Error& e) {
        std::string text = "Error: " + e.message();
        for (const auto& cause : e.causes()) text += "\n\nCaused by:\n    " + cause;
        std::fprintf(stderr, "%s\n", text.c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "Error: the server stopped\n");
    return 1;
}

}  // namespace corvane

int main(int argc, char** argv) {
    return corvane::main(argc, argv);
}
