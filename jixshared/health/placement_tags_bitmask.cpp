#include "jixshared/health/placement_tags_bitmask.hpp"

namespace jix::placement_tags_bitmask {

std::vector<std::pair<std::uint16_t, std::string>> get_reserved_bits_with_names() {
    return {{1, "GPU"}, {2, "WAN"}, {4, "UPS"}};
}

}  // namespace jix::placement_tags_bitmask
