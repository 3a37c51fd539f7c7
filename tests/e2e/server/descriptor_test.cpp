// The server under descriptor exhaustion and at its stop: accepting fails while no descriptor is free, which is logged
// once and waited out while open connections go on being served; and no log line is lost when it is stopped.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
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

std::size_t open_descriptors(pid_t pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++n;
    return n;
}

// Sets the soft limit only, so that it can be raised again.
void set_descriptor_limit(pid_t pid, rlim_t limit) {
    rlimit lim{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &lim), 0);
    lim.rlim_cur = limit;
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0);
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Shows the server's output when a test fails: what it logged tells why a connection ended.
class Descriptors : public ::testing::Test {
protected:
    void TearDown() override {
        if (HasFailure() && server) {
            std::this_thread::sleep_for(100ms);  // the log writer's next flush
            std::cerr << "server output:\n" << server->stdout_text() << "\nserver errors:\n" << server->stderr_text();
        }
    }

    std::unique_ptr<CorvaneProcess> server;
};

TEST_F(Descriptors, AcceptFailuresAreLoggedOnceAndOpenConnectionsKeepBeingServed) {
#ifdef JIX_SANITIZE_VPTR
    // The sanitizer's dynamic-type check reads an object's vtable only after probing that memory through a pipe;
    // in a process with no descriptor left the probe fails and the check reports "invalid vptr" for a sound object,
    // ending the server. A server built with that check cannot be run out of descriptors: the normal build runs it.
    GTEST_SKIP() << "the dynamic-type sanitizer needs a free descriptor for each check";
#endif
    server = CorvaneProcess::start({});
    rlimit before{};
    ASSERT_EQ(::prlimit(server->pid(), RLIMIT_NOFILE, nullptr, &before), 0);

    // A connection that has its pooled database connection already.
    auto open = HttpClient::plain(server->port());
    ASSERT_EQ(open.request(http::verb::post, "/_ver", "{}").result_int(), 200u);

    // Room for about one more descriptor: newcomers come until accepting fails (a descriptor the server held only
    // for a moment when they were counted gives one more room), the later ones wait in the listen queue.
    set_descriptor_limit(server->pid(), open_descriptors(server->pid()) + 1);
    const std::string failure = "Unable to accept a TCP connection: Error accepting incoming connection: ";
    std::vector<HttpClient> newcomers;
    for (int i = 0; i < 20 && !server->wait_for_stdout(failure, 200ms); ++i) {
        newcomers.push_back(HttpClient::plain(server->port()));
        newcomers.back().send(http::verb::options, "/");
    }
    ASSERT_TRUE(server->wait_for_stdout(failure, 30s));
    for (int i = 0; i < 3; ++i) {
        newcomers.push_back(HttpClient::plain(server->port()));
        newcomers.back().send(http::verb::options, "/");
    }
    std::this_thread::sleep_for(1s);  // some pauses and new tries later

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(open.request(http::verb::post, "/_ver", "{}", 10s).result_int(), 200u) << "request " << i;
    EXPECT_EQ(count(server->stdout_text(), failure), 1u) << "one line for the whole run of failures";

    // Once descriptors are free again, the waiting connections are accepted and answered.
    set_descriptor_limit(server->pid(), before.rlim_cur);
    for (auto& client : newcomers) {
        const auto res = client.receive(30s);
        ASSERT_TRUE(res.has_value());
        EXPECT_EQ(res->result_int(), 200u);
    }
}

TEST_F(Descriptors, StoppedServerHasWrittenEveryLogLine) {
    server = CorvaneProcess::start({});
    // One connection per request: each connection's log then holds that request's lines only.
    constexpr int REQUESTS = 50;
    for (int i = 0; i < REQUESTS; ++i) {
        auto client = HttpClient::plain(server->port());
        ASSERT_EQ(client.request(http::verb::post, "/_ver", "{}").result_int(), 200u);
    }
    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    EXPECT_EQ(server->wait_exit(30s), std::optional<int>(-1)) << "ended by the signal, as before";
    // Every request logs its path, whatever its outcome; the lines of the last ones were still buffered at the stop.
    EXPECT_EQ(count(server->stdout_text(), " ms: Path: _ver\n"), std::size_t{REQUESTS})
        << server->stdout_text().substr(0, 2000);
}

}  // namespace
