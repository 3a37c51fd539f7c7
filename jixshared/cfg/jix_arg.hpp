// The command-line arguments both programs share: the root command and one builder per argument, each defining the
// argument (identifier, short and long form, help text, value type and check, default, required or not) in one place
// so that it reads the same in every command that uses it. The admin program decides which of its subcommands takes
// which argument and in which order the positional ones come.
//
// Every builder attaches its argument to the command it is given and binds it to a destination the caller owns: the
// destination must stay alive until parsing is over, and it holds the parsed value once `parse_args` succeeded.
// Arguments that are not given leave their destination as it was, except where a builder names a default; the flags
// set theirs to false when attached, so they read true exactly when given.
#pragma once

#include <CLI/CLI.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace jix {

struct JixArg {
    // The values of the root command's own options.
    struct RootArgs {
        std::string cfg_file;   // path of the configuration file
        bool from_env = false;  // accepted and shown in the help; nothing reads it
    };

    // The root command both programs start from: named "jixshared", version "26.5.4" (`-V,--version`), the support
    // contact in its footer, and the options `cfg_file` ("-c,--cfg-file", default "/etc/velmor-jix/jix.cfg") and
    // `from_env` ("-F,--from-env"). `out` is filled with the defaults now and with the given values by the parse.
    // Subcommands added afterwards pass options they do not know themselves on to the root, so the root options may
    // also follow a subcommand's name (a subcommand's own "-c" still wins over the root's).
    static std::unique_ptr<CLI::App> new_default_with_cfg(RootArgs& out);

    // Parses `argv` with `app`. Returns nullopt when the command line was accepted; 0 after writing the help or the
    // version to `out`; 2 after writing the parser's usage error to `err` (a rejected value, a missing required
    // argument, an unknown option...). The caller exits with the returned status.
    static std::optional<int> parse_args(CLI::App& app, int argc, const char* const* argv, std::ostream& out,
                                         std::ostream& err);
    // The same, writing to standard output and standard error.
    static std::optional<int> parse_args(CLI::App& app, int argc, const char* const* argv);

    // Positional "entity_uuid", required, help "Entity UUID": the raw text, unchecked (the command parses it).
    static CLI::Option* pos_entity_uuid(CLI::App& cmd, std::string& out);
    // Positional "entity-name", required, help "Set your entity name": non-blank text, delivered unchanged.
    static CLI::Option* pos_entity_name(CLI::App& cmd, std::string& out);
    // Flag "-o,--overwrite", help "Overwrite existing configuration file": true when given.
    static CLI::Option* opt_overwrite(CLI::App& cmd, bool& out);
    // Option "-u,--url" ("jix_url"), required, help "Jix URL": an absolute URL; `out` receives the parsed URL's text.
    static CLI::Option* opt_jix_url(CLI::App& cmd, std::string& out);
    // Option "-l,--listen-port" ("listen_port"), help "Listen Port": a decimal integer from 0 to 65535; `out` is
    // set to the default 80 now.
    static CLI::Option* opt_listen_port(CLI::App& cmd, std::uint16_t& out);
    // Option "-c,--cluster-count" ("cluster_cnt"), required, help "Cluster Count": a decimal unsigned 64-bit integer.
    static CLI::Option* opt_create_cluster_cnt(CLI::App& cmd, std::uint64_t& out);
    // The same argument, not required: `out` keeps nullopt when the option is not given (the count may then come from
    // the configuration file).
    static CLI::Option* opt_cluster_cnt(CLI::App& cmd, std::optional<std::uint64_t>& out);
    // Positional "project_name", required, help "Set your project name": non-blank text, delivered unchanged.
    static CLI::Option* pos_proj_name(CLI::App& cmd, std::string& out);
    // Positional "project_uuid", required, help "Project UUID": a UUID written as 8-4-4-4-12 hexadecimal digits
    // (either letter case) or as 32 hexadecimal digits without hyphens.
    static CLI::Option* pos_proj_uuid(CLI::App& cmd, boost::uuids::uuid& out);
    // Positional "domain", required, help "Set the domain": non-blank text, delivered unchanged.
    static CLI::Option* pos_domain(CLI::App& cmd, std::string& out);
    // Positional "user_id", required, help "User ID": a decimal unsigned 64-bit integer.
    static CLI::Option* pos_user_id(CLI::App& cmd, std::uint64_t& out);
    // Positional "email", required, help "Set your email address": an e-mail address (see `check_email`), unchanged.
    static CLI::Option* pos_email(CLI::App& cmd, std::string& out);
    // Positional "passwd", required, help "Set your password": non-blank text, delivered unchanged.
    static CLI::Option* pos_passwd(CLI::App& cmd, std::string& out);
    // Flag "-A,--admin", help "Apply admin role to user": true when given.
    static CLI::Option* opt_admin(CLI::App& cmd, bool& out);
    // Option "-d,--description" with the caller's help text, taking zero or one value: `out` receives the value when
    // one is given; given without a value (or with an empty one) or not given, it keeps nullopt.
    static CLI::Option* opt_description(CLI::App& cmd, std::optional<std::string>& out, std::string help);
    // Option "-g,--galera-nodes" ("galera_nodes"), required, help "IPs to the three galera nodes": three IP addresses
    // joined by ":" (see `check_galera_nodes`); `out` receives the three, in the order given, as written.
    static CLI::Option* opt_galera_nodes(CLI::App& cmd, std::vector<std::string>& out);
    // Option "-p,--db-passwd" ("db_passwd"), required, help "Database password": unchecked text, empty allowed.
    static CLI::Option* opt_db_passwd(CLI::App& cmd, std::string& out);
    // Flag "--main" (no short form), help "Set channel to main (default is release)": true when given.
    static CLI::Option* opt_main(CLI::App& cmd, bool& out);

    // The value checks behind the builders, usable on their own. Each answers nullopt when the value is accepted,
    // otherwise the rejection message.

    // Rejects a value made only of white space (the empty value included) with "Argument cannot be empty".
    static std::optional<std::string> check_non_blank(std::string_view value);
    // Rejects with "Invalid email address" what is not "local@domain" split at the last "@": a local part of 1 to 64
    // letters, digits and .!#$%&'*+/=?^_`{|}~- ; a domain of at most 255 characters that is a host name (labels of 1
    // to 63 letters, digits and hyphens, not beginning or ending with a hyphen), an IPv4/IPv6 literal in square
    // brackets, or an internationalised name whose ASCII form is such a host name.
    static std::optional<std::string> check_email(std::string_view value);
    // Rejects with "Invalid IP: {piece}" at the first ":"-separated piece that is not an IP address, then with
    // "Expected exactly 3 IP addresses separated by ':', got {count}".
    static std::optional<std::string> check_galera_nodes(std::string_view value);
};

}  // namespace jix
