// Support bundles: a small zip archive, built in memory, holding one JSON document about the screen the user asked
// for help from (cluster, dashboard, profile or unit).
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jixshared/db/client.hpp"

namespace jix {

using SystemTime = std::chrono::system_clock::time_point;

// The screen a bundle is for.
struct BundleContext {
    enum class Kind { Cluster, Dashboard, Profile, Unit };
    Kind kind = Kind::Dashboard;

    // "cluster", "dashboard", "profile" or "unit", in any letter case; nothing else, not even with blanks around.
    // Throws "Invalid bundle context".
    static BundleContext from_str(std::string_view text);
    // The lower-case name ("cluster", ...).
    std::string_view name() const;
    // The document's name inside the archive: "clusters.json", "dashboard.json", "profile.json" or "units.json".
    std::string_view file_name() const;
};

// The archive's entries, in order: (entry name, document).
using BundleFiles = std::vector<std::pair<std::string, nlohmann::json>>;

// A built archive and the name it is downloaded under.
struct ZipBundle {
    std::string file_name;
    std::string bytes;
};

struct SupportBundle {
    // {"created_tstamp": rfc3339(request_time), "jix_url": jix_url}: what every document holds.
    static nlohmann::json document(std::string_view jix_url, SystemTime request_time);
    // [("clusters.json", document plus "cluster_count", the number of clusters of the project)]. A database failure
    // is passed on as the client's DbError, unchanged.
    static BundleFiles collect_cluster_bundle(db::Tx& tx, std::uint64_t project_id, std::string_view jix_url,
                                              SystemTime request_time);
    // The file list of `context`: the cluster bundle for Cluster, otherwise the plain document under the context's
    // file name.
    static BundleFiles collect(db::Tx& tx, BundleContext context, std::uint64_t project_id, std::string_view jix_url,
                               SystemTime request_time);

    // The zip archive of `files` (each document pretty-printed with two blanks, no final line feed; Deflate at the
    // default level; entry times = `now`) named "support-bundle-<context>-<YYYYmmdd-HHMMSS of now, UTC>.zip".
    // Throws jix::Error with the archive writer's message when it fails.
    static ZipBundle build_zip_bundle(BundleContext context, BundleFiles files,
                                      SystemTime now = std::chrono::system_clock::now());

    // `time` in UTC as RFC 3339 with the offset "+00:00" and 3, 6 or 9 fraction digits, as few as show every
    // non-zero digit (none for a whole second): "2024-05-01T12:00:00.120+00:00".
    static std::string rfc3339(SystemTime time);
};

}  // namespace jix
