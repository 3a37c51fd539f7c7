// Quoting of a text for diagnostics: the text in double quotes, with the quote, the backslash and control
// characters escaped, so that it stays on one line of a log or an error message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jix {

// Appends the quoted form of `text` to `out`: "a\"b\\c\n" for a"b\c and a line feed; other control characters
// as \u{1b}.
void append_quoted(std::string& out, std::string_view text);
// Appends `text` escaped as append_quoted does, without the quotes around it.
void append_escaped(std::string& out, std::string_view text);

// The quoted form of `text`.
std::string quoted(std::string_view text);

// The texts quoted, separated by ", " and enclosed in square brackets: ["a", "b\"c"]; [] for none.
std::string quoted_list(const std::vector<std::string>& texts);

// Some("value") with the value quoted as above, or None: how diagnostics show an optional text.
std::string optional_quoted(const std::optional<std::string>& value);

// `text` with every control character (below 0x20, and 0x7f) written out visibly: \n, \r and \t, the others as
// \u001b; every other byte, a backslash included, stays as it is. With `keep_line_feeds` line feeds stay too, for a
// text whose line breaks are its own layout. A text without such characters comes back unchanged, unallocated.
std::string escape_controls(std::string text, bool keep_line_feeds = false);

}  // namespace jix
