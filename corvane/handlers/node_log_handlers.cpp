/*
 * Serves the node agent's log upload: one request returns the length already stored for each named
 * file, and the other appends a Base64 chunk at an offset. Both handlers take the node from the
 * caller's auth and read the body strictly. Each logs the detail of a NodeLog failure and gives
 * the agent one fixed text. The decoded size is checked against the caller's limit before
 * NodeLog::append_chunk is reached, and the same limit is passed on to it.
 */
#include "corvane/handlers/node_log_handlers.hpp"

#include <fmt/format.h>

#include <vector>

#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/node_log.hpp"
#include "jixshared/util/base64.hpp"
#include "jixshared/util/error.hpp"

namespace corvane {

using jix::Error;
using jix::NodeLog;
using nlohmann::json;
namespace json_util = jix::json_util;

namespace {

// Context names handed to the json_util getters, so their error lines say which method failed.
constexpr std::string_view UPLOAD = "upload_log_chunk";
constexpr std::string_view KNOWN = "get_known_node_log_upload_lengths";

// The file names of a known-lengths request: an array of texts and nothing else, since every name must be answered
// in its place.
std::vector<std::string> filenames_of(const json& body) {
    return json_util::get_strict_string_array(body, "/filenames", KNOWN);
}

}  // namespace

// Every decoder fault reaches the agent as the same text, while e.message() keeps the real cause
// in the task log together with the file name.
std::string NodeLogHandlers::map_base64_error(std::string_view data, std::string_view filename) {
    try {
        return jix::base64::decode(data);
    } catch (const Error& e) {
        JIX_LOG("upload_log_chunk: base64 decode failed filename={} err={}", filename, e.message());
        throw Error("Invalid data");
    }
}

json NodeLogHandlers::upload_log_chunk(jix::db::Tx& tx, const jix::Auth& auth, const json& body,
                                       std::uint64_t max_chunk_bytes) {
    const auto node = auth.node_or_err();
    const std::string filename = json_util::get_string(body, "/filename", UPLOAD);
    const std::uint64_t offset = json_util::get_u64(body, "/offset", UPLOAD);
    const std::string data = json_util::get_string(body, "/data", UPLOAD);
    // The log type is read and converted before any decoding, so a bad type fails without doing
    // any Base64 work.
    const auto log_type = jix::LogType::try_from(json_util::get_u32(body, "/log_type", UPLOAD));

    const std::string bytes = map_base64_error(data, filename);
    // The size is measured after decoding, and four Base64 characters yield at most three bytes.
    // With a limit of 3, an eight-character padded text that decodes to 4 bytes is refused, even
    // though a check on the text length alone would not tell.
    if (bytes.size() > max_chunk_bytes) {
        JIX_LOG("upload_log_chunk: oversize chunk node={} filename={} size={} limit={}", node.node_id, filename,
                bytes.size(), max_chunk_bytes);
        throw Error("Chunk exceeds max upload size");
    }
    jix::ChunkResult result;
    try {
        result = NodeLog::append_chunk(tx, node.node_id, node.project_id, filename, log_type, offset, bytes,
                                       max_chunk_bytes);
    } catch (const Error& e) {
        JIX_LOG("upload_log_chunk: NodeLog::append_chunk failed node={} filename={} offset={} err={}", node.node_id,
                filename, offset, e.message());
        throw Error("Failed to append chunk");
    }
    // The status enum goes out as its name, next to the length the store now holds for the file.
    return {{"status", jix::chunk_status_name(result.status)}, {"new_known_length", result.new_known_length}};
}

json NodeLogHandlers::get_known_node_log_upload_lengths(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto node = auth.node_or_err();
    const auto filenames = filenames_of(body);
    const auto log_type = jix::LogType::try_from(json_util::get_u32(body, "/log_type", KNOWN));
    std::vector<jix::KnownResult> known;
    try {
        known = NodeLog::get_known_lengths(tx, node.node_id, filenames, log_type);
    } catch (const Error& e) {
        // This line logs the caller through auth.to_string() and does not include the requested
        // file names.
        JIX_LOG("node_log_upload_get_known_lengths: NodeLog::get_known_lengths failed for auth={}: {}",
                auth.to_string(), e.message());
        throw Error("Failed to get known lengths");
    }
    json list = json::array();
    // There is one entry per result, in the order NodeLog returns them.
    for (const auto& entry : known) list.push_back({{"filename", entry.filename}, {"length", entry.length}});
    return {{"known", std::move(list)}};
}

}  // namespace corvane
