// The files of the browser application, built into the program, and the GET answer for them. The table is made at
// build time from the application's build directory (cmake/embed_assets.cmake) and lives in the program's read-only
// data for as long as the program runs.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "corvane/server/browser.hpp"

namespace corvane {

// One embedded file.
struct Asset {
    // Relative to the build directory, "/" as separator, no leading "/".
    std::string_view path;
    // The file's bytes, unchanged; `size` of them.
    const char* data = nullptr;
    std::size_t size = 0;

    std::string_view bytes() const noexcept { return {data, size}; }

    // The whole table, sorted by path in byte order, paths unique.
    static std::span<const Asset> all() noexcept;

    // The bytes of the file at `path`: every "\" is first read as "/", then the path must match an entry exactly
    // (case-sensitive). Nothing when no entry matches.
    static std::optional<std::string_view> get(std::string_view path);
};

struct StaticFiles {
    // The content type of a file, from the extension of its last path segment (after the segment's last "."; a
    // segment whose only "." is its first character has none), compared without regard to case.
    // "application/octet-stream" for an extension that is missing or not in the table.
    static std::string_view content_type(std::string_view path) noexcept;

    // The path of a request target, without the query: "/" for a target without one; an absolute-form target
    // ("http://host/x?y") gives the part after its authority ("/x"). Nothing is decoded.
    static std::string_view request_path(std::string_view target) noexcept;

    // Answers a GET of `target` (the request URI, query included) from the table: the path without the query, one
    // leading "/" removed, "index.html" for an empty path, looked up as it is (no percent-decoding, no dot-segment
    // handling). Found: 200 with the content type and the bytes. Not found: 200 with the body "Not Found" and no
    // content type; the miss is logged and the task log marked for printing. Never fails.
    static protocol::BrowserReply handle_get(std::string_view target);
};

}  // namespace corvane
