// A TCP relay between a database client and its server that can hold back what the server sends, for answers that
// must arrive at chosen moments. While it holds, it reads nothing more from the server, so that a server sending a
// long answer stops once the socket buffers between them are full: held in the middle of that command. Serves the
// connections it accepts one after the other (one client at a time, as a pool of one).
//
//     HoldingRelay relay("127.0.0.1", 3306);
//     options.host = "127.0.0.1";
//     options.port = relay.port();
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace jix::testing {

class HoldingRelay {
public:
    // Listens on a free port of 127.0.0.1 and relays every connection to `host` (an IPv4 address) at `port`. Throws
    // std::runtime_error when it cannot listen.
    HoldingRelay(std::string host, std::uint16_t port);
    ~HoldingRelay();
    HoldingRelay(const HoldingRelay&) = delete;
    HoldingRelay& operator=(const HoldingRelay&) = delete;

    std::uint16_t port() const noexcept { return port_; }

    // From now on, what the server sends is kept back.
    void hold();
    // Passes on `bytes` more of what the server sends, and goes on holding the rest.
    void release(std::size_t bytes);
    // Passes on everything, now and from now on.
    void pass();
    // The bytes the server has sent that the relay has not read yet (0 with no connection).
    std::size_t unread() const;

private:
    void relay();
    void pass_through(int client, int server);

    std::string host_;
    std::uint16_t target_port_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> server_{-1};
    mutable std::mutex mutex_;
    bool holding_ = false;
    std::size_t to_release_ = 0;
    std::thread relaying_;
};

}  // namespace jix::testing
