// Key/value texts of the installation (table `settings`), read by the server: the login page's message, for one.
// Rows are written by hand or by the admin program; the server only reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "jixshared/db/client.hpp"

namespace jix {

struct Settings {
    // The value stored under `key`, or nullopt when there is none. Throws "Failed to get settings" (one task-log
    // line) when the database fails, also when the table does not exist.
    static std::optional<std::string> get_setting_do(db::Tx& tx, std::string_view key);
    // The value stored under `key`, or `fallback` when there is none; the failures of get_setting_do.
    static std::string get_setting_with_default(db::Tx& tx, std::string_view key, std::string_view fallback);
};

}  // namespace jix
