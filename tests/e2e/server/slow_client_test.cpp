// Clients that begin a request and then stall, or stop taking its reply: they lose their connection (and with it
// their slot) once the time limit passes, and so do bodies that trickle in for longer than the limit allows. The
// limit is shortened to 3 s for these tests. A client that keeps moving within it is served.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jixshared/db/pool.hpp"
#include "jixshared/records/instance_assets.hpp"
#include "jixshared/util/base64.hpp"
#include "tests/e2e/api/tenant_fixture.hpp"
#include "tests/support/corvane_process.hpp"
#include "tests/support/db_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using jix::testing::CorvaneOptions;
using jix::testing::CorvaneProcess;
using jix::testing::HttpClient;
using jix::testing::KeyForm;
using jix::testing::TempDir;
using namespace std::chrono_literals;

CorvaneOptions with_short_limit() {
    CorvaneOptions options;
    options.max_con = 100;
    options.env = {"JIX_TEST_REQUEST_TIMEOUT_MS=3000"};
    return options;
}

// Sends `bytes` one at a time, `pause` apart, until all are sent or the server refuses them; true when all went.
bool trickle(HttpClient& client, const std::string& bytes, std::chrono::milliseconds pause) {
    for (const char c : bytes) {
        try {
            client.send_raw(std::string(1, c));
        } catch (const std::exception&) {
            return false;
        }
        std::this_thread::sleep_for(pause);
    }
    return true;
}

TEST(SlowClients, StalledRequestsAreCutAndTheirSlotsServeOthers) {
    auto server = CorvaneProcess::start(with_short_limit());
    const auto port = server->port();

    // Every slot held by a request in progress: one head that keeps arriving byte by byte, and stalled heads and
    // bodies.
    auto dripping_head = HttpClient::plain(port);
    dripping_head.send_raw("POST /_ver HTTP/1.1\r\nHost: x\r\n");
    std::vector<HttpClient> stalled;
    for (int i = 0; i < 99; ++i) {
        stalled.push_back(HttpClient::plain(port));
        stalled.back().send_raw(i % 2 == 0 ? "POST /_ver HTTP/1.1\r\nHost: x\r\nContent-Le"
                                           : "POST /_ver HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"_id\":");
    }
    auto waiting = HttpClient::plain(port);  // beyond the limit: waits until a slot comes back
    waiting.send(http::verb::options, "/");

    // A head that never pauses for long is still cut: its limit counts from the connection's start.
    EXPECT_FALSE(trickle(dripping_head, "X-Slow: " + std::string(400, 'a'), 250ms));
    EXPECT_TRUE(dripping_head.closed_by_peer(60s));
    for (auto& client : stalled) EXPECT_TRUE(client.closed_by_peer(60s));

    const auto res = waiting.receive(60s);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result_int(), 200u);

    EXPECT_TRUE(
        server->wait_for_stdout("Error serving connection: request head not complete within 3 s of the connection's "
                                "start from 127.0.0.1:",
                                30s));
    EXPECT_TRUE(
        server->wait_for_stdout("Error serving connection: no byte of the request body for 3 s from 127.0.0.1:", 30s));
}

TEST(SlowClients, LaterRequestHeadIsTimedFromItsFirstByte) {
    auto server = CorvaneProcess::start(with_short_limit());
    auto client = HttpClient::plain(server->port());
    ASSERT_EQ(client.request(http::verb::options, "/").result_int(), 200u);
    // Idle well past the limit between requests: nobody needs the slot.
    std::this_thread::sleep_for(3500ms);
    client.send_raw("POST /_ver HTTP/1.1\r\nHost: x\r\n");
    EXPECT_TRUE(client.closed_by_peer(60s));
    EXPECT_TRUE(server->wait_for_stdout(
        "Error serving connection: request head not complete within 3 s of its first byte from 127.0.0.1:", 30s));
}

TEST(SlowClients, SmallBodiesMustArriveWithinTheLimitAndASecond) {
    auto server = CorvaneProcess::start(with_short_limit());  // max_con 100; a small body then has 3 s + 1 s
    const auto port = server->port();
    const std::string body = R"({"_id": "slow upload"})";
    const std::string head =
        "POST /_x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";

    // Every slot but one held by a small body that trickles a byte every half second: never silent for long, yet
    // 11 s in all.
    std::vector<HttpClient> trickling;
    for (int i = 0; i < 99; ++i) {
        trickling.push_back(HttpClient::plain(port));
        trickling.back().send_raw(head);
    }
    std::atomic<bool> stop{false};
    std::thread dripper([&] {
        std::vector<bool> closed(trickling.size(), false);
        for (std::size_t sent = 0; sent < body.size() && !stop; ++sent) {
            for (std::size_t i = 0; i < trickling.size(); ++i) {
                if (closed[i]) continue;
                try {
                    trickling[i].send_raw(body.substr(sent, 1), 5s);
                } catch (const std::exception&) {
                    closed[i] = true;
                }
            }
            for (int i = 0; i < 5 && !stop; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    const auto stop_dripping = [&] {
        stop = true;
        if (dripper.joinable()) dripper.join();
    };
    struct Joined {
        const std::function<void()> join;
        ~Joined() { join(); }
    } joined{stop_dripping};

    // The last slot's body arrives steadily, a byte every 100 ms, within its time: served.
    auto steady = HttpClient::plain(port);
    steady.send_raw(head);
    const bool sent = trickle(steady, body, 100ms);
    // A newcomer waits for a slot until the trickling bodies are cut.
    auto newcomer = HttpClient::plain(port);
    newcomer.send(http::verb::options, "/");
    ASSERT_TRUE(sent);
    const auto served = steady.receive(30s);
    ASSERT_TRUE(served.has_value());
    // The pipeline answered: the body arrived whole.
    EXPECT_NE(served->body().find("Not yet implemented"), std::string::npos) << served->body();

    const auto res = newcomer.receive(30s);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result_int(), 200u);
    // The newcomer's slot came from the trickling bodies, which were cut together.
    stop_dripping();
    for (auto& client : trickling) EXPECT_TRUE(client.peer_closed(30s));
    EXPECT_TRUE(server->wait_for_stdout(
        "Error serving connection: request body of 22 bytes not complete within 4 s from 127.0.0.1:", 30s));
}

// Stores the branding with a logo of `bytes` bytes, whose reply to _w_get_instance_assets is about 4/3 as long (its
// Base64), in this test's database; returns the logo.
std::string store_logo(std::size_t bytes) {
    jix::testing::create_latest_schema();
    std::string logo(bytes, '\0');
    for (std::size_t i = 0; i < logo.size(); ++i) logo[i] = static_cast<char>(i * 7919 % 251);
    auto lease = jix::testing::test_pool()->acquire();
    jix::db::Tx tx(*lease);
    jix::InstanceLoginAssets::ensure_row(tx);
    jix::InstanceLoginAssets::update(tx, jix::InstanceLoginAssets::make(), logo, std::nullopt, std::nullopt);
    tx.commit();
    return logo;
}

const std::string GET_ASSETS = "POST /_w_get_instance_assets HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";

TEST(SlowClients, RepliesNobodyTakesAreCutAndTheirSlotsServeOthers) {
    auto server = CorvaneProcess::start(with_short_limit());  // max_con 100
    // Far more replies than the server's kernel queues for a client that takes none (a hundred or so).
    std::string pipelined;
    for (int i = 0; i < 1000; ++i) pipelined += "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n";
    // Every slot held by a connection whose client stopped taking its replies.
    jix::testing::ClientSocket unread;
    unread.receive_buffer = 2048;
    unread.max_segment = 1400;
    std::vector<HttpClient> stuck;
    for (int i = 0; i < 100; ++i) {
        stuck.push_back(HttpClient::plain_from(unread, server->port()));
        stuck.back().send_raw(pipelined);
    }

    auto newcomer = HttpClient::plain(server->port());
    newcomer.send(http::verb::options, "/");
    const auto res = newcomer.receive(60s);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result_int(), 200u);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (auto& client : stuck) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        EXPECT_TRUE(client.peer_closed(std::max(left, 0ms)));
    }
    EXPECT_TRUE(server->wait_for_stdout(
        "Error serving connection: no byte of the reply accepted for 3 s from 127.0.0.1:", 30s));
}

// The length of the reply whose first bytes are `reply` by its head (head and body); 0 before the head is whole.
std::size_t whole_reply_length(const std::string& reply) {
    const auto head_end = reply.find("\r\n\r\n");
    if (head_end == std::string::npos) return 0;
    const auto at = reply.find("Content-Length: ");
    if (at == std::string::npos || at > head_end) return head_end + 4;
    return head_end + 4 + std::stoull(reply.substr(at + 16));
}

// The reply to `request` read through `stream` `chunk` bytes at a time, with a pause of `pause` after each: head and
// body as they came, up to the end of the body or of the connection.
template <class Stream>
std::string read_slowly(Stream& stream, const std::string& request, std::size_t chunk,
                        std::chrono::milliseconds pause) {
    asio::write(stream, asio::buffer(request));
    std::string reply;
    std::string bytes(chunk, '\0');
    std::optional<std::size_t> whole;  // the reply's length once its head is in
    boost::system::error_code ec;
    while (!ec && (!whole || reply.size() < *whole)) {
        // A TLS read gives one record: several make a chunk.
        for (std::size_t got = 0; !ec && got < chunk && (!whole || reply.size() < *whole);) {
            const std::size_t n = stream.read_some(asio::buffer(bytes.data(), chunk - got), ec);
            reply.append(bytes, 0, n);
            got += n;
            if (!whole) {
                if (const auto length = whole_reply_length(reply)) whole = length;
            }
        }
        std::this_thread::sleep_for(pause);
    }
    return reply;
}

TEST(SlowClients, LargeReplyReadSlowlyArrivesWhole) {
    // A reply of 8 MB.
    const std::string logo_b64 = "\"bytes_b64\": \"" + jix::base64::encode(store_logo(6'000'000)) + "\"";

    TempDir dir;
    const auto cert = (dir.path() / "cert.pem").string();
    const auto key = (dir.path() / "key.pem").string();
    jix::testing::make_test_cert(KeyForm::ec_sec1, cert, key);
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        CorvaneOptions options;
        // The whole reply takes seconds, a few times the limit; no write step waits for the reader that long.
        options.env = {"JIX_TEST_REQUEST_TIMEOUT_MS=1000"};
        if (tls) {
            options.ssl_cert = cert;
            options.ssl_key = key;
        }
        auto server = CorvaneProcess::start(options);
        asio::io_context ioc;
        asio::ip::tcp::socket socket(ioc, asio::ip::tcp::v4());
        // Small buffers and segments (ClientSocket): the server's kernel holds little of the reply, so the reader
        // paces the server's writes.
        socket.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
        const int mss = 1400;
        ASSERT_EQ(::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss), 0);
        socket.connect({asio::ip::make_address("127.0.0.1"), server->port()});
        std::string reply;
        if (tls) {
            ssl::context ctx(ssl::context::tls_client);
            ctx.set_verify_mode(ssl::verify_none);
            ssl::stream<asio::ip::tcp::socket&> stream(socket, ctx);
            stream.handshake(ssl::stream_base::client);
            reply = read_slowly(stream, GET_ASSETS, 128 * 1024, 20ms);
        } else {
            reply = read_slowly(socket, GET_ASSETS, 128 * 1024, 20ms);
        }
        ASSERT_EQ(reply.size(), whole_reply_length(reply)) << "the reply was cut";
        EXPECT_NE(reply.find(logo_b64), std::string::npos);
        EXPECT_EQ(server->settled_stdout().find("no byte of the reply accepted"), std::string::npos);
    }
}

}  // namespace
