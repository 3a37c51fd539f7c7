/*
 * Draws random values from getrandom. fill reads bytes until its buffer is full, and below,
 * between and uuid_v4 take all their bytes from fill, so a kernel failure reaches their callers as
 * the jix::Error that fill throws.
 */
#include "jixshared/util/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "jixshared/util/error.hpp"

namespace jix::random {

void fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may return fewer bytes than asked, so each call continues where the last one
        // stopped.
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            // A call interrupted by a signal is retried, not reported.
            if (errno == EINTR) continue;
            throw Error(std::string("unable to read the system random source: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

std::uint64_t below(std::uint64_t bound) {
    // Draws are rejected above the largest multiple of bound, so every residue is equally likely.
    const std::uint64_t limit =
        std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
    for (;;) {
        std::uint64_t draw = 0;
        fill(std::span(reinterpret_cast<std::uint8_t*>(&draw), sizeof draw));
        // For bound 10, max % 10 is 5, so limit is 18446744073709551610 and only the five highest
        // draws are rejected; the accepted ones give each remainder 0 to 9 equally often.
        if (draw < limit) return draw % bound;
    }
}

std::uint64_t between(std::uint64_t lo, std::uint64_t hi) {
    // This holds only for lo 0 and hi max, where hi - lo + 1 would wrap to 0; every 64-bit value
    // is then in range, so the raw draw is returned.
    if (hi - lo == std::numeric_limits<std::uint64_t>::max()) {
        std::uint64_t draw = 0;
        fill(std::span(reinterpret_cast<std::uint8_t*>(&draw), sizeof draw));
        return draw;
    }
    // between(5, 7) is 5 + below(3), so one of 5, 6 or 7.
    return lo + below(hi - lo + 1);
}

std::string uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    fill(b);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char HEX[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of hex digits, high
        // nibble first.
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(HEX[b[i] >> 4]);
        s.push_back(HEX[b[i] & 0x0f]);
    }
    return s;
}

}  // namespace jix::random
