/*
 * Builds a multi-row INSERT text: the fixed head followed by comma-separated copies of one
 * placeholder group; count 0 yields just the head.
 */
#include "jixshared/records/row_batch.hpp"

namespace jix {

std::string multi_row_insert_sql(std::string_view head, std::string_view group, std::size_t count) {
    std::string sql(head);
    sql.reserve(head.size() + count * (group.size() + 1));
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) sql.push_back(',');
        sql.append(group);
    }
    return sql;
}

}  // namespace jix
