// The node agents' log upload: the known lengths of their files and the chunks after them. Both run for a node
// caller only (the dispatcher checks it and stamps the node as seen first), on the request's transaction, and
// throw jix::Error with the short text the agent is shown; the detail goes to the task log.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "jixshared/auth/auth.hpp"
#include "jixshared/db/client.hpp"

namespace corvane {

struct NodeLogHandlers {
    // h_upload_node_log_chunk: `/filename`, `/offset`, `/data` (strict padded Base64, else "Invalid data") and
    // `/log_type` (0, 1 or 2, else "Invalid log type"). A decoded chunk above `max_chunk_bytes` is refused with
    // "Chunk exceeds max upload size"; any failure of the append with "Failed to append chunk". Returns
    // {"new_known_length", "status"}.
    static nlohmann::json upload_log_chunk(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body,
                                           std::uint64_t max_chunk_bytes);
    // h_get_known_log_lengths: `/filenames` (an array of texts only) and `/log_type`. Returns {"known":
    // [{"filename", "length"}, ...]} in request order, registering unknown names with length 0; any failure of the
    // lookup answers "Failed to get known lengths".
    static nlohmann::json get_known_node_log_upload_lengths(jix::db::Tx& tx, const jix::Auth& auth,
                                                            const nlohmann::json& body);

    // The bytes of a chunk's Base64 text. Logs "upload_log_chunk: base64 decode failed filename=<name> err=<fault>"
    // and throws "Invalid data" when the text is not strict padded Base64.
    static std::string map_base64_error(std::string_view data, std::string_view filename);
};

}  // namespace corvane
