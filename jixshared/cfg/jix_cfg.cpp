/*
 * Loads the service configuration: the file's bytes are read whole, checked as UTF-8 and parsed by
 * `ICfgFile::from_str`, and the result is checked against fixed limits before a `JixCfg` is
 * assembled. The certificate pair, the feature flags and this machine's cluster node index are
 * resolved on the way, and any failure throws `Error` with no partial result. `JixCfgDB` builds
 * its connection URL from the stored fields, with a masked form for display, and
 * `galera_host_of_this_node` pairs the node index with the Galera host list.
 */
#include "jixshared/cfg/jix_cfg.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "jixshared/util/error.hpp"
#include "jixshared/util/url.hpp"
#include "jixshared/util/utf8.hpp"

namespace jix {
namespace {

// Reads in 8192-byte chunks until `read` returns 0, retrying a read cut short by a signal (EINTR),
// so the whole file comes back as one string.
std::string read_cfg_text(const std::string& path) {
    // The path goes to the system as a C string: an embedded NUL would silently name another file.
    if (path.find('\0') != std::string::npos) throw Error("file name contained an unexpected NUL byte");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw os_error(errno);
    std::string text;
    char buffer[8192];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved before `close`, which may overwrite it, so the thrown error names the
            // failed read.
            const int code = errno;
            ::close(fd);
            throw os_error(code);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// Any `stat` failure counts as absent, including a path that cannot be searched for lack of
// permission.
bool path_exists(const std::string& path) {
    struct stat info;
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0;
}

// Parses an unsigned 8-bit decimal number the strict way: an optional "+", then digits only.
uint8_t parse_u8(std::string_view text) {
    // "+7" gives 7; "256" throws at its third digit, when value reaches 256. Because the check
    // runs after every digit, a long run of digits cannot overflow `value`.
    if (text.empty()) throw Error("cannot parse integer from empty string");
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) throw Error("invalid digit found in string");
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw Error("invalid digit found in string");
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) throw Error("number too large to fit in target type");
    }
    return static_cast<uint8_t>(value);
}

std::string db_url_text(const JixCfgDB& db) {
    return "mysql://" + db.user + "@" + db.host + ":3306/" + db.db;
}

}  // namespace

boost::urls::url JixCfgDB::get_url() const {
    boost::urls::url result = url::parse(db_url_text(*this));
    // Rejects text that parses with no authority or an empty host, which can happen when a field
    // holds a character such as "/" that ends the authority early.
    if (!result.has_authority() || result.encoded_host().empty()) throw Error("Invalid Password");
    // An empty password means none, as in "mysql://user@host". Boost escapes every character the user-info part
    // may not hold, "%" included, so the password decodes back exactly as configured.
    if (passwd.empty()) {
        result.remove_password();
    } else {
        result.set_password(passwd);
    }
    return result;
}

// Only for display: a URL that `get_url` rejects is still shown, as the password-free text.
std::string JixCfgDB::masked_url() const {
    try {
        return url::with_masked_password(get_url());
    } catch (const Error&) {
        return db_url_text(*this);  // built before the password is added: it holds none
    }
}

JixCfg JixCfg::load(const std::string& path) {
    // The UTF-8 check comes before parsing, so the parser only ever sees valid text.
    const std::string text = read_cfg_text(path);
    if (!utf8::is_valid(text)) throw Error("stream did not contain valid UTF-8");
    ICfgFile file = ICfgFile::from_str(text);

    if (file.db.host.empty()) throw Error("db/host must be at least one host " + path);
    if (file.corvane.max_con < 100) throw Error("corvane.max_con must be at least 100");
    // The bound is exclusive: 65536 is rejected and 65537 accepted.
    if (file.corvane.node_log_upload_max_chunk_bytes <= 65536) {
        throw Error("corvane.node_log_upload_max_chunk_bytes must be greater than 65536");
    }
    auto [ssl_cert, ssl_key] = check_cert(file.corvane.ssl_cert, file.corvane.ssl_key);
    std::set<std::string> feature_flags;
    if (file.feature_flags) feature_flags = jix_cfg::parse_feature_flags(*file.feature_flags);
    // The host name and node index are only looked up once the file itself has passed every check.
    auto [cluster_node_idx, host_name] = get_cluster_node_idx();

    return JixCfg{
        .corvane =
            JixCfgCorvane{
                .url = std::move(file.corvane.url),
                .port = file.corvane.port,
                .ssl_cert = std::move(ssl_cert),
                .ssl_key = std::move(ssl_key),
                .max_con = file.corvane.max_con,
                .node_log_upload_max_chunk_bytes = file.corvane.node_log_upload_max_chunk_bytes,
                .cluster_cnt = file.corvane.cluster_cnt,
            },
        .db =
            JixCfgDB{
                .user = std::move(file.db.user),
                .passwd = std::move(file.db.passwd),
                .host = std::move(file.db.host),
                .db = std::move(file.db.db),
                .galera_hosts = std::move(file.db.galera_hosts),
            },
        .host_name = std::move(host_name),
        .feature_flags = std::move(feature_flags),
        .channel = file.channel,
        .cluster_node_idx = cluster_node_idx,
    };
}

std::pair<std::optional<std::string>, std::optional<std::string>> JixCfg::check_cert(
    const std::optional<std::string>& ssl_cert, const std::optional<std::string>& ssl_key) {
    // Both absent selects plain HTTP. One absent, or either one empty, throws. Both present must
    // name existing paths.
    if (!ssl_cert && !ssl_key) return {std::nullopt, std::nullopt};
    if (!ssl_cert || !ssl_key || ssl_cert->empty() || ssl_key->empty()) {
        throw Error("cert and key must both be set for HTTPS, both be unset for HTTP");
    }
    if (!path_exists(*ssl_cert)) throw Error("SSL certificate file does not exist: " + *ssl_cert);
    if (!path_exists(*ssl_key)) throw Error("SSL key file does not exist: " + *ssl_key);
    return {ssl_cert, ssl_key};
}

std::pair<uint8_t, std::string> JixCfg::get_cluster_node_idx() {
    std::optional<std::string> host_name;
    char buffer[HOST_NAME_MAX + 1] = {};
    // The buffer starts zeroed and gethostname may fill at most all but its last byte, so the name
    // always ends in a NUL even when it is truncated.
    if (::gethostname(buffer, sizeof buffer - 1) == 0) host_name = buffer;
    std::optional<std::string> dev_node_idx;
    if (const char* value = std::getenv("DEV_CLUSTER_NODE_IDX")) dev_node_idx = value;
    return get_cluster_node_idx(host_name, dev_node_idx);
}

std::pair<uint8_t, std::string> JixCfg::get_cluster_node_idx(const std::optional<std::string>& host_name,
                                                             const std::optional<std::string>& dev_node_idx) {
    // A host name is needed even when the override is set, because it is returned alongside the
    // index.
    if (!host_name || host_name->empty() || !utf8::is_valid(*host_name)) {
        throw Error("Could not get system hostname");
    }
    // A development override; a value that is not text counts as unset.
    if (dev_node_idx && utf8::is_valid(*dev_node_idx)) return {parse_u8(*dev_node_idx), *host_name};
    // Only the last character counts, so "node-2" and "node-12" both give index 2.
    switch (host_name->back()) {
        case '0':
            return {0, *host_name};
        case '1':
            return {1, *host_name};
        case '2':
            return {2, *host_name};
        default:
            throw Error("Could not get cluster node index Unsupported hostname " + *host_name +
                        ". Must end in 0, 1, or 2");
    }
}

const std::string& JixCfg::galera_host_of_this_node() const {
    // The index selects a list entry: index 2 with two Galera hosts listed throws.
    if (cluster_node_idx >= db.galera_hosts.size()) {
        throw Error(fmt::format("Cluster node index {} has no Galera host: db.galera_hosts lists {} entries",
                                cluster_node_idx, db.galera_hosts.size()));
    }
    return db.galera_hosts[cluster_node_idx];
}

namespace jix_cfg {

// Splits at ";", trims each piece and keeps only non-empty ASCII letters and digits, upper-cased,
// so the set removes duplicates. "beta; Beta;x-y;;new2" gives {"BETA", "NEW2"}: "x-y" and the
// empty piece are dropped.
std::set<std::string> parse_feature_flags(std::string_view text) {
    std::set<std::string> flags;
    size_t start = 0;
    while (true) {
        const size_t semicolon = text.find(';', start);
        const std::string_view part = utf8::trim_white_space(
            text.substr(start, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - start));
        // Starting from false makes the empty piece fail even though the loop below never runs for
        // it.
        bool alphanumeric = !part.empty();
        for (char c : part) {
            alphanumeric = alphanumeric && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
        }
        if (alphanumeric) {
            std::string flag(part);
            for (char& c : flag) {
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
            }
            flags.insert(std::move(flag));
        }
        if (semicolon == std::string_view::npos) break;
        start = semicolon + 1;
    }
    return flags;
}

}  // namespace jix_cfg

}  // namespace jix
