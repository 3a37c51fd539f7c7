// UTF-8 reading and Unicode trimming on any bytes. What must hold: decoding consumes the text exactly; the code
// points of a well-formed text encode back to the same bytes (so no overlong form, surrogate or value above
// U+10FFFF is ever accepted); trimming returns a part of the text that begins and ends with no white space and stays
// the same when trimmed again; is_blank agrees with trimming.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jixshared/util/utf8.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void encode(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The code point at the start and the one at the end of a well-formed, non-empty `text`.
char32_t first_code_point(std::string_view text) {
    std::size_t pos = 0;
    return *jix::utf8::decode_next(text, pos);
}
char32_t last_code_point(std::string_view text) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    return *jix::utf8::decode_next(text, pos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    namespace utf8 = jix::utf8;

    std::string again;
    bool well_formed = true;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        const auto c = utf8::decode_next(text, pos);
        require(pos > at && pos <= text.size());
        if (!c) {
            // An ill-formed byte is stepped over alone; it is kept as it is.
            require(pos == at + 1);
            again += text[at];
            well_formed = false;
            continue;
        }
        require(*c <= 0x10FFFF && (*c < 0xD800 || *c > 0xDFFF));
        encode(*c, again);
        require(std::string_view(again).substr(at) == text.substr(at, pos - at));
    }
    require(again == text);
    require(utf8::is_valid(text) == well_formed);

    const std::string_view trimmed = utf8::trim_white_space(text);
    if (!trimmed.empty()) {
        require(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());
        if (well_formed) {
            require(!utf8::is_white_space(first_code_point(trimmed)));
            require(!utf8::is_white_space(last_code_point(trimmed)));
        }
    }
    require(utf8::trim_white_space(trimmed) == trimmed);
    require(utf8::is_blank(text) == trimmed.empty());
    return 0;
}
