/*
 * Serves the browser application's built files for GET requests: handle_get turns the request
 * target into a path with request_path, looks it up in the sorted asset table through Asset::get,
 * and labels a hit by its extension with content_type. A miss is logged, the task log is printed
 * at once, and the reply is status 200 with the text "Not Found" and cross_origin false.
 */
#include "corvane/server/static_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

#include "jixshared/log/task_log.hpp"

namespace corvane {
namespace {

constexpr std::string_view OCTET_STREAM = "application/octet-stream";

// The extensions the browser application's build produces, with the types browsers expect for them. Anything else
// is served as opaque bytes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> CONTENT_TYPES{{
    {"html", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "application/javascript"},
    {"wasm", "application/wasm"},
    {"json", "application/json"},
    {"ttf", "font/ttf"},
    {"otf", "application/font-sfnt"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"ico", "image/x-icon"},
}};

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string_view StaticFiles::request_path(std::string_view target) noexcept {
    std::string_view path = target.substr(0, target.find('?'));
    if (!path.starts_with('/')) {
        if (const auto scheme_end = path.find("://"); scheme_end != std::string_view::npos) {
            const auto slash = path.find('/', scheme_end + 3);
            path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
        }
    }
    return path.empty() ? std::string_view{"/"} : path;
}

std::optional<std::string_view> Asset::get(std::string_view path) {
    std::string key(path);
    // Backslashes become slashes before the search, so "img\a.png" finds "img/a.png". lower_bound
    // needs the table sorted by path.
    std::replace(key.begin(), key.end(), '\\', '/');
    const auto table = all();
    // std::string_view compares bytes as unsigned values: the order the table was sorted in.
    const auto it = std::lower_bound(table.begin(), table.end(), key,
                                     [](const Asset& a, std::string_view k) { return a.path < k; });
    if (it == table.end() || it->path != key) return std::nullopt;
    return it->bytes();
}

std::string_view StaticFiles::content_type(std::string_view path) noexcept {
    // "a/b.JS" gives segment "b.JS" and extension "JS", which matches "js" because case is
    // ignored, so the type is text/javascript.
    const auto segment = path.substr(path.rfind('/') + 1);  // npos + 1 == 0: the whole path
    const auto dot = segment.rfind('.');
    // A name with no dot, or with only a leading one such as ".env", is served as opaque bytes.
    if (dot == std::string_view::npos || dot == 0) return OCTET_STREAM;
    const auto extension = segment.substr(dot + 1);
    for (const auto& [ext, type] : CONTENT_TYPES) {
        if (equals_ignoring_case(ext, extension)) return type;
    }
    return OCTET_STREAM;
}

protocol::BrowserReply StaticFiles::handle_get(std::string_view target) {
    const std::string_view path = request_path(target);
    std::string_view lookup = path;
    // The table is searched without the leading slash, and an empty path (the root) serves
    // index.html.
    if (lookup.starts_with('/')) lookup.remove_prefix(1);
    if (lookup.empty()) lookup = "index.html";

    if (const auto bytes = Asset::get(lookup)) {
        return protocol::BrowserReply{.status = 200, .content_type = content_type(lookup), .body = *bytes};
    }
    JIX_LOG("Could not find requested static file: '{}' => '{}'", path, lookup);
    jix::task_log::task_log_request_dump();
    // The browser application asks for optional files; a miss is not an HTTP error to it.
    return protocol::BrowserReply{.status = 200, .content_type = {}, .cross_origin = false, .body = "Not Found"};
}

}  // namespace corvane
