// Where the server hashes the passwords of logins: threads of their own, away from the request turns, the database
// connections and the helper threads. A login waiting for its hash holds nothing another request needs.
//
// Why this shape: an Argon2 check takes 64 MiB and a noticeable fraction of a second of one core. A login that held
// its request turn and pooled connection while it queued for a hashing slot let a few dozen guessers delay every
// agent and browser by seconds (64 parallel wrong-password logins delayed `_ver` by 4.4 s, 200 by 25 s). Now a login
// runs in two passes on the request side (the pipeline's handle_api_step): the first reads the user's stored value
// and ends its transaction, the check runs here, and the second authenticates again with the check's result in a
// transaction of its own.
//
// Bounds:
// - one thread per core (the memory bound of the hashes), at a lower scheduling priority (nice 10): under a storm of
//   logins the network threads and the database keep the cores they need, and the hashes take what is left;
// - MAX_WAITING checks queued at most (each holds its request's body, at most 64 KiB): beyond that a login is refused
//   at once, as is one that waited longer than MAX_WAIT for a thread. 30 s, the statement bound: a waiting login
//   holds nothing others need, and a real user's login queued behind a few hundred guesses on a small or loaded
//   machine (200 checks took over 10 s on 8 loaded cores) still gets through.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "jixshared/auth/auth.hpp"

namespace corvane {

class PasswordChecks {
public:
    static constexpr std::size_t MAX_WAITING = 1024;
    static constexpr std::chrono::milliseconds MAX_WAIT{30'000};

    // Starts `threads` hashing threads (at least one).
    explicit PasswordChecks(unsigned threads);
    // Stops the threads; checks not yet started are dropped with their requests.
    ~PasswordChecks();
    PasswordChecks(const PasswordChecks&) = delete;
    PasswordChecks& operator=(const PasswordChecks&) = delete;

    // Runs `check` on a hashing thread and resumes the caller on its own executor. False (the check not run) when
    // the queue is full or the check waited longer than MAX_WAIT. `check` must stay alive until this returns.
    boost::asio::awaitable<bool> run(jix::PasswordCheck& check);

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> waiting_{0};
};

}  // namespace corvane
