// How requests are framed on a connection, over HTTP and HTTPS: a head that could frame its body more than one way
// (or a folded line in the head or a trailer, a CONNECT, a chunk-size line or trailer section beyond the read buffer)
// ends the connection with nothing behind it served, and the server goes on serving; "Expect: 100-continue" gets its
// interim reply before the body is read, another expectation a 417; chunked bodies, keep-alive and pipelined calls are
// served as ever.
#include <gtest/gtest.h>

#include <boost/beast/http/write.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/api/tenant_fixture.hpp"
#include "tests/support/corvane_process.hpp"

namespace {

namespace http = boost::beast::http;
using jix::testing::CorvaneOptions;
using jix::testing::CorvaneProcess;
using jix::testing::HttpClient;
using jix::testing::KeyForm;
using jix::testing::TempDir;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A whole call that the server would answer and log ("_ver for <unauthenticated> successful").
const std::string HIDDEN_VER = "POST /_ver HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";

// One server over plain HTTP and one over HTTPS, and a new connection to either.
class RequestFraming : public ::testing::Test {
protected:
    void SetUp() override {
        // The calls behind the refused requests would be answered from the settings.
        jix::testing::create_latest_schema();
        plain_ = CorvaneProcess::start({});
        const auto cert = (dir_.path() / "cert.pem").string();
        const auto key = (dir_.path() / "key.pem").string();
        jix::testing::make_test_cert(KeyForm::ec_sec1, cert, key);
        CorvaneOptions options;
        options.ssl_cert = cert;
        options.ssl_key = key;
        tls_ = CorvaneProcess::start(options);
    }

    struct Server {
        const char* name;
        CorvaneProcess& process;
        bool tls;
        HttpClient connect() const { return tls ? HttpClient::tls(process.port()) : HttpClient::plain(process.port()); }
    };
    std::vector<Server> servers() { return {{"HTTP", *plain_, false}, {"HTTPS", *tls_, true}}; }

    TempDir dir_;
    std::unique_ptr<CorvaneProcess> plain_;
    std::unique_ptr<CorvaneProcess> tls_;
};

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

std::string user_msg(const HttpClient::Response& res) {
    return json::parse(res.body()).value("/_error/user_msg"_json_pointer, std::string("(none)"));
}

TEST_F(RequestFraming, HeadThatFramesItsBodyTwoWaysEndsTheConnectionAndNothingBehindItIsServed) {
    // The head of a POST /_ver, and what follows it up to the hidden call.
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"identity", "Transfer-Encoding: identity\r\n\r\n"},
        {"gzip", "Transfer-Encoding: gzip\r\n\r\n"},
        {"a name that ends in chunked", "Transfer-Encoding: xchunked\r\n\r\n"},
        {"empty", "Transfer-Encoding: \r\n\r\n"},
        {"chunked, then another coding", "Transfer-Encoding: chunked, identity\r\n\r\n"},
        {"chunked twice in one field", "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n"},
        {"another coding, then chunked", "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
        {"another coding, then chunked, as two fields",
         "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"a coding before a length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"},
        {"a length before a coding", "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n"},
        {"chunked before a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"},
        {"a length before chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
    };
    for (const auto& server : servers()) {
        SCOPED_TRACE(server.name);
        std::size_t refused = 0;
        const auto refuse = [&](const std::string& name, const std::string& request) {
            SCOPED_TRACE(name);
            auto client = server.connect();
            client.send_raw(request + HIDDEN_VER);
            EXPECT_TRUE(client.closed_by_peer(30s)) << "no reply to either call";
            ++refused;
        };
        for (const auto& c : cases) refuse(c.name, "POST /_ver HTTP/1.1\r\nHost: x\r\n" + c.request);
        refuse("HTTP/1.0 with chunked",
               "POST /_ver HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
               "0\r\n\r\n");

        // One line each, naming the header; neither call was ever served.
        const auto out = server.process.settled_stdout();
        EXPECT_EQ(count_of(out, "Error serving connection: bad Transfer-Encoding from 127.0.0.1:") +
                      count_of(out, "Error serving connection: bad Content-Length from 127.0.0.1:"),
                  refused)
            << out;
        EXPECT_EQ(out.find("_ver for"), std::string::npos) << out;
    }
}

TEST_F(RequestFraming, HostileRequestsEndOnlyTheirConnectionAndNothingBehindThemIsServed) {
    const std::string long_text(70'000, 'a');
    const struct {
        const char* name;
        std::string request;
        const char* logged;  // the one line the refusal writes
    } cases[] = {
        {"a trailer field's value longer than a field may be",
         "POST /_ver HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: " + long_text +
             "\r\n\r\n",
         "chunk-size line or trailer section longer than"},
        {"a trailer field's name longer than a field may be",
         "POST /_ver HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" + long_text +
             ": t\r\n\r\n",
         "chunk-size line or trailer section longer than"},
        {"a file asked for with a long trailer field",
         "GET /favicon.png HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + long_text +
             "\r\n\r\n",
         "chunk-size line or trailer section longer than"},
        // Unfolded, the length would be a part of X-Pad's value: the hidden call would be a request of its own.
        {"a length folded onto the line before",
         "POST /_ver HTTP/1.1\r\nHost: x\r\nX-Pad: y\r\n Content-Length: " + std::to_string(HIDDEN_VER.size()) +
             "\r\n\r\n",
         "folded header line"},
        {"chunked folded onto its field's line",
         "POST /_ver HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\tchunked\r\n\r\n0\r\n\r\n", "folded header line"},
        // The trailer's fields are refused folded as the head's are.
        {"a trailer line folded with a space",
         "POST /_ver HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: a\r\n b\r\n\r\n",
         "folded header line"},
        {"a trailer line folded with a tab, after an extension",
         "POST /_ver HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0;e=1\r\nX-T: a\r\n"
         "\tb\r\nX-U: c\r\n\r\n",
         "folded header line"},
        {"CONNECT", "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n", "bad method"},
    };
    for (const auto& server : servers()) {
        SCOPED_TRACE(server.name);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto client = server.connect();
            try {
                client.send_raw(c.request + HIDDEN_VER);
            } catch (const std::exception&) {
                // Refused, and reset, before the client sent all: what matters is what comes back.
            }
            EXPECT_TRUE(client.closed_by_peer(30s)) << "no reply to either call";
            EXPECT_TRUE(server.process.wait_for_stdout(std::string("Error serving connection: ") + c.logged, 30s));
            // The server goes on serving, at once.
            EXPECT_EQ(server.connect().request(http::verb::options, "/", "", 5s).result_int(), 200u);
        }
        const auto out = server.process.settled_stdout();
        EXPECT_EQ(out.find("_ver for"), std::string::npos) << out;
        EXPECT_EQ(count_of(out, "Error serving connection: "), std::size(cases)) << out;
    }
}

TEST_F(RequestFraming, ChunkSizeLineThatNeverEndsIsRefusedOnceItFillsTheBuffer) {
    for (const auto& server : servers()) {
        SCOPED_TRACE(server.name);
        auto client = server.connect();
        // Three times what the buffer holds, with no end of line: the server refuses it without waiting for more.
        try {
            client.send_raw("POST /_ver HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2;a=" +
                            std::string(3 * 24'576, 'b'));
        } catch (const std::exception&) {
            // Refused, and reset, before the client sent all.
        }
        EXPECT_TRUE(client.closed_by_peer(10s));
        EXPECT_TRUE(server.process.wait_for_stdout(
            "Error serving connection: chunk-size line or trailer section longer than 24576 bytes from 127.0.0.1:",
            30s));
    }
}

TEST_F(RequestFraming, ChunkedBodiesAndPipelinedCallsAreAllAnsweredInOrder) {
    for (const auto& server : servers()) {
        SCOPED_TRACE(server.name);
        // 20 calls in one write: a chunked one (its coding named in another case), a file, then calls told apart
        // by their ids.
        std::string calls =
            "POST /_ver HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n"
            "6\r\n{\"_id\"\r\n9\r\n: \"call-0\r\n2\r\n\"}\r\n0\r\n\r\n"
            "GET /favicon.png HTTP/1.1\r\nHost: x\r\n\r\n";
        for (int i = 2; i < 20; ++i) {
            const std::string body = "{\"_id\": \"call-" + std::to_string(i) + "\"}";
            calls +=
                "POST /_ver HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        }
        auto client = server.connect();
        client.send_raw(calls);
        for (int i = 0; i < 20; ++i) {
            SCOPED_TRACE(i);
            const auto res = client.receive(30s);
            ASSERT_TRUE(res.has_value());
            ASSERT_EQ(res->result_int(), 200u) << *res;
            if (i == 1) continue;
            const json reply = json::parse(res->body());
            EXPECT_EQ(reply.value("_status", ""), "OK") << res->body();
            EXPECT_EQ(reply.value("_id", ""), "call-" + std::to_string(i));
        }
        // The connection is still open for the next call.
        EXPECT_EQ(client.request(http::verb::options, "/").result_int(), 200u);
    }
}

TEST_F(RequestFraming, ExpectContinueIsAnsweredBeforeTheBodyAndOtherExpectationsWith417) {
    enum class Outcome { continue_first, body_first, expectation_failed };
    const struct {
        const char* version;
        const char* expect;
        Outcome outcome;
    } cases[] = {
        {"HTTP/1.1", "100-continue", Outcome::continue_first},
        {"HTTP/1.1", "100-Continue", Outcome::continue_first},
        // An HTTP/1.0 client does not wait: it is never told.
        {"HTTP/1.0", "100-continue", Outcome::body_first},
        {"HTTP/1.1", "201-accepted", Outcome::expectation_failed},
        {"HTTP/1.1", "", Outcome::expectation_failed},
        {"HTTP/1.1", "100-continue, 201-accepted", Outcome::expectation_failed},
        {"HTTP/1.0", "201-accepted", Outcome::expectation_failed},
    };
    for (const auto& server : servers()) {
        SCOPED_TRACE(server.name);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.version) + " Expect: " + c.expect);
            auto client = server.connect();
            const std::string head = "POST /_ver " + std::string(c.version) + "\r\nHost: x\r\nExpect: " + c.expect +
                                     "\r\nContent-Length: 14\r\n\r\n";
            const std::string body = "{\"_id\": \"exp\"}";
            if (c.outcome == Outcome::expectation_failed) {
                // The body is a whole call: were the connection kept open after the 417, it would be answered.
                client.send_raw("POST /_ver " + std::string(c.version) + "\r\nHost: x\r\nExpect: " + c.expect +
                                "\r\nContent-Length: " + std::to_string(HIDDEN_VER.size()) + "\r\n\r\n" + HIDDEN_VER);
                const auto res = client.receive(30s);
                ASSERT_TRUE(res.has_value());
                EXPECT_EQ(res->result_int(), 417u) << *res;
                EXPECT_EQ(user_msg(*res), "Expectation Failed");
                EXPECT_EQ(res->at(http::field::access_control_allow_origin), "*");
                EXPECT_TRUE(client.closed_by_peer(30s)) << "the call behind it is not served";
                continue;
            }
            client.send_raw(head);
            if (c.outcome == Outcome::continue_first) {
                const auto interim = client.receive(30s);
                ASSERT_TRUE(interim.has_value()) << "no 100 Continue";
                EXPECT_EQ(interim->result_int(), 100u);
            } else {
                // Time for the server to read the head: the only reply comes after the body.
                EXPECT_FALSE(client.receive(500ms).has_value());
            }
            client.send_raw(body);
            const auto res = client.receive(30s);
            ASSERT_TRUE(res.has_value());
            ASSERT_EQ(res->result_int(), 200u) << *res;
            EXPECT_EQ(json::parse(res->body()).value("_id", ""), "exp") << res->body();
        }
        EXPECT_TRUE(server.process.wait_for_stdout("Unsupported expectation from: Request { method: POST", 30s));
    }
}

TEST_F(RequestFraming, DeclaredLengthOverTheLimitIsRefusedAtOnceWithoutContinue) {
    for (const auto& server : servers()) {
        SCOPED_TRACE(server.name);
        auto client = server.connect();
        client.send_raw("POST /_ver HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 65537\r\n\r\n");
        const auto res = client.receive(30s);
        ASSERT_TRUE(res.has_value());
        EXPECT_EQ(res->result_int(), 200u);
        EXPECT_EQ(user_msg(*res), "Request Too Large");
        EXPECT_TRUE(client.closed_by_peer(30s));
    }
}

// The refusal leaves while the body is still coming; closed on the unread rest, the connection would be reset under
// the reply (over TLS most often, the close_notify ending the wait for the client at once).
TEST_F(RequestFraming, EveryBodyRefusedUnreadGetsItsReply) {
    const std::string body = "{\"cluster_note\": \"" + std::string(70'000, 'n') + "\"}";
    for (const auto& server : servers()) {
        SCOPED_TRACE(server.name);
        std::vector<std::string> lost;
        for (int i = 0; i < 300; ++i) {
            try {
                auto client = server.connect();
                const auto res = client.request(http::verb::post, "/w_set_cluster_note", body, 30s);
                if (user_msg(res) != "Request Too Large") lost.push_back(res.body());
            } catch (const std::exception& e) {
                lost.push_back(e.what());
            }
        }
        EXPECT_TRUE(lost.empty()) << lost.size() << " of 300, the first: " << lost.front();
    }
}

TEST_F(RequestFraming, CurlSendsALargeUploadAsSoonAsItIsToldTo) {
    // curl asks "Expect: 100-continue" for a body this large and waits a second for the answer before it sends the
    // body regardless; its trace shows whether the answer came.
    const auto body_path = dir_.path() / "body.json";
    const auto reply_path = dir_.path() / "reply";
    const auto trace_path = dir_.path() / "trace";
    std::ofstream(body_path) << "{\"pad\": \"" << std::string(2 << 20, 'x') << "\"}";
    const int status = jix::testing::run_program(
        {"curl", "--silent", "--show-error", "--verbose", "--max-time", "60", "--stderr", trace_path.string(),
         "--output", reply_path.string(), "--header", "Content-Type: application/json", "--data-binary",
         "@" + body_path.string(), "http://127.0.0.1:" + std::to_string(plain_->port()) + "/w_set_instance_assets"});
    std::stringstream trace, reply;
    trace << std::ifstream(trace_path).rdbuf();
    reply << std::ifstream(reply_path).rdbuf();
    ASSERT_EQ(status, 0) << trace.str();
    EXPECT_NE(trace.str().find("> Expect: 100-continue"), std::string::npos) << trace.str();
    EXPECT_NE(trace.str().find("< HTTP/1.1 100 Continue"), std::string::npos) << trace.str();
    EXPECT_EQ(json::parse(reply.str()).value("/_error/user_msg"_json_pointer, std::string()), "Unauthenticated")
        << reply.str();
}

}  // namespace
