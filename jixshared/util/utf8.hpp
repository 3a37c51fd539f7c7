// Reading UTF-8 text code point by code point, strictly: overlong forms, surrogates and values above U+10FFFF are
// ill-formed, as they are for every UTF-8 check the system makes (configuration file, environment, host name).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace jix::utf8 {

// Decodes the code point that starts at `text[pos]` and moves `pos` past it. On an ill-formed sequence returns
// nullopt and moves `pos` one byte on, so a caller can step over bad bytes. `pos` must be below `text.size()`.
std::optional<char32_t> decode_next(std::string_view text, std::size_t& pos);

// True when the whole of `text` is well-formed UTF-8 (the empty text is).
bool is_valid(std::string_view text);

}  // namespace jix::utf8
