#include "jixshared/db/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "jixshared/util/error.hpp"
#include "jixshared/util/fiber.hpp"

namespace jix::db {
namespace {

[[noreturn]] void timed_out() {
    throw jix::Error("Timed out waiting for a database connection");
}
constexpr std::chrono::milliseconds FIBER_RETRY{1};
// Connections being opened at once. Opening blocks a helper thread (up to the connect timeout when the server does
// not answer); with a few at a time the other work of those threads (a health probe's disk check) goes on, and a
// healthy server is connected to in milliseconds anyway.
constexpr std::size_t MAX_CONNECTING = 2;

}  // namespace

namespace detail {

struct PoolState {
    using Clock = std::chrono::steady_clock;
    struct Idle {
        std::unique_ptr<Connection> conn;
        Clock::time_point since;
    };

    PoolState(ConnectOptions o, PoolOptions p) : options(std::move(o)), pool_options(p) {}

    // Takes a connection back from a Lease: kept for reuse when healthy, closed when broken.
    void give_back(std::unique_ptr<Connection> conn) noexcept {
        conn->forget_waits();
        conn->set_deadline(std::nullopt);
        if (conn->broken()) {
            conn.reset();  // closed outside the lock
            std::lock_guard lock(mutex);
            --open;
        } else {
            std::lock_guard lock(mutex);
            idle.push_back(Idle{std::move(conn), Clock::now()});
        }
        available.notify_one();
    }

    const ConnectOptions options;
    const PoolOptions pool_options;
    mutable std::mutex mutex;
    std::condition_variable available;
    // Most recently returned last: reusing the warmest connection lets the others sit and be checked later.
    std::vector<Idle> idle;
    // Connections that exist, leased or idle, plus those being opened right now.
    std::size_t open = 0;
    // Connections being opened right now.
    std::size_t connecting = 0;
};

}  // namespace detail

Lease::Lease(std::shared_ptr<detail::PoolState> state, std::unique_ptr<Connection> conn) noexcept
    : state_(std::move(state)), conn_(std::move(conn)) {}

Lease::Lease(Lease&& other) noexcept = default;

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        conn_ = std::move(other.conn_);
    }
    return *this;
}

Lease::~Lease() {
    release();
}

void Lease::release() noexcept {
    if (conn_ && state_) state_->give_back(std::move(conn_));
    conn_.reset();
    state_.reset();
}

Pool::Pool(ConnectOptions options, PoolOptions pool_options)
    : state_(std::make_shared<detail::PoolState>(std::move(options), pool_options)) {
    if (pool_options.max_size == 0) throw jix::Error("A database pool needs room for at least one connection");
}

Pool::~Pool() = default;

Lease Pool::acquire() {
    return acquire(detail::PoolState::Clock::time_point::max());
}

Lease Pool::acquire(std::chrono::steady_clock::time_point until) {
    using Clock = detail::PoolState::Clock;
    detail::PoolState& s = *state_;
    const auto deadline = std::min(until, Clock::now() + s.pool_options.acquire_timeout);
    std::unique_lock lock(s.mutex);
    for (;;) {
        while (!s.idle.empty()) {
            detail::PoolState::Idle item = std::move(s.idle.back());
            s.idle.pop_back();
            lock.unlock();
            // The socket shows a server that closed the connection (a restart) without a round trip; the answer to
            // the last COMMIT, when still owed, is read here, outside the lock. Both waits end by the caller's
            // deadline; the lease itself has none.
            if (until != Clock::time_point::max()) item.conn->set_deadline(until);
            const auto state = item.conn->idle_state();
            const bool recent = Clock::now() - item.since < s.pool_options.idle_check;
            const bool usable = (state == Connection::IdleState::open && recent) ||
                                (state != Connection::IdleState::closed && item.conn->ping());
            item.conn->set_deadline(std::nullopt);
            if (usable) return Lease(state_, std::move(item.conn));
            item.conn.reset();
            lock.lock();
            --s.open;
        }
        if (s.open < s.pool_options.max_size && s.connecting < MAX_CONNECTING) {
            if (Clock::now() >= deadline) timed_out();
            ++s.open;
            ++s.connecting;
            lock.unlock();
            const auto opened = [&s] {
                std::lock_guard guard(s.mutex);
                --s.connecting;
            };
            try {
                // Opening a connection blocks (name lookup, handshake): a fiber has it done on another thread.
                const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now());
                SessionLimits limits{
                    .connect_timeout =
                        std::max(std::chrono::seconds(1), std::min(left, s.pool_options.connect_timeout)),
                    .statement_timeout = s.pool_options.statement_timeout,
                    .lock_wait_timeout = s.pool_options.lock_wait_timeout,
                };
                std::unique_ptr<Connection> conn;
                jix::run_blocking([&] {
                    conn = std::make_unique<Connection>(Connection::connect(s.options, limits));
                    if (s.pool_options.implicit_transactions) conn->open_transactions_implicitly();
                });
                opened();
                s.available.notify_one();
                return Lease(state_, std::move(conn));
            } catch (...) {
                lock.lock();
                --s.open;
                --s.connecting;
                lock.unlock();
                s.available.notify_one();
                throw;
            }
        }
        const auto has_one = [&] {
            return !s.idle.empty() || (s.open < s.pool_options.max_size && s.connecting < MAX_CONNECTING);
        };
        if (jix::Fiber::current() == nullptr) {
            if (!s.available.wait_until(lock, deadline, has_one)) timed_out();
            continue;
        }
        // A fiber must not block its thread: the connections it waits for may be held by other fibers of that
        // thread. It looks again every millisecond; this happens only while every connection is in use.
        lock.unlock();
        if (Clock::now() >= deadline) timed_out();
        jix::sleep_for(FIBER_RETRY);
        lock.lock();
    }
}

std::size_t Pool::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->open;
}

std::size_t Pool::idle() const {
    std::lock_guard lock(state_->mutex);
    return state_->idle.size();
}

std::size_t Pool::max_size() const noexcept {
    return state_->pool_options.max_size;
}

std::chrono::milliseconds Pool::acquire_timeout() const noexcept {
    return state_->pool_options.acquire_timeout;
}

const ConnectOptions& Pool::options() const noexcept {
    return state_->options;
}

}  // namespace jix::db
