// Reading a request body into a JSON value, and the masked copy of a value that log lines show.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace jix::json_util {

// The deepest nesting of arrays and objects a body may have.
inline constexpr std::size_t MAX_BODY_DEPTH = 127;

// The most values (every scalar, array and object, at any depth) and member names a body may hold. A parsed value
// costs tens of bytes for each one written with two or three, so without a budget a body of tens of megabytes made
// of "{}," alone would cost gigabytes. No real body comes near it: a body of every method's default limit (64 KiB)
// holds at most 32,768 of them, and the upload methods' large bodies are a few long strings.
inline constexpr std::size_t MAX_BODY_ELEMENTS = 65'536;

// Parses `text` as one JSON text (white space around it allowed, nothing else after it) with at most
// MAX_BODY_DEPTH levels of arrays and objects and at most MAX_BODY_ELEMENTS values and member names; reading stops
// at the first one beyond the budget, so a refused body never costs more than that. Objects keep the last of duplicate
// keys. Numbers keep the kind the text wrote them in: unsigned integer (no sign, no fraction or exponent, up to
// 18446744073709551615), signed integer (minus sign, below zero, down to -9223372036854775808), else a 64-bit float
// ("-0", "5.0", "1e2", 18446744073709551616). Throws jix::Error saying what is wrong and at which byte; the message
// never quotes the text, which may hold a password.
nlohmann::json parse_body(std::string_view text);

// A copy of `value` in which every member whose name is_secret_key holds the string "***" instead, at every depth:
// what a logged copy of a body or a reply shows.
nlohmann::json masked(const nlohmann::json& value);

}  // namespace jix::json_util
