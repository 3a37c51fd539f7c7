// The error of a failed database operation: the server's (or the client library's) error number and SQLSTATE next
// to the readable message that every log line shows.
#pragma once

#include <string>

#include "jixshared/util/error.hpp"

namespace jix::db {

class DbError : public jix::Error {
public:
    // `code` is the server's error number (1062 for a duplicate key) or the client library's (2000 and up, for
    // instance 2013 when the connection was lost); `sqlstate` the five-character SQLSTATE ("HY000" when the client
    // library reports the error itself). The message reads "ERROR <code> (<sqlstate>): <text>".
    DbError(unsigned code, std::string sqlstate, const std::string& text);

    unsigned code() const noexcept { return code_; }
    const std::string& sqlstate() const noexcept { return sqlstate_; }
    // Whether the same work may succeed when simply run again: a deadlock or a conflict with another node's
    // transaction, a lock wait that timed out, a connection lost to the server.
    bool may_pass_on_retry() const noexcept;

private:
    unsigned code_;
    std::string sqlstate_;
};

// The server's error numbers that callers test for.
inline constexpr unsigned ER_DUP_ENTRY_CODE = 1062;

}  // namespace jix::db
