// Connections that hold a slot without a request in progress: a new connection that says nothing is cut once the
// request time limit has passed since its accept (a TLS handshake too), and when every slot is taken the one that has
// waited longest is closed for a newcomer, while idle keep-alive connections stay as long as nobody needs their slot.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/corvane_process.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using jix::testing::CorvaneOptions;
using jix::testing::CorvaneProcess;
using jix::testing::HttpClient;
using jix::testing::KeyForm;
using jix::testing::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ConnectionSlots, SilentConnectionGivesItsSlotToANewcomer) {
    auto server = CorvaneProcess::start({});  // max_con 100
    std::vector<HttpClient> silent;
    for (int i = 0; i < 100; ++i) silent.push_back(HttpClient::plain(server->port()));

    const auto start = Clock::now();
    auto newcomer = HttpClient::plain(server->port());
    EXPECT_EQ(newcomer.request(http::verb::post, "/_ver", "{}", 2s).result_int(), 200u);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(silent.front().closed_by_peer(2s));
    EXPECT_FALSE(silent[1].closed_by_peer(100ms));
    EXPECT_TRUE(server->wait_for_stdout("Closing the connection from 127.0.0.1:", 10s));
}

TEST(ConnectionSlots, IdleKeepAliveConnectionsMakeWayOnlyForNewcomers) {
    auto server = CorvaneProcess::start({});  // max_con 100
    std::vector<HttpClient> idle;
    for (int i = 0; i < 99; ++i) {
        idle.push_back(HttpClient::plain(server->port()));
        ASSERT_EQ(idle.back().request(http::verb::options, "/").result_int(), 200u) << i;
    }

    // Ten at once: the free slot and nine of the idle connections' ones, the oldest first.
    const auto start = Clock::now();
    std::vector<HttpClient> fresh;
    for (int i = 0; i < 10; ++i) {
        fresh.push_back(HttpClient::plain(server->port(), 3s));
        fresh.back().send(http::verb::options, "/", "", 3s);
    }
    for (auto& client : fresh) {
        const auto res =
            client.receive(std::chrono::duration_cast<std::chrono::milliseconds>(start + 3s - Clock::now()));
        ASSERT_TRUE(res.has_value());
        EXPECT_EQ(res->result_int(), 200u);
    }
    EXPECT_LT(Clock::now() - start, 3s);

    for (int i = 0; i < 9; ++i) EXPECT_TRUE(idle[i].closed_by_peer(5s)) << i;
    // Nobody else needs a slot: the others stay open.
    for (int i = 9; i < 99; ++i) EXPECT_EQ(idle[i].request(http::verb::options, "/").result_int(), 200u) << i;
}

// The first flight of a TLS 1.3 client (its ClientHello), made with OpenSSL over memory buffers: sent alone, it
// leaves the server's handshake half done, waiting for the client's Finished.
std::string client_hello() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    SSL_do_handshake(ssl);  // wants to read the server's answer
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(size));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

// Seconds from now until the server closes `socket`, reading and dropping whatever it sends; -1 after `limit`.
double seconds_until_closed(asio::ip::tcp::socket& socket, std::chrono::seconds limit) {
    const auto start = Clock::now();
    const timeval tv{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[4096];
    while (Clock::now() - start < limit) {
        boost::system::error_code ec;
        socket.read_some(asio::buffer(buf), ec);
        if (ec == asio::error::eof || ec == asio::error::connection_reset) break;
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    return took < limit ? took.count() : -1.0;
}

TEST(ConnectionSlots, ConnectionThatNeverCompletesAHandshakeOrARequestIsCut) {
    // The limit is shortened to 2 s (the product's is 30 s): long enough that a cut before it shows.
    TempDir dir;
    jix::testing::make_test_cert(KeyForm::ec_sec1, (dir.path() / "cert.pem").string(),
                                 (dir.path() / "key.pem").string());
    const struct {
        const char* name;
        bool tls;
        std::string sent;
        const char* logged;
    } cases[] = {
        {"silent", false, "", "Error serving connection: no request within 2 s of the connection's start"},
        {"head begun", false, "POST /_ver HTTP/1.1\r\n",
         "Error serving connection: request head not complete within 2 s of the connection's start"},
        {"half-done handshake", true, client_hello(), "Unable to accept TLS connection from 127.0.0.1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CorvaneOptions options;
        options.env = {"JIX_TEST_REQUEST_TIMEOUT_MS=2000"};
        if (c.tls) {
            options.ssl_cert = (dir.path() / "cert.pem").string();
            options.ssl_key = (dir.path() / "key.pem").string();
        }
        auto server = CorvaneProcess::start(options);
        asio::io_context ioc;
        asio::ip::tcp::socket socket(ioc);
        socket.connect({asio::ip::make_address("127.0.0.1"), server->port()});
        if (!c.sent.empty()) asio::write(socket, asio::buffer(c.sent));
        const double took = seconds_until_closed(socket, 30s);
        EXPECT_GE(took, 1.5);
        EXPECT_LT(took, 15.0);
        EXPECT_TRUE(server->wait_for_stdout(c.logged, 10s)) << server->stdout_text();
    }
}

}  // namespace
