/*
 * Reads typed values out of one in-memory result row. Each reader goes through value(), which
 * bounds-checks the index, returns nullopt for the NULL alternative and tries the alternatives it
 * accepts in turn; anything else ends in wrong_kind, which throws with the column, the wanted kind
 * and the found kind. DECIMAL values arrive as exact text, so decimal_integer and
 * decimal_magnitude turn integral ones into a sign and a 64-bit magnitude before the integer
 * readers range-check them.
 */
#include "jixshared/db/row.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "jixshared/util/error.hpp"

namespace jix::db {
namespace {

// Depends on Value's alternative order (1 int64, 2 uint64, 3 double, 4 Decimal). The readers
// return before wrong_kind on NULL, so the default case is met by the string alternative.
const char* kind_name(const Row::Value& v) {
    switch (v.index()) {
        case 1:
        case 2:
            return "an integer";
        case 3:
            return "a floating-point number";
        case 4:
            return "a decimal";
        default:
            return "text or bytes";
    }
}

// Marked noreturn so each reader can end with this call instead of a return statement.
[[noreturn]] void wrong_kind(std::size_t column, const char* wanted, const Row::Value& found) {
    throw jix::Error(fmt::format("Column {}: expected {}, found {}", column, wanted, kind_name(found)));
}

// A DECIMAL without a fractional part ("-12" or "12.000") as its sign and integer digits; nullopt otherwise.
std::optional<std::pair<bool, std::string_view>> decimal_integer(std::string_view text) {
    // Example: "-12.000" sets negative, leaves "12.000", splits at the dot into digits "12" and a
    // fraction of zeros, and yields {true, "12"}; "12.5", ".5" and "1e3" yield nullopt, and "12."
    // passes with its empty fraction.
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    const auto dot = text.find('.');
    std::string_view digits = text.substr(0, dot);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (dot != std::string_view::npos && text.substr(dot + 1).find_first_not_of('0') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair{negative, digits};
}

// The digits carry no sign, so this fails only on overflow: from_chars reports result_out_of_range
// for anything above UINT64_MAX, such as 18446744073709551616. Leading zeros are accepted.
std::uint64_t decimal_magnitude(std::size_t column, std::string_view digits) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size()) {
        throw jix::Error(fmt::format("Column {}: value out of range for a 64-bit integer", column));
    }
    return value;
}

}  // namespace

const Row::Value& Row::value(std::size_t column) const {
    if (column >= values_.size()) {
        throw jix::Error(fmt::format("Column {}: no such column (the row has {})", column, values_.size()));
    }
    return values_[column];
}

bool Row::is_null(std::size_t column) const {
    return std::holds_alternative<std::monostate>(value(column));
}

std::optional<std::int64_t> Row::get_i64(std::size_t column) const {
    const Value& v = value(column);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* u = std::get_if<std::uint64_t>(&v)) {
        // INT64_MAX is 9223372036854775807; an unsigned value of 9223372036854775808 or more has
        // no int64 form.
        if (*u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            throw jix::Error(fmt::format("Column {}: value {} out of range for a signed 64-bit integer", column, *u));
        }
        return std::int64_t(*u);
    }
    if (const auto* d = std::get_if<Decimal>(&v)) {
        const auto parts = decimal_integer(d->text);
        if (!parts) wrong_kind(column, "an integer", v);
        const std::uint64_t magnitude = decimal_magnitude(column, parts->second);
        // A negative value may reach one further: for "-9223372036854775808" the limit is
        // 9223372036854775808, so INT64_MIN is accepted while the same digits without the sign
        // throw.
        const std::uint64_t limit = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + (parts->first ? 1 : 0);
        if (magnitude > limit) {
            throw jix::Error(
                fmt::format("Column {}: value {} out of range for a signed 64-bit integer", column, d->text));
        }
        // 0 - magnitude wraps modulo 2^64 and converts back as the negated magnitude: 5 becomes
        // 18446744073709551611, then -5.
        return parts->first ? std::int64_t(0 - magnitude) : std::int64_t(magnitude);
    }
    wrong_kind(column, "an integer", v);
}

std::optional<std::uint64_t> Row::get_u64(std::size_t column) const {
    const Value& v = value(column);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    if (const auto* u = std::get_if<std::uint64_t>(&v)) return *u;
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
        if (*i < 0)
            throw jix::Error(fmt::format("Column {}: negative value {} where an unsigned is wanted", column, *i));
        return std::uint64_t(*i);
    }
    if (const auto* d = std::get_if<Decimal>(&v)) {
        const auto parts = decimal_integer(d->text);
        if (!parts) wrong_kind(column, "an integer", v);
        const std::uint64_t magnitude = decimal_magnitude(column, parts->second);
        // A minus sign on a zero magnitude ("-0" or "-0.00") reads as 0 rather than being refused.
        if (parts->first && magnitude != 0) {
            throw jix::Error(fmt::format("Column {}: negative value {} where an unsigned is wanted", column, d->text));
        }
        return magnitude;
    }
    wrong_kind(column, "an integer", v);
}

std::optional<double> Row::get_f64(std::size_t column) const {
    const Value& v = value(column);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    if (const auto* f = std::get_if<double>(&v)) return *f;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return double(*i);
    if (const auto* u = std::get_if<std::uint64_t>(&v)) return double(*u);
    if (const auto* d = std::get_if<Decimal>(&v)) {
        double value = 0;
        const auto& t = d->text;
        // from_chars accepts a leading minus and the whole text must be consumed, so "-12.50"
        // becomes -12.5; text it cannot parse is reported as the wrong kind.
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
        if (ec != std::errc{} || end != t.data() + t.size()) wrong_kind(column, "a number", v);
        return value;
    }
    wrong_kind(column, "a number", v);
}

std::optional<std::string> Row::get_string(std::size_t column) const {
    const Value& v = value(column);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* d = std::get_if<Decimal>(&v)) return d->text;
    wrong_kind(column, "text or bytes", v);
}

std::optional<bool> Row::get_bool(std::size_t column) const {
    const Value& v = value(column);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    // Only integer alternatives convert: any non-zero value, negative included, is true; DECIMAL
    // and floating-point values throw.
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
    if (const auto* u = std::get_if<std::uint64_t>(&v)) return *u != 0;
    wrong_kind(column, "an integer", v);
}

}  // namespace jix::db
