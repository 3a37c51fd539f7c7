// The browser methods: every name the browser application may call ("w_..."), each bound to the one handler that
// serves it, and the dispatcher the request pipeline hands every "w" method to.
//
// The table is fixed at build time, and the build refuses a row without its handler. A name in no row answers
// "Not yet implemented".
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>

#include "jixshared/auth/auth.hpp"
#include "jixshared/cfg/jix_cfg.hpp"
#include "jixshared/db/client.hpp"

namespace corvane::method_table {

// A browser handler: the request's transaction, the caller (always a user here) and the request body. Handlers
// that take fewer of the three are bound through a small adapter in the table.
using Handler = nlohmann::json (*)(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);

struct Row {
    // The whole method name as the browser sends it, "w_" included.
    std::string_view name;
    // Never nullptr in the table.
    Handler handler;
};

// Every row, sorted by name in byte order (116 rows).
std::span<const Row> rows() noexcept;

// The row of exactly `method` (byte for byte: no prefix match, no case folding), or nullptr.
const Row* find(std::string_view method) noexcept;

// The handler to run for `method`, given `row`, what find(method) returned. Throws "Not yet implemented" (through
// BasicHandlers::not_yet_implemented, which logs `method`) when there is no row.
Handler handler_of(const Row* row, std::string_view method);

}  // namespace corvane::method_table

namespace corvane::protocol {

// Runs the browser method `method` for the caller: throws "Unauthenticated" without a caller and "Auth Error" for a
// node caller (both before the name is looked at), "Not yet implemented" for a name in no row; otherwise returns what
// the handler returns, or lets its jix::Error through unchanged. `cfg` is kept for the call and handed to no handler.
nlohmann::json handle_web_api(jix::db::Tx& tx, std::string_view method, const nlohmann::json& body,
                              std::shared_ptr<const jix::JixCfg> cfg, const std::optional<jix::Auth>& auth);

}  // namespace corvane::protocol
