// Membership of a user in a project (table `users2projects`). Membership is what scopes a user's project lookups.
#pragma once

#include <cstdint>

#include "jixshared/db/client.hpp"

namespace jix {

struct User2Project {
    std::uint64_t user_id = 0;
    std::uint64_t project_id = 0;

    // Makes the user a member of the project. Throws "Failed to assign user to project" (one task-log line) when
    // the database refuses, also when the user already is a member (the pair is the primary key) or either id does
    // not exist.
    void store_as_new(db::Tx& tx) const;
};

}  // namespace jix
