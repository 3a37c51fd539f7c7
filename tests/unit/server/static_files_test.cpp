// The embedded file table (built from the placeholder web/ directory), its lookup, the content types and the path
// rules of a GET.
#include "corvane/server/static_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "jixshared/log/task_log.hpp"

namespace corvane {
namespace {

// Paths are relative, use forward slashes and rise strictly, so no path appears twice. get must
// return a view of the very same bytes, not a copy, as the equal data pointers show.
TEST(Asset, TableIsStrictlySortedWithRelativeSlashPaths) {
    const auto table = Asset::all();
    ASSERT_FALSE(table.empty());
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_FALSE(table[i].path.starts_with('/')) << table[i].path;
        EXPECT_EQ(table[i].path.find('\\'), std::string_view::npos) << table[i].path;
        if (i > 0) {
            EXPECT_LT(table[i - 1].path, table[i].path);
        }
        // Every entry is found by its own path and answers its own bytes.
        const auto bytes = Asset::get(table[i].path);
        ASSERT_TRUE(bytes) << table[i].path;
        EXPECT_EQ(bytes->data(), table[i].data);
        EXPECT_EQ(bytes->size(), table[i].size);
    }
}

// get turns backslashes into slashes and then needs an exact match: no case folding, no leading
// slash and no dot segments.
TEST(Asset, GetMatchesExactlyAfterTurningBackslashesIntoSlashes) {
    const auto index = Asset::get("index.html");
    ASSERT_TRUE(index);
    // The placeholder index page carries this phrase.
    EXPECT_NE(index->find("installed separately"), std::string_view::npos);

    EXPECT_EQ(Asset::get("assets\\assets\\help\\help.md.json"), Asset::get("assets/assets/help/help.md.json"));
    EXPECT_TRUE(Asset::get("assets\\NOTICES"));

    for (const std::string_view miss : {"Index.html", "INDEX.HTML", "/index.html", "//index.html", "index.html/",
                                        "./index.html", "assets/../index.html", "index.htm", "", "zzz"}) {
        EXPECT_FALSE(Asset::get(miss)) << miss;
    }
}

TEST(Asset, BinaryContentIsKeptUnchanged) {
    const auto wasm = Asset::get("main.dart.wasm");
    ASSERT_TRUE(wasm);
    // The bytes hold NUL characters, so the expected view is built with an explicit length of 8.
    EXPECT_EQ(*wasm, std::string_view("\0asm\1\0\0\0", 8));
}

// The type comes from the text after the last dot of the last path segment, compared without case.
// A dot that opens the name does not start an extension, so .hidden has none while ..json ends in
// json. An unlisted or missing extension gives application/octet-stream.
TEST(StaticFiles, ContentTypeByExtensionOfTheLastSegment) {
    const struct {
        std::string_view path;
        std::string_view type;
    } cases[] = {
        {"index.html", "text/html"},
        {"main.dart.js", "text/javascript"},
        {"main.dart.mjs", "application/javascript"},
        {"main.dart.wasm", "application/wasm"},
        {"manifest.json", "application/json"},
        {"assets/assets/help/help.md.json", "application/json"},
        {"assets/assets/fonts/Poppins/Poppins-Black.ttf", "font/ttf"},
        {"assets/fonts/MaterialIcons-Regular.otf", "application/font-sfnt"},
        {"favicon.png", "image/png"},
        {"assets/assets/images/logo-placeholder.jpg", "image/jpeg"},
        {"icons/favicon.ico", "image/x-icon"},
        {"assets/AssetManifest.bin", "application/octet-stream"},
        {"assets/shaders/ink_sparkle.frag", "application/octet-stream"},
        {"canvaskit/skwasm.js.symbols", "application/octet-stream"},
        {"assets/NOTICES", "application/octet-stream"},
        // Case does not matter.
        {"INDEX.HTML", "text/html"},
        {"Logo.PnG", "image/png"},
        // A leading dot starts a name, not an extension; a dot in a directory name is not the file's.
        {".hidden", "application/octet-stream"},
        {"dir/.json", "application/octet-stream"},
        {"..json", "application/json"},
        {"v1.2/NOTICES", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        // Types the build does not produce are not guessed.
        {"style.css", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(StaticFiles::content_type(c.path), c.type) << c.path;
}

// request_path removes the query from the first ? onward and a scheme and host when present. It
// does no decoding or normalising, and an empty path becomes /.
TEST(StaticFiles, RequestPathDropsTheQueryAndNothingElse) {
    const struct {
        std::string_view target;
        std::string_view path;
    } cases[] = {
        {"/_alive", "/_alive"},
        {"/_alive?x=1", "/_alive"},
        {"/_alive/", "/_alive/"},
        {"", "/"},
        {"?x", "/"},
        {"//a/%2e%2e/b?c?d", "//a/%2e%2e/b"},
        {"http://h:80/_alive?x", "/_alive"},
        {"https://h", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(StaticFiles::request_path(c.target), c.path) << c.target;
}

// handle_get maps the path / to index.html and removes one leading slash for the lookup. It
// answers 200 with the file's type and bytes and no cross-origin header.
TEST(StaticFiles, HandleGetServesTheFileWithItsTypeAndNoOtherHeader) {
    const struct {
        std::string_view target;
        std::string_view file;
    } cases[] = {
        {"/", "index.html"},
        {"", "index.html"},
        {"/?x=1", "index.html"},
        {"/index.html", "index.html"},
        {"/index.html?v=2", "index.html"},
        {"http://example.com", "index.html"},
        {"http://example.com/main.dart.wasm?x", "main.dart.wasm"},
        {"/main.dart.mjs", "main.dart.mjs"},
        {"/canvaskit/skwasm.js.symbols", "canvaskit/skwasm.js.symbols"},
        {"/assets/assets/help/help.md.json", "assets/assets/help/help.md.json"},
    };
    for (const auto& c : cases) {
        const auto reply = StaticFiles::handle_get(c.target);
        EXPECT_EQ(reply.status, 200u) << c.target;
        EXPECT_EQ(reply.content_type, StaticFiles::content_type(c.file)) << c.target;
        EXPECT_FALSE(reply.cross_origin) << c.target;
        EXPECT_EQ(reply.body, Asset::get(c.file).value()) << c.target;
    }
}

// A miss also answers 200, with an empty content type and the body Not Found. It writes one log
// line naming handle_get and asks for the task log to be dumped. /_alive/ is not an embedded file,
// so it misses here.
TEST(StaticFiles, MissAnswersNotFoundLogsAndAsksForTheDump) {
    for (const std::string_view target : {"/Index.html", "//index.html", "/index.html/", "/_alive/", "/%69ndex.html",
                                          "/assets/../index.html", "/nothing?index.html"}) {
        jix::task_log::LogStruct log;
        {
            jix::task_log::Scope scope(log);
            const auto reply = StaticFiles::handle_get(target);
            EXPECT_EQ(reply.status, 200u) << target;
            EXPECT_TRUE(reply.content_type.empty()) << target;
            EXPECT_FALSE(reply.cross_origin) << target;
            EXPECT_EQ(reply.body, "Not Found") << target;
        }
        EXPECT_TRUE(log.dump_requested()) << target;
        ASSERT_EQ(log.lines().size(), 1u) << target;
        EXPECT_NE(log.lines()[0].find("corvane::static_files::StaticFiles::handle_get@"), std::string::npos)
            << log.lines()[0];
    }

    // The log line shows the request path and the key looked up after one leading slash is
    // removed: //index.html becomes /index.html, which still misses.
    jix::task_log::LogStruct log;
    {
        jix::task_log::Scope scope(log);
        StaticFiles::handle_get("//index.html?v=1");
    }
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].ends_with(": Could not find requested static file: '//index.html' => '/index.html'"))
        << log.lines()[0];
}

}  // namespace
}  // namespace corvane
