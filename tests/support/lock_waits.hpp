// Watching a race from outside: how many transactions on a database server wait for a lock at this moment, so that
// a test can let competitors reach the point where they meet before it lets them go on.
#pragma once

#include <chrono>
#include <functional>

#include "jixshared/db/client.hpp"

namespace jix::testing {

// Waits until at least `n` transactions of sessions on `observer`'s database (its server, the database it selected)
// wait for a lock, or `done` (when given) holds, or `limit` passes. True when they wait. The server renews what it
// shows of its transactions at most every 0.1 s, so every look (the first too) comes 0.25 s after the one before.
bool await_lock_waits(db::Connection& observer, int n, std::chrono::milliseconds limit,
                      const std::function<bool()>& done = nullptr);

}  // namespace jix::testing
