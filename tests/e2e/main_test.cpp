// The server program end to end: start-up refusals, HTTP and HTTPS serving, and the connection limit.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/support/corvane_process.hpp"
#include "tests/support/db_fixture.hpp"

namespace {

namespace http = boost::beast::http;
using jix::testing::CorvaneOptions;
using jix::testing::CorvaneProcess;
using jix::testing::HttpClient;
using jix::testing::KeyForm;
using jix::testing::TempDir;
using jix::testing::TlsVersion;
using namespace std::chrono_literals;

// Starts the corvane server as a child process from options written to a config file, then checks
// its exit status, its standard output and its standard error. `run_refused` writes the config,
// spawns the process, waits up to 60 seconds for it to exit and collects both outputs.
// `port_is_free` binds the port itself to show that a refused start-up left nothing listening. The
// other tests start a live server and drive it over plain HTTP or TLS.
std::string path_in(const TempDir& dir, const char* name) {
    return (dir.path() / name).string();
}

// Starts corvane on a configuration written from `options` and waits for it to end.
struct Refused {
    std::string cfg_path;
    // Compared with 1 by the tests; an empty value fails that comparison.
    std::optional<int> status;
    std::string out;
    std::string err;
};

Refused run_refused(const TempDir& dir, const CorvaneOptions& options) {
    Refused r;
    r.cfg_path = path_in(dir, "jix.cfg");
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the process reads it.
    std::ofstream(r.cfg_path) << jix::testing::corvane_cfg_text(options);
    auto proc = CorvaneProcess::spawn(r.cfg_path, options.port);
    r.status = proc->wait_exit(60s);
    r.out = proc->stdout_text();
    r.err = proc->stderr_text();
    return r;
}

// Errors go into `ec` instead of throwing. The acceptor closes when the function returns, so the
// check leaves the port free again.
bool port_is_free(std::uint16_t port) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor acceptor(ioc);
    boost::system::error_code ec;
    acceptor.open(boost::asio::ip::tcp::v4(), ec);
    acceptor.bind({boost::asio::ip::address_v4::any(), port}, ec);
    return !ec;
}

struct RefusalCase {
    const char* name;
    // Fills the options (certificates go into `dir`) and returns the expected standard error; `cfg_path` is where
    // the configuration will be written.
    std::function<std::string(const TempDir& dir, CorvaneOptions& options, const std::string& cfg_path)> setup;
};

TEST(ServerStartup, EachRefusalEndsWithItsMessageAndStatusOneBeforeListening) {
    const std::vector<RefusalCase> cases = {
        {"config error",
         [](const TempDir&, CorvaneOptions& o, const std::string& cfg) {
             o.max_con = 99;
             return "Error: Failed to load config file '" + cfg + "': corvane.max_con must be at least 100\n";
         }},
        {"missing certificate file",
         [](const TempDir& dir, CorvaneOptions& o, const std::string& cfg) {
             // The certificate is created, but the configured certificate path names a file that
             // does not exist.
             jix::testing::make_test_cert(KeyForm::ec_sec1, path_in(dir, "cert.pem"), path_in(dir, "key.pem"));
             o.ssl_cert = path_in(dir, "absent.pem");
             o.ssl_key = path_in(dir, "key.pem");
             return "Error: Failed to load config file '" + cfg +
                    "': SSL certificate file does not exist: " + *o.ssl_cert + "\n";
         }},
        {"key file without a key",
         [](const TempDir& dir, CorvaneOptions& o, const std::string&) {
             jix::testing::make_test_cert(KeyForm::ec_sec1, path_in(dir, "cert.pem"), path_in(dir, "key.pem"));
             o.ssl_cert = path_in(dir, "cert.pem");
             // The key path names the certificate file, which holds no private key.
             o.ssl_key = path_in(dir, "cert.pem");
             return "Error: Failed to read SSL key file '" + *o.ssl_key + "': no private key found\n";
         }},
        {"key of another certificate",
         [](const TempDir& dir, CorvaneOptions& o, const std::string&) {
             jix::testing::make_test_cert(KeyForm::ec_sec1, path_in(dir, "a.pem"), path_in(dir, "a.key"));
             jix::testing::make_test_cert(KeyForm::ec_sec1, path_in(dir, "b.pem"), path_in(dir, "b.key"));
             o.ssl_cert = path_in(dir, "a.pem");
             o.ssl_key = path_in(dir, "b.key");
             // Each file is valid on its own; only the pairing of a.pem with b.key fails.
             return std::string("Error: Failed to build TLS config: key values mismatch\n");
         }},
        {"database URL the pool refuses",
         [](const TempDir&, CorvaneOptions& o, const std::string&) {
             // The slash gives the database URL a second path segment, and the expected message
             // shows the password replaced by ****.
             o.db_name = "two/segments";
             const auto db = jix::testing::test_db_options();
             return "Error: Failed to connect to DB 'mysql://" + db.user + ":****@" + db.host + ":3306/two/segments': ";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CorvaneOptions options;
        options.port = jix::testing::free_port();
        const std::string expected = c.setup(dir, options, path_in(dir, "jix.cfg"));
        const auto r = run_refused(dir, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.substr(0, expected.size()), expected);
        EXPECT_EQ(r.err.find(":" + jix::testing::test_db_options().password + "@"), std::string::npos);
        EXPECT_EQ(r.out, "");
        // A free port shows that each refusal happened before the server started listening.
        EXPECT_TRUE(port_is_free(options.port));
    }
}

TEST(ServerStartup, PortInUseIsRefusedAfterTheCertificateSteps) {
    TempDir dir;
    jix::testing::make_test_cert(KeyForm::rsa_pkcs1, path_in(dir, "cert.pem"), path_in(dir, "key.pem"));
    boost::asio::io_context ioc;
    // Binding port 0 takes a free port, and `holder` keeps it bound while corvane tries the same
    // port. With valid certificates, binding is the only step left to fail.
    boost::asio::ip::tcp::acceptor holder(ioc, {boost::asio::ip::address_v4::any(), 0});
    CorvaneOptions options;
    options.port = holder.local_endpoint().port();
    options.ssl_cert = path_in(dir, "cert.pem");
    options.ssl_key = path_in(dir, "key.pem");
    const auto r = run_refused(dir, options);
    EXPECT_EQ(r.status, 1);
    // Compared whole, unlike the prefix checks of the refusal cases.
    EXPECT_EQ(r.err, "Error: Failed to bind to address 0.0.0.0:" + std::to_string(options.port) +
                         ": Address already in use (os error 98)\n");
    EXPECT_EQ(r.out, "");
}

TEST(ServerStartup, UnreachableDatabaseDoesNotStopStartUp) {
    CorvaneOptions options;
    options.db_host = "192.0.2.1";  // a documentation address: nothing answers there
    auto server = CorvaneProcess::start(options);
    // The server announces plain HTTP and answers OPTIONS although its database host does not
    // answer.
    EXPECT_EQ(server->stdout_text(), "Starting HTTP server on port " + std::to_string(server->port()) + "\n");
    auto client = HttpClient::plain(server->port());
    EXPECT_EQ(client.request(http::verb::options, "/").result_int(), 200u);
}

TEST(ServerHttps, ServesTls12And13WithEveryKeyForm) {
    // Each of the three key forms gets its own certificate and server, and both TLS versions are
    // negotiated against it.
    for (const auto form : {KeyForm::rsa_pkcs1, KeyForm::rsa_pkcs8, KeyForm::ec_sec1}) {
        SCOPED_TRACE(static_cast<int>(form));
        TempDir dir;
        jix::testing::make_test_cert(form, path_in(dir, "cert.pem"), path_in(dir, "key.pem"));
        CorvaneOptions options;
        options.ssl_cert = path_in(dir, "cert.pem");
        options.ssl_key = path_in(dir, "key.pem");
        auto server = CorvaneProcess::start(options);
        EXPECT_EQ(server->stdout_text(), "Starting HTTPS server on port " + std::to_string(server->port()) + "\n");
        for (const auto& [version, name] : {std::pair{TlsVersion::v1_2, "TLSv1.2"}, {TlsVersion::v1_3, "TLSv1.3"}}) {
            auto client = HttpClient::tls(server->port(), version);
            EXPECT_EQ(client.tls_version(), name);
            const auto res = client.request(http::verb::post, "/_ver", "{}");
            EXPECT_EQ(res.result_int(), 200u);
            // Only the presence of a `_status` key is checked; its value is not.
            EXPECT_NE(res.body().find("\"_status\": "), std::string::npos);
        }
    }
}

TEST(ServerHttps, PlainHttpOnTheTlsPortIsLoggedAndDropped) {
    TempDir dir;
    jix::testing::make_test_cert(KeyForm::ec_sec1, path_in(dir, "cert.pem"), path_in(dir, "key.pem"));
    CorvaneOptions options;
    options.ssl_cert = path_in(dir, "cert.pem");
    options.ssl_key = path_in(dir, "key.pem");
    auto server = CorvaneProcess::start(options);

    auto plain = HttpClient::plain(server->port());
    // A plain request on the TLS port is dropped and logged, and 575 shows a TLS client is still
    // served afterwards.
    plain.send_raw("OPTIONS / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(plain.closed_by_peer(30s));
    EXPECT_TRUE(server->wait_for_stdout("Unable to accept TLS connection from 127.0.0.1:", 30s));

    auto tls = HttpClient::tls(server->port());
    EXPECT_EQ(tls.request(http::verb::options, "/").result_int(), 200u);
}

TEST(ServerConnections, MalformedRequestEndsOnlyItsConnectionWithItsLogPrinted) {
    auto server = CorvaneProcess::start({});
    auto other = HttpClient::plain(server->port());
    EXPECT_EQ(other.request(http::verb::options, "/").result_int(), 200u);

    auto bad = HttpClient::plain(server->port());
    bad.send_raw("NOT A REQUEST\r\n\r\n");
    EXPECT_TRUE(bad.closed_by_peer(30s));
    ASSERT_TRUE(server->wait_for_stdout("Error serving connection: ", 30s));
    const auto out = server->stdout_text();
    // The log must hold these three fragments, including the handler's location in
    // corvane/main.cpp.
    EXPECT_NE(out.find(" vvvvv 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("@ [corvane::handle_stream@corvane/main.cpp:"), std::string::npos) << out;
    EXPECT_NE(out.find("HTTP connection from 127.0.0.1:"), std::string::npos) << out;

    // The other keep-alive connection is untouched.
    EXPECT_EQ(other.request(http::verb::options, "/").result_int(), 200u);
}

TEST(ServerConnections, ConnectionBeyondTheLimitWaitsWhileEveryOneIsInARequest) {
    CorvaneOptions options;
    options.max_con = 100;
    auto server = CorvaneProcess::start(options);
    // Each holds its slot with a request begun (its head cut short): none can be closed for a newcomer.
    std::vector<HttpClient> held;
    for (int i = 0; i < 100; ++i) {
        held.push_back(HttpClient::plain(server->port()));
        // The request head lacks its closing blank line, so each connection stays inside an
        // unfinished request.
        held.back().send_raw("OPTIONS / HTTP/1.1\r\n");
    }
    // Until the server has read a connection's first bytes it counts as waiting, and would be closed for a newcomer.
    std::this_thread::sleep_for(1s);

    auto waiting = HttpClient::plain(server->port());  // accepted by the kernel, not served
    waiting.send(http::verb::options, "/");
    // Nothing arrives within 2 seconds while all 100 slots are held.
    EXPECT_FALSE(waiting.receive(2s).has_value());

    held.front().close();
    // Closing one held connection frees a slot, and the waiting request is then answered with 200.
    const auto res = waiting.receive(60s);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result_int(), 200u);
}

}  // namespace
