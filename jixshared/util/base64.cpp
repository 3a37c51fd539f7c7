/*
 * Converts between bytes and base64 by packing 3 bytes into a 24-bit value and reading it 6 bits
 * per symbol. Both encode overloads and both encode_unpadded overloads share encode_impl. decode
 * checks the length and strips the trailing "=" before calling decode_symbols, which
 * decode_unpadded calls directly. Because the stripped text is a prefix of the input, every offset
 * in an error points into the caller's text.
 */
#include "jixshared/util/base64.hpp"

#include <fmt/format.h>

#include "jixshared/util/error.hpp"

namespace jix::base64 {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a symbol back to its index in ALPHABET by character range; every other byte, "=" included,
// gives -1.
int symbol_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string encode_impl(std::string_view in, bool padded) {
    std::string out;
    // Reserves the padded size, 4 symbols per started group of 3 bytes: 5 bytes give (5+2)/3*4 =
    // 8.
    out.reserve((in.size() + 2) / 3 * 4);
    // Going through unsigned char keeps bytes of 0x80 and above from sign-extending into the high
    // bits.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])); };
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out.push_back(ALPHABET[(v >> 18) & 63]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
        out.push_back(ALPHABET[(v >> 6) & 63]);
        out.push_back(ALPHABET[v & 63]);
    }
    const std::size_t rest = in.size() - i;
    // One or two trailing bytes fill the top of a group with zero bits below them, giving 2 or 3
    // symbols, then "==" or "=" when padded.
    if (rest > 0) {
        std::uint32_t v = byte(i) << 16;
        if (rest == 2) v |= byte(i + 1) << 8;
        out.push_back(ALPHABET[(v >> 18) & 63]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
        if (rest == 2) out.push_back(ALPHABET[(v >> 6) & 63]);
        if (padded) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

[[noreturn]] void invalid_byte(std::size_t offset, unsigned char c) {
    throw Error(fmt::format("InvalidByte({}, {})", offset, c));
}

// Decodes `symbols`, which holds no padding; offsets in the messages count from its start.
std::string decode_symbols(std::string_view symbols) {
    // A length of 4n+1 leaves one lone symbol, and 6 bits cannot make a byte; 4n+2 and 4n+3 give 1
    // and 2 extra bytes.
    if (symbols.size() % 4 == 1) throw Error(fmt::format("InvalidLength({})", symbols.size()));
    std::string out;
    out.reserve(symbols.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        const auto c = static_cast<unsigned char>(symbols[i]);
        const int v = symbol_value(c);
        if (v < 0) invalid_byte(i, c);
        // After each symbol `bits` steps through 6, 4, 2 and 0, so every 4 symbols yield 3 bytes
        // and acc never exceeds 12 bits.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
            acc &= (1u << bits) - 1;
        }
    }
    // Left-over bits belong to no byte: a canonical encoder writes them as zero.
    if (acc != 0) {
        // For example, "QQ" decodes to "A" with 4 zero bits left over, while "QR" leaves the bit
        // pattern 0001 and is refused here at offset 1.
        const std::size_t last = symbols.size() - 1;
        throw Error(fmt::format("InvalidLastSymbol({}, {})", last, static_cast<unsigned char>(symbols[last])));
    }
    return out;
}

}  // namespace

std::string encode(std::string_view bytes) {
    return encode_impl(bytes, true);
}

std::string encode(std::span<const std::uint8_t> bytes) {
    return encode_impl(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), true);
}

std::string encode_unpadded(std::string_view bytes) {
    return encode_impl(bytes, false);
}

std::string encode_unpadded(std::span<const std::uint8_t> bytes) {
    return encode_impl(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), false);
}

std::string decode(std::string_view text) {
    if (text.size() % 4 != 0) throw Error(fmt::format("InvalidLength({})", text.size()));
    // Padding may only close the last group, one or two "=" after at least two symbols.
    std::size_t pad = 0;
    // Only the last two "=" count as padding; any earlier one stays in symbols and is refused
    // below, so "A===" gives InvalidByte(1, 61).
    if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    const std::string_view symbols = text.substr(0, text.size() - pad);
    if (const auto eq = symbols.find('='); eq != std::string_view::npos) invalid_byte(eq, '=');
    return decode_symbols(symbols);
}

std::string decode_unpadded(std::string_view text) {
    // No length check is needed here: decode_symbols refuses 4n+1, and "=" is outside the
    // alphabet.
    return decode_symbols(text);
}

}  // namespace jix::base64
