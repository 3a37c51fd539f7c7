/*
 * Reads the system clock and truncates its time since the epoch to whole seconds.
 */
#include "jixshared/util/clock.hpp"

#include <chrono>

namespace jix {

std::int64_t now_unix() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

}  // namespace jix
