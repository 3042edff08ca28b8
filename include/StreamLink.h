// One stream link to a device (the bridge and the housekeeping board over
// TCP, the Timepix and uplink serial lines), bound to the transport's own
// socket or port and to the link's state record.
//
// Every read is bounded in time, by one mechanism per kind of link:
//
// TCP (the bridge carries the ring-buffer blocks): right after a request
// nothing has come yet, so the first bytes are waited for in one blocking
// receive with a kernel time-out, which wakes straight into the receive as
// a plain blocking read does (a poll and a receive after it cost a wake-up's
// work twice). The kernel may let that time-out run a scheduler tick long,
// so it ends short of the limit and a poll waits out the rest, exactly.
// Then non-blocking receives straight into the caller's memory until the
// socket runs dry (a receive short of what was asked says so), and a poll
// again only then. The rest of a reply whose start has come is most likely
// here already, so that is tried first (`Arrival`). That is the least a
// read can cost (a block of megabytes costs what a plain blocking read
// costs), it leaves nothing to cancel, and a receive that meets the end of
// stream reports it at once. The descriptor is blocking; every other use of
// it says not to wait (MSG_DONTWAIT).
//
// Serial: an asynchronous read on the transport's event context, and that
// context run on the calling thread for at most the limit:
//   1. restart the context, which a previous run left stopped;
//   2. run_for(limit): it returns early as soon as the one read has
//      completed and its handler has run, because then it is out of work;
//   3. if the context stopped, the read completed in time;
//   4. otherwise cancel the read and run the context until the cancelled
//      handler has been delivered, so no handler outlives its attempt and
//      the next attempt starts on an idle port.
// This holds only while exactly one operation is outstanding per run and
// nothing else uses the context: its handlers write into the completion
// record on the stack of the waiting attempt. A TCP connect is bounded the
// same way.
//
// A failure of the socket or serial layer takes the link down (reported
// once, the socket or port closed) instead of propagating; a down link does
// nothing and returns its neutral value until reconnect() brings it back.
// A link never calls back into its owner.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/serial_port.hpp>

#include "Buffers.h"
#include "DataLinkLayer.h"
#include "LinkLimits.h"
#include "Links.h"
#include "Utilities.h"

// A byte vector that grows without zero-filling: a read overwrites exactly
// what it sizes, so clearing the bytes first would only cost time (for a
// block of megabytes, as much as the read itself).
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using ReplyBuffer = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

// Whether the bytes a receive is after are still to come (a reply right
// after its request: wait, then read) or have begun to come (the rest of a
// reply whose header is in: read, and wait only if nothing is there).
enum class Arrival : uint8_t { awaited, under_way };

// What became of one bounded operation on a link.
enum class LinkResult : uint8_t {
    ok,
    timed_out,      // nothing (or not all) within the limit; the link stays up
    closed,         // the far end closed or the link failed; it is down now
    refused_write,  // the far end took no byte of a request within the limit
};

// The link's own record, printed together.
struct StreamCounters {
    uint64_t requests = 0;            // requests written whole
    uint64_t requests_not_taken = 0;  // requests the far end took no byte of
    uint64_t requests_cut_short = 0;  // requests taken in part (the link then went down)
    uint64_t receive_timeouts = 0;    // read attempts that brought nothing within their limit
    uint64_t stale_drains = 0;        // requests before which bytes were waiting
    uint64_t stale_bytes = 0;         // those bytes, read off and discarded
    uint64_t late_replies_owed = 0;   // exchanges that left a reply owed

    // "StreamCounters::" and one "\n\t" line per field.
    std::string to_string() const;
};

class StreamLink {
public:
    struct Received {
        LinkResult result = LinkResult::timed_out;
        std::size_t count = 0;  // bytes received; 0 when timed out
    };

    static constexpr unsigned READ_SOME_MAX_BYTES = 4096;
    // The most one drain before a request reads off a link.
    static constexpr std::size_t STALE_DRAIN_MAX_BYTES = 1 << 20;

    // A TCP link: connected from `local` to `remote`.
    StreamLink(boost::asio::ip::tcp::socket& socket, LinkState& state, boost::asio::ip::tcp::endpoint local,
               boost::asio::ip::tcp::endpoint remote, boost::asio::io_context& context,
               const std::string& working_for);
    // A serial line; `which` names it in reports ("local", "uplink").
    StreamLink(boost::asio::serial_port& port, LinkState& state, std::shared_ptr<UART> uart, std::string which,
               boost::asio::io_context& context, const std::string& working_for);

    bool up() const { return state_.up; }
    const LinkState& state() const { return state_; }
    bool is_open() const;
    StreamCounters counters;

    // One bounded attempt: n bytes into `into` (with `some`, whatever has
    // arrived, at least one byte). Timed out: what came is discarded. An end
    // of stream or an error ends it at once with the bytes before it, the
    // link then down.
    Received receive(uint8_t* into, std::size_t n, bool some, std::chrono::milliseconds limit,
                     Arrival arrival = Arrival::awaited);
    // Retried reads within the manager's limits: the number of bytes now in
    // buffer, or 0 (buffer unchanged) when every attempt failed.
    unsigned read(std::vector<uint8_t>& buffer, SystemManager& manager);
    unsigned read_some(std::vector<uint8_t>& buffer, SystemManager& manager);

    // Drains what an earlier exchange left (unless the link is settled),
    // then writes the request whole within the manager's write limit: ok,
    // refused_write when the far end took no byte (the link stays up),
    // closed when the link is or went down (a failure, or a request cut
    // short), timed_out when the request was not sent because the
    // manager's slice has too little left for it, or ran out while a reply
    // owed by an earlier exchange was still due (sent, the request's reply
    // could not be told from that one).
    LinkResult send_request(SystemManager& manager, const std::vector<uint8_t>& bytes);
    // After a reply that did not answer: what comes behind it within a
    // short quiet time is read off as stale (the request is sent again in
    // any case), and true when the far end has closed its side; the link is
    // then taken down. A reply that did not answer may be all a peer had
    // left to say, and no request should be sent into that.
    bool closed_by_peer(SystemManager& manager);
    // Reads off and discards whatever is waiting; the bytes discarded,
    // counted in the manager's record and reported.
    std::size_t drain_stale(SystemManager& manager);
    // The exchange just ended read exactly the frame its reply announced,
    // and that reply answered it: nothing of it is left on the link, so the
    // next request need not look for stale bytes first. Only the bridge's
    // exchange says so, because its replies carry their own length and
    // transaction identifier: a reply that comes later still (the answer to
    // an attempt given up) is told apart and dropped by the reply check.
    // Every other ending, and a link just (re)connected, leaves it unsettled.
    void settle() { settled_ = true; }
    // A headerless link whose exchange got no reply: the reply may still
    // come, and is waited for before the next request.
    void owe_reply(bool owed);
    // A request on a headerless link (the board, the Timepix line) and, when
    // `read`, its reply of exactly `expected` bytes; empty when none came
    // whole, and then the reply is owed.
    std::vector<uint8_t> exchange(SystemManager& manager, const std::vector<uint8_t>& request, bool read,
                                  std::size_t expected);
    // A reply cut short (the peer closed mid-reply) is no reply: cleared,
    // counted and reported.
    void refuse_short_reply(SystemManager& manager, std::vector<uint8_t>& reply, std::size_t expected);

    // The first failure takes the link down (reported once) and closes it.
    void failed(const std::string& reason);
    // Connects (TCP) or opens (serial) within limit; the reason when not.
    bool open(std::chrono::milliseconds limit, std::string& reason);
    // The start-up open of a serial line, reported as it always was; the
    // reason when the port could not be opened, else empty.
    std::string open_serial_at_startup(bool print_before_open);
    // One attempt, bounded by limit, to bring a down link back; true when it
    // is up afterwards.
    bool reconnect(std::chrono::milliseconds limit, const std::string& system);
    // Settings applied before a failing one stay; a failure is reported.
    void apply_serial_options();

private:
    boost::asio::ip::tcp::socket* socket_ = nullptr;
    boost::asio::serial_port* port_ = nullptr;
    LinkState& state_;
    boost::asio::ip::tcp::endpoint local_;
    boost::asio::ip::tcp::endpoint remote_;
    std::shared_ptr<UART> uart_;
    std::string which_;
    boost::asio::io_context& context_;
    // The system whose work is running, named in reports.
    const std::string& working_for_;
    bool reply_owed_ = false;
    std::chrono::steady_clock::time_point owed_since_{};
    bool settled_ = false;
    // The descriptor is blocking and its receive time-out can be set; the
    // time-out now set (zero: none yet).
    bool blocking_receives_ = false;
    std::chrono::milliseconds receive_timeout_{0};
    // Requests not taken since the link last took one; reported when it
    // stops and when it starts taking bytes again.
    std::size_t unsent_run_ = 0;
    ReplyBuffer scratch_;

    int fd() const;
    bool is_tcp() const { return socket_ != nullptr; }
    Received receive_tcp(uint8_t* into, std::size_t n, bool some, std::chrono::milliseconds limit,
                         Arrival arrival);
    unsigned retried_receive(std::vector<uint8_t>& buffer, std::size_t n, bool some, SystemManager& manager,
                             const char* what);
    // Sets the receive time-out for a blocking wait within `left`; false
    // when that wait should be a poll instead.
    bool receive_timeout_within(int socket_fd, std::chrono::milliseconds left);
    Received receive_serial(uint8_t* into, std::size_t n, std::chrono::milliseconds limit);
    LinkResult write(const std::vector<uint8_t>& bytes, std::chrono::milliseconds limit, const std::string& system,
                     SystemManager& manager);
    bool run_cancelling(std::chrono::milliseconds limit);
    // Counts and reports a request not sent for want of slice time.
    LinkResult skip_request(SystemManager& manager, const char* why);
    // Bytes read off as stale: counted in both records and reported.
    void count_stale(SystemManager& manager, std::size_t drained);
    void close();
};

// The retry loop of every plain read: attempt(limit) until one brings bytes
// (its count), at most the manager's attempts. Each failed attempt is
// counted and reported as `what`'s (none when empty); 0 when all failed.
template <typename Attempt>
std::size_t retried(SystemManager& manager, const std::string& what, Attempt attempt) {
    const LinkLimits limits = limits_for(manager.timing);
    for (unsigned i = 0; i < limits.attempts; ++i) {
        // An attempt gets no more than what is left of the system's slice.
        const auto limit = cut_to(limits.read, manager.work_until);
        if (limit.count() == 0) {
            break;
        }
        const std::size_t received = attempt(limit);
        if (received != 0) {
            return received;
        }
        if (!what.empty()) {
            ++manager.counters.timeouts;
            utilities::error_print("TransportLayerMachine::" + what + "() attempt " + std::to_string(i) +
                                   " failed.\n");
        }
    }
    if (!what.empty()) {
        utilities::error_print("All TransportLayerMachine::" + what + "() attempts failed!\n");
    }
    return 0;
}

// The bounded run of the event context described above: true when the
// limit ran out, cancel() was called and the cancelled handlers delivered.
template <typename Cancel>
bool run_bounded(boost::asio::io_context& context, std::chrono::milliseconds limit, Cancel cancel) {
    context.restart();
    context.run_for(limit);
    if (context.stopped()) {
        return false;
    }
    cancel();
    // Deliver the cancelled handlers now, while their completion record
    // still lives on the caller's stack.
    context.run();
    return true;
}
