#include "jixshared/json/json_reader.hpp"

#include <fmt/format.h>

#include <string>

#include "jixshared/json/json_util.hpp"
#include "jixshared/util/error.hpp"

namespace jix::json_util {

namespace {

// The SAX reader behind parse_body: nlohmann's DOM builder with a nesting limit, an element budget and the one
// number kind nlohmann reads differently ("-0", which it would keep as the signed integer 0).
class BodySax {
public:
    explicit BodySax(json& root) : dom_(root, false) {}

    bool null() { return count() && dom_.null(); }
    bool boolean(bool v) { return count() && dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) {
        if (!count()) return false;
        // A text written with a minus sign is only ever a signed integer when it is below zero; "-0" is the one
        // signed text whose value is 0, and it reads as the float -0.0.
        if (v == 0) return dom_.number_float(-0.0, "-0");
        return dom_.number_integer(v);
    }
    bool number_unsigned(json::number_unsigned_t v) { return count() && dom_.number_unsigned(v); }
    bool number_float(json::number_float_t v, const json::string_t& s) { return count() && dom_.number_float(v, s); }
    bool string(json::string_t& v) { return count() && dom_.string(v); }
    bool binary(json::binary_t& v) { return count() && dom_.binary(v); }
    bool start_object(std::size_t n) { return count() && enter() && dom_.start_object(n); }
    bool key(json::string_t& v) { return count() && dom_.key(v); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return count() && enter() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        error_ = fmt::format("{} at byte {}", without_token(e.what()), position);
        return false;
    }

    const std::string& error() const noexcept { return error_; }

private:
    bool count() {
        if (++elements_ <= MAX_BODY_ELEMENTS) return true;
        error_ = fmt::format("element limit exceeded: more than {} values and member names", MAX_BODY_ELEMENTS);
        return false;
    }

    bool enter() {
        if (++depth_ <= MAX_BODY_DEPTH) return true;
        error_ = fmt::format("recursion limit exceeded: more than {} nested arrays and objects", MAX_BODY_DEPTH);
        return false;
    }

    // nlohmann quotes the token it stopped at ("; last read: '...'"): part of the body, perhaps of a password. What
    // may follow the token is "; expected " and the name of a token kind; it is kept only when the message ends with
    // one of those names, since the token itself may hold any such text.
    static std::string without_token(std::string_view what) {
        const auto last_read = what.find("; last read: ");
        if (last_read == std::string_view::npos) return std::string(what);
        std::string out(what.substr(0, last_read));
        static constexpr std::string_view EXPECTED[] = {"'['",
                                                        "']'",
                                                        "'{'",
                                                        "'}'",
                                                        "':'",
                                                        "','",
                                                        "'[', '{', or a literal",
                                                        "end of input",
                                                        "true literal",
                                                        "false literal",
                                                        "null literal",
                                                        "string literal",
                                                        "number literal",
                                                        "unknown token"};
        for (const std::string_view name : EXPECTED) {
            const std::string suffix = fmt::format("; expected {}", name);
            if (what.size() - last_read > suffix.size() && what.ends_with(suffix)) {
                out += suffix;
                break;
            }
        }
        return out;
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    std::size_t depth_ = 0;
    std::size_t elements_ = 0;
    std::string error_;
};

void mask_into(json& value) {
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if (jix::json_util::is_secret_key(key))
                member = "***";
            else
                mask_into(member);
        }
    } else if (value.is_array()) {
        for (auto& element : value) mask_into(element);
    }
}

}  // namespace

json parse_body(std::string_view text) {
    json root;
    BodySax sax(root);
    const bool ok = json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    if (!ok) throw jix::Error(sax.error().empty() ? std::string("malformed JSON") : sax.error());
    return root;
}

json masked(const json& value) {
    json copy = value;
    mask_into(copy);
    return copy;
}

}  // namespace jix::json_util
