#include "corvane/server/password_checks.hpp"

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

namespace asio = boost::asio;

namespace {

// The nice value of the hashing threads: below the network threads and the database, not starved by idle work.
constexpr int HASHING_NICE = 10;

}  // namespace

PasswordChecks::PasswordChecks(unsigned threads) : context_(), guard_(context_.get_executor()) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) {
        threads_.emplace_back([this] {
            // Linux gives each thread a nice value of its own; lowering one's priority needs no privilege. Failing
            // to only leaves the thread at the normal priority.
            (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), HASHING_NICE);
            context_.run();
        });
    }
}

PasswordChecks::~PasswordChecks() {
    guard_.reset();
    context_.stop();
    for (auto& thread : threads_) thread.join();
}

asio::awaitable<bool> PasswordChecks::run(jix::PasswordCheck& check) {
    if (waiting_.fetch_add(1) >= MAX_WAITING) {
        waiting_.fetch_sub(1);
        co_return false;
    }
    const auto queued = std::chrono::steady_clock::now();
    auto initiate = [this, &check, queued](auto handler) {
        asio::post(context_, [this, &check, queued, handler = std::move(handler)]() mutable {
            waiting_.fetch_sub(1);
            const bool in_time = std::chrono::steady_clock::now() - queued <= MAX_WAIT;
            if (in_time) check.run();
            const auto resume_on = asio::get_associated_executor(handler);
            asio::post(resume_on, asio::append(std::move(handler), in_time));
        });
    };
    // Every operand of a co_await is a named object: GCC 12 may destroy a temporary of a co_await full-expression
    // twice.
    auto hop =
        asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(std::move(initiate), asio::use_awaitable);
    co_return co_await std::move(hop);
}

}  // namespace corvane
