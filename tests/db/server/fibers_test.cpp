// Request work on fibers of one network thread: while one fiber waits (for the database, for a pooled connection,
// for a thread that may block), the thread runs the others, and what each fiber keeps per thread stays its own.
#include "corvane/server/fibers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "jixshared/db/client.hpp"
#include "jixshared/db/pool.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/util/fiber.hpp"
#include "tests/support/db_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using jix::db::Connection;
using jix::db::Pool;
using jix::db::PoolOptions;
using jix::db::Tx;

struct OneThread {
    boost::asio::io_context loop{1};
    boost::asio::thread_pool helpers{2};

    // Starts `body` on a fiber of the loop; run() runs them all to their end.
    void start(std::function<void()> body) {
        boost::asio::post(loop, [this, body = std::move(body)] {
            corvane::start_fiber(loop.get_executor(), helpers, [body] {
                try {
                    body();
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "a fiber threw: " << e.what();
                }
            });
        });
    }
    void run() { loop.run(); }
};

TEST(Fibers, DatabaseWaitLeavesTheThreadToTheFiberItWaitsFor) {
    auto setup = Connection::connect(jix::testing::test_db_options());
    setup.exec_text("CREATE TABLE fiber_lock (id INT PRIMARY KEY, v INT NOT NULL) ENGINE=InnoDB");
    setup.exec_text("INSERT INTO fiber_lock VALUES (1, 0)");
    // The loop outlives the connections its fibers waited for (a pool drops their registrations on return).
    OneThread thread;
    auto a = Connection::connect(jix::testing::test_db_options());
    auto b = Connection::connect(jix::testing::test_db_options());
    // Should B's wait for the row hold the thread, A could never commit: B then fails instead of hanging.
    b.exec_text("SET SESSION innodb_lock_wait_timeout = 5");

    jix::task_log::LogStruct log_a;
    jix::task_log::LogStruct log_b;
    std::optional<std::int64_t> seen_by_b;
    bool a_locked = false;
    bool a_committed = false;
    thread.start([&] {
        jix::task_log::Scope scope(log_a);
        Tx tx(a);
        tx.exec("UPDATE fiber_lock SET v = 1 WHERE id = ?", 1);
        a_locked = true;
        jix::sleep_for(50ms);  // B asks for the row meanwhile
        EXPECT_EQ(jix::task_log::current(), &log_a);
        tx.commit();
        a_committed = true;
    });
    thread.start([&] {
        jix::task_log::Scope scope(log_b);
        while (!a_locked) jix::sleep_for(1ms);
        Tx tx(b);
        const auto row = tx.query_first("SELECT v FROM fiber_lock WHERE id = ? FOR UPDATE", 1);
        EXPECT_TRUE(a_committed);
        EXPECT_EQ(jix::task_log::current(), &log_b);
        seen_by_b = row->get_i64(0);
        tx.commit();
    });
    thread.run();
    EXPECT_EQ(seen_by_b, 1);
    setup.exec_text("DROP TABLE fiber_lock");
}

TEST(Fibers, PooledConnectionIsAwaitedWithoutHoldingTheThread) {
    Pool pool(jix::testing::test_db_options(), PoolOptions{.max_size = 1, .acquire_timeout = 3000ms});
    OneThread thread;
    std::optional<std::uint64_t> first_id;
    std::optional<std::uint64_t> second_id;
    thread.start([&] {
        auto lease = pool.acquire();
        first_id = lease->connection_id();
        jix::sleep_for(50ms);  // the other fiber wants the only connection meanwhile
    });
    thread.start([&] {
        auto lease = pool.acquire();
        EXPECT_TRUE(first_id.has_value());
        second_id = lease->connection_id();
    });
    thread.run();
    ASSERT_TRUE(second_id.has_value());
    EXPECT_EQ(first_id, second_id);
}

TEST(Fibers, StatementWithoutAnswerEndsAtItsTimeoutAndRetiresTheConnection) {
    const jix::db::SessionLimits limits{.statement_timeout = 400ms, .lock_wait_timeout = 2s};
    // The session's lock waits are those asked for.
    {
        auto conn = Connection::connect(jix::testing::test_db_options(), limits);
        const auto rows =
            conn.query_params("SELECT @@session.lock_wait_timeout, @@session.innodb_lock_wait_timeout", {});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows.front().get_u64(0), 2u);
        EXPECT_EQ(rows.front().get_u64(1), 2u);
    }
    // A statement the server answers only after 3 s fails at the timeout: on a fiber at the time asked for, on a
    // plain thread at the library's next whole second. The connection is broken either way: the answer may come.
    for (const bool on_fiber : {true, false}) {
        SCOPED_TRACE(on_fiber ? "fiber" : "plain thread");
        // The loop outlives the connection, which a wait on the fiber registered with it.
        std::optional<OneThread> thread;
        if (on_fiber) thread.emplace();
        auto conn = Connection::connect(jix::testing::test_db_options(), limits);
        std::chrono::steady_clock::duration took{};
        int ticks = 0;  // the other fiber of the thread, running while the first waits
        const auto slow = [&] {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_THROW(conn.query_params("SELECT SLEEP(3)", {}), jix::db::DbError);
            took = std::chrono::steady_clock::now() - start;
        };
        if (on_fiber) {
            thread->start(slow);
            thread->start([&] {
                for (; ticks < 10; ++ticks) jix::sleep_for(10ms);
            });
            thread->run();
            EXPECT_EQ(ticks, 10);
            EXPECT_GE(took, 350ms);
            EXPECT_LT(took, 2500ms);
        } else {
            slow();
            EXPECT_GE(took, 350ms);
            EXPECT_LT(took, 2900ms);
        }
        EXPECT_TRUE(conn.broken());
    }
}

TEST(Fibers, ExceptionsAndBlockingWorkStayWithTheirFiber) {
    OneThread thread;
    const auto current_message = [] {
        try {
            std::rethrow_exception(std::current_exception());
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    };
    // A suspends inside its catch block, B enters its own and suspends; A leaves first. Each still handles its own
    // exception throughout, and one thrown on a helper thread reaches its fiber.
    thread.start([&] {
        try {
            throw std::runtime_error("a");
        } catch (const std::exception&) {
            jix::sleep_for(10ms);
            EXPECT_EQ(current_message(), "a");
        }
        EXPECT_THROW(jix::run_blocking([] { throw std::runtime_error("blocking"); }), std::runtime_error);
    });
    thread.start([&] {
        try {
            throw std::runtime_error("b");
        } catch (const std::exception&) {
            jix::sleep_for(30ms);
            EXPECT_EQ(current_message(), "b");
        }
    });
    thread.run();
    EXPECT_EQ(std::uncaught_exceptions(), 0);
}

}  // namespace
