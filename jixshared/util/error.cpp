/*
 * Builds derived errors: context nests an error under a new message, and os_error turns an errno
 * value into one.
 */
#include "jixshared/util/error.hpp"

#include <fmt/format.h>

#include <system_error>

namespace jix {

Error Error::context(std::string message) const {
    std::vector<std::string> causes;
    causes.reserve(causes_.size() + 1);
    // The old message comes first, so the causes read from outermost to innermost.
    causes.push_back(message_);
    causes.insert(causes.end(), causes_.begin(), causes_.end());
    return Error(std::move(message), std::move(causes));
}

Error os_error(int code) {
    return Error(fmt::format("{} (os error {})", std::system_category().message(code), code));
}

}  // namespace jix
