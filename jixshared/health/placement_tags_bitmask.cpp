/*
 * Lists the three named reserved placement-tag bits and tests whether a value is one single bit of
 * the low byte.
 */
#include "jixshared/health/placement_tags_bitmask.hpp"

namespace jix::placement_tags_bitmask {

std::vector<std::pair<std::uint16_t, std::string>> get_reserved_bits_with_names() {
    return {{1, "GPU"}, {2, "WAN"}, {4, "UPS"}};
}

bool is_reserved_bit(std::uint64_t value) noexcept {
    return value != 0 && value <= 0x80 && (value & (value - 1)) == 0;
}

}  // namespace jix::placement_tags_bitmask
