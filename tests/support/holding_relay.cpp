/*
 * A background thread accepts one client at a time on a loopback listener, opens a fresh
 * connection to the target for it and copies bytes both ways in polling rounds of at most 10 ms
 * until either side closes or the destructor sets stop_. Bytes from the client always pass; reads
 * from the server are capped by holding_ and to_release_, which hold(), release() and pass()
 * change under mutex_ from the test's thread. server_ is atomic so unread() can query the current
 * server socket from another thread.
 */
#include "tests/support/holding_relay.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "tests/support/test_helpers.hpp"

namespace jix::testing {
namespace {

// The relay's receive buffer on the server's side, small so that a held server stops sending soon: the kernel keeps
// twice this, and the server's own send buffer adds to it.
constexpr int SERVER_SIDE_BUFFER = 16384;

}  // namespace

HoldingRelay::HoldingRelay(std::string host, std::uint16_t port) : host_(std::move(host)), target_port_(port) {
    const auto listener = listen_on_loopback("the relay");
    listener_ = listener.fd;
    port_ = listener.port;
    relaying_ = std::thread([this] { relay(); });
}

HoldingRelay::~HoldingRelay() {
    // Both loops check stop_ after every poll of at most 10 ms, so join waits only for the thread
    // to notice it.
    stop_ = true;
    relaying_.join();
    ::close(listener_);
}

void HoldingRelay::hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
    // Bytes released before this hold do not carry over into it.
    to_release_ = 0;
}

void HoldingRelay::release(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    to_release_ += bytes;
}

void HoldingRelay::pass() {
    std::lock_guard lock(mutex_);
    holding_ = false;
}

std::size_t HoldingRelay::unread() const {
    int waiting = 0;
    const int server = server_;
    if (server < 0 || ::ioctl(server, FIONREAD, &waiting) != 0) return 0;
    return static_cast<std::size_t>(waiting);
}

void HoldingRelay::relay() {
    while (!stop_) {
        pollfd waiting{listener_, POLLIN, 0};
        // The short timeout keeps stop_ checked while no client connects.
        if (::poll(&waiting, 1, 10) != 1) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &SERVER_SIDE_BUFFER, sizeof SERVER_SIDE_BUFFER);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(target_port_);
        if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1 ||
            ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ADD_FAILURE() << "the relay cannot reach " << host_ << ":" << target_port_;
        }
        server_ = server;
        pass_through(client, server);
        server_ = -1;
        ::close(server);
        ::close(client);
    }
}

void HoldingRelay::pass_through(int client, int server) {
    char bytes[16384];
    while (!stop_) {
        // What may be read from the server now: everything, or what was released while holding.
        std::size_t allowed = 0;
        {
            std::lock_guard lock(mutex_);
            // While holding, to_release_ 100 allows 100 bytes and 40000 allows 16384, the buffer's
            // size; once pass() was called the buffer's size is always allowed.
            allowed = holding_ ? std::min(to_release_, sizeof bytes) : sizeof bytes;
        }
        // With nothing allowed the server end is polled for no events, so its data stays in the
        // kernel buffers and the server's sends stall once they fill.
        pollfd ends[2] = {{client, POLLIN, 0}, {server, static_cast<short>(allowed > 0 ? POLLIN : 0), 0}};
        ::poll(ends, 2, 10);
        if (ends[0].revents != 0) {
            const auto n = ::recv(client, bytes, sizeof bytes, 0);
            if (n <= 0 || ::send(server, bytes, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
        }
        if (ends[1].revents != 0) {
            const auto n = ::recv(server, bytes, allowed, 0);
            if (n <= 0) return;
            {
                std::lock_guard lock(mutex_);
                // Counts down what this read used: 100 released and 60 read leaves 40; while
                // passing, to_release_ is left alone.
                if (holding_) to_release_ -= std::min(to_release_, static_cast<std::size_t>(n));
            }
            if (::send(client, bytes, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
        }
    }
}

}  // namespace jix::testing
