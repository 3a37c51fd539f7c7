// Multi-row INSERT statements for the sample tables: rows go in slices of at most INSERT_BATCH_ROWS, one
// placeholder group per row. The statement text is built from fixed fragments only; every value is bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace jix {

inline constexpr std::size_t INSERT_BATCH_ROWS = 100;

// `head` followed by `count` copies of `group` joined by "," without blanks.
std::string multi_row_insert_sql(std::string_view head, std::string_view group, std::size_t count);

}  // namespace jix
