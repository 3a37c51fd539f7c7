// One open connection to the database server: a thin RAII owner of the client library's handle plus a cache of the
// statements prepared on it. A Connection is used by one thread at a time; the Pool hands it out.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jixshared/db/connect_options.hpp"
#include "jixshared/db/db_error.hpp"
#include "jixshared/db/row.hpp"
#include "jixshared/db/value.hpp"
#include "jixshared/util/fiber.hpp"

struct st_mysql;
struct st_mysql_stmt;

namespace jix::db {

// How long a connection waits for its server (the pool's header says which values the server uses and why).
struct SessionLimits {
    // Connecting: the TCP connection and the server's greeting, in whole seconds (at least 1).
    std::chrono::seconds connect_timeout{5};
    // The longest wait for the server's answer to one call (a statement's execution, its rows, a COMMIT, a ping);
    // zero for none. A call that gets no answer in time fails and leaves the connection broken: its session state
    // is unknown, the answer may still come. It bounds the set-up after the greeting too (the login and the
    // session settings sent with it): a connection is open within connect_timeout plus this, or not at all.
    std::chrono::milliseconds statement_timeout{0};
    // The session's lock_wait_timeout and innodb_lock_wait_timeout (a statement waiting for a table or row lock
    // fails with the server's lock wait error after this long, the connection staying usable); zero keeps the
    // server's defaults.
    std::chrono::seconds lock_wait_timeout{0};
};

class Connection {
public:
    using Clock = std::chrono::steady_clock;

    // Opens a connection with the utf8mb4 character set, `limits`, transactions at READ COMMITTED (every statement
    // reads the rows as committed when it begins and takes no gap or shared lock), automatic reconnection off (a
    // reconnect would silently lose the session's transaction) and LOAD DATA LOCAL disabled. Affected-row counts are
    // the server's "changed rows". Throws DbError with the server's or client library's error (an unreachable host, a
    // refused login, no answer in time); the password never appears in the message. Whatever the server does, it
    // returns or throws by `deadline` (time_point::max() for none) and within the limits' bounds on connecting. It
    // holds the calling thread throughout (the name lookup cannot be waited for otherwise), also on a fiber.
    static Connection connect(const ConnectOptions& options, const SessionLimits& limits = {},
                              Clock::time_point deadline = Clock::time_point::max());

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // True once the connection has failed in a way that leaves it unusable (the server went away, the link was
    // lost or killed, a ping failed, a transaction could not be rolled back). A broken connection is never handed
    // out by the pool again.
    bool broken() const noexcept { return broken_ || timed_out_; }

    // The database named in the connect options (empty when none was).
    std::string database() const { return options_.database; }

    // The server's id of this session (CONNECTION_ID()).
    std::uint64_t connection_id() const;

    // Runs one statement without parameters through the text protocol (schema DDL, SET, KILL); any result set is
    // read and discarded. Throws DbError.
    void exec_text(std::string_view sql);

    // `text` escaped by the client library for this connection's character set and SQL mode, to stand between single
    // quotes in a statement that takes no parameters (account statements cannot bind a password): quotes,
    // backslashes, NUL and line ends are escaped.
    std::string escape_string(std::string_view text) const;

    // Prepares `sql` (or reuses the statement prepared for the same text earlier), binds `params` to its `?`
    // markers in order and executes it. Returns the number of rows the statement changed (an UPDATE that writes
    // identical values changes 0); rows that a statement answers are read and dropped. Throws DbError, or jix::Error
    // when the number of parameters does not match. A statement prepared inside a transaction costs one round trip
    // more, which checks that the transaction survived the prepare: a deadlock (DbError) when it did not.
    std::uint64_t exec_params(std::string_view sql, std::span<const Param> params);

    // As exec_params, and returns the rows of the result, read completely into memory; with `first_only` only the
    // first row is kept and the rest discarded.
    std::vector<Row> query_params(std::string_view sql, std::span<const Param> params, bool first_only = false);

    // The AUTO_INCREMENT value the latest statement that generated one assigned on this connection; 0 when none
    // did yet.
    std::uint64_t last_insert_id() const noexcept { return last_insert_id_; }

    // Checks that the server still answers. A failed ping marks the connection broken and answers false.
    bool ping();

    // Turns autocommit off for the rest of the session: the first statement outside a transaction opens one, which
    // stays open until COMMIT or ROLLBACK. A Tx then needs no START TRANSACTION of its own, one round trip less.
    // Throws DbError.
    void open_transactions_implicitly();
    bool opens_transactions_implicitly() const noexcept { return implicit_transactions_; }
    // True while the server reports a transaction open on this session, as of its latest reply.
    bool in_transaction() noexcept;

    // Sends COMMIT and returns without waiting for the answer: one round trip less. The connection reads the answer
    // before its next command or check; a failure in it is nobody's error then (a lost link marks the connection
    // broken, a refused COMMIT is followed by a ROLLBACK). Only for a transaction that wrote nothing, whose caller
    // need not know how it ended. Throws DbError when the command cannot be sent.
    void commit_unawaited();
    // Sends a statement that does nothing, as a ping whose answer is owed as the COMMIT's of commit_unawaited is:
    // for a check that must not keep its caller past the caller's deadline, yet need not give the connection up
    // when the answer is merely late (await_owed_answer). False, the connection broken, when it cannot be sent.
    bool ping_unawaited() noexcept;
    // When an answer is owed (commit_unawaited, ping_unawaited), waits until it begins to arrive or `until` has
    // passed (on a fiber the fiber waits), without reading it; true when nothing is owed. False when `until` ended
    // the wait: the connection is unchanged, still owing the answer, for a later check. An answer not begun within
    // the statement timeout of its command is one that never comes: the connection is then broken (and true is
    // answered, as the wait is over).
    bool await_owed_answer(Clock::time_point until) noexcept;

    // What the socket of an idle connection shows, read without a round trip (after the answer to a COMMIT or ping
    // sent unawaited, when one is owed, waiting for it up to the statement timeout): `closed` when the server has
    // closed or reset it (a restart, wait_timeout) or the connection is broken, `unknown` when bytes arrived that
    // nobody asked for, else `open`.
    enum class IdleState { open, closed, unknown };
    IdleState idle_state() noexcept;

    // Ends the socket's registration with the event loop of the fiber that last waited for it (see SocketWatch):
    // an idle connection wakes no loop when its owed answer arrives.
    void forget_waits() noexcept { watch_.registration.reset(); }

    // Marks the connection unusable (its session state is unknown); the pool closes it instead of reusing it.
    void mark_broken() noexcept { broken_ = true; }

    // A point in time after which no call on this connection waits any longer (it fails as one that outlived the
    // statement timeout does), on top of the statement timeout; nullopt for none. For a caller that must answer
    // by a fixed time whatever the database does (the health probe). Honoured on fibers; a plain thread's calls
    // keep only the statement timeout.
    void set_deadline(std::optional<Clock::time_point> deadline) noexcept { deadline_ = deadline; }

private:
    Connection(st_mysql* mysql, ConnectOptions options);
    // The error of the connection's last failure as a DbError, marking the connection broken when the failure
    // leaves it unusable.
    DbError connection_error();
    DbError statement_error(st_mysql_stmt* stmt);
    DbError make_error(unsigned code, const char* sqlstate, const char* text);
    // The statement prepared for `sql`, from the cache or prepared now (see exec_params for the check after a
    // prepare inside a transaction).
    st_mysql_stmt* prepared(std::string_view sql);
    void confirm_transaction_survived_prepare();
    // Takes the statement prepared for `sql` out of the cache and closes it (on a broken connection it stays, to be
    // freed with the connection).
    void discard_statement(std::string_view sql) noexcept;
    // Ends the session and frees its statements, sending no more than the session's end and reading nothing.
    void close() noexcept;
    // Reads the answer to the COMMIT sent by commit_unawaited, when one is owed (see there for a failed one).
    void read_unread_reply() noexcept;
    // Executes a prepared statement with `params` bound; returns the rows when `rows` is set (only the first with
    // `first_only`), else the changed-rows count in `changed`.
    void run(std::string_view sql, std::span<const Param> params, std::vector<Row>* rows, bool first_only,
             std::uint64_t* changed);
    // run()'s execution of `stmt`, its parameters bound, and the reading of its answer.
    void execute(st_mysql_stmt* stmt, std::vector<Row>* rows, bool first_only, std::uint64_t* changed);

    st_mysql* mysql_ = nullptr;
    ConnectOptions options_;
    bool broken_ = false;
    bool implicit_transactions_ = false;
    std::uint64_t last_insert_id_ = 0;
    // A COMMIT (or a ping) was sent whose answer is still to be read, at `owed_since_`.
    bool unread_reply_ = false;
    Clock::time_point owed_since_{};
    // When the call starting now must have its answer.
    Clock::time_point wait_deadline() const noexcept;

    // The socket's registration with the event loop of the fiber that last waited for it.
    jix::SocketWatch watch_;
    std::chrono::milliseconds statement_timeout_{0};
    std::optional<Clock::time_point> deadline_;
    // A call ended because its answer did not come in time: the connection is broken, and the error the call
    // reports says why.
    bool timed_out_ = false;
    // Prepared statements by SQL text, most recently used at the front; at most STMT_CACHE_SIZE are kept so that
    // many connections stay far below the server's max_prepared_stmt_count (16382 by default).
    std::list<std::pair<std::string, st_mysql_stmt*>> stmt_lru_;
    std::unordered_map<std::string_view, std::list<std::pair<std::string, st_mysql_stmt*>>::iterator> stmt_index_;
    static constexpr std::size_t STMT_CACHE_SIZE = 128;
};

}  // namespace jix::db
