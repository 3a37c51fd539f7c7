#include "jixshared/records/settings.hpp"

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace jix {

std::optional<std::string> Settings::get_setting_do(db::Tx& tx, std::string_view key) {
    try {
        const auto row = tx.query_first("SELECT s.v FROM settings s WHERE s.k=?", key);
        if (!row) return std::nullopt;
        // The column is NOT NULL where this system created the table; a NULL elsewhere reads as no value.
        return row->get_string(0);
    } catch (const Error& e) {
        JIX_LOG("Could not Settings::get_setting, unable to execute statement: {}", e.what());
        throw Error("Failed to get settings");
    }
}

std::string Settings::get_setting_with_default(db::Tx& tx, std::string_view key, std::string_view fallback) {
    return get_setting_do(tx, key).value_or(std::string(fallback));
}

}  // namespace jix
