#include "corvane/server/fibers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <memory>

#include "jixshared/util/fiber.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// One fiber and how its thread's event loop resumes it. Every resumption is a handler of that loop: the loop runs
// on one thread, so a fiber's wake-up cannot run before the fiber has suspended.
class FiberRun final : public jix::Fiber::Loop {
public:
    FiberRun(const asio::any_io_executor& executor, asio::thread_pool& helpers, std::function<void()> body)
        : executor_(executor), helpers_(helpers), fiber_(*this, std::move(body)) {}

    // Runs the fiber until it waits or ends; an ended fiber is deleted.
    static void step(FiberRun* run) {
        run->fiber_.resume();
        if (!run->fiber_.finished()) return;
        if (run->fiber_.failure()) std::terminate();
        delete run;
    }

    bool wait_socket(jix::Fiber& fiber, int fd, bool write, jix::SocketWatch& watch,
                     std::chrono::steady_clock::time_point deadline) override {
        auto* watched = dynamic_cast<Watched*>(watch.registration.get());
        if (watched == nullptr || watched->home != &context() || watched->source != fd) {
            // First wait on this thread, or for another socket: a registration with another loop ends here.
            watch.registration.reset();
            auto fresh = std::make_unique<Watched>(executor_, context(), fd);
            if (!fresh->socket.is_open()) {
                // The loop cannot watch it (no descriptor or memory left): wait here, holding the thread.
                return jix::poll_socket(fd, write, deadline);
            }
            watched = fresh.get();
            watch.registration = std::move(fresh);
        }
        const auto kind = write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read;
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            watched->socket.async_wait(kind, [this](const boost::system::error_code&) { step(this); });
            fiber.suspend();
            return true;
        }
        // The socket and the deadline race; whichever comes first cancels the other, and the fiber goes on once
        // both handlers have run (they refer to this frame).
        bool ready = false;
        int pending = 2;
        asio::steady_timer timer(executor_, deadline);
        auto& socket = watched->socket;
        socket.async_wait(kind, [this, &ready, &pending, &timer](const boost::system::error_code& ec) {
            ready = !ec;
            timer.cancel();
            if (--pending == 0) step(this);
        });
        timer.async_wait([this, &pending, &socket](const boost::system::error_code& ec) {
            if (!ec) socket.cancel();
            if (--pending == 0) step(this);
        });
        fiber.suspend();
        return ready;
    }

    void sleep(jix::Fiber& fiber, std::chrono::milliseconds delay) override {
        asio::steady_timer timer(executor_, delay);
        timer.async_wait([this](const boost::system::error_code&) { step(this); });
        fiber.suspend();
    }

    void run_elsewhere(jix::Fiber& fiber, std::function<void()> work) override {
        asio::post(helpers_, [this, work = std::move(work)] {
            work();
            asio::post(executor_, [this] { step(this); });
        });
        fiber.suspend();
    }

private:
    // A socket watched by a thread's loop. The loop watches a duplicate of the owner's descriptor that is this
    // registration's own: the owner may close its descriptor at any time (the database client library does when a
    // call misses its deadline or the link drops), and Linux may hand the freed number to the next socket opened,
    // one this loop may watch too. Ending a registration of the owner's number would then end that socket's (the
    // loop removes a number it watches from its epoll set), and it would silently get no more events. The duplicate
    // keeps the socket itself open until the registration ends, and its number is removed and closed by nobody
    // else. (Ending the registration before the library can close its descriptor is not possible: the library
    // closes it inside any call that finds the link lost.)
    struct Watched final : jix::SocketWatch::Registration {
        Watched(const asio::any_io_executor& executor, asio::execution_context& context, int fd)
            : home(&context), source(fd), socket(executor) {
            const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (own < 0) return;
            boost::system::error_code ec;
            socket.assign(own, ec);
            if (ec) ::close(own);
        }
        // Closing ends the loop's watch of the duplicate, then closes it.
        ~Watched() override {
            boost::system::error_code ignored;
            socket.close(ignored);
        }
        asio::execution_context* home;
        // The owner's descriptor, which the duplicate was made of: another number means another socket. (The same
        // number after the owner closed its socket would not, but an owner never waits for a socket it closed: the
        // library opens no second socket on a connection, whose reconnection is off.)
        int source;
        asio::posix::stream_descriptor socket;
    };

    asio::execution_context& context() const { return asio::query(executor_, asio::execution::context); }

    asio::any_io_executor executor_;
    asio::thread_pool& helpers_;
    jix::Fiber fiber_;
};

}  // namespace

void start_fiber(const asio::any_io_executor& executor, asio::thread_pool& helpers, std::function<void()> body) {
    FiberRun::step(new FiberRun(executor, helpers, std::move(body)));
}

}  // namespace corvane
