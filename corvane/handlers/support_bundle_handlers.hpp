// b_download_support_bundle: the support bundle a user downloads from the screen they need help with.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "jixshared/auth/auth.hpp"
#include "jixshared/db/client.hpp"

namespace corvane {

// A file to send as a download: the caller turns it into the HTTP reply (protocol::mk_binary_response).
struct FileReply {
    std::string file_name;
    std::string content_type;
    std::string content;
};

struct SupportBundleHandler {
    // Reads "/screen_context" (required text: "Invalid Input") and "/jix_url" (optional text, else "unknown"),
    // logs the request and returns the bundle as "application/zip". Throws "Auth Error" for a node caller,
    // "Invalid bundle context", the database's own error when the cluster count fails (which the pipeline answers
    // with its own text), or "Failed to build support bundle" when the archive cannot be written (the archive
    // library's reason logged).
    static FileReply download_support_bundle_zip(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
};

}  // namespace corvane
