#include "jixshared/db/connect_options.hpp"

#include <fmt/format.h>

#include <boost/url/url_view.hpp>
#include <charconv>

#include "jixshared/util/error.hpp"

namespace jix::db {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

ConnectOptions ConnectOptions::from_url(boost::urls::url_view url) {
    // Messages name only the part that is wrong: the URL as a whole carries the password.
    const std::string_view scheme = url.scheme();
    if (!equals_ignoring_case(scheme, "mysql") && !equals_ignoring_case(scheme, "mariadb")) {
        throw jix::Error(fmt::format("Invalid database URL: unsupported scheme '{}'", scheme));
    }
    if (!url.has_authority() || url.host_address().empty()) throw jix::Error("Invalid database URL: no host");
    if (url.has_fragment()) throw jix::Error("Invalid database URL: unexpected fragment");

    ConnectOptions options;
    options.host = url.host_address();
    if (url.has_port()) {
        const std::string_view text = url.port();
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) {
            throw jix::Error(fmt::format("Invalid database URL: bad port '{}'", text));
        }
        options.port = static_cast<std::uint16_t>(value);
    }
    options.user = url.user();
    options.password = url.password();

    std::string path = url.path();
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.find('/') != std::string::npos)
        throw jix::Error("Invalid database URL: the path names more than a database");
    options.database = std::move(path);

    for (const auto& param : url.params()) {
        if (param.key == "socket" && param.has_value) {
            options.unix_socket = param.value;
        } else {
            throw jix::Error(fmt::format("Invalid database URL: unknown option '{}'", param.key));
        }
    }
    return options;
}

}  // namespace jix::db
