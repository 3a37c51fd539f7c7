/*
 * Checks the config record's TOML writer and reader against each other. A fixed text must be
 * written byte for byte, read back unchanged, and refused with messages naming the type found, the
 * type expected, and a line and column. PLAIN_FILE and plain_record are the matching pair most
 * tests start from. Variants come from changing one record field, or from editing PLAIN_FILE
 * through with, used here to swap one piece of text for another. read_error turns a read into its
 * error text, so the refusal tables compare strings only.
 */
#include "jixshared/cfg/cfg_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "jixshared/util/error.hpp"
#include "tests/support/test_helpers.hpp"

namespace jix {
namespace {

using testing::with;

// What `setup config` writes for a server without HTTPS and without feature flags.
const std::string PLAIN_FILE =
    "channel = \"release\"\n"
    "\n"
    "[corvane]\n"
    "url = \"https://jix.example.com/\"\n"
    "port = 80\n"
    "max_con = 1000\n"
    "node_log_upload_max_chunk_bytes = 1048576\n"
    "cluster_cnt = 10\n"
    "\n"
    "[db]\n"
    "user = \"api\"\n"
    "passwd = \"pw\"\n"
    "db = \"velmor_jix\"\n"
    "host = \"127.0.0.1\"\n"
    "galera_hosts = [\n"
    "    \"10.0.0.1\",\n"
    "    \"10.0.0.2\",\n"
    "    \"10.0.0.3\",\n"
    "]\n";

// Must equal what PLAIN_FILE reads to and must write out as PLAIN_FILE. ssl_cert, ssl_key and
// feature_flags are nullopt, which is why the text has no lines for them.
ICfgFile plain_record() {
    return ICfgFile{
        .corvane = {.url = "https://jix.example.com/",
                    .port = 80,
                    .ssl_cert = std::nullopt,
                    .ssl_key = std::nullopt,
                    .max_con = 1000,
                    .node_log_upload_max_chunk_bytes = 1048576,
                    .cluster_cnt = 10},
        .db = {.user = "api",
               .passwd = "pw",
               .db = "velmor_jix",
               .host = "127.0.0.1",
               .galera_hosts = {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
        .feature_flags = std::nullopt,
        .channel = Channel::release,
    };
}

// Only Error is caught, so any other exception still fails the calling test. The "(accepted)"
// marker makes a text that reads when it should not show up as a plain string mismatch.
std::string read_error(const std::string& text) {
    try {
        ICfgFile::from_str(text);
    } catch (const Error& e) {
        return e.message();
    }
    return "(accepted)";
}

// Checks exact bytes: top-level keys come first with feature_flags before channel, and a blank
// line precedes each table. Optional keys are written only when set, and ssl_cert and ssl_key sit
// between port and max_con.
TEST(CfgFile, WriterProducesTheExactLayout) {
    EXPECT_EQ(plain_record().to_string_pretty(), PLAIN_FILE);

    auto record = plain_record();
    record.feature_flags = "beta;gpu2";
    record.channel = Channel::main;
    record.corvane.ssl_cert = "/etc/velmor-jix/cert.pem";
    record.corvane.ssl_key = "/etc/velmor-jix/key.pem";
    record.db.galera_hosts = {"10.0.0.1"};
    // One host is written inline on one line, while the three hosts of PLAIN_FILE go one per line
    // with a trailing comma, so the list layout depends on the entry count.
    EXPECT_EQ(record.to_string_pretty(),
              "feature_flags = \"beta;gpu2\"\n"
              "channel = \"main\"\n"
              "\n"
              "[corvane]\n"
              "url = \"https://jix.example.com/\"\n"
              "port = 80\n"
              "ssl_cert = \"/etc/velmor-jix/cert.pem\"\n"
              "ssl_key = \"/etc/velmor-jix/key.pem\"\n"
              "max_con = 1000\n"
              "node_log_upload_max_chunk_bytes = 1048576\n"
              "cluster_cnt = 10\n"
              "\n"
              "[db]\n"
              "user = \"api\"\n"
              "passwd = \"pw\"\n"
              "db = \"velmor_jix\"\n"
              "host = \"127.0.0.1\"\n"
              "galera_hosts = [\"10.0.0.1\"]\n");

    // An empty list is still written as "[]" rather than left out; the reader requires
    // galera_hosts, so dropping the key would make the file unreadable.
    record.db.galera_hosts.clear();
    EXPECT_TRUE(record.to_string_pretty().ends_with("host = \"127.0.0.1\"\ngalera_hosts = []\n"));

    // An empty feature_flags is written like any other value, so an empty string and nullopt stay
    // distinct in the file.
    record.feature_flags = "";
    EXPECT_TRUE(record.to_string_pretty().starts_with("feature_flags = \"\"\nchannel = \"main\"\n"));
}

// Each record is written and then read, and must compare equal, so the writer's quoting and
// escaping must match what the reader undoes.
TEST(CfgFile, WrittenRecordReadsBackUnchanged) {
    auto with_everything = plain_record();
    with_everything.feature_flags = "";
    with_everything.channel = Channel::main;
    with_everything.corvane.ssl_cert = "";
    // 65535 is the top of u16.
    with_everything.corvane.port = 65535;
    // 2^63-1 is the largest signed 64-bit integer, the largest a TOML integer can hold, even
    // though max_con is unsigned.
    with_everything.corvane.max_con = 9223372036854775807ULL;
    // Quotes, backslashes, C escapes, control bytes, punctuation and non-ASCII bytes must each
    // survive the round trip unchanged.
    with_everything.db.passwd = "q\"uo\\te\n\t\r\b\f\x01\x1f\x7f 'x' #@:/ \xc3\xa4\xe2\x80\x83\xf0\x9f\x94\x91";
    // Three quotes in a row must be escaped so they do not read as the start of a TOML multi-line
    // string.
    with_everything.db.user = "\"\"\"";
    with_everything.db.galera_hosts = {"a", "b", "c", "d"};

    auto empty_hosts = plain_record();
    empty_hosts.db.galera_hosts.clear();
    auto one_host = plain_record();
    one_host.db.galera_hosts = {"10.0.0.9"};

    // The empty and one-host records reach the other two list layouts the writer uses.
    // SCOPED_TRACE prints the written text when a read differs.
    for (const auto& record : {plain_record(), with_everything, empty_hosts, one_host}) {
        const std::string text = record.to_string_pretty();
        SCOPED_TRACE(text);
        EXPECT_EQ(ICfgFile::from_str(text), record);
    }
}

TEST(CfgFile, WriterRefusesValuesTomlCannotHold) {
    auto record = plain_record();
    // A lone 0xff byte is not valid UTF-8, and TOML text must be UTF-8, so the writer throws
    // instead of writing it.
    record.db.passwd = "\xff";
    EXPECT_THROW(record.to_string_pretty(), Error);
    record = plain_record();
    // 2^63 is one past the largest TOML integer, so a u64 above that cannot be written even though
    // the field's type can hold it.
    record.corvane.cluster_cnt = 9223372036854775808ULL;
    EXPECT_THROW(record.to_string_pretty(), Error);
}

TEST(CfgFile, ExtraKeysAndOtherTableFormsReadAlike) {
    // Unknown keys at top level and inside a table, an unknown subtable and an unknown table are
    // all ignored; the text still reads to plain_record.
    const std::string extras =
        with(with(PLAIN_FILE, "channel", "debug = true\nchannel"), "user =", "timeout = 30\nuser =") +
        "[db.more]\nx = 1\n[extra]\ny = 2\n";
    EXPECT_EQ(ICfgFile::from_str(extras), plain_record());

    // The same data with corvane as an inline table, db as dotted keys and channel last reads the
    // same, so the reader depends neither on table syntax nor on key order.
    const std::string inline_and_dotted =
        "corvane = { url = \"https://jix.example.com/\", port = 80, max_con = 1000, "
        "node_log_upload_max_chunk_bytes = 1048576, cluster_cnt = 10 }\n"
        "db.user = \"api\"\n"
        "db.passwd = \"pw\"\n"
        "db.db = \"velmor_jix\"\n"
        "db.host = \"127.0.0.1\"\n"
        "db.galera_hosts = [\"10.0.0.1\", \"10.0.0.2\", \"10.0.0.3\"]\n"
        "channel = \"release\"\n";
    EXPECT_EQ(ICfgFile::from_str(inline_and_dotted), plain_record());

    // channel also reads from a table whose only key names the variant, with an empty table as its
    // value.
    EXPECT_EQ(ICfgFile::from_str(with(PLAIN_FILE, "channel = \"release\"", "channel = { main = {} }")).channel,
              Channel::main);
}

TEST(CfgFile, OptionalKeysAbsentOrEmpty) {
    const auto absent = ICfgFile::from_str(PLAIN_FILE);
    EXPECT_FALSE(absent.feature_flags.has_value());
    EXPECT_FALSE(absent.corvane.ssl_cert.has_value());

    // An empty feature_flags reads as present and empty, not as absent.
    const auto present = ICfgFile::from_str(
        with(with(PLAIN_FILE, "channel", "feature_flags = \"\"\nchannel"), "max_con", "ssl_cert = \"/c\"\nmax_con"));
    EXPECT_EQ(present.feature_flags, "");
    EXPECT_EQ(present.corvane.ssl_cert, "/c");
    EXPECT_FALSE(present.corvane.ssl_key.has_value()) << "the pairing is checked by the loader, not here";
}

// name labels the trace, text is the whole file given to the reader, and message is the exact
// error expected.
struct ReadCase {
    std::string name;
    std::string text;
    std::string message;
};

TEST(CfgFile, ReaderRefusalsNameTheProblemAndItsPosition) {
    const ReadCase cases[] = {
        {"only a channel", "channel = \"main\"\n", "missing field `corvane` at line 1, column 1"},
        {"missing db", with(PLAIN_FILE, "[db]", "[other]"), "missing field `db` at line 1, column 1"},
        {"missing channel", with(PLAIN_FILE, "channel = \"release\"", ""),
         "missing field `channel` at line 1, column 1"},
        {"missing keys in declared order",
         with(with(PLAIN_FILE, "port = 80\n", ""), "url = \"https://jix.example.com/\"\n", ""),
         "missing field `url` at line 3, column 1"},
        {"missing galera_hosts", with(PLAIN_FILE, "galera_hosts", "other"),
         "missing field `galera_hosts` at line 10, column 1"},
        {"port as a string", with(PLAIN_FILE, "port = 80", "port = \"80\""),
         "invalid type: string \"80\", expected u16 at line 5, column 8"},
        {"port 65536", with(PLAIN_FILE, "port = 80", "port = 65536"),
         "invalid value: integer `65536`, expected u16 at line 5, column 8"},
        {"negative max_con", with(PLAIN_FILE, "max_con = 1000", "max_con = -5"),
         "invalid value: integer `-5`, expected u64 at line 6, column 11"},
        {"max_con as float", with(PLAIN_FILE, "max_con = 1000", "max_con = 1000.0"),
         "invalid type: floating point `1000.0`, expected u64 at line 6, column 11"},
        {"cluster_cnt as float", with(PLAIN_FILE, "cluster_cnt = 10", "cluster_cnt = 0.5"),
         "invalid type: floating point `0.5`, expected u64 at line 8, column 15"},
        {"cluster_cnt as boolean", with(PLAIN_FILE, "cluster_cnt = 10", "cluster_cnt = true"),
         "invalid type: boolean `true`, expected u64 at line 8, column 15"},
        {"url as integer", with(PLAIN_FILE, "url = \"https://jix.example.com/\"", "url = 5"),
         "invalid type: integer `5`, expected a string at line 4, column 7"},
        {"ssl_key as a table", with(PLAIN_FILE, "max_con", "ssl_key = {}\nmax_con"),
         "invalid type: map, expected a string at line 6, column 11"},
        {"user as a date", with(PLAIN_FILE, "user = \"api\"", "user = 1979-05-27"),
         "invalid type: map, expected a string at line 11, column 8"},
        {"passwd as array", with(PLAIN_FILE, "passwd = \"pw\"", "passwd = [\"pw\"]"),
         "invalid type: sequence, expected a string at line 12, column 10"},
        {"quotes escaped in the found string", with(PLAIN_FILE, "port = 80", "port = 'a\"b\\c'"),
         "invalid type: string \"a\\\"b\\\\c\", expected u16 at line 5, column 8"},
        {"galera_hosts as a string", with(PLAIN_FILE, "galera_hosts = [", "galera_hosts = \"x\"\nxx = ["),
         "invalid type: string \"x\", expected a sequence at line 15, column 16"},
        {"galera_hosts entry as integer", with(PLAIN_FILE, "\"10.0.0.2\"", "2"),
         "invalid type: integer `2`, expected a string at line 17, column 5"},
        {"corvane as a string", "corvane = \"x\"\n",
         "invalid type: string \"x\", expected struct ICorvaneFile at line 1, column 11"},
        {"db as an array", "db = []\n", "invalid type: sequence, expected struct IDbFile at line 1, column 6"},
        {"channel Main", with(PLAIN_FILE, "\"release\"", "\"Main\""),
         "unknown variant `Main`, expected `release` or `main` at line 1, column 11"},
        {"channel integer", with(PLAIN_FILE, "\"release\"", "1"), "wanted string or table at line 1, column 11"},
        {"first faulty value in the text wins",
         with(with(PLAIN_FILE, "\"release\"", "\"x\""), "port = 80", "port = -1"),
         "unknown variant `x`, expected `release` or `main` at line 1, column 11"},
        {"a table is read through before the next",
         with(with(PLAIN_FILE, "port = 80\n", ""), "user = \"api\"", "user = 1"),
         "missing field `port` at line 3, column 1"},
        {"syntax error", with(PLAIN_FILE, "port = 80", "port = "),
         "Error while parsing key-value pair: expected value, saw '\\n' at line 5, column 8"},
        {"duplicate key", with(PLAIN_FILE, "port = 80", "port = 80\nport = 81"),
         "Error while parsing key-value pair: cannot redefine existing integer 'port' at line 6, column 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_error(c.text), c.message);
    }
}

// Both ends of the u16 range read.
TEST(CfgFile, PortLimitsAndGaleraHostCountsRead) {
    EXPECT_EQ(ICfgFile::from_str(with(PLAIN_FILE, "port = 80", "port = 65535")).corvane.port, 65535);
    EXPECT_EQ(ICfgFile::from_str(with(PLAIN_FILE, "port = 80", "port = 0")).corvane.port, 0);
    // Each removed piece includes its indentation, comma and newline, so what remains is the
    // multi-line list with one entry; the reader sets no minimum host count.
    const auto one = ICfgFile::from_str(with(with(PLAIN_FILE, "    \"10.0.0.2\",\n", ""), "    \"10.0.0.3\",\n", ""));
    EXPECT_EQ(one.db.galera_hosts, std::vector<std::string>{"10.0.0.1"});
}

}  // namespace
}  // namespace jix
