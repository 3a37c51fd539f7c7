// The configuration file both programs read (by default "/etc/velmor-jix/jix.cfg"): records that mirror its TOML
// tables one to one, the reader that turns the file's text into them and the writer that produces the file's text.
// Checking the values (ranges, certificate paths, ...) is left to JixCfg::load; these records only carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jix {

// The release channel. In the file it is the lower-case name, "release" or "main".
enum class Channel : std::uint8_t { release = 0, main = 1 };

// "release" or "main".
std::string_view channel_name(Channel channel);

// The `[corvane]` table: settings of the server program.
struct ICorvaneFile {
    std::string url;                      // the address under which this management server is reached
    std::uint16_t port = 0;               // TCP port the server listens on
    std::optional<std::string> ssl_cert;  // path of the PEM certificate; HTTPS when it and ssl_key are set
    std::optional<std::string> ssl_key;   // path of the PEM private key
    std::uint64_t max_con = 0;            // most connections served at once
    std::uint64_t node_log_upload_max_chunk_bytes = 0;  // largest log chunk a node agent may upload, in bytes
    std::uint64_t cluster_cnt = 0;                      // number of compute clusters the installation is sized for

    bool operator==(const ICorvaneFile&) const = default;
};

// The `[db]` table: database settings.
struct IDbFile {
    std::string user;
    std::string passwd;                     // plain text; never log it
    std::string db;                         // database (schema) name
    std::string host;                       // host of the database server
    std::vector<std::string> galera_hosts;  // addresses of the Galera nodes; entry i belongs to node i

    bool operator==(const IDbFile&) const = default;
};

// The whole file. An optional key that is absent is nullopt; present with an empty string, it is an empty text.
struct ICfgFile {
    ICorvaneFile corvane;
    IDbFile db;
    std::optional<std::string> feature_flags;  // flag names separated by ";", see jix_cfg::parse_feature_flags
    Channel channel = Channel::release;

    bool operator==(const ICfgFile&) const = default;

    // Reads the file's whole text. Keys the records do not declare are ignored at every level; every table may be
    // written as a header section, an inline table or with dotted keys. Throws jix::Error on the first problem, its
    // message laid out as "<what> at line L, column C" (1-based, the offending value's position, or the table's for
    // a missing key), <what> being one of:
    //   "missing field `<key>`"                       (required keys are checked in declared order)
    //   "invalid type: <found>, expected <wanted>"    (<wanted>: "u16", "u64", "a string", "a sequence",
    //                                                  "struct ICorvaneFile", "struct IDbFile")
    //   "invalid value: integer `<n>`, expected u16"  (or u64; an integer outside the key's range)
    //   "unknown variant `<name>`, expected `release` or `main`"
    //   "wanted string or table"                      (a `channel` of another type)
    //   the TOML parser's own description of a syntax error (a key defined twice included).
    // <found> is `string "<text>"` (quotes and control characters escaped), "integer `<n>`", "floating point `<x>`",
    // "boolean `<b>`", "sequence" or "map" (a table, and also a date or time).
    static ICfgFile from_str(std::string_view text);

    // The file's text: the root keys (feature_flags only when present, then channel), an empty line, "[corvane]"
    // and its keys, an empty line, "[db]" and its keys, each table's keys in declared order, optional ones only when
    // present, one "key = value" line each, ending with a line feed. galera_hosts with two or more entries spans
    // several lines ("[", each entry on its own line indented by four blanks and followed by ",", then "]"); with
    // none or one it stays on the key line. Strings are double-quoted, escaping quotes, backslashes and control
    // characters, so every text reads back unchanged.
    // Throws jix::Error only for a value TOML cannot hold, which therefore could never be read back: a text that is
    // not valid UTF-8, or an integer above 9223372036854775807.
    std::string to_string_pretty() const;
};

}  // namespace jix
