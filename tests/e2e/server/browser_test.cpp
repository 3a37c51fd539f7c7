// GET end to end: the embedded files (the placeholder build in web/) with their content types, misses, and the
// health probe against a database that is current, without its tracking table, or not reachable at all.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "jixshared/db/client.hpp"
#include "jixshared/db/schema_versions.hpp"
#include "jixshared/health/node_health_check.hpp"
#include "tests/support/corvane_process.hpp"
#include "tests/support/db_fixture.hpp"

namespace {

namespace http = boost::beast::http;
using jix::testing::CorvaneOptions;
using jix::testing::CorvaneProcess;
using jix::testing::Headers;
using jix::testing::headers_of;
using jix::testing::HttpClient;

// Reads the whole file under web/ in the source tree in binary mode, so the expected body can be
// compared byte for byte with the server's answer. A file that cannot be opened gives an empty
// string, which the caller's ASSERT_FALSE catches before any comparison.
std::string source_file(const std::string& relative) {
    std::ifstream in(std::string(JIX_SOURCE_DIR) + "/web/" + relative, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Each request gets a fresh plain connection, so no case depends on what an earlier request left
// on a kept-alive connection.
HttpClient::Response get(const CorvaneProcess& server, const std::string& target) {
    return HttpClient::plain(server.port()).request(http::verb::get, target);
}

// Each case pairs a target with the file expected back and its Content-Type. The cases expect "/"
// to serve index.html and the query in "/index.html?v=2" to be ignored when the file is looked up.
TEST(BrowserFiles, EachFileComesWithItsContentTypeAndNothingElse) {
    const auto server = CorvaneProcess::start({});
    const struct {
        const char* target;
        const char* file;
        const char* type;
    } cases[] = {
        {"/", "index.html", "text/html"},
        {"/index.html?v=2", "index.html", "text/html"},
        {"/main.dart.js", "main.dart.js", "text/javascript"},
        {"/main.dart.mjs", "main.dart.mjs", "application/javascript"},
        {"/main.dart.wasm", "main.dart.wasm", "application/wasm"},
        {"/manifest.json", "manifest.json", "application/json"},
        {"/assets/assets/help/help.md.json", "assets/assets/help/help.md.json", "application/json"},
        {"/assets/assets/fonts/Placeholder-Regular.ttf", "assets/assets/fonts/Placeholder-Regular.ttf", "font/ttf"},
        {"/assets/fonts/MaterialIcons-Regular.otf", "assets/fonts/MaterialIcons-Regular.otf", "application/font-sfnt"},
        {"/favicon.png", "favicon.png", "image/png"},
        {"/assets/assets/images/logo-placeholder.jpg", "assets/assets/images/logo-placeholder.jpg", "image/jpeg"},
        {"/icons/favicon.ico", "icons/favicon.ico", "image/x-icon"},
        {"/assets/AssetManifest.bin", "assets/AssetManifest.bin", "application/octet-stream"},
        {"/assets/shaders/ink_sparkle.frag", "assets/shaders/ink_sparkle.frag", "application/octet-stream"},
        {"/canvaskit/skwasm.js.symbols", "canvaskit/skwasm.js.symbols", "application/octet-stream"},
        {"/assets/NOTICES", "assets/NOTICES", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto res = get(*server, c.target);
        const std::string expected = source_file(c.file);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res.body(), expected);
        // The header list is compared whole, so any header beyond Content-Type and Content-Length
        // fails the case; Content-Length is derived from the file's own size.
        EXPECT_EQ(headers_of(res),
                  (Headers{{"Content-Type", c.type}, {"Content-Length", std::to_string(expected.size())}}));
    }
}

// Lookups are exact and case-sensitive: a different case, a doubled leading slash or a trailing
// slash after the probe path each miss. A miss still answers 200, with the 9-byte body "Not Found"
// and Content-Length as its only header.
TEST(BrowserFiles, MissAnswersNotFoundWithStatus200AndNoContentType) {
    const auto server = CorvaneProcess::start({});
    for (const char* target : {"/Index.html", "//index.html", "/_alive/", "/_Alive", "/nothing.js?x=1"}) {
        SCOPED_TRACE(target);
        const auto res = get(*server, target);
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res.body(), "Not Found");
        EXPECT_EQ(headers_of(res), (Headers{{"Content-Length", "9"}}));
    }
}

// A database next to the process's test database, dropped at the end; with the full schema when asked.
class ScratchDatabase {
public:
    explicit ScratchDatabase(bool with_schema) {
        // The static counter keeps names distinct within one test process, giving the test
        // database's name followed by "_b0", then "_b1", and so on.
        static int counter = 0;
        name_ = fmt::format("{}_b{}", jix::testing::test_db_options().database, counter++);
        server().exec_text(fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", name_));
        if (with_schema) {
            auto options = jix::testing::test_server_options();
            options.database = name_;
            // The schema is created in a transaction on a connection to the new database, and it
            // is committed before the constructor returns, so a server started afterwards sees it.
            auto conn = jix::db::Connection::connect(options);
            jix::db::Tx tx(conn);
            jix::schema_upgrade::create_or_upgrade(tx);
            tx.commit();
        }
    }
    ~ScratchDatabase() {
        // A failed drop is reported as a test failure instead of being thrown, because an
        // exception leaving a destructor would terminate the process.
        try {
            server().exec_text(fmt::format("DROP DATABASE IF EXISTS `{}`", name_));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "could not drop " << name_ << ": " << e.what();
        }
    }
    // Copying is deleted so that only one object drops a given database.
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;

    const std::string& name() const { return name_; }

private:
    // Opens a new server-level connection, with no database selected, for each create and each
    // drop.
    static jix::db::Connection server() { return jix::db::Connection::connect(jix::testing::test_server_options()); }
    std::string name_;
};

// These are the probe's fixed headers in the order they are expected. expect_probe appends
// Content-Length taken from the expected body, for example 15 for {"status":"ok"} and 18 for
// {"status":"error"}.
const Headers PROBE_HEADERS_START = {{"Access-Control-Allow-Origin", "*"},
                                     {"Access-Control-Allow-Methods", "GET, POST"},
                                     {"Access-Control-Allow-Headers", "Content-Type"},
                                     {"Content-Type", "application/json"}};

void expect_probe(const HttpClient::Response& res, int status, const std::string& body) {
    EXPECT_EQ(res.result_int(), status);
    EXPECT_EQ(res.body(), body);
    Headers expected = PROBE_HEADERS_START;
    expected.emplace_back("Content-Length", std::to_string(body.size()));
    EXPECT_EQ(headers_of(res), expected);
}

TEST(HealthProbe, CurrentSchemaAnswersOkWithTheCrossOriginHeaders) {
    // A host whose own disks already report issues cannot expect the ok answer, so the test is
    // skipped there instead of failing.
    if (!jix::NodeHealthCheck::check_disk_space().issues.empty()) {
        GTEST_SKIP() << "this host's disks fail the check themselves";
    }
    ScratchDatabase db(true);
    CorvaneOptions options;
    options.db_name = db.name();
    const auto server = CorvaneProcess::start(options);

    expect_probe(get(*server, "/_alive"), 200, R"({"status":"ok"})");
    // The query is not part of the path.
    expect_probe(get(*server, "/_alive?x=1"), 200, R"({"status":"ok"})");
}

TEST(HealthProbe, MissingTrackingTableAnswersError) {
    // Without the schema the database exists but has no tracking table, so the probe answers 503
    // even though the database itself is reachable.
    ScratchDatabase db(false);
    CorvaneOptions options;
    options.db_name = db.name();
    const auto server = CorvaneProcess::start(options);

    expect_probe(get(*server, "/_alive"), 503, R"({"status":"error"})");
    // The reason stays inside the server, and is not even logged.
    const std::string out = server->settled_stdout();
    EXPECT_EQ(out.find("schema_upgrades"), std::string::npos) << out;
}

// A loopback address where nothing answers on the database port (3306, which the configuration always uses).
std::optional<std::string> address_without_database() {
    for (int last = 250; last > 200; --last) {
        const std::string address = fmt::format("127.0.1.{}", last);
        boost::asio::io_context ioc;
        boost::asio::ip::tcp::socket socket(ioc);
        boost::system::error_code ec;
        socket.connect({boost::asio::ip::make_address_v4(address), 3306}, ec);
        if (ec) return address;
    }
    return std::nullopt;
}

TEST(HealthProbe, UnreachableDatabaseAnswersError) {
    const auto address = address_without_database();
    ASSERT_TRUE(address);
    CorvaneOptions options;
    options.db_host = *address;
    const auto server = CorvaneProcess::start(options);

    // The server starts and serves files even though the database host cannot be reached, while
    // the probe reports the error.
    expect_probe(get(*server, "/_alive"), 503, R"({"status":"error"})");
    // Files need no database.
    EXPECT_EQ(get(*server, "/").result_int(), 200);
}

}  // namespace
