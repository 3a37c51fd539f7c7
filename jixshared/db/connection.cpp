#include "jixshared/db/connection.hpp"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>
#include <utility>

#include "jixshared/util/error.hpp"
#include "jixshared/util/fiber.hpp"

namespace jix::db {
namespace {

// The client library keeps process-wide state that must be set up once, before the first connection, and not
// concurrently from several threads (mysql_init would do it lazily, but without a lock). Per-thread set-up is not
// needed: mysql_thread_init has been a deprecated no-op since Connector/C 3.0.
void init_library_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (mysql_library_init(0, nullptr, nullptr) != 0) {
            throw jix::Error("Could not initialise the database client library");
        }
    });
}

// Errors after which the session is gone or its state unknown. Errors the server reports about a statement
// (a duplicate key, a syntax error, a deadlock) leave the connection usable.
bool leaves_connection_unusable(unsigned code) {
    switch (code) {
        case CR_UNKNOWN_ERROR:
        case CR_SOCKET_CREATE_ERROR:
        case CR_CONNECTION_ERROR:
        case CR_CONN_HOST_ERROR:
        case CR_IPSOCK_ERROR:
        case CR_SERVER_HANDSHAKE_ERR:
        case CR_SERVER_GONE_ERROR:
        case CR_SERVER_LOST:
        case CR_COMMANDS_OUT_OF_SYNC:
        case CR_SERVER_LOST_EXTENDED:
        case CR_ERR_NET_READ:
        case CR_ERR_NET_WRITE:
        case ER_SERVER_SHUTDOWN:
        case ER_CONNECTION_KILLED:
        // The server closes the connection after any of these.
        case ER_NET_PACKET_TOO_LARGE:
        case ER_NET_READ_ERROR_FROM_PIPE:
        case ER_NET_FCNTL_ERROR:
        case ER_NET_PACKETS_OUT_OF_ORDER:
        case ER_NET_UNCOMPRESS_ERROR:
        case ER_NET_READ_ERROR:
        case ER_NET_READ_INTERRUPTED:
        case ER_NET_ERROR_ON_WRITE:
        case ER_NET_WRITE_INTERRUPTED:
            return true;
        default:
            return false;
    }
}

// Runs one call of the client library that may wait for the server. On a plain thread that is the blocking call
// itself, bounded by the read and write time-outs set when connecting; on a fiber it is the call's non-blocking
// form, the fiber suspended (and its thread serving others) whenever the socket is not ready, until `deadline`:
// then the library is told that the wait timed out, the call fails as on a lost connection and `timed_out` is set.
template <class Result, class Blocking, class Start, class Cont>
Result call(MYSQL* mysql, jix::SocketWatch& watch, std::chrono::steady_clock::time_point deadline, bool& timed_out,
            Blocking blocking, Start start, Cont cont) {
    if (jix::Fiber::current() == nullptr) return blocking();
    Result result{};
    int status = start(&result);
    while (status != 0) {
        const bool write = (status & MYSQL_WAIT_READ) == 0 && (status & MYSQL_WAIT_WRITE) != 0;
        if (jix::wait_socket(static_cast<int>(mysql_get_socket(mysql)), write, watch, deadline)) {
            status = cont(&result, write ? MYSQL_WAIT_WRITE : MYSQL_WAIT_READ);
        } else {
            timed_out = true;
            status = cont(&result, MYSQL_WAIT_TIMEOUT);
        }
    }
    return result;
}

// call() for a library function `name` whose non-blocking forms are `name`_start and `name`_cont, with the library's
// handle `handle` (the MYSQL or the MYSQL_STMT) as its first argument, on the connection `mysql_` whose socket's
// registration `watch_` keeps, waiting until `wait_deadline()` and noting a time-out in `timed_out_` (members of the
// caller).
#define JIX_DB_CALL(Result, name, handle, ...)                                                                \
    call<Result>(                                                                                             \
        mysql_, watch_, wait_deadline(), timed_out_, [&] { return name(handle __VA_OPT__(, ) __VA_ARGS__); }, \
        [&](Result* result) { return name##_start(result, handle __VA_OPT__(, ) __VA_ARGS__); },              \
        [&](Result* result, int status) { return name##_cont(result, handle, status); })

// Values of text and bytes are first fetched into a buffer of this size; longer ones are read afterwards with
// mysql_stmt_fetch_column into a buffer of their exact length, so values of any size come back whole.
constexpr unsigned long INLINE_FETCH_BYTES = 256;

// Where one result column lands while a row is fetched.
struct ColumnSlot {
    enum class Kind { Signed, Unsigned, Float, Double, Decimal, Bytes } kind = Kind::Bytes;
    std::int64_t integer = 0;
    float single = 0;
    double real = 0;
    char bytes[INLINE_FETCH_BYTES];
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool truncated = 0;
};

// A FLOAT column's value as the double its shortest decimal form names: a stored 0.1f reads 0.1, not
// 0.100000001490116, so arithmetic on it (0.1 x 10 is 1, not a ceiling of 2) and the JSON written from it see the
// number that was stored.
double widen_float(float value) {
    if (!std::isfinite(value)) return static_cast<double>(value);
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    double widened = static_cast<double>(value);
    std::from_chars(text, written.ptr, widened);
    return widened;
}

// Frees what a statement's execution left behind (metadata, buffered rows), on every way out of run().
class ResultGuard {
public:
    ResultGuard(MYSQL* mysql, jix::SocketWatch& watch, std::chrono::steady_clock::time_point deadline, bool& timed_out,
                MYSQL_STMT* stmt)
        : mysql_(mysql), watch_(watch), deadline_(deadline), timed_out_(timed_out), stmt_(stmt) {}
    ~ResultGuard() {
        if (meta_ != nullptr) mysql_free_result(meta_);
        // Rows the statement answered and nobody fetched are read off the socket here.
        JIX_DB_CALL(my_bool, mysql_stmt_free_result, stmt_);
    }
    ResultGuard(const ResultGuard&) = delete;
    ResultGuard& operator=(const ResultGuard&) = delete;
    MYSQL_RES* meta_ = nullptr;

private:
    std::chrono::steady_clock::time_point wait_deadline() const noexcept { return deadline_; }

    MYSQL* mysql_;
    jix::SocketWatch& watch_;
    std::chrono::steady_clock::time_point deadline_;
    bool& timed_out_;
    MYSQL_STMT* stmt_;
};

}  // namespace

Connection Connection::connect(const ConnectOptions& options, const SessionLimits& limits, Clock::time_point deadline) {
    init_library_once();
    const auto started = Clock::now();
    MYSQL* mysql = mysql_init(nullptr);
    if (mysql == nullptr) throw jix::Error("Could not allocate a database connection handle");

    const unsigned int connect_timeout =
        static_cast<unsigned int>(std::max<std::int64_t>(1, limits.connect_timeout.count()));
    const my_bool reconnect = 0;
    const unsigned int local_infile = 0;
    mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    if (limits.statement_timeout.count() > 0) {
        // The library counts whole seconds: a plain thread's blocking calls wait up to the next.
        const unsigned int seconds =
            static_cast<unsigned int>(std::chrono::ceil<std::chrono::seconds>(limits.statement_timeout).count());
        mysql_optionsv(mysql, MYSQL_OPT_READ_TIMEOUT, &seconds);
        mysql_optionsv(mysql, MYSQL_OPT_WRITE_TIMEOUT, &seconds);
    }
    // Sent as the session's first statement, right after the login. Every transaction reads the rows as committed
    // when each statement begins and locks only the rows it writes or reads with a lock, never the gaps between
    // them nor, shared, the rows an INSERT ... SELECT copies (as REPEATABLE READ, the server's default, does). Galera
    // certifies a transaction by the rows it writes alone: a replicated write that waited for such a lock, held by
    // a transaction of this node already certified and waiting to commit after it, would stall the node's commits
    // and through flow control the whole cluster. A check that decides a write takes a lock row first and then
    // reads as committed (lock_row.hpp), at this level as at any other. The level is set by the statement that every
    // server version takes (the variable behind it was renamed); the lock wait bounds follow in a second statement.
    // The library runs its init commands in the order given.
    mysql_optionsv(mysql, MYSQL_INIT_COMMAND, "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED");
    if (limits.lock_wait_timeout.count() > 0) {
        const std::string bounds = fmt::format("SET SESSION lock_wait_timeout={0}, innodb_lock_wait_timeout={0}",
                                               limits.lock_wait_timeout.count());
        mysql_optionsv(mysql, MYSQL_INIT_COMMAND, bounds.c_str());
    }
    mysql_optionsv(mysql, MYSQL_OPT_RECONNECT, &reconnect);
    mysql_optionsv(mysql, MYSQL_OPT_LOCAL_INFILE, &local_infile);
    mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // Calls made on a fiber use the library's non-blocking forms (call() below); plain threads still block.
    mysql_options(mysql, MYSQL_OPT_NONBLOCK, nullptr);

    // The set-up is awaited through the non-blocking form, on any thread, so that it ends by a time of ours to the
    // millisecond: the blocking form's bound is connect_timeout in whole seconds (which this library applies to the
    // login and the session settings too, others the read timeout). The login and the settings are bounded as a
    // statement is, at most statement_timeout after connect_timeout, and never past the caller's deadline.
    auto until = deadline;
    if (limits.statement_timeout.count() > 0) {
        until = std::min(until, started + std::chrono::seconds(connect_timeout) + limits.statement_timeout);
    }
    const bool via_socket = !options.unix_socket.empty();
    const char* host = via_socket || options.host.empty() ? nullptr : options.host.c_str();
    const char* database = options.database.empty() ? nullptr : options.database.c_str();
    MYSQL* connected = nullptr;
    bool late = false;
    // No CLIENT_FOUND_ROWS: affected rows are the rows a statement really changed.
    int status =
        mysql_real_connect_start(&connected, mysql, host, options.user.c_str(), options.password.c_str(), database,
                                 options.port, via_socket ? options.unix_socket.c_str() : nullptr, 0);
    while (status != 0) {
        // The library's own time-outs (the connect timeout, the read timeout) come as a wait with a time-out.
        auto wait_until = until;
        if ((status & MYSQL_WAIT_TIMEOUT) != 0) {
            wait_until =
                std::min(wait_until, Clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql)));
        }
        const bool write = (status & MYSQL_WAIT_READ) == 0 && (status & MYSQL_WAIT_WRITE) != 0;
        const int fd = static_cast<int>(mysql_get_socket(mysql));
        if (fd >= 0 && jix::poll_socket(fd, write, wait_until)) {
            status = mysql_real_connect_cont(&connected, mysql, write ? MYSQL_WAIT_WRITE : MYSQL_WAIT_READ);
        } else {
            late = Clock::now() >= until;
            status = mysql_real_connect_cont(&connected, mysql, MYSQL_WAIT_TIMEOUT);
        }
    }
    if (connected == nullptr) {
        // The client library's messages name the user and host, never the password.
        DbError error = late ? DbError(mysql_errno(mysql) != 0 ? mysql_errno(mysql) : CR_SERVER_LOST, "HY000",
                                       "The database server did not answer in time")
                             : DbError(mysql_errno(mysql), mysql_sqlstate(mysql), mysql_error(mysql));
        mysql_close(mysql);
        throw error;
    }
    Connection conn(mysql, options);
    conn.statement_timeout_ = limits.statement_timeout;
    return conn;
}

Connection::Connection(st_mysql* mysql, ConnectOptions options) : mysql_(mysql), options_(std::move(options)) {}

Connection::Clock::time_point Connection::wait_deadline() const noexcept {
    auto deadline = Clock::time_point::max();
    if (statement_timeout_.count() > 0) deadline = Clock::now() + statement_timeout_;
    if (deadline_ && *deadline_ < deadline) deadline = *deadline_;
    return deadline;
}

Connection::Connection(Connection&& other) noexcept
    : mysql_(std::exchange(other.mysql_, nullptr)),
      options_(std::move(other.options_)),
      broken_(other.broken_),
      implicit_transactions_(other.implicit_transactions_),
      last_insert_id_(other.last_insert_id_),
      unread_reply_(std::exchange(other.unread_reply_, false)),
      owed_since_(other.owed_since_),
      watch_(std::move(other.watch_)),
      statement_timeout_(other.statement_timeout_),
      deadline_(other.deadline_),
      timed_out_(other.timed_out_),
      stmt_lru_(std::move(other.stmt_lru_)),
      stmt_index_(std::move(other.stmt_index_)) {
    other.stmt_lru_.clear();
    other.stmt_index_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        mysql_ = std::exchange(other.mysql_, nullptr);
        options_ = std::move(other.options_);
        broken_ = other.broken_;
        implicit_transactions_ = other.implicit_transactions_;
        last_insert_id_ = other.last_insert_id_;
        unread_reply_ = std::exchange(other.unread_reply_, false);
        owed_since_ = other.owed_since_;
        watch_ = std::move(other.watch_);
        statement_timeout_ = other.statement_timeout_;
        deadline_ = other.deadline_;
        timed_out_ = other.timed_out_;
        stmt_lru_ = std::move(other.stmt_lru_);
        stmt_index_ = std::move(other.stmt_index_);
        other.stmt_lru_.clear();
        other.stmt_index_.clear();
    }
    return *this;
}

Connection::~Connection() {
    close();
}

void Connection::close() noexcept {
    watch_.registration.reset();  // first: the socket stays open while its registration lasts
    // The session goes first, its statements with it: the server frees them as it ends the session, and the client
    // library detaches them from the handle, so that freeing them below sends and reads nothing. Closed the other
    // way round, a statement whose rows were never read whole would read them off the socket first, and an answer
    // still owed would have to be read before anything else: a broken connection could keep its thread waiting.
    if (mysql_ != nullptr) mysql_close(mysql_);
    mysql_ = nullptr;
    unread_reply_ = false;
    for (auto& entry : stmt_lru_) mysql_stmt_close(entry.second);
    stmt_index_.clear();
    stmt_lru_.clear();
}

DbError Connection::make_error(unsigned code, const char* sqlstate, const char* text) {
    if (timed_out_) {
        // The answer may still come: the session can serve nobody else.
        broken_ = true;
        return DbError(code != 0 ? code : CR_SERVER_LOST, "HY000", "The database server did not answer in time");
    }
    if (leaves_connection_unusable(code)) broken_ = true;
    return DbError(code, sqlstate != nullptr ? sqlstate : "HY000", text != nullptr ? text : "");
}

DbError Connection::connection_error() {
    return make_error(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_));
}

DbError Connection::statement_error(st_mysql_stmt* stmt) {
    return make_error(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

std::uint64_t Connection::connection_id() const {
    return mysql_thread_id(mysql_);
}

bool Connection::ping() {
    read_unread_reply();
    if (!broken() && JIX_DB_CALL(int, mysql_ping, mysql_) != 0) broken_ = true;
    return !broken();
}

void Connection::open_transactions_implicitly() {
    read_unread_reply();
    if (JIX_DB_CALL(my_bool, mysql_autocommit, mysql_, 0) != 0) throw connection_error();
    implicit_transactions_ = true;
}

bool Connection::in_transaction() noexcept {
    read_unread_reply();
    unsigned int status = 0;
    if (mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return true;  // assume the worst
    return (status & SERVER_STATUS_IN_TRANS) != 0;
}

Connection::IdleState Connection::idle_state() noexcept {
    read_unread_reply();
    if (broken()) return IdleState::closed;
    const int fd = static_cast<int>(mysql_get_socket(mysql_));
    char byte = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return IdleState::closed;
        if (n > 0) return IdleState::unknown;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? IdleState::open : IdleState::closed;
    }
}

std::string Connection::escape_string(std::string_view text) const {
    // The library writes at most two bytes per input byte plus a terminating NUL.
    std::string out(text.size() * 2 + 1, '\0');
    const unsigned long n = mysql_real_escape_string(mysql_, out.data(), text.data(), text.size());
    // (unsigned long)-1 reports a text the connection's character set cannot escape safely.
    if (n > text.size() * 2) throw Error("The text cannot be escaped for this connection");
    out.resize(n);
    return out;
}

void Connection::commit_unawaited() {
    read_unread_reply();
    if (JIX_DB_CALL(int, mysql_send_query, mysql_, "COMMIT", 6) != 0) throw connection_error();
    unread_reply_ = true;
    owed_since_ = Clock::now();
}

bool Connection::ping_unawaited() noexcept {
    read_unread_reply();
    if (broken()) return false;
    // DO touches no table: with autocommit off it opens no transaction either.
    if (JIX_DB_CALL(int, mysql_send_query, mysql_, "DO 0", 4) != 0) {
        broken_ = true;
        return false;
    }
    unread_reply_ = true;
    owed_since_ = Clock::now();
    return true;
}

bool Connection::await_owed_answer(Clock::time_point until) noexcept {
    if (!unread_reply_ || broken()) return true;
    const int fd = static_cast<int>(mysql_get_socket(mysql_));
    if (fd < 0) return true;  // reading the answer reports the lost link
    const auto overdue = statement_timeout_.count() > 0 ? owed_since_ + statement_timeout_ : Clock::time_point::max();
    // The answer's first bytes show on the socket: the COMMIT or ping was sent after everything the library read.
    // Mostly they are there already, which a look without waiting tells: a wait on a fiber costs a turn of its
    // thread's loop and a timer, on every request.
    pollfd arrived{fd, POLLIN, 0};
    if (::poll(&arrived, 1, 0) != 0) return true;  // an error too: reading the answer reports it
    if (jix::wait_socket(fd, false, watch_, std::min(until, overdue))) return true;
    if (Clock::now() < overdue) return false;
    // Later than any call's answer may be: the session can serve nobody else.
    timed_out_ = true;
    return true;
}

void Connection::read_unread_reply() noexcept {
    if (!unread_reply_) return;
    unread_reply_ = false;
    // A broken connection is closed, never used again: its answer is nobody's.
    if (broken()) return;
    if (JIX_DB_CALL(my_bool, mysql_read_query_result, mysql_) == 0) return;
    // The transaction that COMMIT ended wrote nothing and its caller has gone on; only the session matters now. A
    // lost link marks the connection broken; a refused COMMIT may leave the transaction open, so it is rolled back.
    if (leaves_connection_unusable(mysql_errno(mysql_))) broken_ = true;
    if (!broken_ && JIX_DB_CALL(int, mysql_real_query, mysql_, "ROLLBACK", 8) != 0) broken_ = true;
}

void Connection::exec_text(std::string_view sql) {
    read_unread_reply();
    if (JIX_DB_CALL(int, mysql_real_query, mysql_, sql.data(), sql.size()) != 0) throw connection_error();
    // A statement may answer with a result set (SHOW, SELECT); read it and throw it away so the connection is
    // ready for the next command.
    // A CALL answers several results; all of them are read.
    for (;;) {
        MYSQL_RES* result = JIX_DB_CALL(MYSQL_RES*, mysql_store_result, mysql_);
        if (result != nullptr) {
            mysql_free_result(result);  // stored whole: nothing left to read
        } else if (mysql_field_count(mysql_) != 0) {
            throw connection_error();
        }
        if (const std::uint64_t id = mysql_insert_id(mysql_); id != 0) last_insert_id_ = id;
        const int next = JIX_DB_CALL(int, mysql_next_result, mysql_);
        if (next < 0) break;
        if (next > 0) throw connection_error();
    }
}

st_mysql_stmt* Connection::prepared(std::string_view sql) {
    if (const auto found = stmt_index_.find(sql); found != stmt_index_.end()) {
        stmt_lru_.splice(stmt_lru_.begin(), stmt_lru_, found->second);
        return found->second->second;
    }
    // As of the latest answer, which the caller has read.
    const bool had_transaction = in_transaction();
    MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
    if (stmt == nullptr) throw connection_error();
    if (JIX_DB_CALL(int, mysql_stmt_prepare, stmt, sql.data(), sql.size()) != 0) {
        DbError error = statement_error(stmt);
        mysql_stmt_close(stmt);
        throw error;
    }
    if (stmt_lru_.size() >= STMT_CACHE_SIZE) {
        // Closing sends a few bytes and reads nothing: it never waits, also on a fiber.
        stmt_index_.erase(stmt_lru_.back().first);
        mysql_stmt_close(stmt_lru_.back().second);
        stmt_lru_.pop_back();
    }
    stmt_lru_.emplace_front(std::string(sql), stmt);
    stmt_index_.emplace(stmt_lru_.front().first, stmt_lru_.begin());
    if (had_transaction) confirm_transaction_survived_prepare();
    return stmt;
}

void Connection::confirm_transaction_survived_prepare() {
    // The server answers a prepare while it runs it, and only then looks whether the cluster aborted the session's
    // transaction meanwhile (for another node's write that needed its locks): such an abort rolls the transaction
    // back after the answer has gone out, and no later answer reports it. The session would then run the caller's
    // next statements in a new transaction, without the locks and writes of the old one, and commit them. A statement
    // that touches no table opens no transaction, so its answer's status shows whether the old one is still open.
    exec_text("DO 0");
    if (!in_transaction()) {
        throw DbError(ER_LOCK_DEADLOCK, "40001",
                      "The transaction was rolled back while a statement was prepared: it met another transaction");
    }
}

std::uint64_t Connection::exec_params(std::string_view sql, std::span<const Param> params) {
    std::uint64_t changed = 0;
    run(sql, params, nullptr, false, &changed);
    return changed;
}

std::vector<Row> Connection::query_params(std::string_view sql, std::span<const Param> params, bool first_only) {
    std::vector<Row> rows;
    run(sql, params, &rows, first_only, nullptr);
    return rows;
}

void Connection::run(std::string_view sql, std::span<const Param> params, std::vector<Row>* rows, bool first_only,
                     std::uint64_t* changed) {
    read_unread_reply();
    MYSQL_STMT* stmt = prepared(sql);
    const unsigned long expected = mysql_stmt_param_count(stmt);
    if (expected != params.size()) {
        throw jix::Error(fmt::format("The statement takes {} parameters, {} were given", expected, params.size()));
    }

    // The library treats a parameter without a buffer as NULL, so an empty text or blob points at a real byte.
    static char empty_bytes[1] = {0};
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<unsigned long> lengths(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        MYSQL_BIND& b = binds[i];
        const Param& p = params[i];
        auto bind_bytes = [&](std::string_view bytes, enum_field_types type) {
            b.buffer_type = type;
            b.buffer = bytes.empty() ? empty_bytes : const_cast<char*>(bytes.data());
            b.buffer_length = bytes.size();
            lengths[i] = bytes.size();
            b.length = &lengths[i];
        };
        if (std::holds_alternative<std::monostate>(p)) {
            b.buffer_type = MYSQL_TYPE_NULL;
        } else if (const auto* v = std::get_if<std::int64_t>(&p)) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = const_cast<std::int64_t*>(v);
        } else if (const auto* u = std::get_if<std::uint64_t>(&p)) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = const_cast<std::uint64_t*>(u);
            b.is_unsigned = 1;
        } else if (const auto* d = std::get_if<double>(&p)) {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = const_cast<double*>(d);
        } else if (const auto* t = std::get_if<Text>(&p)) {
            bind_bytes(t->text, MYSQL_TYPE_STRING);
        } else {
            // Bound as binary data: the server stores the bytes as they are, with no character set conversion.
            bind_bytes(std::get<Blob>(p).bytes, MYSQL_TYPE_BLOB);
        }
    }
    if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) throw statement_error(stmt);

    try {
        execute(stmt, rows, first_only, changed);
    } catch (...) {
        // A statement that failed on its way, above all one whose rows were cut short by an error after the result
        // header (a deadlock or a lock wait met while its rows were read), stays in a state in which the client
        // library's next execution of it would first wait for the rest of a result the server never sends. It is
        // never reused: the next use prepares it afresh.
        discard_statement(sql);
        throw;
    }
}

void Connection::discard_statement(std::string_view sql) noexcept {
    // A broken connection is closed as a whole, its statements with it.
    if (broken()) return;
    const auto found = stmt_index_.find(sql);
    if (found == stmt_index_.end()) return;
    const auto entry = found->second;
    stmt_index_.erase(found);
    MYSQL_STMT* stmt = entry->second;
    stmt_lru_.erase(entry);
    // Its result is over (read, failed or drained by the guard): closing sends a few bytes and reads nothing.
    mysql_stmt_close(stmt);
}

void Connection::execute(st_mysql_stmt* stmt, std::vector<Row>* rows, bool first_only, std::uint64_t* changed) {
    ResultGuard guard(mysql_, watch_, wait_deadline(), timed_out_, stmt);
    if (JIX_DB_CALL(int, mysql_stmt_execute, stmt) != 0) throw statement_error(stmt);
    if (const std::uint64_t id = mysql_stmt_insert_id(stmt); id != 0) last_insert_id_ = id;

    const unsigned field_count = mysql_stmt_field_count(stmt);
    if (rows == nullptr) {
        // The changed-rows count. The rows of a statement that answers some are read and dropped (by the guard): an
        // error that ends them (a deadlock met while they were read) is the statement's, as for a query.
        if (field_count != 0 && JIX_DB_CALL(int, mysql_stmt_store_result, stmt) != 0) throw statement_error(stmt);
        if (changed != nullptr) *changed = field_count == 0 ? mysql_stmt_affected_rows(stmt) : 0;
        return;
    }
    if (field_count == 0) return;

    guard.meta_ = mysql_stmt_result_metadata(stmt);
    if (guard.meta_ == nullptr) throw statement_error(stmt);
    const MYSQL_FIELD* fields = mysql_fetch_fields(guard.meta_);
    if (JIX_DB_CALL(int, mysql_stmt_store_result, stmt) != 0) throw statement_error(stmt);

    std::vector<ColumnSlot> slots(field_count);
    std::vector<MYSQL_BIND> out(field_count);
    for (unsigned i = 0; i < field_count; ++i) {
        ColumnSlot& slot = slots[i];
        MYSQL_BIND& b = out[i];
        b.is_null = &slot.is_null;
        b.length = &slot.length;
        b.error = &slot.truncated;
        switch (fields[i].type) {
            case MYSQL_TYPE_TINY:
            case MYSQL_TYPE_SHORT:
            case MYSQL_TYPE_INT24:
            case MYSQL_TYPE_LONG:
            case MYSQL_TYPE_LONGLONG:
            case MYSQL_TYPE_YEAR:
                // Every integer column is read as 64 bits; the signedness comes from the column.
                slot.kind =
                    (fields[i].flags & UNSIGNED_FLAG) != 0 ? ColumnSlot::Kind::Unsigned : ColumnSlot::Kind::Signed;
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &slot.integer;
                b.is_unsigned = slot.kind == ColumnSlot::Kind::Unsigned;
                break;
            case MYSQL_TYPE_FLOAT:
                // Fetched as the 4-byte float the column holds; widened when the row is built.
                slot.kind = ColumnSlot::Kind::Float;
                b.buffer_type = MYSQL_TYPE_FLOAT;
                b.buffer = &slot.single;
                break;
            case MYSQL_TYPE_DOUBLE:
                slot.kind = ColumnSlot::Kind::Double;
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &slot.real;
                break;
            default:
                slot.kind = fields[i].type == MYSQL_TYPE_NEWDECIMAL || fields[i].type == MYSQL_TYPE_DECIMAL
                                ? ColumnSlot::Kind::Decimal
                                : ColumnSlot::Kind::Bytes;
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = slot.bytes;
                b.buffer_length = INLINE_FETCH_BYTES;
                break;
        }
    }
    if (mysql_stmt_bind_result(stmt, out.data()) != 0) throw statement_error(stmt);

    // The rows are stored: fetching them reads memory only.
    for (;;) {
        const int rc = mysql_stmt_fetch(stmt);
        if (rc == MYSQL_NO_DATA) break;
        if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) throw statement_error(stmt);
        std::vector<Row::Value> values(field_count);
        for (unsigned i = 0; i < field_count; ++i) {
            const ColumnSlot& slot = slots[i];
            if (slot.is_null) continue;
            switch (slot.kind) {
                case ColumnSlot::Kind::Signed:
                    values[i] = slot.integer;
                    break;
                case ColumnSlot::Kind::Unsigned:
                    values[i] = static_cast<std::uint64_t>(slot.integer);
                    break;
                case ColumnSlot::Kind::Float:
                    values[i] = widen_float(slot.single);
                    break;
                case ColumnSlot::Kind::Double:
                    values[i] = slot.real;
                    break;
                case ColumnSlot::Kind::Decimal:
                case ColumnSlot::Kind::Bytes: {
                    std::string bytes;
                    if (slot.length <= INLINE_FETCH_BYTES) {
                        bytes.assign(slot.bytes, slot.length);
                    } else {
                        bytes.resize(slot.length);
                        unsigned long length = 0;
                        my_bool truncated = 0;
                        MYSQL_BIND whole{};
                        whole.buffer_type = MYSQL_TYPE_STRING;
                        whole.buffer = bytes.data();
                        whole.buffer_length = bytes.size();
                        whole.length = &length;
                        whole.error = &truncated;
                        if (mysql_stmt_fetch_column(stmt, &whole, i, 0) != 0) throw statement_error(stmt);
                    }
                    if (slot.kind == ColumnSlot::Kind::Decimal) {
                        values[i] = Row::Decimal{std::move(bytes)};
                    } else {
                        values[i] = std::move(bytes);
                    }
                    break;
                }
            }
        }
        rows->emplace_back(std::move(values));
        if (first_only) break;
    }
}

#undef JIX_DB_CALL

}  // namespace jix::db
