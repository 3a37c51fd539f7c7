// The HTTP front over a real connection: the preflight answer, refused methods, POST handed to the method pipeline
// and the headers and bodies of each.
#include <gtest/gtest.h>

#include "tests/support/corvane_process.hpp"

namespace {

namespace http = boost::beast::http;
using jix::testing::CorvaneProcess;
using jix::testing::Headers;
using jix::testing::headers_of;
using jix::testing::HttpClient;
using namespace std::chrono_literals;

Headers cross_origin_and_length(std::size_t length) {
    return {{"Access-Control-Allow-Origin", "*"},
            {"Access-Control-Allow-Methods", "GET, POST"},
            {"Access-Control-Allow-Headers", "Content-Type"},
            {"Content-Length", std::to_string(length)}};
}

const std::string UNSUPPORTED_METHOD =
    "{\n  \"_error\": {\n    \"user_msg\": \"Unsupported method\"\n  },\n  \"_status\": \"ERR\"\n}\n";
const std::string UNAUTHENTICATED =
    "{\n  \"_error\": {\n    \"user_msg\": \"Unauthenticated\"\n  },\n  \"_status\": \"ERR\"\n}\n";

class HttpFront : public ::testing::Test {
protected:
    void SetUp() override { server_ = CorvaneProcess::start({}); }
    std::unique_ptr<CorvaneProcess> server_;
};

TEST_F(HttpFront, OptionsAnswersTheCrossOriginHeadersWithAnEmptyBody) {
    auto client = HttpClient::plain(server_->port());
    const auto res = client.request(http::verb::options, "/any/path?x=1", "ignored body");
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(headers_of(res), cross_origin_and_length(0));
    EXPECT_EQ(res.body(), "");
}

TEST_F(HttpFront, OtherMethodsAnswerUnsupportedMethodAndPrintTheirOwnLines) {
    auto client = HttpClient::plain(server_->port());
    ASSERT_EQ(client.request(http::verb::options, "/").result_int(), 200u);

    const auto put = client.request(http::verb::put, "/w_login", "{}");
    EXPECT_EQ(put.result_int(), 200u);
    EXPECT_EQ(headers_of(put), cross_origin_and_length(UNSUPPORTED_METHOD.size()));
    EXPECT_EQ(put.body(), UNSUPPORTED_METHOD);

    // The log printed for PUT is its own line alone: the connection's earlier request (and the opening line that
    // went with it) is not carried along.
    ASSERT_TRUE(server_->wait_for_stdout("Unexpected request from: ", 30s));
    const auto out = server_->stdout_text();
    const auto other_line = out.find("@ [corvane::protocol::handle_other@corvane/server/protocol.cpp:");
    ASSERT_NE(other_line, std::string::npos) << out;
    EXPECT_NE(out.find("method: PUT, uri: /w_login", other_line), std::string::npos) << out;
    EXPECT_EQ(out.find("@ [corvane::protocol::handle_options@"), std::string::npos) << out;
    EXPECT_EQ(out.find("HTTP connection from 127.0.0.1:"), std::string::npos) << out;
    EXPECT_EQ(out.find(" vvvvv "), std::string::npos) << out;

    // HEAD is refused like PUT: the same headers, the body's length announced and no body sent.
    const auto head = client.request(http::verb::head, "/");
    EXPECT_EQ(head.result_int(), 200u);
    EXPECT_EQ(headers_of(head), cross_origin_and_length(UNSUPPORTED_METHOD.size()));
    EXPECT_EQ(head.body(), "");

    // The connection still serves after both refusals.
    EXPECT_EQ(client.request(http::verb::options, "/").result_int(), 200u);
}

TEST_F(HttpFront, PostGoesToTheMethodPipeline) {
    auto client = HttpClient::plain(server_->port());
    for (const char* target : {"/w_login", "/"}) {
        SCOPED_TRACE(target);
        const auto res = client.request(http::verb::post, target, R"({"a": 1})");
        EXPECT_EQ(res.result_int(), 200u);
        EXPECT_EQ(headers_of(res), cross_origin_and_length(UNAUTHENTICATED.size()));
        EXPECT_EQ(res.body(), UNAUTHENTICATED);
    }
}

}  // namespace
