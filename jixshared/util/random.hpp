// Randomness from the operating system's source (getrandom). There is never a fallback: when the kernel cannot
// deliver, the caller gets a jix::Error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace jix::random {

// Fills `out` with bytes from the kernel's random source. Throws jix::Error when it fails.
void fill(std::span<std::uint8_t> out);

// A uniformly drawn number in [0, bound); bound must be positive. Rejection sampling, no modulo bias.
std::uint64_t below(std::uint64_t bound);

// A uniformly drawn number in [lo, hi], lo <= hi.
std::uint64_t between(std::uint64_t lo, std::uint64_t hi);

// A new version-4 UUID in its 36-character lower-case hyphenated form.
std::string uuid_v4();

}  // namespace jix::random
