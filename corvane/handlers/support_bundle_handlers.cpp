/*
 * Builds a support bundle for the caller's current project: it collects the files inside the
 * transaction, compresses them off the fiber, and hands back a zip download.
 */
#include "corvane/handlers/support_bundle_handlers.hpp"

#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/support_bundle.hpp"
#include "jixshared/util/fiber.hpp"

namespace corvane {

FileReply SupportBundleHandler::download_support_bundle_zip(jix::db::Tx& tx, const jix::Auth& auth,
                                                            const nlohmann::json& body) {
    const auto user = auth.user_or_err();
    const auto screen_context = jix::json_util::get_string(body, "/screen_context", "download_support_bundle_zip");
    // An absent or non-text URL becomes "unknown".
    const auto jix_url = jix::json_util::get_opt_string(body, "/jix_url").value_or("unknown");
    // An unknown screen context throws here, before anything is collected.
    const auto context = jix::BundleContext::from_str(screen_context);
    JIX_LOG("Support bundle requested for context '{}' by user {} in project {}", context.name(), user.user_id,
            user.project_id);

    const auto request_time = std::chrono::system_clock::now();
    // The timestamp is taken once, so the bundle's files share one request time.
    auto files = jix::SupportBundle::collect(tx, context, user.project_id, jix_url, request_time);
    // Compressing is the one long computation of a request: on a fiber it runs on a helper thread.
    jix::ZipBundle bundle;
    try {
        // The lambda captures by reference; files moves into the builder and the result is
        // assigned to bundle. Only jix::Error is caught here.
        jix::run_blocking([&] { bundle = jix::SupportBundle::build_zip_bundle(context, std::move(files)); });
    } catch (const jix::Error& e) {
        // The archive library's words stay in the log.
        JIX_LOG("download_support_bundle_zip: failed to build the archive: {}", e.message());
        throw jix::Error("Failed to build support bundle");
    }
    // Field order is name, content type, content.
    return {std::move(bundle.file_name), "application/zip", std::move(bundle.bytes)};
}

}  // namespace corvane
