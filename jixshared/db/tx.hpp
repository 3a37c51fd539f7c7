// A database transaction on one Connection. Every record operation runs its statements on the caller's Tx.
//
//     jix::db::Tx tx(*lease);
//     tx.exec("UPDATE clusters SET last_seen_tstamp=? WHERE cluster_id=?", now, cluster_id);
//     auto row = tx.query_first("SELECT cluster_name FROM clusters WHERE cluster_id=?", cluster_id);
//     tx.commit();
//
// Parameters are C++ values bound to the statement's `?` markers in order (see param_of in value.hpp for the
// mapping); SQL text is never assembled from values.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jixshared/db/connection.hpp"
#include "jixshared/db/db_error.hpp"
#include "jixshared/db/row.hpp"
#include "jixshared/db/value.hpp"

namespace jix::db {

// How a record's reader sees other transactions' writes. Every statement reads from a snapshot of the rows committed
// when it began (sessions run at READ COMMITTED), which another request may change right after; a read that decides
// a write must keep what it read so until the transaction ends: `for_update` adds FOR UPDATE, which locks the rows
// read and nothing else (after a lock row that every competing writer takes too, the rows it guards are current).
enum class Read { snapshot, for_update };

// " FOR UPDATE" for Read::for_update, "" otherwise: the end of a SELECT written out by its record operation.
constexpr std::string_view lock_clause(Read read) {
    return read == Read::for_update ? " FOR UPDATE" : "";
}

class Tx {
public:
    // Runs START TRANSACTION on `conn`, which must outlive the Tx and run no other transaction meanwhile. Throws
    // DbError when the server refuses. On a connection that opens transactions implicitly the Tx's first statement
    // opens it instead, and a Tx that ran no statement ends without a round trip.
    explicit Tx(Connection& conn);
    // An unfinished transaction is rolled back; a failed rollback marks the connection broken. Never throws.
    ~Tx();
    Tx(Tx&& other) noexcept;
    Tx& operator=(Tx&&) = delete;
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;

    // Ends the transaction. After either call (also a failed one) the Tx is finished: statements on it throw
    // jix::Error, and a second commit or rollback does nothing. Throw DbError when the server reports a failure
    // (a failed COMMIT leaves nothing of the transaction in place). A statement's failure that ended the transaction
    // (a deadlock, a lost connection) fails the commit asked after it with that error again, whatever the caller made
    // of it: nothing is committed then. A transaction that ran only SELECTs has nothing to lose: its COMMIT is sent
    // and its answer left for the connection's next use (Connection::commit_unawaited).
    // A ROLLBACK answered with a deadlock (Galera aborted the transaction for another node's write) has the
    // transaction ended as asked: rollback then marks the Tx conflicted and does not throw.
    void commit();
    void rollback();
    // True until commit or rollback was called, or the server ended the transaction itself (a deadlock or a
    // Galera certification failure rolls the whole transaction back).
    bool active() const noexcept { return active_; }
    // True once a statement or the commit of this transaction failed because it met another transaction: a deadlock
    // (the server rolled everything back), a Galera certification conflict, or a lock wait that timed out. Whatever
    // the caller made of that error, the same work run again in a new transaction may well pass; the request
    // pipeline does so.
    bool conflicted() const noexcept { return conflicted_; }
    // Marks the transaction conflicted for a failure the server reports otherwise but that a competitor's write
    // caused: a duplicate key on a number this transaction derived from rows it read (the next version number), when
    // another node's transaction took that number first. The caller still throws its failure; the request is then
    // run again like after a deadlock.
    void note_conflict() noexcept;

    // Runs `action` once this transaction has committed, after the COMMIT succeeded, in the order registered: for
    // state outside the database that must only change once the change is visible to everyone (a cache that could
    // otherwise be refilled with the old rows before the commit). Dropped unrun when the transaction rolls back or
    // the commit fails. `action` must not throw.
    void after_commit(std::function<void()> action);

    // Writes `line` (ending in a line feed) to standard output when this transaction ends (committed, rolled back,
    // or abandoned), unless it ended on a conflict with another transaction (conflicted()): the same work then runs
    // again in a new transaction and writes its own lines, so that a request that was run again prints its lines
    // once. For the diagnostic lines that some operations print besides the task log.
    void print_when_done(std::string line);

    // Runs one statement with parameters and returns the rows it changed (the server's changed-rows count: an
    // UPDATE that writes identical values reports 0). Throws DbError.
    template <class... A>
    std::uint64_t exec(std::string_view sql, const A&... params) {
        const std::array<Param, sizeof...(A)> bound{param_of(params)...};
        return exec_params(sql, bound);
    }
    // Runs one query with parameters and returns all its rows. Throws DbError.
    template <class... A>
    std::vector<Row> query(std::string_view sql, const A&... params) {
        const std::array<Param, sizeof...(A)> bound{param_of(params)...};
        return query_params(sql, bound);
    }
    // Runs one query with parameters and returns its first row (the rest are discarded), or nullopt when it
    // returned none. Throws DbError.
    template <class... A>
    std::optional<Row> query_first(std::string_view sql, const A&... params) {
        const std::array<Param, sizeof...(A)> bound{param_of(params)...};
        return query_first_params(sql, bound);
    }

    // The same three with a parameter list built at run time (an IN list of varying length).
    std::uint64_t exec_params(std::string_view sql, std::span<const Param> params);
    std::vector<Row> query_params(std::string_view sql, std::span<const Param> params);
    std::optional<Row> query_first_params(std::string_view sql, std::span<const Param> params);

    // Runs one statement without parameters (schema DDL) and throws its result away. Throws DbError. Note that
    // MariaDB commits the open transaction implicitly before most DDL statements.
    void exec_drop(std::string_view sql);

    // The AUTO_INCREMENT value the latest statement that generated one assigned on this connection.
    std::uint64_t last_insert_id() const noexcept { return conn_->last_insert_id(); }

    // The connection itself; whatever runs on it counts as a write of this transaction, which commit and rollback
    // then end with a COMMIT or ROLLBACK of their own (on a connection that opens transactions implicitly, a
    // statement run here opens this one).
    Connection& connection() noexcept {
        opened_ = true;
        wrote_ = true;
        return *conn_;
    }

private:
    // The connection for `sql`, the transaction's next statement.
    Connection& live(std::string_view sql);
    void finish_after_failure(const DbError& e);
    // Writes the lines of print_when_done, unless the transaction met another one; either way they are gone after.
    void print_lines() noexcept;

    Connection* conn_;
    bool active_ = false;
    // True once the server has a transaction open for this Tx (started explicitly or by a statement).
    bool opened_ = false;
    // True once a statement other than a SELECT ran.
    bool wrote_ = false;
    bool conflicted_ = false;
    // The failure of a statement that ended the transaction before commit or rollback was called.
    std::optional<DbError> ended_by_;
    std::vector<std::function<void()>> after_commit_;
    std::vector<std::string> lines_;
};

}  // namespace jix::db
