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
// - max_size 32: the server runs one request worker per pooled connection, so this is also its database
//   concurrency; several programs per node (server and admin tool) together stay well inside MariaDB's default
//   max_connections of 151. Measured on 6 cores with bench/run's reference (the request's own statements sent
//   straight to MariaDB): doubling the connections to 64 gave the one-row read only about 10 % more (36,800 ->
//   40,500 transactions/s), while each worker is a thread the host must switch to and from on every database round
//   trip, which the profile of the server under load shows as its largest cost. The four-statement token check
//   gains more from 64 (10,400 -> 16,600/s), but its wait is inside the database, not in the server: 32 keeps
//   thread switches down at the cost of some peak throughput on reads that hold many statements. The server itself
//   at 64 workers and connections, on a quiet 8-CPU machine, was no faster: `POST /_ver` 19,200 requests/s against
//   20,000 and 21,600 in two runs at 32, the token check 12,400 against 13,700 and 15,800.
// - acquire_timeout 10 s: workers and connections are sized together, so a wait normally lasts one request's
//   duration; a caller still waiting after 10 s is better told the service is unavailable than kept hanging.
// - idle_check 30 s: a connection that sat unused for longer may have been cut meanwhile without its socket showing
//   it (a Galera node leaving, a link lost), so it is pinged before it is handed out again; below that the round
//   trip is not worth it. A server that closed the connection (a restart, wait_timeout) shows on the socket, which
//   is read without a round trip every time.
// - implicit_transactions: the connections run with autocommit off (Connection::open_transactions_implicitly),
//   so a Tx costs no START TRANSACTION round trip; for pools whose every statement runs inside a Tx.
struct PoolOptions {
    std::size_t max_size = 32;
    std::chrono::milliseconds acquire_timeout{10000};
    std::chrono::seconds idle_check{30};
    bool implicit_transactions = false;
};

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
    // Thread-safe.
    Lease acquire();

    // Connections open now, leased and idle together (for diagnostics and tests).
    std::size_t size() const;
    // Idle connections waiting to be leased.
    std::size_t idle() const;
    // The most connections the pool opens at once (PoolOptions::max_size).
    std::size_t max_size() const noexcept;

    const ConnectOptions& options() const noexcept;

private:
    std::shared_ptr<detail::PoolState> state_;
};

}  // namespace jix::db
