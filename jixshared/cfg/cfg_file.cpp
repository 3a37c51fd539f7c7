/*
 * Turns the configuration file's TOML text into ICfgFile records and back. from_str parses with
 * toml++ and walks each table's entries in written order. It hands each known key to a reader that
 * checks its type and range, then demands the required keys. Every failure ends in fail, which
 * throws jix::Error with a line and column. to_string_pretty writes the records key by key through
 * toml_string and toml_integer, which refuse values a TOML reader could not take back. The readers
 * share no state; each works only on the node it is given.
 */
#include "jixshared/cfg/cfg_file.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "jixshared/util/error.hpp"
#include "jixshared/util/quote.hpp"
#include "jixshared/util/utf8.hpp"

namespace jix {
namespace {

// Every reported problem passes through here, so each message ends with " at line L, column C",
// using toml++'s 1-based positions.
[[noreturn]] void fail(std::string_view message, const toml::source_region& where) {
    // The root table of a document carries no position of its own in every toml++ build; it starts the text.
    const auto line = where.begin.line == 0 ? 1u : where.begin.line;
    const auto column = where.begin.line == 0 ? 1u : where.begin.column;
    throw Error(fmt::format("{} at line {}, column {}", message, line, column));
}

// A float written in the shortest form that reads back to the same value, never with an exponent, always with a
// decimal point ("1.0", "0.5", "inf", "NaN").
std::string float_for_message(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // 400 bytes hold the longest fixed form of a double. That is 309 digits for the largest finite
    // value and about 326 characters for the smallest subnormal.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string out(buffer, result.ptr);
    // to_chars leaves out the point for whole values: 1.0 comes out as "1" and becomes "1.0",
    // while 0.5 stays "0.5".
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

std::string describe(const toml::node& value) {
    switch (value.type()) {
        case toml::node_type::string:
            return "string " + jix::quoted(value.as_string()->get());
        case toml::node_type::integer:
            return fmt::format("integer `{}`", value.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", float_for_message(value.as_floating_point()->get()));
        case toml::node_type::boolean:
            // fmt writes a bool as true or false, giving for example boolean `true`.
            return fmt::format("boolean `{}`", value.as_boolean()->get());
        case toml::node_type::array:
            return "sequence";
        // Dates and times reach a key as a map of their parts.
        default:
            return "map";
    }
}

[[noreturn]] void fail_type(const toml::node& value, std::string_view expected) {
    fail(fmt::format("invalid type: {}, expected {}", describe(value), expected), value.source());
}

// The table's entries in the order they appear in the text (toml++ keeps them sorted by name), so that of two
// faulty values the first one written is the one reported.
std::vector<std::pair<std::string_view, const toml::node*>> in_document_order(const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    // Keys are taken by address so their source positions can be compared. stable_sort keeps the
    // name order among keys of equal position.
    for (auto&& [key, value] : table) entries.emplace_back(&key, &value);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.first->source().begin;
        const auto& pb = b.first->source().begin;
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    std::vector<std::pair<std::string_view, const toml::node*>> out;
    // The returned views point into the table's own keys and stay valid only as long as the table
    // does.
    for (const auto& [key, value] : entries) out.emplace_back(key->str(), value);
    return out;
}

template <class T>
T required_key(std::optional<T>& value, std::string_view key, const toml::table& table) {
    if (!value) fail(fmt::format("missing field `{}`", key), table.source());
    return std::move(*value);
}

std::string read_string(const toml::node& value) {
    if (const auto* text = value.as_string()) return text->get();
    fail_type(value, "a string");
}

template <class T>
T read_unsigned(const toml::node& value, std::string_view type_name) {
    const auto* integer = value.as_integer();
    // A non-integer fails on its type: port = 80.0 gives "invalid type: floating point `80.0`,
    // expected u16".
    if (!integer) fail_type(value, type_name);
    const int64_t number = integer->get();
    // Negative numbers and values above T's maximum are rejected at the value: port = 70000 gives
    // "invalid value: integer `70000`, expected u16". For u64 only negatives can fail, since every
    // non-negative int64 fits.
    if (number < 0 || static_cast<uint64_t>(number) > std::numeric_limits<T>::max()) {
        fail(fmt::format("invalid value: integer `{}`, expected {}", number, type_name), value.source());
    }
    return static_cast<T>(number);
}

std::vector<std::string> read_string_list(const toml::node& value) {
    const auto* array = value.as_array();
    if (!array) fail_type(value, "a sequence");
    std::vector<std::string> out;
    // Each element must be a string; the first other element is reported at its own position with
    // "expected a string".
    for (const auto& element : *array) out.push_back(read_string(element));
    return out;
}

Channel channel_from_name(std::string_view name, const toml::node& where) {
    if (name == "release") return Channel::release;
    if (name == "main") return Channel::main;
    // The error points at the whole channel value passed as `where`, even when the name came from
    // the key of the table form.
    fail(fmt::format("unknown variant `{}`, expected `release` or `main`", name), where.source());
}

std::string_view toml_type_name(const toml::node& value) {
    switch (value.type()) {
        case toml::node_type::string:
            return "string";
        case toml::node_type::integer:
            return "integer";
        case toml::node_type::floating_point:
            return "float";
        case toml::node_type::boolean:
            return "boolean";
        case toml::node_type::array:
            return "array";
        case toml::node_type::table:
            return "table";
        default:
            // Date, time and date-time nodes all fall here.
            return "datetime";
    }
}

// The channel is normally the name as a string. The table form `channel = { main = {} }` names it by its one key.
Channel read_channel(const toml::node& value) {
    if (const auto* name = value.as_string()) return channel_from_name(name->get(), value);
    const auto* table = value.as_table();
    if (!table) fail("wanted string or table", value.source());
    if (table->empty()) fail("wanted exactly 1 element, found 0 elements", value.source());
    if (table->size() > 1) fail("wanted exactly 1 element, more than 1 element", value.source());
    const auto entry = *table->begin();  // a pair of references into the table
    const toml::node& content = entry.second;
    // The key's name is checked before its content, so { beta = 1 } reports the unknown variant
    // rather than the non-table content.
    const Channel channel = channel_from_name(entry.first.str(), value);
    if (const auto* inner = content.as_table()) {
        // Only an empty inner table is accepted: { main = { x = 1 } } fails here at the inner
        // table's position.
        if (!inner->empty()) fail("expected empty table", content.source());
    } else {
        fail(fmt::format("expected table, found {}", toml_type_name(content)), content.source());
    }
    return channel;
}

ICorvaneFile read_corvane(const toml::node& value) {
    const auto* table = value.as_table();
    if (!table) fail_type(value, "struct ICorvaneFile");
    std::optional<std::string> url, ssl_cert, ssl_key;
    std::optional<uint16_t> port;
    std::optional<uint64_t> max_con, node_log_upload_max_chunk_bytes, cluster_cnt;
    // Unknown keys fall through every test and are ignored. Because toml++ rejects a key defined
    // twice, each optional is set at most once. A type or range error in any entry is raised
    // before any missing key is noticed.
    for (const auto& [key, node] : in_document_order(*table)) {
        if (key == "url") url = read_string(*node);
        if (key == "port") port = read_unsigned<uint16_t>(*node, "u16");
        if (key == "ssl_cert") ssl_cert = read_string(*node);
        if (key == "ssl_key") ssl_key = read_string(*node);
        if (key == "max_con") max_con = read_unsigned<uint64_t>(*node, "u64");
        if (key == "node_log_upload_max_chunk_bytes")
            node_log_upload_max_chunk_bytes = read_unsigned<uint64_t>(*node, "u64");
        if (key == "cluster_cnt") cluster_cnt = read_unsigned<uint64_t>(*node, "u64");
    }
    // Braced initialisation runs left to right: the first missing key in declared order is the one reported.
    return ICorvaneFile{
        .url = required_key(url, "url", *table),
        .port = required_key(port, "port", *table),
        .ssl_cert = std::move(ssl_cert),
        .ssl_key = std::move(ssl_key),
        .max_con = required_key(max_con, "max_con", *table),
        .node_log_upload_max_chunk_bytes =
            required_key(node_log_upload_max_chunk_bytes, "node_log_upload_max_chunk_bytes", *table),
        .cluster_cnt = required_key(cluster_cnt, "cluster_cnt", *table),
    };
}

IDbFile read_db(const toml::node& value) {
    const auto* table = value.as_table();
    if (!table) fail_type(value, "struct IDbFile");
    std::optional<std::string> user, passwd, db, host;
    std::optional<std::vector<std::string>> galera_hosts;
    for (const auto& [key, node] : in_document_order(*table)) {
        if (key == "user") user = read_string(*node);
        if (key == "passwd") passwd = read_string(*node);
        if (key == "db") db = read_string(*node);
        if (key == "host") host = read_string(*node);
        if (key == "galera_hosts") galera_hosts = read_string_list(*node);
    }
    // Same scheme as read_corvane: bad values first, in written order, then missing keys in
    // declared order.
    return IDbFile{
        .user = required_key(user, "user", *table),
        .passwd = required_key(passwd, "passwd", *table),
        .db = required_key(db, "db", *table),
        .host = required_key(host, "host", *table),
        .galera_hosts = required_key(galera_hosts, "galera_hosts", *table),
    };
}

// A TOML basic string. `key` only names the value in the error for text TOML cannot hold.
std::string toml_string(std::string_view text, std::string_view key) {
    // The UTF-8 check comes first, so invalid text never yields a partial string. Bytes of 0x80
    // and above are then copied unchanged as parts of valid sequences.
    if (!utf8::is_valid(text)) throw Error(fmt::format("{} is not valid UTF-8 and cannot be written", key));
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    out += fmt::format("\\u{:04X}", byte);
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// TOML integers are signed 64-bit: a larger value would make a file that no reader accepts.
std::string toml_integer(uint64_t value, std::string_view key) {
    // For example, 9223372036854775808 is refused here, while 9223372036854775807 is written as
    // is.
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw Error(fmt::format("{} is {}, more than the configuration file can hold ({})", key, value,
                                std::numeric_limits<int64_t>::max()));
    }
    return std::to_string(value);
}

void add_line(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += " = ";
    out += value;
    out += '\n';
}

}  // namespace

std::string_view channel_name(Channel channel) {
    // Any value other than main is named "release".
    return channel == Channel::main ? "main" : "release";
}

// Syntax errors, a key defined twice included, are rethrown through fail with the parser's own
// description and position.
ICfgFile ICfgFile::from_str(std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        fail(e.description(), e.source());
    }
    std::optional<ICorvaneFile> corvane;
    std::optional<IDbFile> db;
    std::optional<std::string> feature_flags;
    std::optional<Channel> channel;
    // The root is walked like the inner tables. corvane and db are fully read and checked when
    // met, so an error inside them comes before a missing root key.
    for (const auto& [key, node] : in_document_order(root)) {
        if (key == "corvane") corvane = read_corvane(*node);
        if (key == "db") db = read_db(*node);
        if (key == "feature_flags") feature_flags = read_string(*node);
        if (key == "channel") channel = read_channel(*node);
    }
    return ICfgFile{
        .corvane = required_key(corvane, "corvane", root),
        .db = required_key(db, "db", root),
        .feature_flags = std::move(feature_flags),
        .channel = required_key(channel, "channel", root),
    };
}

std::string ICfgFile::to_string_pretty() const {
    std::string out;
    // toml_string gets the key's dotted name only for its error message, for example "corvane.url
    // is not valid UTF-8 and cannot be written".
    if (feature_flags) add_line(out, "feature_flags", toml_string(*feature_flags, "feature_flags"));
    add_line(out, "channel", toml_string(channel_name(channel), "channel"));

    out += "\n[corvane]\n";
    add_line(out, "url", toml_string(corvane.url, "corvane.url"));
    // port needs no range check: every uint16_t fits in a TOML integer, unlike the uint64_t values
    // below.
    add_line(out, "port", std::to_string(corvane.port));
    if (corvane.ssl_cert) add_line(out, "ssl_cert", toml_string(*corvane.ssl_cert, "corvane.ssl_cert"));
    if (corvane.ssl_key) add_line(out, "ssl_key", toml_string(*corvane.ssl_key, "corvane.ssl_key"));
    add_line(out, "max_con", toml_integer(corvane.max_con, "corvane.max_con"));
    add_line(out, "node_log_upload_max_chunk_bytes",
             toml_integer(corvane.node_log_upload_max_chunk_bytes, "corvane.node_log_upload_max_chunk_bytes"));
    add_line(out, "cluster_cnt", toml_integer(corvane.cluster_cnt, "corvane.cluster_cnt"));

    out += "\n[db]\n";
    add_line(out, "user", toml_string(db.user, "db.user"));
    add_line(out, "passwd", toml_string(db.passwd, "db.passwd"));
    add_line(out, "db", toml_string(db.db, "db.db"));
    add_line(out, "host", toml_string(db.host, "db.host"));
    std::string hosts;
    // TOML accepts the trailing comma after the last entry, so the multi-line form reads back to
    // the same list.
    if (db.galera_hosts.size() < 2) {
        hosts = db.galera_hosts.empty() ? "[]" : "[" + toml_string(db.galera_hosts[0], "db.galera_hosts") + "]";
    } else {
        hosts = "[\n";
        for (const auto& host : db.galera_hosts) hosts += "    " + toml_string(host, "db.galera_hosts") + ",\n";
        hosts += "]";
    }
    add_line(out, "galera_hosts", hosts);
    return out;
}

}  // namespace jix
