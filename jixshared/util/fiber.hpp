// Fibers: blocking-style code that gives its thread back while it waits.
//
// A Fiber runs a function on a stack of its own. Where that code would block (a database round trip, a long
// computation), it calls one of the functions at the end of this file instead; on a fiber they suspend it and let
// the thread's event loop go on with other work until the fiber can continue, on a plain thread they simply block.
// So the same code serves both: the request handlers, the database client and the pool are written once.
//
// A fiber always runs on the thread that created it, resumed by that thread's loop (Fiber::Loop).
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace jix {

// A socket's registration with the event loop of a thread, kept by the socket's owner between waits so that the
// loop need not start and stop watching the socket for every wait. Dropping it (or a wait from another thread's loop,
// or for another descriptor) ends the registration. The owner's descriptor is never closed by it, and the owner may
// close it while the registration lasts (the database client library does when a call misses its deadline): the
// loop watches a descriptor of the registration's own, so ending it later touches no socket opened meanwhile under
// the freed number. The socket itself stays open until the registration ends. The owner drops it before the loop
// that registered it is destroyed (a pool, when the connection is returned).
class SocketWatch {
public:
    class Registration {
    public:
        virtual ~Registration() = default;
    };
    std::unique_ptr<Registration> registration;
};

class Fiber {
public:
    // What a thread's event loop does for the fibers it runs. Each call is made on the fiber, which the loop resumes
    // (Fiber::resume) when the awaited thing has happened, on the same thread.
    class Loop {
    public:
        virtual ~Loop() = default;
        // Suspends `fiber` until `fd` is ready for reading (`write` false) or writing, or `deadline` has passed
        // (time_point::max() for none); `watch` keeps the socket's registration with the loop for the next wait.
        // Returns false when the deadline ended the wait.
        virtual bool wait_socket(Fiber& fiber, int fd, bool write, SocketWatch& watch,
                                 std::chrono::steady_clock::time_point deadline) = 0;
        // Suspends `fiber` for `delay`.
        virtual void sleep(Fiber& fiber, std::chrono::milliseconds delay) = 0;
        // Runs `work` on a thread that may block and suspends `fiber` until it has returned (`work` catches what
        // it throws).
        virtual void run_elsewhere(Fiber& fiber, std::function<void()> work) = 0;
    };

    // Readies `body` to run on a fresh stack (8 MiB of address space, as much as a thread's, committed as used).
    // Nothing runs before the first resume().
    Fiber(Loop& loop, std::function<void()> body);
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    // Runs the fiber until it suspends or its body returns. Only the loop calls it, outside any fiber.
    void resume();
    // Suspends the running fiber: control goes back to the resume() that ran it. Only the Loop calls it.
    void suspend();
    // True once the body has returned; an exception it let escape is in failure().
    bool finished() const noexcept { return finished_; }
    std::exception_ptr failure() const noexcept { return failure_; }

    Loop& loop() const noexcept { return loop_; }
    // One word that travels with the fiber (the task log of the request it serves): thread-local state that
    // fibers sharing a thread must not share.
    void*& local() noexcept { return local_; }

    // The fiber running on this thread, or nullptr on a plain thread.
    static Fiber* current() noexcept;

private:
    struct Context;
    static void entry(Fiber* self) noexcept;

    Loop& loop_;
    std::function<void()> body_;
    Context* context_;
    void* local_ = nullptr;
    bool finished_ = false;
    std::exception_ptr failure_;
};

// Waits until `fd` is ready for reading (or writing) or `deadline` has passed (time_point::max() for none): the
// fiber is suspended, a plain thread polls. Returns false when the deadline ended the wait.
bool wait_socket(int fd, bool write, SocketWatch& watch,
                 std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
// The plain thread's wait: polls `fd`, holding the thread (also on a fiber). Returns false when the deadline ended it.
bool poll_socket(int fd, bool write,
                 std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Runs `work`: right here on a plain thread, on a thread that may block while a fiber waits for it. What `work`
// throws is thrown here.
void run_blocking(const std::function<void()>& work);

// Sleeps: the fiber is suspended, a plain thread sleeps.
void sleep_for(std::chrono::milliseconds delay);

}  // namespace jix
