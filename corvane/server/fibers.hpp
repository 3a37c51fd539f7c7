// Request work on fibers of the network threads. Most requests only wait (for the database); on a fiber of the
// connection's own thread they cost no hand-over to another thread and back, and the thread serves its other
// connections while they wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>

namespace corvane {

// Starts `body` on a new fiber of the thread that runs `executor` (the caller runs there): sockets and timers are
// awaited through its event loop, work that blocks runs on `helpers`. The fiber goes once `body` has returned; what
// `body` throws ends the process, so it catches everything. Throws when no stack can be had for the fiber.
void start_fiber(const boost::asio::any_io_executor& executor, boost::asio::thread_pool& helpers,
                 std::function<void()> body);

}  // namespace corvane
