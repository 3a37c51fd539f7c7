/*
 * Polls the server's InnoDB transaction list about every 250 ms until at least `n` transactions on
 * the observer's current database are in LOCK WAIT, returning false once the deadline passes or
 * done() says true.
 */
#include "tests/support/lock_waits.hpp"

#include <thread>

namespace jix::testing {

bool await_lock_waits(db::Connection& observer, int n, std::chrono::milliseconds limit,
                      const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // A look sooner after the last one could still see what that one saw.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        db::Tx tx(observer);
        const auto waiting =
            tx.query_first(
                  "SELECT COUNT(*) FROM information_schema.INNODB_TRX t JOIN information_schema.PROCESSLIST p ON "
                  "p.ID = t.trx_mysql_thread_id WHERE t.trx_state = 'LOCK WAIT' AND p.DB = DATABASE()")
                ->get_i64(0)
                .value_or(0);
        tx.commit();
        if (waiting >= n) return true;
        if ((done && done()) || std::chrono::steady_clock::now() >= deadline) return false;
    }
}

}  // namespace jix::testing
