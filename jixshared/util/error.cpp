#include "jixshared/util/error.hpp"

namespace jix {

Error Error::context(std::string message) const {
    std::vector<std::string> causes;
    causes.reserve(causes_.size() + 1);
    causes.push_back(message_);
    causes.insert(causes.end(), causes_.begin(), causes_.end());
    return Error(std::move(message), std::move(causes));
}

}  // namespace jix
