#include "jixshared/records/issue.hpp"

#include <array>
#include <string_view>

#include "jixshared/records/issue_names.hpp"
#include "jixshared/util/random.hpp"

namespace jix {
namespace {

constexpr std::array<std::string_view, 5> TITLES = {"Mr.", "Mrs.", "Ms.", "Miss", "Dr."};

template <typename List>
std::string_view pick(const List& list) {
    return list[random::below(list.size())];
}

// Fills the template "{Title} {FirstName} {LastName}" one placeholder after the other.
std::string invent_name() {
    std::string msg;
    msg += pick(TITLES);
    msg += ' ';
    msg += pick(issue_names::given_names());
    msg += ' ';
    msg += pick(issue_names::family_names());
    return msg;
}

}  // namespace

std::vector<Issue> Issue::get_random() {
    // n is drawn from 1 to 6 and the list holds n + 1 entries: 2 to 7, never a single one.
    const auto count = random::between(1, 6) + 1;
    std::vector<Issue> issues;
    issues.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        Issue issue;
        issue.id = random::uuid_v4();
        issue.msg = invent_name();
        issue.impact = static_cast<std::uint8_t>(random::between(5, 59));
        issues.push_back(std::move(issue));
    }
    return issues;
}

nlohmann::json Issue::to_json() const {
    return {{"id", id}, {"msg", msg}, {"impact", impact}};
}

}  // namespace jix
