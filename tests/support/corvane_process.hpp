// End-to-end helpers: a real corvane process on a free port with a generated configuration, and a small HTTP
// client over plain TCP or TLS to talk to it.
//
//     auto server = jix::testing::CorvaneProcess::start({});            // plain HTTP, max_con 100
//     jix::testing::HttpClient client = jix::testing::HttpClient::plain(server->port());
//     auto res = client.request(http::verb::options, "/x");
//     EXPECT_EQ(res.result_int(), 200);
//
// The server's database section points at this test process's database (db_fixture.hpp), so the helpers are used
// inside tests only. Its standard output and error go to files in its temporary directory; read them with
// stdout_text() / stderr_text() or wait for a text with wait_for_stdout().
#pragma once

#include <sys/types.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace jix::testing {

// A temporary directory, removed with everything in it when the object is destroyed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// A TCP port for a test server: free on 0.0.0.0 a moment ago, outside the kernel's ephemeral range (so no outgoing
// connection of a parallel test takes it meanwhile), and reserved by a lock file that this process holds until it
// ends, so no other test process of this user picks it too. Something else may still bind it first: a caller that
// starts a server on it starts again on another port when the bind fails.
std::uint16_t free_port();

// The directory of the lock files by which this user's test processes (all build trees) reserve ports and addresses.
std::filesystem::path test_port_lock_dir();

// True when nothing on this machine holds `port` on the IPv4 `address` ("0.0.0.0": on any address): a listening
// socket can be bound there as a server binds its own.
bool bindable(const std::string& address, unsigned port);

// Runs a program (no shell) with `args`, waits for it and returns its exit status; throws when it cannot be started
// or is killed by a signal.
int run_program(const std::vector<std::string>& args);

// The private-key forms a test certificate can come with.
enum class KeyForm { rsa_pkcs1, rsa_pkcs8, ec_sec1 };

// Writes a new private key in `form` to `key_path` and a self-signed certificate for it (CN=localhost) to
// `cert_path`, with the openssl command. Throws std::runtime_error when openssl fails.
void make_test_cert(KeyForm form, const std::string& cert_path, const std::string& key_path);

// What the generated configuration says beyond the defaults of a test server.
struct CorvaneOptions {
    std::uint16_t port = 0;  // 0: a free port
    std::uint64_t max_con = 100;
    std::optional<std::string> ssl_cert;  // both set: HTTPS
    std::optional<std::string> ssl_key;
    std::optional<std::string> db_host;  // default: the test database server
    std::optional<std::string> db_name;  // default: this process's test database
    std::optional<std::string> db_user;  // default: the test server's account
    std::optional<std::string> db_passwd;
    std::vector<std::string> env;  // "NAME=value" entries added to the server's environment
};

// The configuration file text for `options` (the port as given, also 0); the db section names the test database
// wherever the options leave a db field unset (all four set: no test database is needed, as outside a test).
std::string corvane_cfg_text(const CorvaneOptions& options);

class CorvaneProcess {
public:
    // Writes the configuration for `options` (a free port when its port is 0) into a fresh temporary directory,
    // starts corvane on it with DEV_CLUSTER_NODE_IDX=0 and waits until its standard output announces the port.
    // Throws std::runtime_error, naming what the process wrote, when it exits first or does not announce in 60 s.
    static std::unique_ptr<CorvaneProcess> start(const CorvaneOptions& options);

    // Starts corvane with the configuration file `cfg_path` (any content), `env` ("NAME=value") added to its
    // environment, and does not wait for anything.
    static std::unique_ptr<CorvaneProcess> spawn(const std::string& cfg_path, std::uint16_t port,
                                                 const std::vector<std::string>& env = {});

    // Stops the process (SIGTERM, then SIGKILL after 5 s) unless it already ended. Fails the running test when the
    // process ended without wait_exit being asked, or when SIGTERM makes it exit with a status other than 0.
    ~CorvaneProcess();
    CorvaneProcess(const CorvaneProcess&) = delete;
    CorvaneProcess& operator=(const CorvaneProcess&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    pid_t pid() const noexcept { return pid_; }
    const std::filesystem::path& dir() const noexcept { return dir_.path(); }

    // Everything the process wrote so far.
    std::string stdout_text() const;
    std::string stderr_text() const;

    // True once standard output contains `needle`; false when `timeout` passes first.
    bool wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout) const;

    // Standard output once the lines of every request answered so far are in it: the server writes its log
    // through a buffer, in order, so a request of this helper's own (for a name in no method row, its trace asked
    // for) is sent and its line awaited. For checks that a text never appears. Throws std::runtime_error when the
    // line does not come within 30 s.
    std::string settled_stdout() const;

    // Waits for the process to end and returns its exit status (-1 when killed by a signal); nullopt when it is
    // still running after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

private:
    CorvaneProcess() = default;
    std::string read(const char* name) const;

    TempDir dir_;
    std::uint16_t port_ = 0;
    bool tls_ = false;
    pid_t pid_ = -1;
    std::optional<int> status_;
    bool stopped_by_sigterm_ = false;  // its handler flushes the log, then lets the signal end the process
};

// The TLS versions a client offers.
enum class TlsVersion { any, v1_2, v1_3 };

// How a plain client's socket is set up before it connects.
struct ClientSocket {
    std::string local_address;  // bound first, as "127.0.0.2" (any loopback address works); empty: the system's
    int receive_buffer = 0;     // SO_RCVBUF in bytes (the kernel doubles it); 0: the system's default
    // TCP_MAXSEG in bytes; 0: the loopback's 64 KiB. A client that reads slowly or not at all needs small segments
    // too: with the loopback's, the server's kernel grows its send buffer to megabytes and queues that much of the
    // replies, however small the client's receive buffer.
    int max_segment = 0;
};

// One client connection, plain TCP or TLS (certificates are not verified). Not thread-safe. Every call gives up
// after its timeout by throwing std::runtime_error.
class HttpClient {
public:
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    // Connects to 127.0.0.1:`port`.
    static HttpClient plain(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Connects to 127.0.0.1:`port` from a socket set up as `socket` says.
    static HttpClient plain_from(const ClientSocket& socket, std::uint16_t port,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Connects and completes the TLS handshake offering `version` only (or 1.2 and 1.3 for `any`).
    static HttpClient tls(std::uint16_t port, TlsVersion version = TlsVersion::any,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // Sends one request with the given target and body and reads the reply. A HEAD reply is read without a body.
    Response request(boost::beast::http::verb method, const std::string& target, const std::string& body = "",
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // The two halves of request(), for a reply that may come late: send() writes the request; receive() waits up
    // to `timeout` and gives the reply, or nullopt with the read still pending, to be resumed by the next receive().
    // Replies come one per receive() in the order sent, an interim one ("100 Continue") as a reply of its own; a
    // reply to bytes written by send_raw() is read as one to a request other than HEAD.
    void send(boost::beast::http::verb method, const std::string& target, const std::string& body = "",
              std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::optional<Response> receive(std::chrono::milliseconds timeout);

    // Writes raw bytes (for malformed requests).
    void send_raw(const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // True when the server closed the connection (or reset it) within `timeout` without sending anything.
    bool closed_by_peer(std::chrono::milliseconds timeout);
    // True when the server closed the connection (or reset it) within `timeout`. Reads nothing: also for a client
    // that leaves what the server sent unread, and for one that asks again and again.
    bool peer_closed(std::chrono::milliseconds timeout);

    // The negotiated TLS version as OpenSSL names it ("TLSv1.2", "TLSv1.3"); empty on a plain connection.
    std::string tls_version() const;

    // Closes the connection at once.
    void close();

private:
    struct State;
    explicit HttpClient(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A reply's header fields as sent, in their order.
using Headers = std::vector<std::pair<std::string, std::string>>;
Headers headers_of(const HttpClient::Response& res);

}  // namespace jix::testing
