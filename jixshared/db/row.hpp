// One row of a query result, held in memory and read by column index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace jix::db {

class Row {
public:
    // A column's value as it came from the server: NULL, an integer (signed or unsigned after the column's type),
    // a floating-point number, a DECIMAL in its exact text form, or bytes (text, binary data, dates and times in
    // the server's text form).
    struct Decimal {
        std::string text;
    };
    using Value = std::variant<std::monostate, std::int64_t, std::uint64_t, double, Decimal, std::string>;

    Row() = default;
    explicit Row(std::vector<Value> values) : values_(std::move(values)) {}

    std::size_t size() const noexcept { return values_.size(); }

    // Every reader below takes a column index below size() (else jix::Error naming the index) and answers
    // std::nullopt for SQL NULL. A value of another kind than the one asked for throws jix::Error naming the
    // column index; nothing is converted silently except as listed.
    bool is_null(std::size_t column) const;
    // Integer columns, and a DECIMAL without a fractional part. An unsigned value above INT64_MAX throws.
    std::optional<std::int64_t> get_i64(std::size_t column) const;
    // Integer columns, and a DECIMAL without a fractional part. A negative value throws.
    std::optional<std::uint64_t> get_u64(std::size_t column) const;
    // Floating-point, integer and DECIMAL columns.
    std::optional<double> get_f64(std::size_t column) const;
    // Text and binary columns (exact bytes, any length), DECIMAL text, and dates and times as the server writes
    // them ("2024-01-31 12:00:00"). Numbers throw.
    std::optional<std::string> get_string(std::size_t column) const;
    // Integer columns: false for 0, true otherwise.
    std::optional<bool> get_bool(std::size_t column) const;

    // The raw value, for code that dispatches on the kind itself.
    const Value& value(std::size_t column) const;

private:
    std::vector<Value> values_;
};

}  // namespace jix::db
