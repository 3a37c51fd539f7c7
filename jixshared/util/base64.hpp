// Base64 in the standard alphabet of RFC 4648 ("+" and "/"), the one codec of the tree. Decoding is strict: each
// byte string has exactly one accepted spelling, so a text that decodes was written by an encoder, and anything
// else (white space, a missing or extra "=", a URL-safe symbol, stray bits in the last symbol) is refused.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace jix::base64 {

// The padded form: 4 symbols per 3 bytes, the last group filled up with "=".
std::string encode(std::string_view bytes);
std::string encode(std::span<const std::uint8_t> bytes);
// The same without the trailing "=" (the form password hash strings use).
std::string encode_unpadded(std::string_view bytes);
std::string encode_unpadded(std::span<const std::uint8_t> bytes);

// The bytes of a padded text. Throws jix::Error describing the first fault, in the form log lines show:
// InvalidLength(<length>) when the length is not a multiple of 4, InvalidByte(<offset>, <byte>) for a byte outside
// the alphabet or a misplaced "=", InvalidLastSymbol(<offset>, <byte>) when the last symbol carries bits beyond the
// data. The empty text decodes to no bytes.
std::string decode(std::string_view text);
// The bytes of an unpadded text, under the same rules with no "=" allowed anywhere (a length of 4n+1 is
// InvalidLength).
std::string decode_unpadded(std::string_view text);

}  // namespace jix::base64
