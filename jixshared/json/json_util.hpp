// Typed reads of request arguments by JSON Pointer. The one way request code takes values out of a parsed body.
//
// Optional accessors give the value or nullopt and never fail. Required accessors give the value or throw
// jix::Error("Invalid Input") after writing "<context>: <path> not found in <body>" to the task log and marking the
// log for printing, so a rejected request always leaves a readable trace while the client sees only the short text.
//
// Integers are accepted only when the JSON text wrote them as unsigned integers (5, not 5.0, -5 or "5").
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jixshared/util/error.hpp"

namespace jix::json_util {

using nlohmann::json;

// The node that an RFC 6901 pointer selects in `value`, or nullptr. "" selects `value` itself; a path that does not
// begin with "/" selects nothing; array indexes are decimal without a sign or leading zero.
const json* select(const json& value, std::string_view path);

std::optional<std::string> get_opt_string(const json& value, std::string_view path);
std::optional<bool> get_opt_bool(const json& value, std::string_view path);
std::optional<std::uint64_t> get_opt_u64(const json& value, std::string_view path);
// The narrow forms also log one line (without asking for printing) when the number is above their maximum.
std::optional<std::uint32_t> get_opt_u32(const json& value, std::string_view path);
std::optional<std::uint16_t> get_opt_u16(const json& value, std::string_view path);
std::optional<std::uint8_t> get_opt_u8(const json& value, std::string_view path);

std::string get_string(const json& value, std::string_view path, std::string_view context);
bool get_bool(const json& value, std::string_view path, std::string_view context);
std::uint64_t get_u64(const json& value, std::string_view path, std::string_view context);
std::uint32_t get_u32(const json& value, std::string_view path, std::string_view context);
std::uint16_t get_u16(const json& value, std::string_view path, std::string_view context);
std::uint8_t get_u8(const json& value, std::string_view path, std::string_view context);

// The list forms fail only when the node is missing or not an array; elements of other kinds are skipped.
std::vector<std::string> get_string_array(const json& value, std::string_view path, std::string_view context);
std::vector<std::uint64_t> get_u64_array(const json& value, std::string_view path, std::string_view context);
// Every number element, whatever its kind, as a double.
std::vector<double> get_f64_array(const json& value, std::string_view path, std::string_view context);
// The strict list forms: the whole read fails, as a missing value does, when any element is of another kind (a
// string array holding a number, an integer array holding -1 or 2.0). For the handlers whose arguments are refused
// rather than filtered.
std::vector<std::string> get_strict_string_array(const json& value, std::string_view path, std::string_view context);
std::vector<std::uint64_t> get_strict_u64_array(const json& value, std::string_view path, std::string_view context);
// Every element must be a number (of any kind); each is given as a double.
std::vector<double> get_strict_f64_array(const json& value, std::string_view path, std::string_view context);

// Logs `message`, marks the task log for printing and returns the error "Invalid Input" for the caller to throw.
Error log_and_return_error(std::string_view message);

// One-line diagnostic rendering for log lines: Null, Bool(true), Number(5), String("a"), Array [..],
// Object {"k": v, ..}. The values of credential members (_passwd, _token, passwd, token, session_token, ssl_key,
// registry_passwd, and a node agent's _node and _cluster) are masked at every depth, so a logged body never carries
// a live secret. A rendering longer than task_log::COPY_BYTES is cut as a log copy is: its beginning, then
// "... (<length of the whole rendering> bytes)".
std::string render(const json& value);

// The copy of a reply that a log line shows: pretty-printed as the reply is (without its final line feed), credential
// members masked as by masked(), cut as render's text is.
std::string pretty_for_log(const json& value);

// Whether a member of this name holds a credential that must never be logged.
bool is_secret_key(std::string_view key);

}  // namespace jix::json_util
