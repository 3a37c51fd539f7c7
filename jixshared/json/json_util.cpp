/*
 * Reads typed values out of a parsed JSON value by slash-separated paths, and writes values as
 * text for logs with secret members masked. select resolves a path to a node. The get_opt_ readers
 * give an empty optional for a missing or mistyped node, and narrow builds the smaller unsigned
 * widths on the u64 reader. The get_ readers turn an empty result into fail, which logs the
 * rendered value and throws only "Invalid Input". render and pretty_for_log stream into a
 * task_log::LogCopy in slices, and both show "***" for every member is_secret_key names.
 */
#include "jixshared/json/json_util.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "jixshared/log/log_copy.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/util/quote.hpp"

namespace jix::json_util {

namespace {

// What render and pretty_for_log show in place of a secret member's value, whatever its type.
constexpr std::string_view MASK = "***";

// Undoes the two escapes of a path token in two passes, e.g. "a~1b" gives "a/b"; a '~' followed by
// anything else, or at the end, stays as written.
std::string unescape_token(std::string_view token) {
    // "~1" becomes "/" first, then "~0" becomes "~", so "~01" reads as "~1".
    std::string out;
    out.reserve(token.size());
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size() && token[i + 1] == '1') {
            out.push_back('/');
            ++i;
        } else {
            out.push_back(token[i]);
        }
    }
    std::string result;
    result.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '~' && i + 1 < out.size() && out[i + 1] == '0') {
            result.push_back('~');
            ++i;
        } else {
            result.push_back(out[i]);
        }
    }
    return result;
}

// Accepts only decimal digits with no sign and no leading zero except "0" itself, so "01", "-1"
// and "" give nullopt.
std::optional<std::size_t> array_index(std::string_view token) {
    if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
    std::size_t index = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        // Stops before index*10+9 could pass size_t's maximum, so an overlong token gives nullopt
        // instead of wrapping to a small index.
        if (index > (std::numeric_limits<std::size_t>::max() - 9) / 10) return std::nullopt;
        index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    return index;
}

// Writes `text` escaped by `escape` into `copy`. A long text goes in slices: the part past what the copy keeps is
// escaped only to be counted, so no copy of it is ever held whole.
template <class Escape>
void append_escaped_into(task_log::LogCopy& copy, std::string_view text, Escape escape) {
    // Each round escapes at most this much input, so the scratch string holds the escaped form of
    // one slice only, however long the text.
    constexpr std::size_t SLICE = 64 * 1024;
    // Declared outside the loop so its capacity is reused; clear() empties it each round.
    std::string slice;
    while (!text.empty()) {
        const std::string_view part = text.substr(0, SLICE);
        slice.clear();
        escape(slice, part);
        copy.append(slice);
        text.remove_prefix(part.size());
    }
}

// The string form render uses: quote.hpp's append_escaped between double quotes.
void append_quoted_into(task_log::LogCopy& copy, std::string_view text) {
    copy.append('"');
    append_escaped_into(copy, text, [](std::string& out, std::string_view part) { append_escaped(out, part); });
    copy.append('"');
}

// Writes a value in a tagged single-line form, e.g. {"a":[1,"x"]} becomes Object {"a": Array
// [Number(1), String("x")]}.
void render_into(task_log::LogCopy& out, const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            out.append("Null");
            break;
        case json::value_t::boolean:
            out.append(v.get<bool>() ? "Bool(true)" : "Bool(false)");
            break;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            out.append("Number(");
            // Numbers print as the JSON writer prints them, so the float 5.0 stays Number(5.0) and
            // the integer 5 stays Number(5).
            out.append(v.dump());
            out.append(")");
            break;
        case json::value_t::string:
            out.append("String(");
            append_quoted_into(out, v.get_ref<const std::string&>());
            out.append(")");
            break;
        case json::value_t::array: {
            out.append("Array [");
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.append(", ");
                first = false;
                render_into(out, e);
            }
            out.append("]");
            break;
        }
        case json::value_t::object: {
            out.append("Object {");
            bool first = true;
            for (const auto& [key, e] : v.items()) {
                if (!first) out.append(", ");
                first = false;
                append_quoted_into(out, key);
                out.append(": ");
                // A secret member shows String("***") even when it holds an object or array; its
                // contents are never visited.
                if (is_secret_key(key)) {
                    out.append("String(\"");
                    out.append(MASK);
                    out.append("\")");
                } else {
                    render_into(out, e);
                }
            }
            out.append("}");
            break;
        }
        // Binary and discarded values have no form here and print as Null.
        case json::value_t::binary:
        case json::value_t::discarded:
            out.append("Null");
            break;
    }
}

// A string's content as the JSON writer escapes it: the quote, the backslash and control characters, with the short
// forms where JSON has them.
void append_json_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned char>(c));
                } else {
                    out.push_back(c);
                }
        }
    }
}

void append_json_string_into(task_log::LogCopy& out, std::string_view text) {
    out.append('"');
    append_escaped_into(out, text, append_json_escaped);
    out.append('"');
}

// Writes `width` spaces as whole runs of SPACES plus one remainder, so any depth works without
// building a string of that length.
void append_indent(task_log::LogCopy& out, std::size_t width) {
    static constexpr std::string_view SPACES = "                                                                ";
    for (; width > SPACES.size(); width -= SPACES.size()) out.append(SPACES);
    out.append(SPACES.substr(0, width));
}

// The layout of a reply (two spaces per level), credential members holding "***".
void pretty_into(task_log::LogCopy& out, const json& v, std::size_t indent) {
    switch (v.type()) {
        case json::value_t::object: {
            if (v.empty()) {
                out.append("{}");
                break;
            }
            // A non-empty container puts each member on its own line, two spaces deeper than the
            // container, e.g. {"a":[]} at indent 0 gives "{\n  \"a\": []\n}".
            out.append("{\n");
            bool first = true;
            for (const auto& [key, e] : v.items()) {
                if (!first) out.append(",\n");
                first = false;
                append_indent(out, indent + 2);
                append_json_string_into(out, key);
                out.append(": ");
                if (is_secret_key(key)) {
                    out.append("\"");
                    out.append(MASK);
                    out.append("\"");
                } else {
                    pretty_into(out, e, indent + 2);
                }
            }
            out.append("\n");
            append_indent(out, indent);
            out.append("}");
            break;
        }
        case json::value_t::array: {
            if (v.empty()) {
                out.append("[]");
                break;
            }
            out.append("[\n");
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.append(",\n");
                first = false;
                append_indent(out, indent + 2);
                pretty_into(out, e, indent + 2);
            }
            out.append("\n");
            append_indent(out, indent);
            out.append("]");
            break;
        }
        case json::value_t::string:
            append_json_string_into(out, v.get_ref<const std::string&>());
            break;
        default:
            // Numbers, booleans and null print exactly as dump() writes them.
            out.append(v.dump());
    }
}

// Reads through get_opt_u64, so negative numbers, floats such as 5.0 and non-numbers give nullopt
// with no log; only an unsigned value too big for T is logged.
template <class T>
std::optional<T> narrow(const json& value, std::string_view path) {
    const auto n = get_opt_u64(value, path);
    if (!n) return std::nullopt;
    constexpr auto max = std::numeric_limits<T>::max();
    if (*n <= max) return static_cast<T>(*n);
    if constexpr (sizeof(T) == 4) {
        JIX_LOG("get_opt_u32: {} > u32::MAX ({})", path, max);
    } else if constexpr (sizeof(T) == 2) {
        JIX_LOG("Getting {} as u16 > {}: {}", path, max, *n);
    } else {
        JIX_LOG("Getting {} as u8 > 255: {}", path, *n);
    }
    return std::nullopt;
}

// Every required reader fails here: the detailed message, with the whole value rendered and
// secrets masked, reaches the log only, while the thrown error says just "Invalid Input".
[[noreturn]] void fail(const json& value, std::string_view path, std::string_view context) {
    throw log_and_return_error(fmt::format("{}: {} not found in {}", context, path, render(value)));
}

template <class T>
T required(std::optional<T> got, const json& value, std::string_view path, std::string_view context) {
    if (!got) fail(value, path, context);
    return std::move(*got);
}

// A missing path and a node that is not an array both fail the same way.
const json& required_array(const json& value, std::string_view path, std::string_view context) {
    const json* node = select(value, path);
    if (node == nullptr || !node->is_array()) fail(value, path, context);
    return *node;
}

}  // namespace

bool is_secret_key(std::string_view key) {
    // registry_passwd: the cluster unit manifest hands clusters their container registries' passwords. _node and
    // _cluster: together they are all a node agent shows to authenticate.
    static constexpr std::array<std::string_view, 9> SECRETS = {
        "_passwd", "_token", "passwd", "token", "session_token", "ssl_key", "registry_passwd", "_node", "_cluster"};
    // Exact, case-sensitive matches only: "Passwd" or "db_passwd" are not secret.
    for (auto s : SECRETS)
        if (key == s) return true;
    return false;
}

// Resolves a slash path step by step, e.g. "/a/0/b~1c" goes to member "a", its element 0, then
// member "b/c". An empty path is the value itself. A lone "/" names the member with the empty key.
// A path not starting with '/', a missing member, a bad or out-of-range index, or a step into a
// scalar gives nullptr.
const json* select(const json& value, std::string_view path) {
    if (path.empty()) return &value;
    if (path.front() != '/') return nullptr;
    const json* node = &value;
    std::size_t pos = 1;
    for (;;) {
        const std::size_t slash = path.find('/', pos);
        // The token runs up to the next slash, or to the end when there is none.
        const std::string token = unescape_token(path.substr(pos, slash == path.npos ? path.npos : slash - pos));
        if (node->is_object()) {
            const auto it = node->find(token);
            if (it == node->end()) return nullptr;
            node = &*it;
        } else if (node->is_array()) {
            const auto index = array_index(token);
            if (!index || *index >= node->size()) return nullptr;
            node = &(*node)[*index];
        } else {
            return nullptr;
        }
        if (slash == path.npos) return node;
        pos = slash + 1;
    }
}

std::optional<std::string> get_opt_string(const json& value, std::string_view path) {
    const json* node = select(value, path);
    if (node == nullptr || !node->is_string()) return std::nullopt;
    return node->get<std::string>();
}

std::optional<bool> get_opt_bool(const json& value, std::string_view path) {
    const json* node = select(value, path);
    if (node == nullptr || !node->is_boolean()) return std::nullopt;
    return node->get<bool>();
}

// Only unsigned integers count: -1, 5.0 and "5" all give nullopt, just as a missing node does.
std::optional<std::uint64_t> get_opt_u64(const json& value, std::string_view path) {
    const json* node = select(value, path);
    if (node == nullptr || !node->is_number_unsigned()) return std::nullopt;
    return node->get<std::uint64_t>();
}

std::optional<std::uint32_t> get_opt_u32(const json& value, std::string_view path) {
    return narrow<std::uint32_t>(value, path);
}

std::optional<std::uint16_t> get_opt_u16(const json& value, std::string_view path) {
    return narrow<std::uint16_t>(value, path);
}

std::optional<std::uint8_t> get_opt_u8(const json& value, std::string_view path) {
    return narrow<std::uint8_t>(value, path);
}

// Each get_ reader is its get_opt_ reader with an empty result turned into fail's thrown error.
std::string get_string(const json& value, std::string_view path, std::string_view context) {
    return required(get_opt_string(value, path), value, path, context);
}

bool get_bool(const json& value, std::string_view path, std::string_view context) {
    return required(get_opt_bool(value, path), value, path, context);
}

std::uint64_t get_u64(const json& value, std::string_view path, std::string_view context) {
    return required(get_opt_u64(value, path), value, path, context);
}

std::uint32_t get_u32(const json& value, std::string_view path, std::string_view context) {
    return required(get_opt_u32(value, path), value, path, context);
}

std::uint16_t get_u16(const json& value, std::string_view path, std::string_view context) {
    return required(get_opt_u16(value, path), value, path, context);
}

std::uint8_t get_u8(const json& value, std::string_view path, std::string_view context) {
    return required(get_opt_u8(value, path), value, path, context);
}

// Lenient: elements of another type are dropped silently, e.g. ["a", 1, "b"] gives {"a", "b"};
// only the path itself must be an array.
std::vector<std::string> get_string_array(const json& value, std::string_view path, std::string_view context) {
    std::vector<std::string> out;
    for (const auto& e : required_array(value, path, context))
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

std::vector<std::uint64_t> get_u64_array(const json& value, std::string_view path, std::string_view context) {
    std::vector<std::uint64_t> out;
    for (const auto& e : required_array(value, path, context))
        if (e.is_number_unsigned()) out.push_back(e.get<std::uint64_t>());
    return out;
}

// Strict: one element of another type fails the whole read.
std::vector<std::string> get_strict_string_array(const json& value, std::string_view path, std::string_view context) {
    std::vector<std::string> out;
    for (const auto& e : required_array(value, path, context)) {
        if (!e.is_string()) fail(value, path, context);
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::vector<std::uint64_t> get_strict_u64_array(const json& value, std::string_view path, std::string_view context) {
    std::vector<std::uint64_t> out;
    for (const auto& e : required_array(value, path, context)) {
        if (!e.is_number_unsigned()) fail(value, path, context);
        out.push_back(e.get<std::uint64_t>());
    }
    return out;
}

// Accepts every number kind and converts integers to double, so integers above 2^53 can come back
// rounded.
std::vector<double> get_strict_f64_array(const json& value, std::string_view path, std::string_view context) {
    std::vector<double> out;
    for (const auto& e : required_array(value, path, context)) {
        if (!e.is_number()) fail(value, path, context);
        out.push_back(e.get<double>());
    }
    return out;
}

std::vector<double> get_f64_array(const json& value, std::string_view path, std::string_view context) {
    std::vector<double> out;
    for (const auto& e : required_array(value, path, context))
        if (e.is_number()) out.push_back(e.get<double>());
    return out;
}

// Returns instead of throwing so callers write throw log_and_return_error(...). The message is
// logged and the request dump is asked for before the generic error is built.
Error log_and_return_error(std::string_view message) {
    JIX_LOG("{}", message);
    task_log::task_log_request_dump();
    return Error("Invalid Input");
}

// The single-line tagged form from render_into; finish() hands back the text the LogCopy kept.
std::string render(const json& value) {
    task_log::LogCopy out;
    render_into(out, value);
    return std::move(out).finish();
}

// Unlike render, strings are escaped as the JSON writer escapes them and untagged, so the text
// reads as the value's JSON with secrets masked.
std::string pretty_for_log(const json& value) {
    task_log::LogCopy out;
    pretty_into(out, value, 0);
    return std::move(out).finish();
}

}  // namespace jix::json_util
