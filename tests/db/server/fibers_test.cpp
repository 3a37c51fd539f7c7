// Request work on fibers of one network thread: while one fiber waits (for the database, for a pooled connection,
// for a thread that may block), the thread runs the others, and what each fiber keeps per thread stays its own.
#include "corvane/server/fibers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "jixshared/db/client.hpp"
#include "jixshared/db/pool.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/util/fiber.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/test_helpers.hpp"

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
        if (running_++ == 0) busy_.emplace(loop.get_executor());
        boost::asio::post(loop, [this, body = std::move(body)] {
            corvane::start_fiber(loop.get_executor(), helpers, [this, body] {
                try {
                    body();
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "a fiber threw: " << e.what();
                }
                if (--running_ == 0) busy_.reset();
            });
        });
    }
    void run() { loop.run(); }

private:
    // Keeps run() going while a fiber waits for a helper thread, when the loop itself has nothing to do.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> busy_;
    int running_ = 0;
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
    // Set as A sends its commit: B's answer and A's may then arrive together, and the loop resumes either first.
    bool a_committing = false;
    thread.start([&] {
        jix::task_log::Scope scope(log_a);
        Tx tx(a);
        tx.exec("UPDATE fiber_lock SET v = 1 WHERE id = ?", 1);
        a_locked = true;
        jix::sleep_for(50ms);  // B asks for the row meanwhile
        EXPECT_EQ(jix::task_log::current(), &log_a);
        a_committing = true;
        tx.commit();
    });
    thread.start([&] {
        jix::task_log::Scope scope(log_b);
        while (!a_locked) jix::sleep_for(1ms);
        Tx tx(b);
        const auto row = tx.query_first("SELECT v FROM fiber_lock WHERE id = ? FOR UPDATE", 1);
        EXPECT_TRUE(a_committing);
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

// The descriptors open in this process.
std::set<int> open_descriptors() {
    std::set<int> open;
    for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) open.insert(fd);
    return open;
}

TEST(Fibers, SocketTakingTheNumberOfATimedOutConnectionKeepsItsEvents) {
    // The loop outlives the lease, whose statement registers its socket with it.
    OneThread thread;
    Pool pool(jix::testing::test_db_options(), PoolOptions{.max_size = 1, .statement_timeout = 200ms});
    const auto before = open_descriptors();
    std::optional<jix::db::Lease> lease(pool.acquire());
    std::vector<int> opened;
    for (const int fd : open_descriptors())
        if (!before.contains(fd)) opened.push_back(fd);
    ASSERT_EQ(opened.size(), 1u) << "the connection's socket";
    const int library_fd = opened.front();

    // After the statement's deadline the client library has closed its socket; the next sockets opened take the
    // lowest free numbers, so socket pairs are made until one end has the freed number. That end is waited on by
    // the same loop, then the lease goes back (ending the registration of the timed-out connection) and a byte is
    // written to the other end.
    boost::asio::posix::stream_descriptor waited(thread.loop);
    boost::asio::steady_timer bound(thread.loop);
    std::vector<int> others;
    std::optional<boost::system::error_code> woken;
    thread.start([&] {
        EXPECT_THROW((*lease)->query_params("SELECT SLEEP(2)", {}), jix::db::DbError);
        EXPECT_TRUE((*lease)->broken());
        int writer = -1;
        for (int i = 0; i < 64 && writer < 0; ++i) {
            int pair[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            if (pair[0] == library_fd || pair[1] == library_fd) {
                writer = pair[0] == library_fd ? pair[1] : pair[0];
                waited.assign(library_fd);
            } else {
                others.insert(others.end(), {pair[0], pair[1]});
            }
        }
        ASSERT_GE(writer, 0) << "no socket took the number " << library_fd;
        others.push_back(writer);
        waited.async_wait(boost::asio::posix::descriptor_base::wait_read, [&](const boost::system::error_code& ec) {
            woken = ec;
            bound.cancel();
        });
        lease.reset();
        ASSERT_EQ(::write(writer, "x", 1), 1);
        bound.expires_after(5s);
        bound.async_wait([&](const boost::system::error_code& ec) {
            if (!ec) waited.cancel();
        });
    });
    thread.run();
    ASSERT_TRUE(woken.has_value());
    EXPECT_FALSE(*woken) << "the wait ended by " << woken->message() << ", not by the byte written";
    for (const int fd : others) ::close(fd);
}

TEST(Fibers, PassedDeadlineTimesOutAndLeavesTheIdleConnectionToThePool) {
    for (const bool on_fiber : {true, false}) {
        SCOPED_TRACE(on_fiber ? "fiber" : "plain thread");
        std::optional<OneThread> thread;
        if (on_fiber) thread.emplace();
        Pool pool(jix::testing::test_db_options(),
                  PoolOptions{.max_size = 1, .implicit_transactions = true, .statement_timeout = 5s});
        const auto attempt = [&] {
            std::uint64_t id = 0;
            {
                auto lease = pool.acquire();
                id = lease->connection_id();
                Tx tx(*lease);
                EXPECT_EQ(tx.query_first("SELECT ?", 1)->get_i64(0), 1);
                tx.commit();  // read-only: the connection goes back owing the COMMIT's answer
            }
            try {
                pool.acquire(std::chrono::steady_clock::now() - 1ms);
                ADD_FAILURE() << "a connection was handed out after the deadline";
            } catch (const jix::db::DbError& e) {
                ADD_FAILURE() << "a database error: " << e.what();
            } catch (const jix::Error& e) {
                EXPECT_EQ(e.message(), "Timed out waiting for a database connection");
            }
            EXPECT_EQ(pool.size(), 1u);
            EXPECT_EQ(pool.idle(), 1u);
            EXPECT_EQ(pool.acquire()->connection_id(), id);
        };
        if (on_fiber) {
            thread->start(attempt);
            thread->run();
        } else {
            attempt();
        }
    }
}

// A database server that greets every client and accepts any login, then says nothing more: the session settings
// sent after the login get no answer.
class SilentAfterLogin {
public:
    SilentAfterLogin() {
        const auto listener = jix::testing::listen_on_loopback("the silent server");
        listener_ = listener.fd;
        port_ = listener.port;
        serving_ = std::thread([this] { serve(); });
    }
    ~SilentAfterLogin() {
        stop_ = true;
        serving_.join();
        for (const int fd : clients_) ::close(fd);
        ::close(listener_);
    }
    std::uint16_t port() const noexcept { return port_; }

private:
    void serve() {
        // A protocol 10 handshake as a MariaDB server sends it, offering mysql_native_password.
        std::string greeting;
        greeting += '\x0a';
        greeting += std::string("5.5.5-10.11.0-MariaDB") + '\0';
        greeting += std::string("\x01\x00\x00\x00", 4);  // connection id
        greeting += "abcdefgh";                          // first part of the scramble
        greeting += '\0';
        greeting += std::string("\x0f\xa2", 2);  // capabilities: protocol 4.1, secure connection, transactions
        greeting += '\x2d';                      // utf8mb4_general_ci
        greeting += std::string("\x02\x00", 2);  // autocommit
        greeting += std::string("\x0f\x00", 2);  // capabilities: multi-results, plugin auth
        greeting += '\x15';                      // 21 bytes of scramble
        greeting += std::string(10, '\0');
        greeting += std::string("ijklmnopqrst") + '\0';
        greeting += std::string("mysql_native_password") + '\0';
        const auto packet = [](std::string payload, char sequence) {
            const auto size = payload.size();
            return std::string{static_cast<char>(size & 0xff), static_cast<char>((size >> 8) & 0xff),
                               static_cast<char>((size >> 16) & 0xff), sequence} +
                   payload;
        };
        const std::string hello = packet(greeting, 0);
        // OK: no rows, no insert id, autocommit, no warnings.
        const std::string welcome = packet(std::string("\x00\x00\x00\x02\x00\x00\x00", 7), 2);
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            clients_.push_back(client);  // kept open, never read again
            pollfd login{client, POLLIN, 0};
            char buffer[4096];
            if (::send(client, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()) ||
                ::poll(&login, 1, 5000) != 1 || ::recv(client, buffer, sizeof buffer, 0) <= 0 ||
                ::send(client, welcome.data(), welcome.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(welcome.size())) {
                ADD_FAILURE() << "the greeting and login went wrong";
            }
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<int> clients_;
    std::thread serving_;
};

TEST(Fibers, NewConnectionWhoseSetUpGetsNoAnswerFailsByTheCallersDeadline) {
    // As for the health probe: a fiber with a deadline much shorter than the statement timeout, and the server's
    // pool, which turns autocommit off on every new connection.
    SilentAfterLogin server;
    auto options = jix::testing::test_db_options();
    options.host = "127.0.0.1";
    options.port = server.port();
    options.unix_socket.clear();
    Pool pool(options, PoolOptions{.implicit_transactions = true, .statement_timeout = 20s});
    OneThread thread;
    std::chrono::steady_clock::duration took{};
    thread.start([&] {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(pool.acquire(start + 1s), jix::db::DbError);
        took = std::chrono::steady_clock::now() - start;
    });
    thread.run();
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(pool.size(), 0u);
}

}  // namespace
