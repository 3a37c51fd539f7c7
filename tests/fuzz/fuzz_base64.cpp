// Strict Base64 on any bytes, read both as data to encode and as text to decode. What must hold: every encoding
// decodes back to the same bytes, padded and unpadded alike, and the unpadded form is the padded one without its
// "="; a text that decodes re-encodes to exactly itself (one spelling per byte string); a text that does not is
// refused with one of the documented messages, naming an offset inside the text.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "jixshared/util/base64.hpp"
#include "jixshared/util/error.hpp"

namespace {

namespace base64 = jix::base64;

void require(bool condition) {
    if (!condition) std::abort();
}

// The first number inside "Name(" ... ")", or -1 when the message is not of that form.
long long first_number(std::string_view message, std::string_view name) {
    if (!message.starts_with(name) || !message.ends_with(")")) return -1;
    const std::string_view args = message.substr(name.size(), message.size() - name.size() - 1);
    long long n = -1;
    const auto [end, ec] = std::from_chars(args.data(), args.data() + args.size(), n);
    if (ec != std::errc{}) return -1;
    const std::string_view rest(end, args.data() + args.size() - end);
    return rest.empty() || rest.starts_with(", ") ? n : -1;
}

// `message` is a refusal of a text of `length` symbols (padding included for the padded form).
void require_refusal(std::string_view message, std::size_t length) {
    if (const auto n = first_number(message, "InvalidLength("); n >= 0) {
        require(static_cast<std::size_t>(n) == length);
        return;
    }
    auto n = first_number(message, "InvalidByte(");
    if (n < 0) n = first_number(message, "InvalidLastSymbol(");
    require(n >= 0 && static_cast<std::size_t>(n) < length);
}

template <class Decode>
void check_decode(std::string_view text, Decode decode, std::string (*encode)(std::string_view)) {
    std::string bytes;
    try {
        bytes = decode(text);
    } catch (const jix::Error& e) {
        require_refusal(e.message(), text.size());
        return;
    }
    require(encode(bytes) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::span<const std::uint8_t> raw(data, size);

    const std::string padded = base64::encode(input);
    const std::string unpadded = base64::encode_unpadded(input);
    require(padded.size() == (size + 2) / 3 * 4);
    require(padded == base64::encode(raw) && unpadded == base64::encode_unpadded(raw));
    require(std::string_view(padded).substr(0, unpadded.size()) == unpadded);
    require(padded.find_first_not_of('=', unpadded.size()) == std::string::npos);
    require(base64::decode(padded) == input);
    require(base64::decode_unpadded(unpadded) == input);

    check_decode(
        input, [](std::string_view t) { return base64::decode(t); }, base64::encode);
    check_decode(
        input, [](std::string_view t) { return base64::decode_unpadded(t); }, base64::encode_unpadded);
    return 0;
}
