// What corvane answers to GET: the health probe "/_alive" and the files of the embedded browser application.
// The HTTP front calls handle_browser and turns its reply into the HTTP response.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "jixshared/db/pool.hpp"

namespace corvane::protocol {

// A GET reply before it becomes an HTTP response.
struct BrowserReply {
    unsigned status = 200;
    // The "content-type" header, or empty for a reply without headers of its own.
    std::string_view content_type;
    // True when the cross-origin headers of base_response go on the reply (the health probe); files carry none.
    bool cross_origin = false;
    // The body: static data (an embedded file or a fixed text) that lives as long as the program.
    std::string_view body;
};

// True when a GET of `target` is the health probe, the one GET that touches the database.
bool is_health_probe(std::string_view target);

// Answers a GET of `target` (the request URI, query included): "/_alive" runs the disk and database checks on a
// connection of its own from `pool`, anything else is a file lookup. Logs into the current task log. May wait for
// the database for the health probe (until `deadline`, then the database counts as not answering): call it from a
// request's work then (protocol::Workers); files are answered from memory.
BrowserReply handle_browser(
    std::string_view target, jix::db::Pool& pool,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// The health probe's answer when the database is not healthy: 503 {"status":"error"}.
BrowserReply unhealthy_reply();

}  // namespace corvane::protocol
