/*
 * Formats DbError's message as "ERROR code (sqlstate): text" and decides which error numbers mark
 * work worth running again.
 */
#include "jixshared/db/db_error.hpp"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysqld_error.h>

namespace jix::db {

DbError::DbError(unsigned code, std::string sqlstate, const std::string& text)
    : jix::Error(fmt::format("ERROR {} ({}): {}", code, sqlstate, text)), code_(code), sqlstate_(std::move(sqlstate)) {}

bool DbError::may_pass_on_retry() const noexcept {
    switch (code_) {
        case ER_LOCK_DEADLOCK:
        case ER_LOCK_WAIT_TIMEOUT:
        // Client library codes for a server that went away or a link lost during a call; every
        // other code answers false.
        case CR_SERVER_GONE_ERROR:
        case CR_SERVER_LOST:
            return true;
        default:
            return false;
    }
}

}  // namespace jix::db
