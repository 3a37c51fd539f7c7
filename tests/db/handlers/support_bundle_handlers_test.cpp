/*
 * Tests the support bundle download: each screen context yields a zip with one deflated,
 * pretty-printed JSON document. Each archive is read back with libzip to check the entry name,
 * compression method and exact bytes. Further tests cover the cluster count of the caller's
 * project, how arguments and callers are refused, and the SupportBundle timestamp and file-name
 * helpers on a fixed clock.
 */
#include "corvane/handlers/support_bundle_handlers.hpp"

#include <zip.h>

#include <map>

#include "jixshared/records/support_bundle.hpp"
#include "tests/db/auth/caller_fixture.hpp"

namespace jix::testing {
namespace {

using corvane::SupportBundleHandler;
using nlohmann::json;
using ::testing::MatchesRegex;

// One archive entry as libzip reports it: its uncompressed bytes and its compression method.
struct Entry {
    std::string content;
    zip_uint16_t method = 0;
};

// The archive's entries by name, read back with libzip.
std::map<std::string, Entry> entries_of(const std::string& bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // A freep of 0 tells libzip not to free the buffer, which still belongs to the caller's
    // string. ZIP_CHECKCONS asks for a consistency check of the archive on open.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    EXPECT_NE(archive, nullptr) << zip_error_strerror(&error);
    zip_error_fini(&error);
    std::map<std::string, Entry> entries;
    // An unreadable archive gives an empty map, so the callers' size checks fail instead of
    // crashing.
    if (archive == nullptr) return entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, i, 0, &stat);
        Entry entry;
        entry.method = stat.comp_method;
        // stat.size is the uncompressed size, and the read must return exactly that many bytes.
        entry.content.resize(stat.size);
        zip_file_t* file = zip_fopen_index(archive, i, 0);
        EXPECT_EQ(zip_fread(file, entry.content.data(), stat.size), static_cast<zip_int64_t>(stat.size));
        zip_fclose(file);
        entries[stat.name] = entry;
    }
    zip_close(archive);
    return entries;
}

// One entity with a home project and a user whose current project is home; the caller acts as that
// user.
class SupportBundleTest : public CallerTest {
protected:
    void SetUp() override {
        CallerTest::SetUp();
        entity = add_entity("acme");
        home = add_project(entity, "Home");
        const auto user = add_user(entity, home.project_id);
        caller = Auth::for_user(user, email_of(user), entity.entity_id, home.project_id);
    }

    Entity entity;
    Project home;
    Auth caller;
};

// Eight date digits, a dash, six time digits, then ".zip".
constexpr std::string_view NAME_TIME = "[0-9]{8}-[0-9]{6}\\.zip";
// RFC 3339 with an optional fraction of any length and an offset that is always +00:00.
constexpr std::string_view TSTAMP = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?\\+00:00";

TEST_F(SupportBundleTest, EachContextGivesOneDeflatedDocument) {
    struct Case {
        std::string screen_context;
        std::string name;
        std::string entry;
    };
    // Contexts match in any letter case ("Cluster", "DASHBOARD"), while the file name uses the
    // lower-case context. Entry names are fixed per context, plural for clusters and units.
    for (const Case& c : {Case{"Cluster", "cluster", "clusters.json"}, Case{"DASHBOARD", "dashboard", "dashboard.json"},
                          Case{"profile", "profile", "profile.json"}, Case{"unit", "unit", "units.json"}}) {
        const auto reply = SupportBundleHandler::download_support_bundle_zip(
            tx(), caller, {{"screen_context", c.screen_context}, {"jix_url", "https://jix.example"}});
        EXPECT_EQ(reply.content_type, "application/zip");
        EXPECT_THAT(reply.file_name, MatchesRegex("support-bundle-" + c.name + "-" + std::string(NAME_TIME)));
        const auto entries = entries_of(reply.content);
        ASSERT_EQ(entries.size(), 1u) << c.name;
        const auto& entry = entries.begin()->second;
        EXPECT_EQ(entries.begin()->first, c.entry);
        EXPECT_EQ(entry.method, ZIP_CM_DEFLATE);
        const json doc = json::parse(entry.content);
        // The stored text must equal a two-space re-dump of itself, which rules out a trailing
        // line feed or other spacing.
        EXPECT_EQ(entry.content, doc.dump(2)) << "pretty-printed, no final line feed";
        EXPECT_EQ(doc.at("jix_url"), "https://jix.example");
        EXPECT_THAT(doc.at("created_tstamp").get<std::string>(), MatchesRegex(std::string(TSTAMP)));
        // Only the cluster document carries a count.
        EXPECT_EQ(doc.contains("cluster_count"), c.name == "cluster");
    }
    // The last log line comes from the last loop case, 'unit', and names the caller's user id and
    // current project.
    EXPECT_THAT(log_lines().back(),
                ::testing::EndsWith(fmt::format("Support bundle requested for context 'unit' by user {} in project {}",
                                                *caller.user_id, home.project_id)));
    EXPECT_THAT(log_lines().back(), ::testing::HasSubstr("[corvane::support_bundle_handlers::SupportBundleHandler::"
                                                         "download_support_bundle_zip@"));
}

// Two clusters go into home and one into another project of the same entity; the count is 2, so
// only the caller's current project is counted.
TEST_F(SupportBundleTest, ClusterCountIsTheCallersProject) {
    const auto body = json{{"screen_context", "cluster"}};
    auto count = [&] {
        const auto reply = SupportBundleHandler::download_support_bundle_zip(tx(), caller, body);
        return json::parse(entries_of(reply.content).at("clusters.json").content).at("cluster_count");
    };
    EXPECT_EQ(count(), 0);
    add_cluster(home.project_id);
    add_cluster(home.project_id);
    add_cluster(add_project(entity, "Other").project_id);
    EXPECT_EQ(count(), 2);
}

TEST_F(SupportBundleTest, ArgumentsAndCaller) {
    auto url_of = [&](const json& body) {
        const auto reply = SupportBundleHandler::download_support_bundle_zip(tx(), caller, body);
        return json::parse(entries_of(reply.content).at("units.json").content).at("jix_url");
    };
    // A missing or non-text URL becomes "unknown", but an empty text is kept as sent.
    EXPECT_EQ(url_of({{"screen_context", "unit"}}), "unknown");
    EXPECT_EQ(url_of({{"screen_context", "unit"}, {"jix_url", 5}}), "unknown");
    EXPECT_EQ(url_of({{"screen_context", "unit"}, {"jix_url", ""}}), "");

    // A missing or non-text context is an input error; an unknown name, or a valid one padded with
    // a space, is a context error, so names are not trimmed.
    const std::vector<std::pair<json, std::string>> refused = {
        {json::object(), "Invalid Input"},
        {{{"screen_context", 1}}, "Invalid Input"},
        {{{"screen_context", "clusters"}}, "Invalid bundle context"},
        {{{"screen_context", " unit"}}, "Invalid bundle context"},
    };
    for (const auto& [body, message] : refused) {
        EXPECT_EQ(error_of([&] { SupportBundleHandler::download_support_bundle_zip(tx(), caller, body); }), message)
            << body;
    }
    // Node credentials are refused even with a valid body.
    EXPECT_EQ(error_of([&] {
                  SupportBundleHandler::download_support_bundle_zip(tx(), Auth::for_node(1, 2, 3, 4),
                                                                    {{"screen_context", "unit"}});
              }),
              "Auth Error");
}

TEST(SupportBundle, TimestampsAndFileName) {
    using namespace std::chrono;
    // Fixed at 2024-05-01 12:03:04 UTC so every expected text can be written out.
    const auto base = sys_days{year{2024} / 5 / 1} + 12h + 3min + 4s;
    const std::vector<std::pair<nanoseconds, std::string>> cases = {
        {0ns, "2024-05-01T12:03:04+00:00"},
        {120ms, "2024-05-01T12:03:04.120+00:00"},
        {1us, "2024-05-01T12:03:04.000001+00:00"},
        {123456789ns, "2024-05-01T12:03:04.123456789+00:00"},
        {100ns, "2024-05-01T12:03:04.000000100+00:00"},
    };
    // The fraction shows only as many digits as it needs, in groups of three: 0 shows none, 120 ms
    // gives .120, 1 µs gives .000001, and 100 ns gives .000000100.
    for (const auto& [fraction, text] : cases) EXPECT_EQ(SupportBundle::rfc3339(base + fraction), text);

    const auto bundle = SupportBundle::build_zip_bundle(BundleContext::from_str("Unit"),
                                                        {{"units.json", SupportBundle::document("u", base)}}, base);
    // 2024-05-01 12:03:04 becomes 20240501-120304, and "Unit" becomes the lower-case "unit".
    EXPECT_EQ(bundle.file_name, "support-bundle-unit-20240501-120304.zip");
    EXPECT_EQ(BundleContext::from_str("PROFILE").file_name(), "profile.json");
}

}  // namespace
}  // namespace jix::testing
