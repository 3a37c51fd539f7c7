// A bounded pool of database connections, shared by every task of a program (hold it as std::shared_ptr<Pool>).
// Connections are opened lazily, on demand, and kept open for reuse.
//
//     auto pool = std::make_shared<jix::db::Pool>(options);
//     jix::db::Lease lease = pool->acquire();       // throws when no connection can be had
//     jix::db::Tx tx(*lease);
//     ...
//     tx.commit();                                   // the Tx ends before the Lease, which returns the connection
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "jixshared/db/connect_options.hpp"
#include "jixshared/db/connection.hpp"

namespace jix::db {

// Sizes and time-outs of a Pool. Why these defaults:
// - max_size 32: the server lets as many requests have work out at once as the pool has connections (so their
//   fibers rarely wait for one), which makes this its database concurrency; several programs per node (server and
//   admin tool) together stay well inside MariaDB's default max_connections of 151. Measured with bench/run's
//   reference (the request's own statements sent straight to MariaDB): on 6 cores, 64 connections gave the one-row
//   read only about 10 % more than 32 (36,800 -> 40,500 transactions/s), the four-statement token check more
//   (10,400 -> 16,600/s), its wait being inside the database. The server itself gained nothing from 64, on a quiet
//   8-CPU machine: with a request worker thread per connection, `POST /_ver` 19,200 requests/s against 20,000 and
//   21,600 in two runs at 32, the token check 12,400 against 13,700 and 15,800; with the work on fibers of the
//   network threads (4-second wrk runs, two at 64, four at 32), `POST /_ver` 36,800 and 41,700 against 30,400 to
//   37,100, the token check 16,900 and 20,800 against 17,100 to 19,400, MariaDB spending as much CPU per request
//   either way. That is within the runs' noise, so the smaller share of max_connections wins.
// - acquire_timeout 10 s: request turns and connections are sized together, so a wait normally lasts one request's
//   duration; a caller still waiting after 10 s is better told the service is unavailable than kept hanging.
// - idle_check 30 s: a connection that sat unused for longer may have been cut meanwhile without its socket showing
//   it (a Galera node leaving, a link lost), so it is pinged before it is handed out again; below that the round
//   trip is not worth it. A server that closed the connection (a restart, wait_timeout) shows on the socket, which
//   is read without a round trip every time.
// - implicit_transactions: the connections run with autocommit off (Connection::open_transactions_implicitly),
//   so a Tx costs no START TRANSACTION round trip; for pools whose every statement runs inside a Tx.
// - connect_timeout 5 s: a server that does not even greet within that is not going to serve a waiting request;
//   acquire() shortens it to what is left of the caller's deadline. The login and the session settings after the
//   greeting are bounded as a statement is (statement_timeout), and the whole set-up by the caller's deadline.
// - statement_timeout and lock_wait_timeout: none by default (the admin program's schema upgrades may run long
//   statements on purpose). The server uses STATEMENT_TIMEOUT and LOCK_WAIT_TIMEOUT below.
struct PoolOptions {
    std::size_t max_size = 32;
    std::chrono::milliseconds acquire_timeout{10000};
    std::chrono::seconds idle_check{30};
    bool implicit_transactions = false;
    std::chrono::seconds connect_timeout{5};
    std::chrono::milliseconds statement_timeout{0};
    std::chrono::seconds lock_wait_timeout{0};
};

// The server's bounds on a database that stops answering (a frozen host, a network partition, a Galera node that
// lost its quorum, a backup's global read lock):
// - STATEMENT_TIMEOUT 30 s: the longest the server waits for the answer to one call (Connection's SessionLimits).
//   Every statement of a request is a short read or write of a few rows, answered in milliseconds even under load;
//   30 s is far beyond any of them, yet ends a request at a frozen database well before a client or a load
//   balancer gives up on it (they commonly wait 60 s). The connection is retired: its answer may still come.
// - LOCK_WAIT_TIMEOUT 20 s, the sessions' lock_wait_timeout and innodb_lock_wait_timeout (MariaDB's defaults are a
//   day and 50 s): a write blocked by a global read lock (a backup, a state transfer) or by another transaction's
//   rows fails with the server's own lock wait error, the connection staying usable, before STATEMENT_TIMEOUT would
//   retire the connection. Below it, so that the server's error comes first.
inline constexpr std::chrono::milliseconds STATEMENT_TIMEOUT{30'000};
inline constexpr std::chrono::seconds LOCK_WAIT_TIMEOUT{20};

namespace detail {
struct PoolState;
}

// One connection taken from a Pool, returned to it when the Lease is destroyed, unless the connection is broken:
// then it is closed and never handed out again. A Lease may outlive the Pool object it came from.
class Lease {
public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    Connection& operator*() const noexcept { return *conn_; }
    Connection* operator->() const noexcept { return conn_.get(); }

private:
    friend class Pool;
    Lease(std::shared_ptr<detail::PoolState> state, std::unique_ptr<Connection> conn) noexcept;
    void release() noexcept;

    std::shared_ptr<detail::PoolState> state_;
    std::unique_ptr<Connection> conn_;
};

class Pool {
public:
    // Remembers the options; contacts no server (an unreachable server or a wrong password shows in acquire()).
    explicit Pool(ConnectOptions options, PoolOptions pool_options = {});
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // An idle connection (one whose server has closed it is dropped; one that sat idle longer than idle_check, or
    // shows bytes nobody asked for, is pinged first and dropped when that fails), else a new one while fewer than
    // max_size are open, else waits up to acquire_timeout for one to be returned. Throws the client's DbError when
    // connecting fails (never naming the password), or jix::Error("Timed out waiting for a database connection").
    // Thread-safe. On a fiber neither the wait nor the connecting holds the fiber's thread: connecting runs on a
    // thread that may block, and a fiber waiting for a returned connection looks again every millisecond. At most
    // two connections are opened at once (each holds such a thread up to connect_timeout plus statement_timeout
    // when the server does not answer, never past the caller's deadline); other callers wait meanwhile as for a
    // returned one.
    //
    // An idle connection's check waits for the answers it needs (the one owed for the last read-only COMMIT, a
    // ping's) no later than the caller's deadline, and reads them within statement_timeout once they begin to
    // arrive. A deadline that passes, before or during the check, never breaks a healthy connection: a caller whose
    // deadline has passed gets the timeout before any idle connection is touched, and one whose deadline ends the
    // wait for an answer leaves the connection to the pool, still owing it, for the next caller. No lease is handed
    // out once the deadline has passed: a check that ends after it, the connection found healthy, gives the timeout
    // and leaves the connection to the pool too. An answer not begun within statement_timeout of its command never
    // comes: that connection is closed.
    Lease acquire();
    // The same, waiting no later than `deadline` (nor longer than acquire_timeout): for a caller whose whole wait,
    // of which this is the last part, has one bound.
    Lease acquire(std::chrono::steady_clock::time_point deadline);

    // Connections open now, leased and idle together (for diagnostics and tests).
    std::size_t size() const;
    // Idle connections waiting to be leased.
    std::size_t idle() const;
    // The most connections the pool opens at once (PoolOptions::max_size).
    std::size_t max_size() const noexcept;
    // How long acquire() waits at most (PoolOptions::acquire_timeout).
    std::chrono::milliseconds acquire_timeout() const noexcept;

    const ConnectOptions& options() const noexcept;

private:
    std::shared_ptr<detail::PoolState> state_;
};

}  // namespace jix::db
