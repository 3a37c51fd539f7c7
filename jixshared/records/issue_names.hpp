// The invented people that demonstration issues are about: fixed lists of English given and family names.
#pragma once

#include <span>
#include <string_view>

namespace jix::issue_names {

// 3,007 distinct given names ("Aaliyah" ... "Zula"), sorted in byte order. The views point at static storage.
std::span<const std::string_view> given_names();

// 474 distinct family names ("Abbott" ... "Zulauf"), sorted in byte order; some carry an apostrophe ("O'Reilly").
std::span<const std::string_view> family_names();

}  // namespace jix::issue_names
