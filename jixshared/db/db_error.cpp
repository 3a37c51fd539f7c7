#include "jixshared/db/db_error.hpp"

#include <fmt/format.h>

namespace jix::db {

DbError::DbError(unsigned code, std::string sqlstate, const std::string& text)
    : jix::Error(fmt::format("ERROR {} ({}): {}", code, sqlstate, text)), code_(code), sqlstate_(std::move(sqlstate)) {}

}  // namespace jix::db
