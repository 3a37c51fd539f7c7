// The values a statement's `?` markers are bound to. Callers never build a Param by hand: Tx::exec and friends take
// plain C++ values and turn each one into a Param with param_of().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace jix::db {

// Bytes bound as binary data (a BLOB parameter) rather than text. A view: the bytes must stay alive until the
// statement that binds them has returned.
struct Blob {
    std::string_view bytes;

    Blob() = default;
    explicit Blob(std::string_view b) : bytes(b) {}
    explicit Blob(std::span<const std::uint8_t> b) : bytes(reinterpret_cast<const char*>(b.data()), b.size()) {}
    explicit Blob(const std::vector<std::uint8_t>& b) : Blob(std::span<const std::uint8_t>(b)) {}
};

// A text parameter: bound as a string in the connection's character set (utf8mb4). A view, like Blob.
struct Text {
    std::string_view text;
};

// One bound value: NULL, a signed or unsigned 64-bit integer, a double, a text or binary bytes.
using Param = std::variant<std::monostate, std::int64_t, std::uint64_t, double, Text, Blob>;

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// Turns a C++ value into the Param it is bound as:
//   std::nullopt, nullptr               -> NULL
//   bool                                -> integer 0 or 1
//   signed integers (int, long, ...)    -> int64
//   unsigned integers                   -> uint64
//   float, double                       -> double
//   std::string, string_view, char*     -> text (a null `const char*` binds NULL)
//   Blob                                -> binary bytes
//   std::optional<T>                    -> NULL when empty, else as T
//   Param                               -> itself
// Text and Blob values refer to the caller's bytes; they must outlive the statement call (they always do when
// passed straight to Tx::exec and friends).
template <class T>
Param param_of(const T& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, Param>) {
        return value;
    } else if constexpr (std::is_same_v<V, std::nullopt_t> || std::is_same_v<V, std::nullptr_t>) {
        return std::monostate{};
    } else if constexpr (std::is_same_v<V, bool>) {
        return std::int64_t{value ? 1 : 0};
    } else if constexpr (std::is_same_v<V, char> || std::is_same_v<V, wchar_t> || std::is_same_v<V, char8_t> ||
                         std::is_same_v<V, char16_t> || std::is_same_v<V, char32_t>) {
        static_assert(!sizeof(V), "bind a single character as text (std::string(1, c)) or as a number");
    } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
        return std::int64_t{value};
    } else if constexpr (std::is_integral_v<V>) {
        return std::uint64_t{value};
    } else if constexpr (std::is_floating_point_v<V>) {
        return double(value);
    } else if constexpr (std::is_same_v<V, Blob> || std::is_same_v<V, Text>) {
        return value;
    } else if constexpr (detail::IsOptional<V>::value) {
        if (!value) return std::monostate{};
        return param_of(*value);
    } else if constexpr (std::is_pointer_v<V> && std::is_convertible_v<V, const char*>) {
        if (value == nullptr) return std::monostate{};
        return Text{std::string_view(value)};
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return Text{std::string_view(value)};
    } else {
        static_assert(!sizeof(V), "this type cannot be bound as a statement parameter");
    }
}

}  // namespace jix::db
