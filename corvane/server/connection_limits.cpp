#include "corvane/server/connection_limits.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

#include "jixshared/util/error.hpp"

namespace corvane {

namespace asio = boost::asio;
using boost::system::error_code;

ConnectionSlot::ConnectionSlot(std::shared_ptr<ConnectionSlots> slots, asio::any_io_executor executor)
    : slots_(std::move(slots)), executor_(std::move(executor)) {}

ConnectionSlot::~ConnectionSlot() {
    {
        std::lock_guard lock(slots_->mutex_);
        if (listed_) slots_->waiting_.erase(place_);
        listed_ = false;
    }
    slots_->permits_.try_receive([](error_code) {});
}

void ConnectionSlot::on_close(std::function<void()> close) {
    close_ = std::move(close);
}

bool ConnectionSlot::wait_begins() {
    std::lock_guard lock(slots_->mutex_);
    if (given_up_) return false;
    if (slots_->newcomer_waits_) {
        slots_->newcomer_waits_ = false;
        given_up_ = true;
        return false;
    }
    if (!listed_) place_ = slots_->waiting_.insert(slots_->waiting_.end(), this);
    listed_ = true;
    return true;
}

bool ConnectionSlot::request_begins() {
    std::lock_guard lock(slots_->mutex_);
    if (listed_) slots_->waiting_.erase(place_);
    listed_ = false;
    return !given_up_;
}

bool ConnectionSlot::given_up() const {
    std::lock_guard lock(slots_->mutex_);
    return given_up_;
}

ConnectionSlots::ConnectionSlots(const asio::any_io_executor& executor, std::uint64_t max_con)
    : permits_(executor, static_cast<std::size_t>(std::min(max_con, MAX_SLOTS))) {
    if (max_con > MAX_SLOTS)
        throw jix::Error(fmt::format("corvane.max_con must be at most {}, not {}", MAX_SLOTS, max_con));
}

bool ConnectionSlots::close_longest_waiting() {
    if (waiting_.empty()) return false;
    ConnectionSlot* oldest = waiting_.front();
    waiting_.pop_front();
    oldest->listed_ = false;
    oldest->given_up_ = true;
    // A slot whose connection is ending already (its destructor waits for the mutex) comes back by itself.
    if (auto slot = oldest->weak_from_this().lock()) {
        asio::post(slot->executor_, [slot] {
            if (slot->close_) slot->close_();
        });
    }
    return true;
}

asio::awaitable<std::shared_ptr<ConnectionSlot>> ConnectionSlots::take(asio::any_io_executor executor) {
    if (!permits_.try_send(error_code{})) {
        {
            std::lock_guard lock(mutex_);
            if (!close_longest_waiting()) newcomer_waits_ = true;
        }
        error_code ec;
        co_await permits_.async_send(error_code{}, asio::redirect_error(asio::use_awaitable, ec));
        std::lock_guard lock(mutex_);
        newcomer_waits_ = false;
        if (ec) throw boost::system::system_error(ec);
    }
    auto slot = std::make_shared<ConnectionSlot>(shared_from_this(), std::move(executor));
    std::lock_guard lock(mutex_);
    slot->place_ = waiting_.insert(waiting_.end(), slot.get());
    slot->listed_ = true;
    co_return slot;
}

std::chrono::steady_clock::duration body_time(std::uint64_t bytes, std::chrono::milliseconds request_limit) {
    constexpr std::uint64_t YEAR_S = 365ULL * 24 * 3600;
    const std::uint64_t seconds =
        std::min(bytes / BODY_BYTES_PER_SECOND + (bytes % BODY_BYTES_PER_SECOND != 0), YEAR_S);
    return request_limit + std::chrono::seconds(seconds);
}

struct BodyRoom::Waiter {
    Waiter(const asio::any_io_executor& executor, std::uint64_t size, const asio::ip::address& from)
        : timer(executor), bytes(size), client(from) {}
    // Runs out at the waiter's patience; cancelled (on its own executor) when room was granted.
    asio::steady_timer timer;
    const std::uint64_t bytes;
    const asio::ip::address client;
    bool granted = false;  // guarded by the room's mutex
};

BodyRoom::Reservation& BodyRoom::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        if (room_) room_->release(bytes_, client_);
        room_ = std::move(other.room_);
        bytes_ = std::exchange(other.bytes_, 0);
        client_ = other.client_;
    }
    return *this;
}

BodyRoom::Reservation::~Reservation() {
    if (room_) room_->release(bytes_, client_);
}

BodyRoom::BodyRoom(std::uint64_t capacity, asio::thread_pool& helpers)
    : capacity_(capacity), share_(capacity / 2), helpers_(helpers) {}

bool BodyRoom::fits(std::uint64_t bytes, const asio::ip::address& client) const {
    if (used_ + bytes > capacity_) return false;
    const auto held = held_.find(client);
    // The share bounds what an address adds to what it holds; a body larger than the share (a method limit
    // configured above it) goes only when its address holds nothing else, never beside another of the same address.
    return held == held_.end() || held->second + bytes <= share_;
}

void BodyRoom::take(std::uint64_t bytes, const asio::ip::address& client) {
    used_ += bytes;
    held_[client] += bytes;
}

asio::awaitable<std::optional<BodyRoom::Reservation>> BodyRoom::reserve(std::uint64_t bytes,
                                                                        const asio::ip::address& client,
                                                                        std::chrono::steady_clock::duration patience) {
    bytes = std::min(bytes, capacity_);
    const auto executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(executor, bytes, client);
    std::list<std::shared_ptr<Waiter>>::iterator place;
    {
        std::lock_guard lock(mutex_);
        // No waiter fits (grant_waiting runs whenever room comes back), so one that fits passes nobody who could go.
        if (fits(bytes, client)) {
            take(bytes, client);
            co_return Reservation(shared_from_this(), bytes, client);
        }
        place = waiting_.insert(waiting_.end(), waiter);
    }
    // A grant made before the wait begins cancels it as soon as it begins: the cancellation is posted to this
    // executor, which runs nothing else until this coroutine waits.
    waiter->timer.expires_after(patience);
    error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(mutex_);
    if (waiter->granted) co_return Reservation(shared_from_this(), bytes, client);
    waiting_.erase(place);
    co_return std::nullopt;
}

void BodyRoom::grant_waiting() {
    for (auto it = waiting_.begin(); it != waiting_.end() && used_ < capacity_;) {
        if (!fits((*it)->bytes, (*it)->client)) {
            ++it;
            continue;
        }
        auto waiter = std::move(*it);
        it = waiting_.erase(it);
        take(waiter->bytes, waiter->client);
        waiter->granted = true;
        const auto executor = waiter->timer.get_executor();
        asio::post(executor, [waiter = std::move(waiter)] { waiter->timer.cancel(); });
    }
}

void BodyRoom::release(std::uint64_t bytes, const asio::ip::address& client) {
    bool trim = false;
    {
        std::lock_guard lock(mutex_);
        used_ -= bytes;
        released_ += bytes;
        const auto held = held_.find(client);
        held->second -= bytes;
        if (held->second == 0) held_.erase(held);
        grant_waiting();
        trim = used_ == 0 && released_ >= TRIM_AFTER_BYTES;
        if (trim) released_ = 0;
    }
    // The large bodies' memory is free again, much of it in the arenas of the threads that parsed them: handing it
    // back walks every arena, so it is done away from the network threads.
    if (trim) asio::post(helpers_, [] { ::malloc_trim(0); });
}

}  // namespace corvane
