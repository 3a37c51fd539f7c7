// The room for large bodies: who gets room and when, counted per client address, and how long a large body may take
// to arrive. A room of 100 bytes stands for LARGE_BODY_BYTES: one address may hold 50 of them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>

#include "corvane/server/connection_limits.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One request for room, as a connection makes it.
struct Ask {
    bool answered = false;
    std::optional<BodyRoom::Reservation> reservation;
    bool granted() const { return answered && reservation.has_value(); }
    bool waiting() const { return !answered; }
};

asio::awaitable<void> reserve_into(std::shared_ptr<BodyRoom> room, std::uint64_t bytes, asio::ip::address client,
                                   std::chrono::milliseconds patience, Ask* ask) {
    auto reserve = room->reserve(bytes, client, patience);
    ask->reservation = co_await std::move(reserve);
    ask->answered = true;
}

class BodyRoomTest : public ::testing::Test {
protected:
    // Asks for `bytes` from 127.0.0.`host`, and runs what is ready.
    void ask(Ask& ask, std::uint64_t bytes, int host, std::chrono::milliseconds patience = 10s) {
        const auto client = asio::ip::make_address("127.0.0." + std::to_string(host));
        asio::co_spawn(ioc_, reserve_into(room_, bytes, client, patience, &ask), asio::detached);
        settle();
    }
    // Gives `ask`'s room back, and runs what is ready.
    void release(Ask& ask) {
        ask.reservation.reset();
        settle();
    }
    void settle() {
        ioc_.restart();
        ioc_.poll();
    }
    // Lets every wait run out.
    void finish() {
        ioc_.restart();
        ioc_.run();
    }

    asio::io_context ioc_;
    asio::thread_pool helpers_{1};
    std::shared_ptr<BodyRoom> room_ = std::make_shared<BodyRoom>(100, helpers_);
};

TEST_F(BodyRoomTest, BodyThatFitsNeverWaitsBehindOneThatDoesNot) {
    Ask a, b, large, small;
    ask(a, 40, 2);
    ask(b, 40, 3);
    ask(large, 30, 4);
    EXPECT_TRUE(large.waiting());
    ask(small, 20, 5);
    EXPECT_TRUE(small.granted()) << "the free room holds it";

    // Room that comes back goes to the waiter it fits.
    release(a);
    EXPECT_TRUE(large.granted());
    finish();
}

TEST_F(BodyRoomTest, OneAddressHoldsAtMostHalf) {
    Ask first, second, third, other, later;
    ask(first, 30, 2);
    ask(second, 30, 2);
    ask(third, 10, 2);
    EXPECT_TRUE(first.granted());
    EXPECT_TRUE(second.waiting()) << "60 of 100 for one address";
    EXPECT_TRUE(third.granted()) << "40 of 100: within its half";
    ask(other, 50, 3);
    EXPECT_TRUE(other.granted()) << "the other half stays for other addresses";

    // The address's share comes back with its own bodies.
    release(first);
    EXPECT_TRUE(second.granted());

    // A body that never gets its share is refused once its patience runs out.
    ask(later, 20, 2, 100ms);
    EXPECT_TRUE(later.waiting());
    finish();
    EXPECT_TRUE(later.answered);
    EXPECT_FALSE(later.reservation.has_value());
}

TEST_F(BodyRoomTest, BodyLargerThanHalfGoesWhenItsAddressHoldsNothingElse) {
    Ask large, more, small, other;
    ask(large, 80, 2);
    EXPECT_TRUE(large.granted());
    ask(more, 5, 2);
    EXPECT_TRUE(more.waiting());
    ask(other, 20, 3);
    EXPECT_TRUE(other.granted());
    release(large);
    EXPECT_TRUE(more.granted());

    // Beside anything of its own address it waits, even with room free.
    ask(small, 60, 2);
    EXPECT_TRUE(small.waiting());
    release(more);
    EXPECT_TRUE(small.granted());

    // A body larger than the whole room still goes, alone.
    Ask huge;
    ask(huge, 500, 4);
    EXPECT_TRUE(huge.waiting());
    release(small);
    release(other);
    EXPECT_TRUE(huge.granted());
    finish();
}

TEST(BodyTime, RequestLimitPlusOneSecondPer256KiB) {
    const struct {
        std::uint64_t bytes;
        std::chrono::milliseconds limit;
        std::chrono::seconds time;
    } cases[] = {
        {1 << 20, 30'000ms, 34s},      // a node agent's 1 MiB chunk
        {42'205'184, 30'000ms, 191s},  // the largest branding upload
        {1 << 20, 3'000ms, 7s},        // the limit shortened for tests; the rate stays
        {SMALL_BODY_BYTES + 1, 30'000ms, 31s},
        {60'000, 30'000ms, 31s},  // small bodies too: a second for their few bytes
        {22, 3'000ms, 4s},
        {0, 30'000ms, 30s},
        {(1 << 20) + 1, 30'000ms, 35s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(body_time(c.bytes, c.limit), c.time);
    }
    // Whatever the length, a time point can hold it.
    EXPECT_LT(body_time(std::numeric_limits<std::uint64_t>::max(), 30'000ms), std::chrono::hours(24 * 366));
}

}  // namespace
}  // namespace corvane
