/*
 * Decodes UTF-8 one code point at a time, and every whole-text check is built on that one decoder.
 * is_valid stops at the first ill-formed sequence, while trim_white_space and is_blank treat a
 * failed decode as text that is not white space. Each loop ends because decode_next always moves
 * pos on by at least one byte.
 */
#include "jixshared/util/utf8.hpp"

namespace jix::utf8 {

std::optional<char32_t> decode_next(std::string_view text, std::size_t& pos) {
    // pos moves one byte on at once, so each nullopt return leaves it just past the bad lead byte.
    // Only a full decode moves it to start + length.
    const std::size_t start = pos++;
    const auto lead = static_cast<unsigned char>(text[start]);
    if (lead < 0x80) return lead;

    std::size_t length;
    char32_t value;
    char32_t minimum;
    // The lead byte fixes the sequence length, its payload bits and the smallest value that length
    // may encode. For example, E2 82 AC gives 0x2, then 0x82, then 0x20AC, which is at least
    // 0x800.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;  // a continuation byte, an overlong two-byte lead (C0, C1) or above F4
    }
    // This is checked before any continuation byte is read, so a sequence cut off at the end of
    // the text never reads past it.
    if (text.size() - start < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[start + i]);
        if ((byte & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (byte & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values above U+10FFFF (F4 90 80
    // 80 and up) and surrogates (ED A0 80 gives 0xD800).
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    pos = start + length;
    return value;
}

bool is_valid(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!decode_next(text, pos)) return false;
    }
    return true;
}

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t first = std::string_view::npos;
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const auto code_point = decode_next(text, pos);
        // A failed decode falls through to here, so ill-formed bytes mark the edges of the kept
        // text.
        if (code_point && is_white_space(*code_point)) continue;
        if (first == std::string_view::npos) first = at;
        end = pos;
    }
    return first == std::string_view::npos ? std::string_view() : text.substr(first, end - first);
}

bool is_blank(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto code_point = decode_next(text, pos);
        if (!code_point || !is_white_space(*code_point)) return false;
    }
    return true;
}

}  // namespace jix::utf8
