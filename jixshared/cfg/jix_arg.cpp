#include "jixshared/cfg/jix_arg.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <idn2.h>

#include <charconv>
#include <functional>
#include <iostream>
#include <limits>

#include "jixshared/util/error.hpp"
#include "jixshared/util/url.hpp"
#include "jixshared/util/utf8.hpp"

namespace jix {
namespace {

constexpr const char* DEFAULT_CFG_FILE = "/etc/velmor-jix/jix.cfg";
constexpr const char* SUPPORT_CONTACT = "Velmor Jix developers <support@velmor.example>";
constexpr std::uint16_t DEFAULT_LISTEN_PORT = 80;
// Status of every rejected command line, whatever the parser's own code for the error would be.
constexpr int USAGE_ERROR_STATUS = 2;

// The number of code points in `text`, or nullopt when it is not well-formed UTF-8.
std::optional<std::size_t> count_code_points(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        if (!utf8::decode_next(text, pos)) return std::nullopt;
    }
    return count;
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_email_local_part(std::string_view local) {
    static constexpr std::string_view SPECIALS = ".!#$%&'*+/=?^_`{|}~-";
    if (local.empty()) return false;
    for (char c : local) {
        if (!is_ascii_alnum(c) && SPECIALS.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Dot-separated labels of 1 to 63 letters, digits and hyphens, none beginning or ending with a hyphen.
bool is_host_name(std::string_view name) {
    std::size_t start = 0;
    while (true) {
        const auto dot = name.find('.', start);
        const auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!is_ascii_alnum(c) && c != '-') return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool parse_ip(std::string_view text) {
    // inet_pton reads up to a NUL: a NUL inside the text must not let a valid prefix pass for the whole.
    if (text.find('\0') != std::string_view::npos) return false;
    const std::string copy(text);
    unsigned char buf[16];
    return inet_pton(AF_INET, copy.c_str(), buf) == 1 || inet_pton(AF_INET6, copy.c_str(), buf) == 1;
}

// "[" address "]", the address made of hexadecimal digits, colons and dots and valid as IPv4 or IPv6.
bool is_address_literal(std::string_view domain) {
    if (domain.size() < 3 || domain.front() != '[' || domain.back() != ']') return false;
    const auto inner = domain.substr(1, domain.size() - 2);
    for (char c : inner) {
        if (!is_hex_digit(c) && c != ':' && c != '.') return false;
    }
    return parse_ip(inner);
}

bool is_email_domain(std::string_view domain) {
    return is_host_name(domain) || is_address_literal(domain);
}

// The ASCII form of an internationalised domain name, or nullopt when IDNA refuses it.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    if (domain.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string input(domain);
    char* output = nullptr;
    if (idn2_to_ascii_8z(input.c_str(), &output, IDN2_NONTRANSITIONAL) != IDN2_OK) return std::nullopt;
    std::string ascii(output);
    idn2_free(output);
    return ascii;
}

// A plain decimal number: no sign, no base prefix, no blanks, within the range of T.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

template <typename T>
std::optional<std::string> check_decimal(std::string_view text) {
    if (parse_decimal<T>(text)) return std::nullopt;
    return fmt::format("Value {} is not a decimal integer from 0 to {}", text, std::numeric_limits<T>::max());
}

std::optional<boost::uuids::uuid> parse_uuid(std::string_view text) {
    std::string hex;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                if (text[i] != '-') return std::nullopt;
            } else {
                hex.push_back(text[i]);
            }
        }
    } else if (text.size() == 32) {
        hex = text;
    } else {
        return std::nullopt;
    }
    boost::uuids::uuid uuid{};
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const auto [end, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, uuid.data[i], 16);
        if (ec != std::errc{} || end != hex.data() + 2 * i + 2) return std::nullopt;
    }
    return uuid;
}

std::optional<std::string> check_uuid(std::string_view text) {
    if (parse_uuid(text)) return std::nullopt;
    return "Invalid UUID";
}

std::optional<std::string> check_url(std::string_view text) {
    try {
        url::parse(text);
        return std::nullopt;
    } catch (const Error& e) {
        return e.message();
    }
}

using Check = std::optional<std::string> (*)(std::string_view);

// Wraps a check for the parser, which reports its message as the argument's invalid value.
CLI::Validator as_validator(Check check) {
    return CLI::Validator([check](std::string& value) { return check(value).value_or(std::string{}); }, "", "");
}

std::optional<std::string> check_utf8(std::string_view text) {
    if (utf8::is_valid(text)) return std::nullopt;
    return "Invalid UTF-8 was detected";
}

// Adds an argument taking one value: `names` as CLI11 reads them (a bare identifier for a positional), the identifier
// as the value's placeholder in the help. The value must be UTF-8 and pass `check` (when one is given); only then is
// it handed to `deliver`.
CLI::Option* add_value(CLI::App& cmd, const std::string& names, const std::string& id, const std::string& help,
                       Check check, std::function<void(const std::string&)> deliver) {
    auto* opt = cmd.add_option_function<std::string>(names, std::move(deliver), help);
    opt->type_name(id);
    opt->check(as_validator(check_utf8));
    if (check != nullptr) opt->check(as_validator(check));
    return opt;
}

CLI::Option* add_text(CLI::App& cmd, const std::string& names, const std::string& id, const std::string& help,
                      Check check, std::string& out) {
    return add_value(cmd, names, id, help, check, [&out](const std::string& value) { out = value; });
}

template <typename T>
CLI::Option* add_decimal(CLI::App& cmd, const std::string& names, const std::string& id, const std::string& help,
                         T& out) {
    return add_value(cmd, names, id, help, check_decimal<T>,
                     [&out](const std::string& value) { out = *parse_decimal<T>(value); });
}

}  // namespace

std::unique_ptr<CLI::App> JixArg::new_default_with_cfg(RootArgs& out) {
    auto app = std::make_unique<CLI::App>("", "jixshared");
    app->footer(SUPPORT_CONTACT);
    app->set_version_flag("-V,--version", std::string("jixshared ") + JIX_VERSION);
    // Subcommands created from here on inherit this: an option a subcommand does not know is tried on the root.
    app->fallthrough();
    out.cfg_file = DEFAULT_CFG_FILE;
    out.from_env = false;
    add_text(*app, "-c,--cfg-file", "cfg_file", "Configuration File Location", nullptr, out.cfg_file)
        ->default_str(DEFAULT_CFG_FILE);
    app->add_flag("-F,--from-env", out.from_env,
                  "Load configuration from environment variables instead of a config file");
    return app;
}

std::optional<int> JixArg::parse_args(CLI::App& app, int argc, const char* const* argv, std::ostream& out,
                                      std::ostream& err) {
    try {
        app.parse(argc, argv);
        return std::nullopt;
    } catch (const CLI::ParseError& e) {
        // Help and version arrive as "errors" with status 0; everything else is a usage error.
        return app.exit(e, out, err) == 0 ? 0 : USAGE_ERROR_STATUS;
    }
}

std::optional<int> JixArg::parse_args(CLI::App& app, int argc, const char* const* argv) {
    return parse_args(app, argc, argv, std::cout, std::cerr);
}

CLI::Option* JixArg::pos_entity_uuid(CLI::App& cmd, std::string& out) {
    return add_text(cmd, "entity_uuid", "entity_uuid", "Entity UUID", nullptr, out)->required();
}

CLI::Option* JixArg::pos_entity_name(CLI::App& cmd, std::string& out) {
    return add_text(cmd, "entity-name", "entity-name", "Set your entity name", check_non_blank, out)->required();
}

CLI::Option* JixArg::opt_overwrite(CLI::App& cmd, bool& out) {
    out = false;
    return cmd.add_flag("-o,--overwrite", out, "Overwrite existing configuration file");
}

CLI::Option* JixArg::opt_jix_url(CLI::App& cmd, std::string& out) {
    // The parsed URL's own text, so that what is stored is what the URL parser understood.
    return add_value(cmd, "-u,--url", "jix_url", "Jix URL", check_url,
                     [&out](const std::string& value) { out = std::string(url::parse(value).buffer()); })
        ->required();
}

CLI::Option* JixArg::opt_listen_port(CLI::App& cmd, std::uint16_t& out) {
    out = DEFAULT_LISTEN_PORT;
    return add_decimal(cmd, "-l,--listen-port", "listen_port", "Listen Port", out)
        ->default_str(std::to_string(DEFAULT_LISTEN_PORT));
}

CLI::Option* JixArg::opt_create_cluster_cnt(CLI::App& cmd, std::uint64_t& out) {
    return add_decimal(cmd, "-c,--cluster-count", "cluster_cnt", "Cluster Count", out)->required();
}

CLI::Option* JixArg::opt_cluster_cnt(CLI::App& cmd, std::optional<std::uint64_t>& out) {
    return add_value(cmd, "-c,--cluster-count", "cluster_cnt", "Cluster Count", check_decimal<std::uint64_t>,
                     [&out](const std::string& value) { out = *parse_decimal<std::uint64_t>(value); });
}

CLI::Option* JixArg::pos_proj_name(CLI::App& cmd, std::string& out) {
    return add_text(cmd, "project_name", "project_name", "Set your project name", check_non_blank, out)->required();
}

CLI::Option* JixArg::pos_proj_uuid(CLI::App& cmd, boost::uuids::uuid& out) {
    return add_value(cmd, "project_uuid", "project_uuid", "Project UUID", check_uuid,
                     [&out](const std::string& value) { out = *parse_uuid(value); })
        ->required();
}

CLI::Option* JixArg::pos_domain(CLI::App& cmd, std::string& out) {
    return add_text(cmd, "domain", "domain", "Set the domain", check_non_blank, out)->required();
}

CLI::Option* JixArg::pos_user_id(CLI::App& cmd, std::uint64_t& out) {
    return add_decimal(cmd, "user_id", "user_id", "User ID", out)->required();
}

CLI::Option* JixArg::pos_email(CLI::App& cmd, std::string& out) {
    return add_text(cmd, "email", "email", "Set your email address", check_email, out)->required();
}

CLI::Option* JixArg::pos_passwd(CLI::App& cmd, std::string& out) {
    return add_text(cmd, "passwd", "passwd", "Set your password", check_non_blank, out)->required();
}

CLI::Option* JixArg::opt_admin(CLI::App& cmd, bool& out) {
    out = false;
    return cmd.add_flag("-A,--admin", out, "Apply admin role to user");
}

CLI::Option* JixArg::opt_description(CLI::App& cmd, std::optional<std::string>& out, std::string help) {
    // The parser hands an option given without a value over as the empty text, the same as an explicit "".
    return add_value(cmd, "-d,--description", "description", help, nullptr,
                     [&out](const std::string& value) {
                         if (value.empty()) {
                             out.reset();
                         } else {
                             out = value;
                         }
                     })
        ->expected(0, 1);
}

CLI::Option* JixArg::opt_galera_nodes(CLI::App& cmd, std::vector<std::string>& out) {
    return add_value(cmd, "-g,--galera-nodes", "galera_nodes", "IPs to the three galera nodes", check_galera_nodes,
                     [&out](const std::string& value) {
                         out.clear();
                         std::size_t start = 0;
                         for (auto colon = value.find(':'); colon != std::string::npos;
                              start = colon + 1, colon = value.find(':', start)) {
                             out.push_back(value.substr(start, colon - start));
                         }
                         out.push_back(value.substr(start));
                     })
        ->required();
}

CLI::Option* JixArg::opt_db_passwd(CLI::App& cmd, std::string& out) {
    return add_text(cmd, "-p,--db-passwd", "db_passwd", "Database password", nullptr, out)->required();
}

CLI::Option* JixArg::opt_main(CLI::App& cmd, bool& out) {
    out = false;
    return cmd.add_flag("--main", out, "Set channel to main (default is release)");
}

std::optional<std::string> JixArg::check_non_blank(std::string_view value) {
    // A byte that is not UTF-8 is no blank either.
    if (!utf8::is_blank(value)) return std::nullopt;
    return "Argument cannot be empty";
}

std::optional<std::string> JixArg::check_email(std::string_view value) {
    const std::string invalid = "Invalid email address";
    const auto at = value.rfind('@');
    if (at == std::string_view::npos) return invalid;
    const auto local = value.substr(0, at);
    const auto domain = value.substr(at + 1);
    const auto domain_chars = count_code_points(domain);
    // The local part's allowed characters are all ASCII, so its length in characters is its length in bytes.
    if (local.size() > 64 || !domain_chars || *domain_chars > 255) return invalid;
    if (!is_email_local_part(local)) return invalid;
    if (is_email_domain(domain)) return std::nullopt;
    const auto ascii = domain_to_ascii(domain);
    if (ascii && is_email_domain(*ascii)) return std::nullopt;
    return invalid;
}

std::optional<std::string> JixArg::check_galera_nodes(std::string_view value) {
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const auto colon = value.find(':', start);
        const auto piece =
            value.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        if (!parse_ip(piece)) return fmt::format("Invalid IP: {}", piece);
        ++count;
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (count != 3) return fmt::format("Expected exactly 3 IP addresses separated by ':', got {}", count);
    return std::nullopt;
}

}  // namespace jix
