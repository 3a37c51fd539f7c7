// The placement-tag bits that carry a fixed meaning. The system reserves the eight low bits of a placement-tag mask;
// three of them are named, and the admin program seeds these names into the database.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace jix::placement_tags_bitmask {

// The named reserved bits as (bit value, name): always exactly (1, "GPU"), (2, "WAN"), (4, "UPS"), in this order.
std::vector<std::pair<std::uint16_t, std::string>> get_reserved_bits_with_names();

// True exactly for the eight single bits of the reserved low byte, 0x1 to 0x80; false for 0, for combinations such
// as 0x3 and for every higher bit.
bool is_reserved_bit(std::uint64_t value) noexcept;

}  // namespace jix::placement_tags_bitmask
