#include "jixshared/db/tx.hpp"

#include <mysqld_error.h>

#include <cctype>
#include <cstdio>
#include <utility>

#include "jixshared/util/error.hpp"

namespace jix::db {

Tx::Tx(Connection& conn) : conn_(&conn) {
    // A statement run outside any Tx may have left a transaction open: START TRANSACTION commits it first, as
    // autocommit would have, so that this Tx starts afresh.
    if (!conn.opens_transactions_implicitly() || conn.in_transaction()) {
        conn.exec_text("START TRANSACTION");
        opened_ = true;
    }
    active_ = true;
}

Tx::Tx(Tx&& other) noexcept
    : conn_(other.conn_),
      active_(std::exchange(other.active_, false)),
      opened_(other.opened_),
      wrote_(other.wrote_),
      conflicted_(other.conflicted_),
      ended_by_(std::move(other.ended_by_)),
      after_commit_(std::move(other.after_commit_)),
      lines_(std::move(other.lines_)) {}

void Tx::after_commit(std::function<void()> action) {
    after_commit_.push_back(std::move(action));
}

namespace {

// Sends ROLLBACK. A transaction that Galera aborted for another node's write answers it with a deadlock: the server
// has rolled it back already and the session is out of it, as asked; true then. Any other failure throws.
bool rollback_met_conflict(Connection& conn) {
    try {
        conn.exec_text("ROLLBACK");
        return false;
    } catch (const DbError& e) {
        if (e.code() == ER_LOCK_DEADLOCK && !conn.broken()) return true;
        throw;
    }
}

}  // namespace

void Tx::print_when_done(std::string line) {
    lines_.push_back(std::move(line));
}

void Tx::print_lines() noexcept {
    if (!conflicted_) {
        for (const auto& line : lines_) std::fwrite(line.data(), 1, line.size(), stdout);
        if (!lines_.empty()) std::fflush(stdout);
    }
    lines_.clear();
}

Tx::~Tx() {
    print_lines();
    if (!active_ || !opened_) return;
    try {
        rollback_met_conflict(*conn_);
    } catch (...) {
        // Whatever the session holds now is unknown: it must not serve anyone again.
        conn_->mark_broken();
    }
}

void Tx::commit() {
    if (!active_) {
        // A statement's failure ended the transaction: nothing of it is left to commit.
        if (auto failure = std::exchange(ended_by_, std::nullopt)) {
            print_lines();
            throw *failure;
        }
        return;
    }
    active_ = false;
    auto actions = std::exchange(after_commit_, {});
    try {
        if (opened_ && wrote_) {
            conn_->exec_text("COMMIT");
        } else if (opened_) {
            conn_->commit_unawaited();
        }
    } catch (const DbError& e) {
        if (e.code() == ER_LOCK_DEADLOCK || e.code() == ER_LOCK_WAIT_TIMEOUT) conflicted_ = true;
        print_lines();
        // Most failed commits (a deadlock, a Galera certification failure) have rolled back already; roll back
        // explicitly for the others so the session is left outside any transaction.
        if (!conn_->broken()) {
            try {
                rollback_met_conflict(*conn_);
            } catch (...) {
                conn_->mark_broken();
            }
        }
        throw;
    }
    print_lines();
    for (auto& action : actions) action();
}

void Tx::rollback() {
    after_commit_.clear();
    ended_by_.reset();
    const bool send = active_ && opened_;
    active_ = false;
    if (send) {
        try {
            // A conflict met here is known before the lines are printed: a request run again prints them once.
            if (rollback_met_conflict(*conn_)) conflicted_ = true;
        } catch (...) {
            conn_->mark_broken();
            print_lines();
            throw;
        }
    }
    print_lines();
}

void Tx::note_conflict() noexcept {
    conflicted_ = true;
}

namespace {

// True when `sql` is a SELECT (also one that locks rows: ending its transaction releases them either way).
bool is_select(std::string_view sql) {
    std::size_t at = 0;
    while (at < sql.size() && (std::isspace(static_cast<unsigned char>(sql[at])) != 0 || sql[at] == '(')) ++at;
    constexpr std::string_view SELECT = "select";
    if (sql.size() - at < SELECT.size()) return false;
    for (std::size_t i = 0; i < SELECT.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(sql[at + i])) != SELECT[i]) return false;
    return sql.size() - at == SELECT.size() || std::isalpha(static_cast<unsigned char>(sql[at + SELECT.size()])) == 0;
}

}  // namespace

Connection& Tx::live(std::string_view sql) {
    // Once the transaction has ended, a statement would run in autocommit mode and keep its effect whatever the
    // caller does next; refuse it instead.
    if (!active_) throw jix::Error("The database transaction has already ended");
    opened_ = true;
    if (!is_select(sql)) wrote_ = true;
    return *conn_;
}

void Tx::finish_after_failure(const DbError& e) {
    if (e.code() == ER_LOCK_DEADLOCK || e.code() == ER_LOCK_WAIT_TIMEOUT) conflicted_ = true;
    if (conn_->broken()) {
        active_ = false;
        ended_by_ = e;
    } else if (e.code() == ER_LOCK_DEADLOCK) {
        // The server has rolled the whole transaction back (InnoDB deadlock, Galera certification conflict); the
        // explicit ROLLBACK only makes sure the session is out of it.
        active_ = false;
        ended_by_ = e;
        try {
            rollback_met_conflict(*conn_);
        } catch (...) {
            conn_->mark_broken();
        }
    }
}

std::uint64_t Tx::exec_params(std::string_view sql, std::span<const Param> params) {
    try {
        return live(sql).exec_params(sql, params);
    } catch (const DbError& e) {
        finish_after_failure(e);
        throw;
    }
}

std::vector<Row> Tx::query_params(std::string_view sql, std::span<const Param> params) {
    try {
        return live(sql).query_params(sql, params);
    } catch (const DbError& e) {
        finish_after_failure(e);
        throw;
    }
}

std::optional<Row> Tx::query_first_params(std::string_view sql, std::span<const Param> params) {
    try {
        auto rows = live(sql).query_params(sql, params, true);
        if (rows.empty()) return std::nullopt;
        return std::move(rows.front());
    } catch (const DbError& e) {
        finish_after_failure(e);
        throw;
    }
}

void Tx::exec_drop(std::string_view sql) {
    try {
        live(sql).exec_text(sql);
    } catch (const DbError& e) {
        finish_after_failure(e);
        throw;
    }
}

}  // namespace jix::db
