// Clients that begin a request and then stall: they lose their connection (and with it their slot) once the time
// limit passes. The limit is shortened to 3 s for these tests.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/corvane_process.hpp"

namespace {

namespace http = boost::beast::http;
using jix::testing::CorvaneOptions;
using jix::testing::CorvaneProcess;
using jix::testing::HttpClient;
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

TEST(SlowClients, BodyThatKeepsArrivingIsServedHoweverLongItTakes) {
    auto server = CorvaneProcess::start(with_short_limit());
    auto client = HttpClient::plain(server->port());
    const std::string body = R"({"_id": "slow upload"})";
    client.send_raw("POST /_x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    // About six seconds in all, never more than a quarter second without a byte.
    ASSERT_TRUE(trickle(client, body, 250ms));
    client.send(http::verb::options, "/");  // the reply to the upload comes first
    // The upload got its answer from the pipeline, so its body arrived whole.
    auto upload = client.receive(60s);
    ASSERT_TRUE(upload.has_value());
    EXPECT_NE(upload->body().find("Not yet implemented"), std::string::npos) << upload->body();
}

}  // namespace
