/*
 * Each request gets its own thread and its own slot in `outcomes`, so threads write without a
 * lock. A latch counted to n holds each thread after its first read until all n have read or given
 * up.
 */
#include "tests/db/support/parallel_requests.hpp"

#include <latch>
#include <thread>

#include "tests/support/db_fixture.hpp"

namespace jix::testing {

std::vector<std::string> parallel_requests(int n, const std::function<std::string(db::Tx&, int)>& work) {
    std::vector<std::string> outcomes(static_cast<std::size_t>(n));
    std::latch all_begun(n);
    std::vector<std::thread> threads;
    threads.reserve(outcomes.size());
    for (int i = 0; i < n; ++i) {
        // `i` is copied because the loop changes it. Everything else is by reference, which holds
        // because every thread is joined before return.
        threads.emplace_back([&, i] {
            std::string& outcome = outcomes[static_cast<std::size_t>(i)];
            bool arrived = false;
            try {
                auto lease = test_pool()->acquire();
                db::Tx tx(*lease);
                tx.query_first("SELECT COUNT(*) FROM users");
                // Set before the wait, so a throw from `work` or the commit does not count the
                // latch down a second time.
                arrived = true;
                all_begun.arrive_and_wait();
                outcome = work(tx, i);
                tx.commit();
            } catch (const std::exception& e) {
                outcome = std::string("error: ") + e.what();
            }
            if (!arrived) all_begun.count_down();  // the others must not wait for a request that never started
        });
    }
    for (auto& thread : threads) thread.join();
    return outcomes;
}

void commit_now(const std::function<void(db::Tx&)>& statements) {
    auto lease = test_pool()->acquire();
    db::Tx tx(*lease);
    statements(tx);
    tx.commit();
}

}  // namespace jix::testing
