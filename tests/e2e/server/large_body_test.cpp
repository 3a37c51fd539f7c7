// Large bodies (above every method's default limit of 64 KiB) from clients that trickle them: they cannot take the
// room for large bodies from other addresses, nor keep it for long. Clients come from distinct loopback addresses
// (127.0.0.2, 127.0.0.3, ...), as from distinct machines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/api/tenant_fixture.hpp"
#include "tests/support/corvane_process.hpp"

namespace {

namespace http = boost::beast::http;
using jix::testing::CorvaneOptions;
using jix::testing::CorvaneProcess;
using jix::testing::HttpClient;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A body of exactly `bytes` bytes that is no JSON: once read whole, the pipeline refuses it at its first byte, which
// shows that it got room and was read, at little cost to a test.
std::string body_of(std::size_t bytes) {
    return std::string(bytes, 'x');
}

// The user message of a reply's error envelope, or what the reply was.
std::string body_user_msg(const HttpClient::Response& res) {
    return jix::testing::user_msg(nlohmann::json::parse(res.body(), nullptr, false));
}

// Sends a byte to each of `clients` every second until `stop`, so that none pauses long enough to be cut for
// silence; a client the server has closed is left alone.
class Dripper {
public:
    explicit Dripper(std::vector<HttpClient>& clients)
        : thread_([this, &clients] {
              std::vector<bool> closed(clients.size(), false);
              while (!stop_) {
                  for (std::size_t i = 0; i < clients.size(); ++i) {
                      if (closed[i]) continue;
                      try {
                          clients[i].send_raw(" ", 5s);
                      } catch (const std::exception&) {
                          closed[i] = true;
                      }
                  }
                  for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(100ms);
              }
          }) {}
    ~Dripper() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(LargeBodies, TrickledUploadsFromOneAddressLeaveRoomForOthers) {
    CorvaneOptions options;
    options.env = {"JIX_TEST_REQUEST_TIMEOUT_MS=6000"};  // also how long a body waits for room
    auto server = CorvaneProcess::start(options);
    const auto port = server->port();

    // Six uploads of 42 MB from one address, trickled: two hold their address's half of the room, four wait.
    std::vector<HttpClient> trickled;
    for (int i = 0; i < 6; ++i) {
        trickled.push_back(HttpClient::plain_from({.local_address = "127.0.0.2"}, port));
        trickled.back().send_raw(
            "POST /w_set_instance_assets HTTP/1.1\r\nHost: x\r\nContent-Length: 42000000\r\n\r\n{");
    }
    Dripper dripper(trickled);
    std::this_thread::sleep_for(1s);  // their heads read and their room asked for

    // A node agent's chunk from another address: it fits in the free room and does not queue behind them.
    auto agent = HttpClient::plain_from({.local_address = "127.0.0.3"}, port);
    agent.send(http::verb::post, "/h_upload_node_log_chunk", body_of(1 << 20));
    const auto chunk = agent.receive(3s);
    ASSERT_TRUE(chunk.has_value()) << "no answer within 3 s";
    EXPECT_EQ(body_user_msg(*chunk), "JSON Parse Error");

    // The largest branding upload from a third address finds its room too: read whole and answered by the pipeline.
    auto admin = HttpClient::plain_from({.local_address = "127.0.0.4"}, port);
    const auto upload = admin.request(http::verb::post, "/w_set_instance_assets", body_of(42'205'184), 60s);
    EXPECT_EQ(upload.result_int(), 200u);
    EXPECT_EQ(body_user_msg(upload), "JSON Parse Error");

    // The trickling address's further uploads were refused once their wait ran out.
    EXPECT_TRUE(
        server->wait_for_stdout("Request to /w_set_instance_assets rejected: no room for its body within 6 s", 30s));
}

TEST(LargeBodies, BodyThatTricklesIsCutOnceItsLengthAllowsNoMoreTime) {
    CorvaneOptions options;
    options.env = {"JIX_TEST_REQUEST_TIMEOUT_MS=3000"};  // a 1 MiB body then has 3 s + 4 s
    auto server = CorvaneProcess::start(options);
    std::vector<HttpClient> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(HttpClient::plain(server->port()));
        clients.back().send_raw(
            "POST /h_upload_node_log_chunk HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n{");
    }
    const auto start = Clock::now();
    // A byte a second each: never silent for the 3 s that cut a stalled body.
    std::vector<double> cut_after(clients.size(), -1.0);
    for (bool open = true; open && Clock::now() - start < 30s;) {
        open = false;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (cut_after[i] >= 0) continue;
            if (clients[i].peer_closed(250ms)) {
                cut_after[i] = std::chrono::duration<double>(Clock::now() - start).count();
                continue;
            }
            open = true;
            try {
                clients[i].send_raw(" ", 5s);
            } catch (const std::exception&) {
                // closed meanwhile: the next round sees it
            }
        }
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(cut_after[i], 5.0);
        EXPECT_LT(cut_after[i], 20.0);
    }
    EXPECT_TRUE(server->wait_for_stdout(
        "Error serving connection: request body of 1048576 bytes not complete within 7 s from 127.0.0.1:", 10s));
}

}  // namespace
