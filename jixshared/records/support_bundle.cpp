/*
 * Builds support bundles. collect produces the list of JSON documents for a screen, and
 * build_zip_bundle turns that list into an in-memory zip plus a download name. Every document
 * starts from document(), which stamps the request time through rfc3339; only the cluster context
 * queries the database. civil breaks a time point down in UTC, and both the timestamp text and the
 * archive name use it. libzip writes the archive into a growable memory buffer that outlives the
 * archive handle, and the bytes are then read back into a string.
 */
#include "jixshared/records/support_bundle.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <ctime>
#include <memory>

#include "jixshared/util/error.hpp"

namespace jix {
namespace {

// A system_clock time point split into calendar date, time of day and its sub-second part in
// nanoseconds.
struct CivilTime {
    std::chrono::year_month_day date;
    std::chrono::hh_mm_ss<std::chrono::nanoseconds> time;
    std::int64_t nanoseconds;
};

CivilTime civil(SystemTime t) {
    using namespace std::chrono;
    const auto ns = time_point_cast<nanoseconds>(t);
    const auto day = floor<days>(ns);
    // Subtracting the floored day leaves the offset within that day. It stays in [0, 24h) even
    // before the epoch, because floor rounds toward negative infinity.
    const hh_mm_ss<nanoseconds> time(ns - day);
    // subseconds() holds only the part below one second; for example, 12:00:00.12 gives 120000000.
    return {year_month_day(day), time, time.subseconds().count()};
}

// The archive writer's message for a failed call on `archive`.
Error zip_failure(zip_t* archive) {
    return Error(zip_strerror(archive));
}

}  // namespace

BundleContext BundleContext::from_str(std::string_view text) {
    // ASCII folding is enough: no other character lower-cases to a text made only of ASCII letters, so the
    // accepted names are exactly those of full Unicode lower-casing.
    std::string lower(text);
    for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "cluster") return {Kind::Cluster};
    if (lower == "dashboard") return {Kind::Dashboard};
    if (lower == "profile") return {Kind::Profile};
    if (lower == "unit") return {Kind::Unit};
    throw Error("Invalid bundle context");
}

std::string_view BundleContext::name() const {
    switch (kind) {
        case Kind::Cluster:
            return "cluster";
        case Kind::Dashboard:
            return "dashboard";
        case Kind::Profile:
            return "profile";
        case Kind::Unit:
            return "unit";
    }
    // Reached only for a kind outside the four enumerators, for example one cast from an integer;
    // it falls back to the default kind's name.
    return "dashboard";
}

std::string_view BundleContext::file_name() const {
    switch (kind) {
        case Kind::Cluster:
            return "clusters.json";
        case Kind::Dashboard:
            return "dashboard.json";
        case Kind::Profile:
            return "profile.json";
        case Kind::Unit:
            return "units.json";
    }
    // Same fallback as name(): a kind outside the enumerators is treated as Dashboard.
    return "dashboard.json";
}

nlohmann::json SupportBundle::document(std::string_view jix_url, SystemTime request_time) {
    return {{"created_tstamp", rfc3339(request_time)}, {"jix_url", jix_url}};
}

BundleFiles SupportBundle::collect_cluster_bundle(db::Tx& tx, std::uint64_t project_id, std::string_view jix_url,
                                                  SystemTime request_time) {
    // COUNT(*) yields a row even for a project without clusters; the fallback 0 covers a missing
    // row or a NULL value.
    const auto row = tx.query_first("SELECT COUNT(*) FROM clusters WHERE project_id=?", project_id);
    auto doc = document(jix_url, request_time);
    doc["cluster_count"] = row ? row->get_u64(0).value_or(0) : 0;
    BundleFiles files;
    // The entry name is the same literal that BundleContext::file_name returns for Cluster, so
    // both paths in collect name the entry alike.
    files.emplace_back("clusters.json", std::move(doc));
    return files;
}

BundleFiles SupportBundle::collect(db::Tx& tx, BundleContext context, std::uint64_t project_id,
                                   std::string_view jix_url, SystemTime request_time) {
    if (context.kind == BundleContext::Kind::Cluster) {
        return collect_cluster_bundle(tx, project_id, jix_url, request_time);
    }
    BundleFiles files;
    files.emplace_back(std::string(context.file_name()), document(jix_url, request_time));
    return files;
}

ZipBundle SupportBundle::build_zip_bundle(BundleContext context, BundleFiles files, SystemTime now) {
    // The entries' bytes are read only when the archive is closed, so they are kept here until then.
    std::vector<std::string> contents;
    contents.reserve(files.size());
    // dump(2) indents with two spaces. contents[i] belongs to files[i] by index in the loop below.
    for (const auto& [name, value] : files) contents.push_back(value.dump(2));

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (target == nullptr) {
        Error e(zip_error_strerror(&error));
        zip_error_fini(&error);
        throw e;
    }
    zip_t* archive = zip_open_from_source(target, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        Error e(zip_error_strerror(&error));
        zip_error_fini(&error);
        // The source is freed by hand only on this path; once zip_open_from_source succeeds, the
        // archive owns it.
        zip_source_free(target);
        throw e;
    }
    zip_error_fini(&error);
    // Closing the archive would otherwise free the buffer the archive is written into.
    zip_source_keep(target);
    // Balances the keep above. The source is released on return or throw, after the archive has
    // already been closed or discarded.
    const std::unique_ptr<zip_source_t, decltype(&zip_source_free)> target_owner(target, zip_source_free);

    // Zip stores a broken-down local time; shift it so the entries show the UTC time.
    const std::time_t unix_now = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&unix_now, &local);
    // tm_gmtoff is the zone's offset east of UTC. Subtracting it makes the local breakdown that
    // libzip stores show the UTC clock. For example, at UTC+2, 10:00 UTC becomes 08:00 UTC, which
    // local time displays as 10:00.
    const std::time_t entry_time = unix_now - local.tm_gmtoff;

    try {
        for (std::size_t i = 0; i < files.size(); ++i) {
            // freep 0 means the buffer is borrowed and neither copied nor freed, which is why
            // contents must live until zip_close.
            zip_source_t* entry = zip_source_buffer(archive, contents[i].data(), contents[i].size(), 0);
            if (entry == nullptr) throw zip_failure(archive);
            const zip_int64_t index = zip_file_add(archive, files[i].first.c_str(), entry, ZIP_FL_ENC_UTF_8);
            if (index < 0) {
                // zip_file_add takes ownership of the source only on success, so a failed add must
                // free it here.
                zip_source_free(entry);
                throw zip_failure(archive);
            }
            const auto idx = static_cast<zip_uint64_t>(index);
            if (zip_set_file_compression(archive, idx, ZIP_CM_DEFLATE, 0) != 0 ||
                zip_file_set_mtime(archive, idx, entry_time, 0) != 0) {
                throw zip_failure(archive);
            }
        }
        // zip_close writes every entry into the target buffer. If it fails, the archive is still
        // open and the handler below discards it.
        if (zip_close(archive) != 0) throw zip_failure(archive);
    } catch (...) {
        zip_discard(archive);
        throw;
    }

    ZipBundle bundle;
    zip_stat_t stat;
    // The buffer source is reopened to read back what zip_close wrote, and its size comes from
    // stat.
    if (zip_source_open(target) != 0 || zip_source_stat(target, &stat) != 0) {
        throw Error(zip_error_strerror(zip_source_error(target)));
    }
    bundle.bytes.resize(stat.size);
    const zip_int64_t read = zip_source_read(target, bundle.bytes.data(), stat.size);
    zip_source_close(target);
    // A short or failed read throws rather than returning a truncated archive.
    if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) throw Error("Failed to read the built archive");

    const auto t = civil(now);
    // hh_mm_ss gives whole seconds here, so no sub-second part ever appears in the file name.
    bundle.file_name = fmt::format("support-bundle-{}-{:04}{:02}{:02}-{:02}{:02}{:02}.zip", context.name(),
                                   static_cast<int>(t.date.year()), static_cast<unsigned>(t.date.month()),
                                   static_cast<unsigned>(t.date.day()), t.time.hours().count(),
                                   t.time.minutes().count(), t.time.seconds().count());
    return bundle;
}

std::string SupportBundle::rfc3339(SystemTime time) {
    const auto t = civil(time);
    std::string fraction;
    if (t.nanoseconds != 0) {
        // {:09} zero-pads to nine digits: 120000000 ns gives ".120000000", which the loop trims to
        // ".120000" and then ".120". It stops there because the size is 4.
        fraction = fmt::format(".{:09}", t.nanoseconds);
        // Three digits at a time, as few groups as hold every non-zero digit.
        while (fraction.size() > 4 && fraction.ends_with("000")) fraction.resize(fraction.size() - 3);
    }
    // The offset is written as the literal +00:00 because civil always breaks the time down from
    // the UTC-based system clock.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(t.date.year()),
                       static_cast<unsigned>(t.date.month()), static_cast<unsigned>(t.date.day()),
                       t.time.hours().count(), t.time.minutes().count(), t.time.seconds().count(), fraction);
}

}  // namespace jix
