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

// Unicode's White_Space property.
bool is_white_space(char32_t c) noexcept;

// `text` without leading and trailing Unicode white space. Ill-formed bytes count as text, never as white space.
std::string_view trim_white_space(std::string_view text);

// True when `text` holds nothing but Unicode white space (the empty text does).
bool is_blank(std::string_view text);

}  // namespace jix::utf8
