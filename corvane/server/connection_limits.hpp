// What one client may hold of the server: a connection slot of `max_con` (ConnectionSlots) and, for a body larger
// than every method's default limit, room among the bytes of large bodies in flight (BodyRoom). Both are shared by
// every network thread.
//
// The bounds and why:
// - A connection that is not in the middle of a request (a new one that has sent nothing yet, or a keep-alive one
//   between two requests) gives up its slot when every slot is taken and a new connection waits: the one that has
//   waited longest is closed. So idle keep-alive connections (node agents keep theirs between polls) stay open as
//   long as nobody needs their slot, and clients that connect and say nothing cannot lock everyone else out. A
//   connection busy with a request keeps its slot; a new connection waits while every slot is busy. No request
//   holds its slot for long without moving: its head and body must keep arriving and its reply must keep being
//   taken, each within the request time limit (corvane/main.cpp).
// - A body of up to SMALL_BODY_BYTES (every method's default limit) is read without counting: `max_con` of them are
//   at most 64 MiB. A larger one (an upload: the branding images, a node's log chunk) first reserves its length (its
//   method's limit when it does not declare one) out of LARGE_BODY_BYTES, waiting for room up to the request time
//   limit; a request that finds none is refused unread. Its request holds the reservation until its reply is ready:
//   the text, the parsed value and what the handler decodes from it are together a small multiple of the body, so
//   all large bodies at once cost at most a few times LARGE_BODY_BYTES, whatever the number of clients. When the last
//   one is done (and tens of megabytes went since the last time), the memory freed is handed back to the system
//   (malloc_trim): the helper threads that parse large bodies would otherwise keep it in their allocator's arenas.
// - The room is reserved before anything of the request is authenticated, so no client may hold it at others'
//   expense: a body that fits in the free room gets it at once, never waiting behind a larger one that does not fit
//   (a large body can therefore be overtaken by smaller ones while it waits); one client address holds at most half
//   of the room at once (its further large bodies wait, or are refused when the wait runs out), so the other half
//   stays for everyone else (clients behind one address, a NAT or a proxy, share its half); and a large body must
//   arrive whole within body_time() of its read's start, one second per BODY_BYTES_PER_SECOND of its length beyond
//   the request time limit (a 1 MiB body 34 s, the largest branding upload about 3 minutes), however steadily its
//   bytes trickle in. So must every smaller body, lest `max_con` clients trickling them hold every slot.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane {

// Bodies of at most this many bytes need no room: the default body limit of every method.
inline constexpr std::uint64_t SMALL_BODY_BYTES = 65'536;
// The bytes of large bodies that may be in flight at once: four of the largest (the branding upload, 42,205,184
// bytes) or six of the largest log chunks of the default configuration.
inline constexpr std::uint64_t LARGE_BODY_BYTES = 192 * 1024 * 1024;
// The slowest a large body may arrive on average, beyond the request time limit: about 2 Mbit/s, below any link an
// agent or an administrator uploads over, so a client that trickles a large body holds its room a few minutes at
// most (the largest log chunk of the default configuration 2.5 minutes, the largest branding upload about 3).
inline constexpr std::uint64_t BODY_BYTES_PER_SECOND = 256 * 1024;

// How long a body of `bytes` may take to arrive whole once its read begins: `request_limit` plus one second per
// BODY_BYTES_PER_SECOND of it, rounded up. At most a year, whatever the length.
std::chrono::steady_clock::duration body_time(std::uint64_t bytes, std::chrono::milliseconds request_limit);

class ConnectionSlots;

// One connection's slot, held from its accept to its end; destroying it gives the slot back. The connection calls
// every member on its own executor, where its close action also runs.
class ConnectionSlot : public std::enable_shared_from_this<ConnectionSlot> {
public:
    ConnectionSlot(std::shared_ptr<ConnectionSlots> slots, boost::asio::any_io_executor executor);
    ~ConnectionSlot();
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    // What closes the connection when its slot goes to a newcomer (it ends every pending read). Set it before the
    // connection first waits; clear it (nullptr) before what it refers to goes away.
    void on_close(std::function<void()> close);

    // The connection waits for the next request's first byte: it may be closed for a newcomer from now on. False
    // when a newcomer already waits for a slot: the connection must end at once, giving up its slot.
    bool wait_begins();
    // A request's first byte arrived (or the wait ended in an error): the connection keeps its slot until the next
    // wait_begins. False when the slot went to a newcomer meanwhile: the connection must end at once.
    bool request_begins();
    // True once the slot went to a newcomer.
    bool given_up() const;

private:
    friend class ConnectionSlots;
    std::shared_ptr<ConnectionSlots> slots_;
    boost::asio::any_io_executor executor_;
    std::function<void()> close_;
    // Guarded by the slots' mutex.
    bool listed_ = false;
    bool given_up_ = false;
    std::list<ConnectionSlot*>::iterator place_;
};

// The `max_con` connection slots. Thread-safe.
class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
public:
    // The largest `max_con` the slots can count.
    static constexpr std::uint64_t MAX_SLOTS = (std::uint64_t{1} << 61) - 1;

    // `executor`: where take() is awaited (the accept loop's). Throws jix::Error when `max_con` exceeds MAX_SLOTS.
    ConnectionSlots(const boost::asio::any_io_executor& executor, std::uint64_t max_con);

    // A slot for a connection just accepted, to run on `executor`, counted as waiting from now on. When every slot
    // is taken, the connection that has waited longest without a request in progress is closed for it; when every
    // connection is in a request, waits until one ends or starts to wait. Called by one caller at a time.
    boost::asio::awaitable<std::shared_ptr<ConnectionSlot>> take(boost::asio::any_io_executor executor);

private:
    friend class ConnectionSlot;
    // Closes the connection that has waited longest; false when none waits. Called with mutex_ held.
    bool close_longest_waiting();

    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> permits_;
    mutable std::mutex mutex_;
    // Connections waiting without a request in progress, the longest waiting first.
    std::list<ConnectionSlot*> waiting_;
    // True while take() waits and no connection has been closed for it yet.
    bool newcomer_waits_ = false;
};

// The room for large bodies in flight. Thread-safe.
class BodyRoom : public std::enable_shared_from_this<BodyRoom> {
public:
    // Bytes reserved by one request for one client address; given back when destroyed.
    class Reservation {
    public:
        Reservation(std::shared_ptr<BodyRoom> room, std::uint64_t bytes, boost::asio::ip::address client)
            : room_(std::move(room)), bytes_(bytes), client_(client) {}
        Reservation(Reservation&& other) noexcept
            : room_(std::move(other.room_)), bytes_(std::exchange(other.bytes_, 0)), client_(other.client_) {}
        Reservation& operator=(Reservation&& other) noexcept;
        ~Reservation();

    private:
        std::shared_ptr<BodyRoom> room_;
        std::uint64_t bytes_;
        boost::asio::ip::address client_;
    };

    // `capacity`: the bytes that may be reserved at once; one client address may hold half of them. `helpers`:
    // where memory is handed back to the system.
    BodyRoom(std::uint64_t capacity, boost::asio::thread_pool& helpers);

    // Reserves `bytes` for a body from `client`, waiting up to `patience` for room. Room goes to every request it
    // fits, in the order they came: the free room must hold the body, and `client` may then hold at most half of
    // the capacity. A body larger than half (only a method limit configured above it allows one) goes when its
    // address holds nothing else, and a body larger than all of it alone: it must be possible to send it at all.
    // Awaited on a network thread; nullopt when no room came.
    boost::asio::awaitable<std::optional<Reservation>> reserve(std::uint64_t bytes,
                                                               const boost::asio::ip::address& client,
                                                               std::chrono::steady_clock::duration patience);

private:
    struct Waiter;
    void release(std::uint64_t bytes, const boost::asio::ip::address& client);
    // True when `bytes` for `client` may be granted now. Called with mutex_ held.
    bool fits(std::uint64_t bytes, const boost::asio::ip::address& client) const;
    // Takes `bytes` of the room for `client`. Called with mutex_ held.
    void take(std::uint64_t bytes, const boost::asio::ip::address& client);
    // Grants the room to every waiter that fits, the longest waiting first. Called with mutex_ held.
    void grant_waiting();

    // Memory is handed back when no large body is left in flight and at least this many bytes of them went since
    // the last time: often enough after an upload of tens of megabytes, seldom when node agents send small chunks.
    static constexpr std::uint64_t TRIM_AFTER_BYTES = 32 * 1024 * 1024;

    const std::uint64_t capacity_;
    const std::uint64_t share_;  // what one client address may hold: half the capacity
    boost::asio::thread_pool& helpers_;
    mutable std::mutex mutex_;
    std::uint64_t used_ = 0;
    std::uint64_t released_ = 0;  // bytes given back since memory was last handed back
    // The bytes each client address holds; an address that holds nothing has no entry.
    std::map<boost::asio::ip::address, std::uint64_t> held_;
    std::list<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace corvane
