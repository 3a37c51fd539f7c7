/*
 * Starts the corvane server as a child process for tests and talks HTTP to it. free_port hands out
 * ports outside the kernel's ephemeral range, each guarded by a per-port flock that stays held
 * until this process exits. CorvaneProcess::start writes a TOML configuration built by
 * corvane_cfg_text, spawns the binary with stdout and stderr sent to files in the process's own
 * directory, and polls stdout for the port announcement, starting again on a new port when the
 * bind lost a race. The destructor stops the server and records a test failure if the server ended
 * by itself or failed on SIGTERM. HttpClient drives one plain or TLS connection through a private
 * io_context whose handlers run only inside run_until, so each operation blocks with a time-out.
 */
#include "tests/support/corvane_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/db_fixture.hpp"

// The parent's environment, which spawn_process copies for each child before applying its
// overrides.
extern char** environ;

namespace jix::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// mkdtemp replaces the XXXXXX in place, so tmpl holds the directory's final name afterwards.
TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "jix-e2e-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

// Uses the error_code overload so the destructor never throws; a failed removal is ignored.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace {

// The lowest port handed out: below it lie the fixed ports of common services.
constexpr unsigned LOWEST_TEST_PORT = 10000;

struct PortRange {
    unsigned first = 0;
    unsigned last = 0;  // inclusive; first > last is empty
};

// The kernel's range of ephemeral ports, from which every outgoing connection takes its local port.
PortRange ephemeral_range() {
    // The file holds two numbers, "first last"; a missing file, unparsable text or a reversed pair
    // falls back to the default below.
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    PortRange range;
    if (in >> range.first >> range.last && range.first <= range.last) return range;
    return {32768, 60999};  // the kernel's default
}

// The ports a test may take: from LOWEST_TEST_PORT up, without the ephemeral ones. When the ephemeral range covers
// them all, all of them: a port that an outgoing connection holds is not bindable and is passed over, and a server
// whose port was taken between the check and its start starts again on another.
std::vector<PortRange> test_port_ranges() {
    const PortRange ephemeral = ephemeral_range();
    std::vector<PortRange> ranges;
    // With the default range 32768–60999 this adds {10000, 32767}, and the next line adds {61000,
    // 65535}.
    if (ephemeral.first > LOWEST_TEST_PORT) ranges.push_back({LOWEST_TEST_PORT, ephemeral.first - 1});
    // The max keeps this range from starting below LOWEST_TEST_PORT: for an ephemeral range of
    // 1024–5000, the line above adds nothing and this adds {10000, 65535}.
    if (ephemeral.last < 65535) ranges.push_back({std::max(ephemeral.last + 1, LOWEST_TEST_PORT), 65535});
    std::erase_if(ranges, [](const PortRange& r) { return r.first > r.last; });
    // For example, an ephemeral range of 1024–65535 leaves nothing above, so the whole span from
    // 10000 is used anyway.
    if (ranges.empty()) ranges.push_back({LOWEST_TEST_PORT, 65535});
    return ranges;
}

}  // namespace

// One lock file per port, shared by every test process of this user (all build trees): whoever holds a port's
// lock owns the port.
std::filesystem::path test_port_lock_dir() {
    // The uid in the name gives each user a separate set of locks; create_directories does nothing
    // when the directory already exists.
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("jix-test-ports-{}", ::getuid());
    std::filesystem::create_directories(dir);
    return dir;
}

// Tries a real bind on a throwaway socket and closes it, so the port is free again when this
// returns.
bool bindable(const std::string& address, unsigned port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // An address that inet_pton cannot parse counts as not bindable.
    const bool ok = ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) == 1 &&
                    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::uint16_t free_port() {
    // The locks taken stay held until this process ends: a port it handed out is never handed out again, here or
    // in another test process, while this one may still use it.
    static std::mutex mutex;
    // Descriptors of the locks taken; they are never closed, so each flock lasts until the process
    // exits.
    static std::vector<int> held;
    // Both statics are computed once, on the first call; the lock directory is created then.
    static const std::vector<PortRange> ranges = test_port_ranges();
    static const std::filesystem::path dir = test_port_lock_dir();
    const std::lock_guard<std::mutex> lock(mutex);

    // The list is rebuilt on each call: with the default ephemeral range it holds 27,304 ports. It
    // is never empty, because test_port_ranges always returns at least one non-empty range, so the
    // modulo below never divides by zero.
    std::vector<unsigned> ports;
    for (const auto& r : ranges)
        for (unsigned p = r.first; p <= r.last; ++p) ports.push_back(p);
    // A random start spreads the processes over the ports, so that few of them meet on one lock.
    const std::size_t start = std::random_device{}() % ports.size();
    for (std::size_t i = 0; i < ports.size(); ++i) {
        // Wrapping around from the random start tries each port exactly once.
        const unsigned port = ports[(start + i) % ports.size()];
        // O_CLOEXEC keeps spawned servers from inheriting the lock descriptors.
        const int fd = ::open((dir / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error(fmt::format("cannot open the lock of port {}: {}", port, std::strerror(errno)));
        // The lock is taken before the bind check, so two processes of this scheme cannot both
        // pass the check for one port. LOCK_NB skips a port locked elsewhere at once. A port that
        // is locked here but not bindable has its lock released by the close below.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && bindable("0.0.0.0", port)) {
            held.push_back(fd);
            return static_cast<std::uint16_t>(port);
        }
        ::close(fd);
    }
    // Reached when every port in the ranges was locked by another process or could not be bound.
    throw std::runtime_error("no free test port");
}

namespace {

// Quotes text as a TOML basic string, escaping only quotes and backslashes: a"b becomes "a\"b".
// Other characters are copied unchanged.
std::string toml_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// Starts args[0], searched on PATH, with the parent's environment plus extra_env, and returns
// without waiting. When out_dir is given, stdout and stderr go to truncated files there; otherwise
// the child shares the parent's.
pid_t spawn_process(const std::vector<std::string>& args, const std::filesystem::path* out_dir,
                    const std::vector<std::string>& extra_env) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool overridden = false;
        for (const auto& x : extra_env)
            if (entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) overridden = true;
        if (!overridden) env_store.push_back(entry);
    }
    // Overrides come after the entries that were kept.
    for (const auto& x : extra_env) env_store.push_back(x);
    std::vector<char*> envp;
    // envp points into env_store's strings, which stay alive until posix_spawnp has returned.
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out_path, err_path;
    if (out_dir != nullptr) {
        out_path = (*out_dir / "stdout").string();
        err_path = (*out_dir / "stderr").string();
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t pid = -1;
    // posix_spawnp reports failure through its return value rather than through errno.
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(fmt::format("cannot start {}: {}", args[0], std::strerror(rc)));
    return pid;
}

// The exit code for a normal exit, and -1 for death by a signal.
int exit_status(int wstatus) {
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

}  // namespace

// Runs a program to its end and returns its exit code; throws if a signal ended it. waitpid is
// retried when a signal interrupts the wait.
int run_program(const std::vector<std::string>& args) {
    const pid_t pid = spawn_process(args, nullptr, {});
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(wstatus)) throw std::runtime_error(args[0] + " was killed");
    return WEXITSTATUS(wstatus);
}

// Makes a key in the requested form, then a self-signed certificate for CN=localhost that is valid
// for two days.
void make_test_cert(KeyForm form, const std::string& cert_path, const std::string& key_path) {
    std::vector<std::string> keygen;
    switch (form) {
        case KeyForm::rsa_pkcs1:
            keygen = {"openssl", "genrsa", "-traditional", "-out", key_path, "2048"};
            break;
        case KeyForm::rsa_pkcs8:
            keygen = {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key_path};
            break;
        case KeyForm::ec_sec1:
            keygen = {"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key_path};
            break;
    }
    if (run_program(keygen) != 0) throw std::runtime_error("openssl could not make a key");
    if (run_program({"openssl", "req", "-x509", "-new", "-key", key_path, "-subj", "/CN=localhost", "-days", "2",
                     "-out", cert_path}) != 0)
        throw std::runtime_error("openssl could not make a certificate");
}

std::string corvane_cfg_text(const CorvaneOptions& options) {
    // The test database fills in what the options leave out; a program that names all four needs none.
    jix::db::ConnectOptions db;
    // test_db_options is consulted only when at least one of the four settings is missing.
    if (!options.db_host || !options.db_name || !options.db_user || !options.db_passwd) db = test_db_options();
    if (options.db_host) db.host = *options.db_host;
    if (options.db_name) db.database = *options.db_name;
    if (options.db_user) db.user = *options.db_user;
    if (options.db_passwd) db.password = *options.db_passwd;
    std::string text = "channel = \"release\"\n\n[corvane]\n";
    text += fmt::format("url = \"http://127.0.0.1:{}\"\nport = {}\n", options.port, options.port);
    if (options.ssl_cert) text += "ssl_cert = " + toml_string(*options.ssl_cert) + "\n";
    if (options.ssl_key) text += "ssl_key = " + toml_string(*options.ssl_key) + "\n";
    text +=
        fmt::format("max_con = {}\nnode_log_upload_max_chunk_bytes = 23068672\ncluster_cnt = 1\n\n", options.max_con);
    // galera_hosts lists the single database host.
    text += "[db]\nuser = " + toml_string(db.user) + "\npasswd = " + toml_string(db.password) +
            "\ndb = " + toml_string(db.database) + "\nhost = " + toml_string(db.host) + "\ngalera_hosts = [" +
            toml_string(db.host) + "]\n";
    return text;
}

// Only spawns; it does not wait for start-up. DEV_CLUSTER_NODE_IDX=0 is put before the caller's
// entries.
std::unique_ptr<CorvaneProcess> CorvaneProcess::spawn(const std::string& cfg_path, std::uint16_t port,
                                                      const std::vector<std::string>& env) {
    std::unique_ptr<CorvaneProcess> proc(new CorvaneProcess());
    proc->port_ = port;
    std::vector<std::string> full_env = {"DEV_CLUSTER_NODE_IDX=0"};
    full_env.insert(full_env.end(), env.begin(), env.end());
    // The output files go into dir_, the process object's own directory.
    proc->pid_ = spawn_process({CORVANE_BIN, "-c", cfg_path}, &proc->dir_.path(), full_env);
    return proc;
}

std::unique_ptr<CorvaneProcess> CorvaneProcess::start(const CorvaneOptions& options) {
    // A port of free_port's choosing can still be taken before the server binds it, by a program that binds a fixed
    // port or by another user's tests: the server is then started again on another one.
    constexpr int MAX_STARTS = 5;
    // Only a port that free_port chose is replaced on a retry; with a caller's fixed port, a bind
    // failure throws at once.
    const bool picked = options.port == 0;
    for (int starts = 1;; ++starts) {
        CorvaneOptions opts = options;
        if (picked) opts.port = free_port();
        // The configuration lives beside the process's output, in a directory of its own.
        TempDir cfg_dir;
        const auto cfg_path = cfg_dir.path() / "jix.cfg";
        std::ofstream(cfg_path) << corvane_cfg_text(opts);
        auto proc = spawn(cfg_path.string(), opts.port, opts.env);
        // Set only when both the certificate and the key are given; settled_stdout uses it to
        // choose between a plain and a TLS client.
        proc->tls_ = opts.ssl_cert && opts.ssl_key;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            // Rereads the whole stdout file every 20 ms for up to 60 s.
            if (proc->stdout_text().find(" server on port ") != std::string::npos) return proc;
            ended = proc->wait_exit(0ms).has_value();
            if (!ended) std::this_thread::sleep_for(20ms);
        }
        // The server is still running here; proc's destructor stops it as the exception leaves.
        if (!ended) throw std::runtime_error("corvane did not announce its port: " + proc->stderr_text());
        const std::string said = proc->stderr_text() + proc->stdout_text();
        // starts runs from 1 to 4 before this can continue, so there are at most five starts; a
        // fifth bind failure throws.
        if (picked && starts < MAX_STARTS && said.find("Address already in use") != std::string::npos) continue;
        throw std::runtime_error("corvane ended during start-up: " + said);
    }
}

CorvaneProcess::~CorvaneProcess() {
    // Nothing to do once a status has been reaped, either because the test waited for the server
    // or because it was never started.
    if (pid_ <= 0 || status_) return;
    // A server that ended by itself while the test did not wait for it, or that does not stop cleanly, has failed
    // the test whatever its replies showed: a crash or a sanitizer's finding. What it wrote on standard error says
    // which.
    const bool ended_alone = wait_exit(0ms).has_value();
    bool killed = false;
    if (!ended_alone) {
        ::kill(pid_, SIGTERM);
        // SIGTERM first, with 5 s to end, then SIGKILL and up to 60 s to reap.
        if (!wait_exit(5s)) {
            ::kill(pid_, SIGKILL);
            killed = true;
            wait_exit(60s);
        }
    }
    // status_ is -1 for any death by a signal, so a default death on SIGTERM is excused by
    // stopped_by_sigterm_, while exit(1) after SIGTERM is reported. A server that needed SIGKILL
    // is not reported.
    if (ended_alone || (!killed && status_ != 0 && !stopped_by_sigterm_)) {
        ADD_FAILURE() << "corvane " << (ended_alone ? "ended by itself" : "failed on SIGTERM") << ", exit status "
                      << status_.value_or(-1) << "; its standard error:\n"
                      << stderr_text();
    }
}

// Reads the whole file on each call; a file that cannot be opened gives an empty string.
std::string CorvaneProcess::read(const char* name) const {
    std::ifstream in(dir_.path() / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string CorvaneProcess::stdout_text() const {
    return read("stdout");
}

std::string CorvaneProcess::stderr_text() const {
    return read("stderr");
}

// The needle is checked before the deadline, so a zero timeout still checks once.
bool CorvaneProcess::wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (stdout_text().find(needle) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// Posts to a marker path made unique by pid and counter, then waits until the server has logged
// that path, and returns stdout after that. The reply to the post is not examined.
std::string CorvaneProcess::settled_stdout() const {
    static std::atomic<unsigned> marks{0};
    const std::string name = fmt::format("w_settle_output_{}_{}", ::getpid(), ++marks);
    auto client = tls_ ? HttpClient::tls(port_) : HttpClient::plain(port_);
    client.request(boost::beast::http::verb::post, "/" + name, R"({"_dump": true})");
    if (!wait_for_stdout("Path: " + name + "\n", 30s))
        throw std::runtime_error("corvane did not write out its log within 30 s");
    return stdout_text();
}

// A child can be reaped only once, so its result is cached in status_ and returned by later calls.
// Polls with WNOHANG every 10 ms; a zero timeout polls once.
std::optional<int> CorvaneProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int wstatus = 0;
        const pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
        if (r == pid_) {
            status_ = exit_status(wstatus);
            stopped_by_sigterm_ = WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM;
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

// Connection state for one HttpClient. The parser, the reading flag and the read results are
// members so that a read which timed out in receive can be finished by a later receive.
struct HttpClient::State {
    asio::io_context ioc;
    std::unique_ptr<ssl::context> ctx;
    std::optional<tcp::socket> socket;
    std::optional<ssl::stream<tcp::socket>> tls;
    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::string_body>> parser;
    // True while an async_read is pending; receive starts a new read only when it is false.
    bool reading = false;
    bool read_done = false;
    error_code read_ec;

    template <class F>
    void with_stream(F&& f) {
        // Lets a single generic lambda drive either the TLS stream or the plain socket.
        if (tls)
            f(*tls);
        else
            f(*socket);
    }

    // The TCP socket beneath either kind of stream.
    tcp::socket& lowest() { return tls ? tls->next_layer() : *socket; }

    // Runs handlers until `done` or the time is up; false on time-out.
    bool run_until(const bool& done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done) {
            // run_one_until returns 0 both at the deadline and when the context has run out of
            // work, which stops it; restart lets the loop wait again until the deadline.
            if (ioc.stopped()) ioc.restart();
            if (ioc.run_one_until(deadline) == 0 && std::chrono::steady_clock::now() >= deadline) break;
        }
        return done;
    }

    void connect(std::uint16_t port, std::chrono::milliseconds timeout) {
        bool done = false;
        error_code ec;
        // Always connects to 127.0.0.1.
        lowest().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](error_code e) {
            ec = e;
            done = true;
        });
        if (!run_until(done, timeout)) throw std::runtime_error("connect timed out");
        if (ec) throw std::runtime_error("connect failed: " + ec.message());
    }
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

HttpClient HttpClient::plain(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto s = std::make_unique<State>();
    s->socket.emplace(s->ioc);
    s->connect(port, timeout);
    return HttpClient(std::move(s));
}

HttpClient HttpClient::plain_from(const ClientSocket& socket, std::uint16_t port, std::chrono::milliseconds timeout) {
    auto s = std::make_unique<State>();
    // The socket is opened for IPv4 before connecting so that the options and the bind below take
    // effect on this connection. Binding to port 0 lets the kernel choose the local port on the
    // given address.
    s->socket.emplace(s->ioc, tcp::v4());
    if (socket.receive_buffer > 0) s->socket->set_option(asio::socket_base::receive_buffer_size(socket.receive_buffer));
    if (socket.max_segment > 0) {
        const int mss = socket.max_segment;
        if (::setsockopt(s->socket->native_handle(), IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss) != 0)
            throw std::runtime_error("TCP_MAXSEG refused");
    }
    if (!socket.local_address.empty()) s->socket->bind(tcp::endpoint(asio::ip::make_address(socket.local_address), 0));
    s->connect(port, timeout);
    return HttpClient(std::move(s));
}

HttpClient HttpClient::tls(std::uint16_t port, TlsVersion version, std::chrono::milliseconds timeout) {
    auto s = std::make_unique<State>();
    s->ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = s->ctx->native_handle();
    // TlsVersion v1_2 pins both bounds to 1.2 and v1_3 pins both to 1.3; any other value allows
    // 1.2 through 1.3.
    SSL_CTX_set_min_proto_version(native, version == TlsVersion::v1_3 ? TLS1_3_VERSION : TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, version == TlsVersion::v1_2 ? TLS1_2_VERSION : TLS1_3_VERSION);
    // The certificate is not checked, so self-signed certificates from make_test_cert are
    // accepted.
    s->ctx->set_verify_mode(ssl::verify_none);
    s->tls.emplace(s->ioc, *s->ctx);
    s->connect(port, timeout);
    bool done = false;
    error_code ec;
    s->tls->async_handshake(ssl::stream_base::client, [&](error_code e) {
        ec = e;
        done = true;
    });
    if (!s->run_until(done, timeout)) throw std::runtime_error("TLS handshake timed out");
    if (ec) throw std::runtime_error("TLS handshake failed: " + ec.message());
    return HttpClient(std::move(s));
}

void HttpClient::send(http::verb method, const std::string& target, const std::string& body,
                      std::chrono::milliseconds timeout) {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.body() = body;
    // prepare_payload sets Content-Length, so an empty POST sends "Content-Length: 0", while other
    // methods with an empty body send no length at all.
    if (!body.empty() || method == http::verb::post) req.prepare_payload();
    auto& s = *state_;
    s.parser.emplace();
    s.parser->body_limit(boost::none);
    // For HEAD the parser skips the body, so the reply's Content-Length does not make it wait for
    // bytes that never come.
    s.parser->skip(method == http::verb::head);
    s.reading = false;
    s.read_done = false;
    bool done = false;
    error_code ec;
    s.with_stream([&](auto& stream) {
        http::async_write(stream, req, [&](error_code e, std::size_t) {
            ec = e;
            done = true;
        });
    });
    if (!s.run_until(done, timeout)) throw std::runtime_error("write timed out");
    if (ec) throw std::runtime_error("write failed: " + ec.message());
}

// On a time-out this returns nullopt and leaves the read pending; the next call does not start a
// new read but waits for that one.
std::optional<HttpClient::Response> HttpClient::receive(std::chrono::milliseconds timeout) {
    auto& s = *state_;
    // After send_raw, or after an interim reply: the next reply, read as one to a request other than HEAD.
    if (!s.parser) {
        s.parser.emplace();
        s.parser->body_limit(boost::none);
    }
    if (!s.reading) {
        s.reading = true;
        s.read_done = false;
        s.with_stream([&](auto& stream) {
            http::async_read(stream, s.buffer, *s.parser, [&s](error_code e, std::size_t) {
                s.read_ec = e;
                s.read_done = true;
            });
        });
    }
    if (!s.run_until(s.read_done, timeout)) return std::nullopt;
    if (s.read_ec) throw std::runtime_error("read failed: " + s.read_ec.message());
    // The message is moved out and the parser is cleared, so the next receive or send starts a
    // fresh one.
    Response res = s.parser->release();
    s.parser.reset();
    s.reading = false;
    return res;
}

// The timeout applies separately to the write and to the read, so the whole call can take up to
// twice as long.
HttpClient::Response HttpClient::request(http::verb method, const std::string& target, const std::string& body,
                                         std::chrono::milliseconds timeout) {
    send(method, target, body, timeout);
    auto res = receive(timeout);
    if (!res) throw std::runtime_error("no reply in time");
    return std::move(*res);
}

// Writes the bytes exactly as given, without building a request or setting up a parser.
void HttpClient::send_raw(const std::string& bytes, std::chrono::milliseconds timeout) {
    auto& s = *state_;
    bool done = false;
    error_code ec;
    s.with_stream([&](auto& stream) {
        asio::async_write(stream, asio::buffer(bytes), [&](error_code e, std::size_t) {
            ec = e;
            done = true;
        });
    });
    if (!s.run_until(done, timeout)) throw std::runtime_error("write timed out");
    if (ec) throw std::runtime_error("write failed: " + ec.message());
}

// Reads one byte and returns true only when the read fails with no bytes, as it does on EOF or a
// reset. A byte that arrives instead is consumed and lost, and the result is false.
bool HttpClient::closed_by_peer(std::chrono::milliseconds timeout) {
    auto& s = *state_;
    // Held by the handler: a read still pending after the time-out may complete during a later call.
    struct Probe {
        char byte = 0;
        bool done = false;
        error_code ec;
        std::size_t n = 0;
    };
    auto probe = std::make_shared<Probe>();
    s.with_stream([&](auto& stream) {
        stream.async_read_some(asio::buffer(&probe->byte, 1), [probe](error_code e, std::size_t got) {
            probe->ec = e;
            probe->n = got;
            probe->done = true;
        });
    });
    if (!s.run_until(probe->done, timeout)) return false;
    return probe->ec && probe->n == 0;
}

bool HttpClient::peer_closed(std::chrono::milliseconds timeout) {
    // The kernel tells a peer's FIN (POLLRDHUP) or reset (POLLHUP, POLLERR) whatever is left to read.
    pollfd fd{.fd = state_->lowest().native_handle(), .events = POLLRDHUP, .revents = 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
    return ready == 1 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::string HttpClient::tls_version() const {
    // SSL_get_version gives a name such as "TLSv1.3"; a plain connection gives an empty string.
    return state_->tls ? SSL_get_version(state_->tls->native_handle()) : "";
}

void HttpClient::close() {
    error_code ec;
    // An error from closing is ignored.
    state_->lowest().close(ec);
}

// Copies each header as a name and value pair, in order, keeping duplicates.
Headers headers_of(const HttpClient::Response& res) {
    Headers out;
    for (const auto& field : res) out.emplace_back(field.name_string(), field.value());
    return out;
}

}  // namespace jix::testing
