// A POST request body up to its authentication, without a database: the JSON parse (nesting depth, number kinds),
// the accessors that authentication and every handler read arguments with, and the masked copy that log lines show.
// The input is a JSON pointer (read like a method name: any text), a line feed, then the body.
//
// What must hold: a body either parses or is refused with a message that never quotes it (nor the token the parser
// stopped at); a parsed value is nested 127 levels at most, writes out and parses back the same, number kinds
// included; optional accessors never fail and agree with the required ones, which fail only with "Invalid Input";
// every pointer to a member selects that member; the masked copy holds no credential.
//
// The method name and body limit (corvane/server/protocol.cpp) are not linked in: clang 14 cannot compile the
// server's coroutine sources with the sanitizers ("Cannot represent a difference across sections"); their tables of
// cases are in the unit tests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jixshared/json/json_reader.hpp"
#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace {

using nlohmann::json;
namespace json_util = jix::json_util;

void require(bool condition) {
    if (!condition) std::abort();
}

// Equal values with equal kinds at every place (nlohmann's == takes 1, 1u and 1.0 for the same).
bool same(const json& a, const json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !same(ia.value(), ib.value())) return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

std::size_t depth(const json& v) {
    std::size_t deepest = 0;
    if (v.is_structured())
        for (const auto& e : v) deepest = std::max(deepest, depth(e));
    return v.is_structured() ? deepest + 1 : 0;
}

std::string pointer_to(std::string_view key) {
    std::string p = "/";
    for (const char c : key) {
        if (c == '~') {
            p += "~0";
        } else if (c == '/') {
            p += "~1";
        } else {
            p += c;
        }
    }
    return p;
}

// A required accessor's value, or nullopt when it refused with "Invalid Input" (any other failure ends the run).
template <class F>
auto required(F read) -> std::optional<decltype(read())> {
    try {
        return read();
    } catch (const jix::Error& e) {
        require(e.message() == "Invalid Input");
        return std::nullopt;
    }
}

// Every accessor on `path`: the optional and the required form of each kind agree.
void read_everything(const json& value, std::string_view path) {
    constexpr std::string_view CONTEXT = "fuzz";
    require(json_util::get_opt_string(value, path) ==
            required([&] { return json_util::get_string(value, path, CONTEXT); }));
    require(json_util::get_opt_bool(value, path) ==
            required([&] { return json_util::get_bool(value, path, CONTEXT); }));
    require(json_util::get_opt_u64(value, path) == required([&] { return json_util::get_u64(value, path, CONTEXT); }));
    require(json_util::get_opt_u32(value, path) == required([&] { return json_util::get_u32(value, path, CONTEXT); }));
    require(json_util::get_opt_u16(value, path) == required([&] { return json_util::get_u16(value, path, CONTEXT); }));
    require(json_util::get_opt_u8(value, path) == required([&] { return json_util::get_u8(value, path, CONTEXT); }));
    required([&] { return json_util::get_string_array(value, path, CONTEXT); });
    required([&] { return json_util::get_u64_array(value, path, CONTEXT); });
    required([&] { return json_util::get_f64_array(value, path, CONTEXT); });
    (void)json_util::render(value);
}

// No member named as a credential keeps its value in the masked copy, at any depth.
void require_masked(const json& v) {
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (json_util::is_secret_key(it.key())) {
                require(it.value() == "***");
            } else {
                require_masked(it.value());
            }
        }
    } else if (v.is_array()) {
        for (const auto& e : v) require_masked(e);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Accessors write to the task log; each input starts with an empty one.
    static jix::task_log::LogStruct log;
    jix::task_log::Scope scope(log);
    jix::task_log::task_log_clear_content();

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t line_end = input.find('\n');
    const std::string_view method = input.substr(0, line_end);
    const std::string_view body = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

    json value = json::object();
    if (!body.empty()) {
        try {
            value = json_util::parse_body(body);
        } catch (const jix::Error& e) {
            // The token the parser stopped at is never shown. A body holding a double quote (where a credential
            // would travel) never shows in the message, whose fixed texts have none: a body without one may be
            // a piece of those texts themselves.
            require(e.message().find("last read") == std::string::npos);
            if (body.size() >= 16 && body.find('"') != std::string_view::npos)
                require(e.message().find(body) == std::string::npos);
            return 0;
        }
    }
    require(depth(value) <= json_util::MAX_BODY_DEPTH);
    require(same(json_util::parse_body(value.dump()), value));

    // The request envelope, as authentication and the pipeline read it.
    for (const std::string_view key :
         {"/_token", "/_email", "/_passwd", "/_node", "/_cluster", "/_project_uuid", "/_id"})
        (void)json_util::get_opt_string(value, key);
    (void)json_util::get_opt_bool(value, "/_dump");

    // Any path the first line spells, and every member by its own pointer.
    read_everything(value, method);
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string path = pointer_to(it.key());
            require(json_util::select(value, path) == &it.value());
            read_everything(value, path);
        }
    }
    require_masked(json_util::masked(value));
    return 0;
}
