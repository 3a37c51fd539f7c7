/*
 * Writes texts in the escaped forms quote.hpp declares. append_escaped is the one escaping loop;
 * append_quoted wraps its output in double quotes, and quoted, quoted_list and optional_quoted are
 * built on append_quoted. escape_controls is separate: it escapes control characters only, in a
 * fixed-width form.
 */
#include "jixshared/util/quote.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace jix {

void append_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", byte);
                } else {
                    out.push_back(c);
                }
        }
    }
}

void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    append_escaped(out, text);
    out.push_back('"');
}

std::string quoted(std::string_view text) {
    std::string out;
    // Two more bytes for the quotes; escapes can still make the string grow.
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

std::string quoted_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ", ";
        append_quoted(out, texts[i]);
    }
    out += ']';
    return out;
}

std::string optional_quoted(const std::optional<std::string>& value) {
    // An empty string shows as Some(""), which keeps it apart from None.
    return value ? "Some(" + jix::quoted(*value) + ")" : std::string("None");
}

std::string escape_controls(std::string text, bool keep_line_feeds) {
    const auto needs_escape = [keep_line_feeds](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 || byte == 0x7f) && !(keep_line_feeds && c == '\n');
    };
    // With nothing to escape, the moved-in string is returned unchanged and no new buffer is
    // built.
    auto first = std::find_if(text.begin(), text.end(), needs_escape);
    if (first == text.end()) return text;
    std::string out(text.begin(), first);
    out.reserve(text.size() + 8);
    for (auto it = first; it != text.end(); ++it) {
        const char c = *it;
        if (!needs_escape(c)) {
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        }
    }
    return out;
}

}  // namespace jix
