// Requests that meet in the database: several transactions at once, each on a connection of its own, started the way
// the server starts a request, so a test can show what concurrent requests leave behind.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "jixshared/db/client.hpp"

namespace jix::testing {

// Runs `work(tx, i)` for i in 0..n-1 at once, each on its own pooled connection and transaction, and commits each.
// Every transaction first runs a read (as a request's authentication does), and no work starts before all have: each
// request has begun before any other one writes, and each statement then reads what is committed when it runs
// (sessions run at READ COMMITTED), so only a lock shows a request what another one is about to commit. Returns, per
// request, what `work` returned, or "error: " followed by the text of what it threw (its transaction rolled back).
std::vector<std::string> parallel_requests(int n, const std::function<std::string(db::Tx&, int)>& work);

// Runs `statements` in one transaction of its own and commits it: the setting of a round, visible to every request.
void commit_now(const std::function<void(db::Tx&)>& statements);

}  // namespace jix::testing
