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
        // A ping was sent and its answer is owed (the caller that sent it had to give up waiting for it).
        bool pinged = false;
    };
    enum class Checked { usable, closed, late };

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

    // Whether an idle connection can be handed out. The answers it waits for (the one owed for the last COMMIT, a
    // ping's) are awaited only until `deadline`, the caller's; once they begin to arrive they are read within the
    // statement timeout, the bound of any call. So a caller is kept no later than its deadline, and a deadline that
    // passes never breaks a healthy connection: `late` leaves it as it is, owing its answer, for a later caller.
    Checked check(Idle& item, Clock::time_point deadline) noexcept {
        Connection& conn = *item.conn;
        if (!conn.await_owed_answer(deadline)) return Checked::late;
        // The socket shows a server that closed the connection (a restart) without a round trip.
        const auto state = conn.idle_state();
        if (state == Connection::IdleState::closed) return Checked::closed;
        const bool recent = Clock::now() - item.since < pool_options.idle_check;
        if (state == Connection::IdleState::open && (recent || item.pinged)) return Checked::usable;
        if (!conn.ping_unawaited()) return Checked::closed;
        item.pinged = true;
        if (!conn.await_owed_answer(deadline)) return Checked::late;
        return conn.idle_state() == Connection::IdleState::closed ? Checked::closed : Checked::usable;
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
            // A deadline that has passed is answered before an idle connection is touched: a check begun now would
            // keep the caller longer for nothing.
            if (Clock::now() >= deadline) timed_out();
            detail::PoolState::Idle item = std::move(s.idle.back());
            s.idle.pop_back();
            lock.unlock();
            // Checked outside the lock; the lease itself has no deadline.
            const auto checked = s.check(item, deadline);
            if (checked == detail::PoolState::Checked::usable && Clock::now() < deadline)
                return Lease(state_, std::move(item.conn));
            if (checked != detail::PoolState::Checked::closed) {
                // Healthy as far as anyone knows, and kept. One the deadline ended the wait for goes behind the
                // others, for a caller with time to wait. One whose answer began to arrive just before the deadline
                // but was read whole only after it owes nothing now and stays the most recent: handed out, it would
                // leave its first statement no time, and that statement's timeout would close it.
                item.conn->forget_waits();
                lock.lock();
                if (checked == detail::PoolState::Checked::late)
                    s.idle.insert(s.idle.begin(), std::move(item));
                else
                    s.idle.push_back(std::move(item));
                lock.unlock();
                s.available.notify_one();
                timed_out();
            }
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
            std::unique_ptr<Connection> conn;
            try {
                // Opening a connection blocks (name lookup, handshake): a fiber has it done on another thread.
                const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now());
                SessionLimits limits{
                    .connect_timeout =
                        std::max(std::chrono::seconds(1), std::min(left, s.pool_options.connect_timeout)),
                    .statement_timeout = s.pool_options.statement_timeout,
                    .lock_wait_timeout = s.pool_options.lock_wait_timeout,
                };
                // The library's connect ends by the caller's deadline, and so does the rest of the set-up on a fiber.
                jix::run_blocking(
                    [&] { conn = std::make_unique<Connection>(Connection::connect(s.options, limits, deadline)); });
                if (s.pool_options.implicit_transactions) {
                    // The set-up's last round trip, after the library's connect: a call like any other, awaited
                    // on the fiber (holding no thread) and by the caller's deadline. On the helper thread it would
                    // wait up to the read timeout, the statement timeout in whole seconds.
                    conn->set_deadline(deadline);
                    conn->open_transactions_implicitly();
                    conn->set_deadline(std::nullopt);
                }
                opened();
            } catch (...) {
                lock.lock();
                --s.open;
                --s.connecting;
                lock.unlock();
                s.available.notify_one();
                throw;
            }
            if (Clock::now() < deadline) {
                s.available.notify_one();
                return Lease(state_, std::move(conn));
            }
            // Set up just after the caller's deadline: the next caller has it.
            conn->forget_waits();
            lock.lock();
            s.idle.push_back(detail::PoolState::Idle{std::move(conn), Clock::now()});
            lock.unlock();
            s.available.notify_one();
            timed_out();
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
