// Errors of statements that had to carry a secret in their text (account statements cannot bind a password).
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "jixshared/db/db_error.hpp"

namespace jix::db {

// What a secret is shown as.
inline constexpr std::string_view SECRET_MASK = "****";

// `error` with its text made safe to show: the piece of statement the server quotes near a syntax error
// ("near '...' at line N", which may hold a secret or the start of one, cut off anywhere) becomes "near '****'", and
// every remaining occurrence of a non-empty text of `secrets` becomes "****". Code and SQLSTATE stay.
inline DbError without_secrets(const DbError& error, const std::vector<std::string>& secrets) {
    const std::string prefix = fmt::format("ERROR {} ({}): ", error.code(), error.sqlstate());
    std::string text = error.message().starts_with(prefix) ? error.message().substr(prefix.size()) : error.message();
    if (const auto near = text.find("near '"); near != std::string::npos) {
        const auto end = text.rfind("' at line");
        const std::string tail = end != std::string::npos && end > near ? text.substr(end) : "'";
        text = text.substr(0, near) + "near '" + std::string(SECRET_MASK) + tail;
    }
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        // The search goes on after the mask, which may itself contain the secret ("*").
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + SECRET_MASK.size())) {
            text.replace(at, secret.size(), SECRET_MASK);
        }
    }
    return DbError(error.code(), error.sqlstate(), text);
}

}  // namespace jix::db
