// The URL rules on any text. What must hold: a text is either read into a URL or refused with one of the documented
// messages; what is read is a valid URI, reads back to itself, and shows no password once masked.
#include <array>
#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jixshared/util/error.hpp"
#include "jixshared/util/url.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

constexpr std::array<std::string_view, 7> REFUSALS = {
    "relative URL without a base",       "empty host",           "invalid port number",
    "invalid domain character",          "invalid IPv4 address", "invalid IPv6 address",
    "invalid international domain name",
};

bool is_refusal(std::string_view message) {
    for (const auto r : REFUSALS)
        if (message == r) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    boost::urls::url url;
    try {
        url = jix::url::parse(text);
    } catch (const jix::Error& e) {
        require(is_refusal(e.message()));
        return 0;
    }
    const std::string written(url.buffer());
    require(boost::urls::parse_uri(written).has_value());
    require(std::string(jix::url::parse(written).buffer()) == written);

    const std::string shown = jix::url::with_masked_password(url);
    const auto shown_url = boost::urls::parse_uri(shown);
    require(shown_url.has_value());
    if (url.has_password()) {
        require(shown_url->password() == "****");
    } else {
        require(shown == written);
    }
    return 0;
}
