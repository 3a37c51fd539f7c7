/*
 * Turns a URL text into the normalized form a browser would give it, then stores it as a
 * boost::urls::url. parse trims the text, drops embedded tabs and line breaks, reads the scheme
 * and cuts off fragment and query. It then follows one of five shapes: file, another special
 * scheme, non-special with an authority, non-special with a rooted path, or an opaque path. Hosts
 * go through parse_domain_host (percent-decoding, lower-casing or IDNA mapping, IPv4 normalizing)
 * or parse_opaque_host, and each component is escaped by append_encoded for its Part. Failures are
 * thrown as jix::Error.
 */
#include "jixshared/util/url.hpp"

#include <idn2.h>

#include <array>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "jixshared/util/error.hpp"

namespace jix::url {
namespace {

// Upper-case digits for the escapes append_encoded writes; IPv6 pieces use their own lower-case
// table.
constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Only for a character that passed is_hex: OR-ing with 0x20 lower-cases a letter, so 'B' and 'b'
// both give 11.
int hex_value(char c) {
    return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}
// ASCII only; bytes from 0x80 up are left alone, so lower-casing never alters a UTF-8 sequence.
char to_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// A special scheme reads backslashes as slashes, needs a host parsed as a domain, gets the root
// path when it has none, and has apostrophes escaped in its query.
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Only these schemes drop a port equal to their default. For any other scheme nullopt compares
// unequal to every port, so a given port is kept.
std::optional<uint32_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// The components a text is percent-encoded for. Each keeps unescaped only what both a browser and RFC 3986 leave
// unescaped there, so the text we build is what a browser shows and still parses as a URI.
enum class Part { USERINFO, HOST, PATH_SEGMENT, OPAQUE_PATH, QUERY, SPECIAL_QUERY, FRAGMENT };

bool is_unreserved(char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
    return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
           c == ';' || c == '=';
}
bool is_pchar(char c) {
    return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@';
}

// Letters count as ASCII only, so each byte from 0x80 up is escaped on its own: é in UTF-8 (C3 A9)
// becomes %C3%A9. '%' is in no set here; append_encoded decides it.
bool keeps(Part part, char c) {
    switch (part) {
        case Part::USERINFO:
            // ';' and '=' are escaped in user-info, and ':' and '@' too as they are no sub-delims,
            // which keeps user, password and host apart.
            return is_unreserved(c) || (is_sub_delim(c) && c != ';' && c != '=');
        case Part::HOST:
            return is_unreserved(c) || is_sub_delim(c);
        case Part::PATH_SEGMENT:
            return is_pchar(c);
        case Part::OPAQUE_PATH:
            return is_pchar(c) || c == '/';
        case Part::QUERY:
        case Part::FRAGMENT:
            return is_pchar(c) || c == '/' || c == '?';
        case Part::SPECIAL_QUERY:
            // As QUERY, except that the apostrophe becomes %27.
            return c != '\'' && (is_pchar(c) || c == '/' || c == '?');
    }
    return false;
}

// Escapes already in the text ("%" and two hex digits) stay as they are; a "%" that starts no escape is escaped.
void append_encoded(std::string& out, std::string_view in, Part part) {
    for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        // i + 2 < in.size() requires both hex digits to exist: "%41" stays, while "%4" and "%zz"
        // become "%254" and "%25zz".
        if (c == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out += c;
        } else if (c != '%' && keeps(part, c)) {
            out += c;
        } else {
            // The byte's two upper-case hex digits, a space giving %20.
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += HEX_DIGITS[byte >> 4];
            out += HEX_DIGITS[byte & 0xF];
        }
    }
}

// Anything that is no valid escape is copied literally, so "%41%g" gives "A%g". Decoded bytes can
// be anything, NUL or '/' included, so callers check the result afterwards.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// Code points no host may hold; a domain (host of a special scheme) additionally refuses controls, "%" and DEL.
bool is_forbidden_host_char(char c) {
    // Opaque hosts are checked against this set alone, so '%' and controls not listed here pass;
    // append_encoded then escapes them, 0x01 as %01.
    switch (c) {
        case '\0':
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}
bool is_forbidden_domain_char(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // byte < 0x20 takes in every C0 control, not only those listed in the host set.
    return is_forbidden_host_char(c) || byte < 0x20 || c == '%' || byte == 0x7F;
}

using Ipv6Pieces = std::array<uint16_t, 8>;

// Reads the text between the brackets into eight 16-bit pieces. compress holds the index of the
// first piece after "::", and the slot before it stays zero. After the loop the pieces from
// compress on are moved to the end. For "1::2": 1 goes to index 0, "::" sets compress to 2, 2 goes
// to index 2, and the move gives 1:0:0:0:0:0:0:2.
Ipv6Pieces parse_ipv6(std::string_view in) {
    // One error value, copied at every throw.
    const Error invalid("invalid IPv6 address");
    Ipv6Pieces address{};
    size_t piece = 0;
    std::optional<size_t> compress;
    size_t p = 0;
    // Reading past the end yields NUL, which matches no hex digit, colon or dot.
    auto at = [&](size_t i) -> char { return i < in.size() ? in[i] : '\0'; };

    // A leading colon must be half of "::"; index 0 becomes the zero slot and compress is 1.
    if (at(p) == ':') {
        if (at(p + 1) != ':') throw invalid;
        p += 2;
        compress = ++piece;
    }
    while (p < in.size()) {
        if (piece == 8) throw invalid;
        // A colon at the start of a piece is the second half of "::", since the single colon after
        // a piece is consumed there. A second "::" fails.
        if (in[p] == ':') {
            if (compress) throw invalid;
            ++p;
            compress = ++piece;
            continue;
        }
        uint32_t value = 0;
        size_t length = 0;
        // At most four hex digits; a fifth leaves p on a hex digit and fails below as an
        // unexpected character.
        while (length < 4 && p < in.size() && is_hex(in[p])) {
            value = value * 16 + static_cast<uint32_t>(hex_value(in[p]));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An IPv4 address in the last 32 bits ("::ffff:192.0.2.1").
            if (length == 0) throw invalid;
            // The digits just read as hex are read again as the first decimal number. The four
            // numbers need two free pieces, so piece must be at most 6.
            p -= length;
            if (piece > 6) throw invalid;
            int numbers_seen = 0;
            while (p < in.size()) {
                if (numbers_seen > 0) {
                    if (in[p] != '.' || numbers_seen >= 4) throw invalid;
                    ++p;
                }
                if (!is_digit(at(p))) throw invalid;
                std::optional<uint32_t> ipv4_piece;
                while (is_digit(at(p))) {
                    const uint32_t digit = static_cast<uint32_t>(in[p] - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = digit;
                    } else if (*ipv4_piece == 0) {
                        throw invalid;  // no leading zeros
                    } else {
                        *ipv4_piece = *ipv4_piece * 10 + digit;
                    }
                    if (*ipv4_piece > 255) throw invalid;
                    ++p;
                }
                address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            // Exactly four numbers, and they end the address, so the outer loop stops here.
            if (numbers_seen != 4) throw invalid;
            break;
        }
        // One colon ends the piece but may not end the text; any other character after a piece
        // fails.
        if (at(p) == ':') {
            ++p;
            if (p == in.size()) throw invalid;
        } else if (p < in.size()) {
            throw invalid;
        }
        address[piece++] = static_cast<uint16_t>(value);
    }
    if (compress) {
        // swaps counts the pieces after "::". They are swapped into indexes 7, 6, and so on, so
        // the zeros end up between the two groups.
        size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        throw invalid;
    }
    return address;
}

// Lower-case hexadecimal pieces, the first longest run of two or more zero pieces written as "::".
std::string serialize_ipv6(const Ipv6Pieces& address) {
    // best_start 8 means no run. Only runs of two or more zero pieces are compressed, and the
    // strict > keeps the first of equal runs, so 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4.
    size_t best_start = 8, best_len = 0;
    for (size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_len && j - i >= 2) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    bool ignore0 = false;
    for (size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
            // The piece before has already written its ':', so a run after index 0 adds one more,
            // while a run at index 0 writes both. A run reaching index 7 ends the text in "::", as
            // in 1::.
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        static constexpr char LOWER_HEX[] = "0123456789abcdef";
        bool started = false;
        // Leading zero nibbles are dropped, but the last nibble is always written, so 0x0db8 gives
        // db8 and a zero piece gives 0.
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int nibble = (address[i] >> shift) & 0xF;
            if (nibble != 0 || started || shift == 0) {
                out += LOWER_HEX[nibble];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    return out;
}

std::string parse_bracketed_ipv6(std::string_view host) {
    // The caller has seen '['. The result is canonical: "[0:0::1]" comes back as "[::1]".
    if (host.size() < 2 || host.back() != ']') throw Error("invalid IPv6 address");
    return "[" + serialize_ipv6(parse_ipv6(host.substr(1, host.size() - 2))) + "]";
}

// One part of an IPv4 address in decimal, octal (leading "0") or hexadecimal ("0x"); nullopt when it is none of
// these. Values are capped far above any valid part, so an overlong part cannot wrap around.
std::optional<uint64_t> parse_ipv4_number(std::string_view part) {
    // An empty part, as between two dots, is no number. "0x" with no digits reads as 0 and "0"
    // alone as decimal 0, while "08" fails because 8 is no octal digit.
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    uint64_t value = 0;
    for (char c : part) {
        int digit;
        if (radix == 16 && is_hex(c)) {
            digit = hex_value(c);
        } else if (radix != 16 && is_digit(c) && c - '0' < radix) {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        // The cap of 2^40 stays far above 2^32, so an overlong part still fails the range checks
        // of parse_ipv4 instead of wrapping to a small number.
        value = std::min<uint64_t>(value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit), 1ULL << 40);
    }
    return value;
}

// Always at least one part, possibly empty: "a.b." gives a and b, "." gives one empty part, and
// "a..b" keeps its empty middle part.
std::vector<std::string_view> split_dots(std::string_view domain) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = domain.find('.', start);
        parts.push_back(domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();  // one trailing dot is allowed
    return parts;
}

// A domain whose last label is a number is meant as an IPv4 address ("10.0.0.1", "0x7f.1"), never as a name.
bool ends_in_a_number(std::string_view domain) {
    const auto parts = split_dots(domain);
    // split_dots returns at least one part, so back() exists.
    const std::string_view last = parts.back();
    if (last.empty()) return false;
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(c);
    // An all-digit label that is no valid number, such as "09", still counts, so parse_ipv4
    // rejects the host instead of it being taken as a name.
    return all_digits || parse_ipv4_number(last).has_value();
}

std::string parse_ipv4(std::string_view domain) {
    const Error invalid("invalid IPv4 address");
    const auto parts = split_dots(domain);
    // At most four parts, and each but the last must fit in a byte.
    if (parts.size() > 4) throw invalid;
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) throw invalid;
        numbers.push_back(*number);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) throw invalid;
    }
    const unsigned last_bits = 8 * static_cast<unsigned>(5 - numbers.size());
    if (numbers.back() >= (1ULL << last_bits)) throw invalid;
    uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// The host of a special scheme. `text` is non-empty.
std::string parse_domain_host(std::string_view text) {
    if (text.front() == '[') return parse_bracketed_ipv6(text);
    // Escapes are decoded before any check, so "%41" counts as 'a' after lower-casing and "%2F" as
    // a forbidden '/'.
    std::string domain = percent_decode(text);
    bool ascii = true;
    for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        for (char& c : domain) c = to_lower(c);
    } else {
        // A forbidden ASCII character is reported as such, not as a failure of the international name.
        for (char c : domain) {
            if (static_cast<unsigned char>(c) < 0x80 && is_forbidden_domain_char(c)) {
                throw Error("invalid domain character");
            }
        }
        char* mapped = nullptr;
        // idn2 maps the UTF-8 name, NFC-normalized and with nontransitional processing, to its
        // ASCII form in a buffer it allocates; the result is copied, then freed.
        const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()),
                                      reinterpret_cast<uint8_t**>(&mapped), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
        if (rc != IDN2_OK) {
            idn2_free(mapped);
            throw Error("invalid international domain name");
        }
        domain = mapped;
        idn2_free(mapped);
    }
    if (domain.empty()) throw Error("empty host");
    for (char c : domain) {
        // Checked again after decoding and mapping, since either may bring in forbidden
        // characters.
        if (is_forbidden_domain_char(c)) throw Error("invalid domain character");
    }
    if (ends_in_a_number(domain)) return parse_ipv4(domain);
    std::string out;
    // What is left outside unreserved and sub-delims, such as a double quote (%22), is escaped.
    // '%' cannot remain, because it is forbidden.
    append_encoded(out, domain, Part::HOST);
    return out;
}

// The host of any other scheme: taken as written, only checked and escaped. `text` is non-empty.
std::string parse_opaque_host(std::string_view text) {
    // No decoding and no lower-casing: "Ex%41mple" stays as written, its valid escape kept by
    // append_encoded.
    if (text.front() == '[') return parse_bracketed_ipv6(text);
    for (char c : text) {
        if (is_forbidden_host_char(c)) throw Error("invalid domain character");
    }
    std::string out;
    append_encoded(out, text, Part::HOST);
    return out;
}

// Appends "//", the user-info, the host and the port of `authority` (the text between "//" and the path).
void append_authority(std::string& out, std::string_view authority, std::string_view scheme, bool special) {
    std::string_view userinfo, hostport = authority;
    bool at_seen = false;
    // The last '@' ends the user-info, so earlier ones belong to it and get escaped: "a@b@host"
    // has the user a%40b.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        at_seen = true;
        userinfo = authority.substr(0, at);
        hostport = authority.substr(at + 1);
    }

    // The port starts at the first ":" outside an IPv6 literal.
    size_t host_end = 0;
    // Brackets only toggle a flag, so a ':' inside "[::1]" is not taken as the start of the port.
    for (bool in_brackets = false; host_end < hostport.size(); ++host_end) {
        const char c = hostport[host_end];
        if (c == '[') in_brackets = true;
        if (c == ']') in_brackets = false;
        if (c == ':' && !in_brackets) break;
    }
    const std::string_view host_text = hostport.substr(0, host_end);
    const bool has_port = host_end < hostport.size();

    // Only a non-special URL may have an empty host, and then with neither user-info nor port.
    if (host_text.empty() && (special || at_seen || has_port)) throw Error("empty host");
    const std::string host = host_text.empty() ? std::string()
                             : special         ? parse_domain_host(host_text)
                                               : parse_opaque_host(host_text);

    std::optional<uint32_t> port;
    if (has_port) {
        // An empty port, as in "host:", writes none. Only digits are allowed, and the value is
        // checked against 65535 after each digit, so a long number cannot overflow.
        const std::string_view port_text = hostport.substr(host_end + 1);
        uint32_t value = 0;
        for (char c : port_text) {
            if (!is_digit(c)) throw Error("invalid port number");
            value = value * 10 + static_cast<uint32_t>(c - '0');
            if (value > 65535) throw Error("invalid port number");
        }
        if (!port_text.empty() && value != default_port(scheme)) port = value;
    }

    out += "//";
    // The first ':' splits user from password, so any later colon belongs to the password and is
    // escaped.
    const size_t colon = userinfo.find(':');
    const std::string_view user = userinfo.substr(0, colon);
    const std::string_view password = colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
    if (!user.empty() || !password.empty()) {
        append_encoded(out, user, Part::USERINFO);
        if (!password.empty()) {
            out += ':';
            append_encoded(out, password, Part::USERINFO);
        }
        out += '@';
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
}

// Dot segments are also recognized when written as escapes, %2e in either case.
bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}
bool is_double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    if (s.size() == 4) {
        // Four characters are ".%2e" or "%2e."; six are "%2e%2e"; cases may be mixed.
        return (is_single_dot(s.substr(0, 1)) && is_single_dot(s.substr(1))) ||
               (is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3)));
    }
    return s.size() == 6 && is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
}

// Appends a hierarchical path with its "." and ".." segments resolved. `path` is empty or starts with a slash,
// except in "file:name", which is read as "/name".
void append_path(std::string& out, std::string_view path, bool special, bool has_host) {
    // A backslash separates segments only for special schemes; elsewhere it stays in the segment
    // and is escaped as %5C.
    auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
    std::vector<std::string_view> segments;
    if (path.empty()) {
        // An empty special path becomes "/"; a non-special one stays empty.
        if (special) segments.emplace_back();
    } else {
        if (is_slash(path.front())) path.remove_prefix(1);
        while (true) {
            size_t end = 0;
            while (end < path.size() && !is_slash(path[end])) ++end;
            const std::string_view segment = path.substr(0, end);
            const bool last = end == path.size();
            // ".." drops the previous segment but never climbs above the root. A final "." or ".."
            // leaves an empty segment that keeps the trailing slash, so "/a/b/.." and "/a/." both
            // become "/a/".
            if (is_double_dot(segment)) {
                if (!segments.empty()) segments.pop_back();
                if (last) segments.emplace_back();
            } else if (is_single_dot(segment)) {
                if (last) segments.emplace_back();
            } else {
                // Other segments, empty ones included, are kept, so "/a//b" stays "/a//b".
                segments.push_back(segment);
            }
            if (last) break;
            path.remove_prefix(end + 1);
        }
    }
    // Without a host, a path starting with an empty segment would read back as an authority.
    if (!has_host && segments.size() > 1 && segments.front().empty()) out += "/.";
    for (auto segment : segments) {
        out += '/';
        append_encoded(out, segment, Part::PATH_SEGMENT);
    }
}

}  // namespace

// Bytes up to 0x20 (controls and space) are trimmed from both ends first. Throws for a text
// without a scheme, for a bad host or port, and when the built text is no URI.
boost::urls::url parse(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string input;
    input.reserve(text.size());
    // Tabs and line breaks inside the text are dropped wherever they stand, even inside a host or
    // a path.
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    }

    size_t scheme_end = 0;
    // With no base to resolve against, a text needs a scheme: a letter, then letters, digits, '+',
    // '-' or '.', then ':'. "example.com/x" fails, and "localhost:8080" is read as scheme
    // localhost with the opaque path 8080.
    if (input.empty() || !is_alpha(input[0])) throw Error("relative URL without a base");
    while (scheme_end < input.size() &&
           (is_alpha(input[scheme_end]) || is_digit(input[scheme_end]) || input[scheme_end] == '+' ||
            input[scheme_end] == '-' || input[scheme_end] == '.')) {
        ++scheme_end;
    }
    if (scheme_end == input.size() || input[scheme_end] != ':') throw Error("relative URL without a base");
    std::string scheme = input.substr(0, scheme_end);
    for (char& c : scheme) c = to_lower(c);
    const bool special = is_special(scheme);
    const bool file = scheme == "file";

    // Neither "?" nor "#" can be part of an authority or a path, so both can be cut off first.
    std::string_view rest = std::string_view(input).substr(scheme_end + 1);
    std::optional<std::string_view> query, fragment;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }

    auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
    auto authority_end = [&](std::string_view s) {
        size_t end = 0;
        while (end < s.size() && !is_slash(s[end])) ++end;
        return end;
    };

    std::string out = scheme + ":";
    if (file) {
        // "file://host/path", "file:///path" or "file:/path"; the host has no user-info or port, and "localhost"
        // means the local machine, written as no host at all.
        std::string host;
        // The file host is parsed as a domain, where '@' and ':' are forbidden, so user-info or a
        // port throws. "LOCALHOST" is lower-cased first, so it is cleared too.
        if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
            rest.remove_prefix(2);
            const size_t end = authority_end(rest);
            if (end > 0) host = parse_domain_host(rest.substr(0, end));
            if (host == "localhost") host.clear();
            rest.remove_prefix(end);
        }
        out += "//" + host;
        append_path(out, rest, true, true);
    } else if (special) {
        // Browsers take any number of slashes or backslashes (none included) before the authority.
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        const size_t end = authority_end(rest);
        append_authority(out, rest.substr(0, end), scheme, true);
        append_path(out, rest.substr(end), true, true);
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const size_t end = authority_end(rest);
        append_authority(out, rest.substr(0, end), scheme, false);
        append_path(out, rest.substr(end), false, true);
    } else if (rest.starts_with("/")) {
        // A rooted path without an authority, as in "foo:/a/b"; its dot segments are resolved too.
        append_path(out, rest, false, false);
    } else {
        // An opaque path gets no dot resolution, and its slashes are kept.
        append_encoded(out, rest, Part::OPAQUE_PATH);  // "mailto:someone@example.com"
    }
    if (query) {
        out += '?';
        // In a special query the apostrophe is escaped as well.
        append_encoded(out, *query, special ? Part::SPECIAL_QUERY : Part::QUERY);
    }
    if (fragment) {
        out += '#';
        append_encoded(out, *fragment, Part::FRAGMENT);
    }

    // Boost.URL parses the built text as an RFC 3986 URI; the boost::urls::url returned owns its
    // buffer.
    auto parsed = boost::urls::parse_uri(out);
    if (!parsed) {
        // Every component above is escaped for RFC 3986, so this would be a fault of ours, not of the input.
        throw Error("URL could not be stored: " + parsed.error().message());
    }
    return boost::urls::url(*parsed);
}

// Without a password the URL text comes back unchanged; otherwise a copy has the password replaced
// by **** and keeps the user name.
std::string with_masked_password(boost::urls::url_view url) {
    if (!url.has_password()) return std::string(url.buffer());
    boost::urls::url masked(url);
    masked.set_encoded_password("****");
    return std::string(masked.buffer());
}

}  // namespace jix::url
