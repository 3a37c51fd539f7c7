// Small helpers that several test files share.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace jix::testing {

inline constexpr std::uint64_t GIB = std::uint64_t{1} << 30;
// The chunk bound the node log tests give NodeLog::append_chunk (a server takes it from its settings).
inline constexpr std::uint64_t MAX_LOG_CHUNK = 1 << 20;

// `text` with its first occurrence of `from` replaced by `to`; a test text without `from` is the test's own fault.
inline std::string with(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("test text lacks " + from);
    return text.replace(at, from.size(), to);
}

}  // namespace jix::testing
