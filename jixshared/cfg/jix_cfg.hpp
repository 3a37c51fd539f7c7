// The loaded, validated configuration of both programs, built once at start by JixCfg::load and never changed
// afterwards: the server shares it read-only with every task, the admin program keeps it for one command.
#pragma once

#include <boost/url/url.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jixshared/cfg/cfg_file.hpp"

namespace jix {

// Server settings, copied from the file's `[corvane]` table.
struct JixCfgCorvane {
    std::string url;
    std::uint16_t port = 0;
    // Both unset (plain HTTP) or both set, non-empty and naming existing paths (HTTPS).
    std::optional<std::string> ssl_cert;
    std::optional<std::string> ssl_key;
    std::uint64_t max_con = 0;                          // at least 100
    std::uint64_t node_log_upload_max_chunk_bytes = 0;  // greater than 65536
    std::uint64_t cluster_cnt = 0;

    bool operator==(const JixCfgCorvane&) const = default;
};

// Database settings, copied from the file's `[db]` table.
struct JixCfgDB {
    std::string user;
    std::string passwd;  // plain text; never log it, show masked_url() instead of the URL
    std::string host;    // never empty
    std::string db;
    std::vector<std::string> galera_hosts;  // entry i is the address of management node i; any count

    bool operator==(const JixCfgDB&) const = default;

    // The database URL "mysql://<user>@<host>:3306/<db>" (the three values inserted unescaped, so a host carrying
    // its own port is refused) with `passwd` set as its password, percent-encoded so that any character may appear
    // in it and url.password() gives it back unchanged. The URL's text holds the password: never print it.
    // Throws jix::Error with the URL parser's message ("invalid port number", "invalid domain character", ...), or
    // "Invalid Password" when the URL cannot carry a password.
    boost::urls::url get_url() const;

    // The same URL's text with the password replaced by "****", for messages and logs. Never throws: when the URL
    // cannot be built, the unparsed text without the password.
    std::string masked_url() const;
};

struct JixCfg {
    JixCfgCorvane corvane;
    JixCfgDB db;
    std::string host_name;                // this machine's host name as the system reports it, never empty
    std::set<std::string> feature_flags;  // upper-case flag names, empty when the file has none
    Channel channel = Channel::release;
    // This management node's index: 0, 1 or 2 from the host name, but DEV_CLUSTER_NODE_IDX may set up to 255. Read
    // this node's Galera address through galera_host_of_this_node(), never by indexing galera_hosts directly.
    std::uint8_t cluster_node_idx = 0;

    // Reads the configuration file at `path` and checks it, in this order, the first failure ending the load with
    // a jix::Error (no context of its own; the programs add theirs):
    //   the file cannot be read: the system's error text and " (os error N)", e.g.
    //     "No such file or directory (os error 2)"; not UTF-8: "stream did not contain valid UTF-8";
    //   the text does not parse: the reader's error (ICfgFile::from_str);
    //   "db/host must be at least one host <path>" for an empty db.host (galera_hosts is not looked at);
    //   "corvane.max_con must be at least 100";
    //   "corvane.node_log_upload_max_chunk_bytes must be greater than 65536";
    //   the certificate and key checks of check_cert;
    //   the node index of get_cluster_node_idx() (host name and DEV_CLUSTER_NODE_IDX).
    // The feature flags are parsed with jix_cfg::parse_feature_flags.
    static JixCfg load(const std::string& path);

    // Returns the pair unchanged when both are unset (HTTP) or both are set, non-empty and existing paths (HTTPS;
    // a directory passes, the files are read later by whoever builds the TLS configuration). Throws jix::Error with
    // "cert and key must both be set for HTTPS, both be unset for HTTP" when only one is set or either is empty,
    // then "SSL certificate file does not exist: <path>", then "SSL key file does not exist: <path>" (any failure to
    // read the path's metadata counts as not existing).
    static std::pair<std::optional<std::string>, std::optional<std::string>> check_cert(
        const std::optional<std::string>& ssl_cert, const std::optional<std::string>& ssl_key);

    // This management node's index and the machine's host name, from the system's host name and the environment
    // variable DEV_CLUSTER_NODE_IDX. See the overload for the rules and the errors.
    static std::pair<std::uint8_t, std::string> get_cluster_node_idx();

    // The same from given values: `host_name` as the system reported it (nullopt when it gave none) and the value of
    // DEV_CLUSTER_NODE_IDX (nullopt when unset). Throws jix::Error with:
    //   "Could not get system hostname" when the host name is missing, empty or not UTF-8 (even with the variable);
    //   when the variable is set and UTF-8, its value is the index, an unsigned 8-bit decimal number with an
    //     optional leading "+": "cannot parse integer from empty string", "invalid digit found in string" or
    //     "number too large to fit in target type" when it is not; values above 2 are accepted here;
    //   otherwise the host name's last character "0", "1" or "2" is the index, anything else fails with
    //     "Could not get cluster node index Unsupported hostname <host name>. Must end in 0, 1, or 2".
    static std::pair<std::uint8_t, std::string> get_cluster_node_idx(const std::optional<std::string>& host_name,
                                                                     const std::optional<std::string>& dev_node_idx);

    // This node's entry of db.galera_hosts. Throws jix::Error naming the index and the number of entries when the
    // index is not below that number (an index set by DEV_CLUSTER_NODE_IDX, or a list shorter than three).
    const std::string& galera_host_of_this_node() const;
};

namespace jix_cfg {

// The flag names of the configuration's feature-flag text: split at every ";", each part trimmed of white space
// (every Unicode White_Space character), empty parts and parts holding anything but ASCII letters and digits dropped
// silently, the rest upper-cased. Never fails; "beta; NewUI ;x-y;;Gpu2" gives {"BETA", "GPU2", "NEWUI"}.
std::set<std::string> parse_feature_flags(std::string_view text);

}  // namespace jix_cfg

}  // namespace jix
