#include "corvane/server/browser.hpp"

#include "corvane/server/static_files.hpp"
#include "jixshared/health/node_health_check.hpp"

namespace corvane::protocol {

bool is_health_probe(std::string_view target) {
    // Only the exact path is the probe: "/_alive/" or "/_Alive" are file lookups like any other.
    return StaticFiles::request_path(target) == "/_alive";
}

BrowserReply unhealthy_reply() {
    return BrowserReply{
        .status = 503u,
        .content_type = "application/json",
        .cross_origin = true,
        .body = R"({"status":"error"})",
    };
}

BrowserReply handle_browser(std::string_view target, jix::db::Pool& pool,
                            std::chrono::steady_clock::time_point deadline) {
    if (!is_health_probe(target)) return StaticFiles::handle_get(target);

    // The issue texts may carry database and file-system details: a probe answers only healthy or not.
    const bool healthy = jix::NodeHealthCheck::health_check(pool, deadline).empty();
    return BrowserReply{
        .status = healthy ? 200u : 503u,
        .content_type = "application/json",
        .cross_origin = true,
        .body = healthy ? R"({"status":"ok"})" : R"({"status":"error"})",
    };
}

}  // namespace corvane::protocol
