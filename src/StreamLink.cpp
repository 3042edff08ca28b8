// One stream link: bounded receive and send, drain of stale bytes, the owed
// late reply, connect and reopen, and the link's reports.
#include "StreamLink.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <boost/asio/read.hpp>

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using std::to_string;

namespace {

// A poll bounded by the time left: one system call, and no operation left
// behind to cancel when the limit runs out. Interrupted counts as ready:
// the caller tries again and looks at the time left.
bool poll_for(int fd, short events, std::chrono::milliseconds limit) {
    pollfd ready{fd, events, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(std::min<int64_t>(limit.count(), INT32_MAX)));
    return n > 0 || (n < 0 && errno == EINTR);
}

std::string errno_text(int error) {
    return boost::system::error_code(error, boost::system::system_category()).message();
}

}  // namespace

std::string StreamCounters::to_string() const {
    return "StreamCounters::\n\trequests \t\t= " + std::to_string(requests) + "\n\trequests_not_taken \t= " +
           std::to_string(requests_not_taken) + "\n\trequests_cut_short \t= " + std::to_string(requests_cut_short) +
           "\n\treceive_timeouts \t= " + std::to_string(receive_timeouts) + "\n\tstale_drains \t\t= " +
           std::to_string(stale_drains) + "\n\tstale_bytes \t\t= " + std::to_string(stale_bytes) +
           "\n\tlate_replies_owed \t= " + std::to_string(late_replies_owed) + "\n";
}

StreamLink::StreamLink(tcp::socket& socket, LinkState& state, tcp::endpoint local, tcp::endpoint remote,
                       asio::io_context& context, const std::string& working_for)
    : socket_(&socket),
      state_(state),
      local_(local),
      remote_(remote),
      context_(context),
      working_for_(working_for) {}

StreamLink::StreamLink(asio::serial_port& port, LinkState& state, std::shared_ptr<UART> uart, std::string which,
                       asio::io_context& context, const std::string& working_for)
    : port_(&port),
      state_(state),
      uart_(std::move(uart)),
      which_(std::move(which)),
      context_(context),
      working_for_(working_for) {}

bool StreamLink::is_open() const { return is_tcp() ? socket_->is_open() : port_->is_open(); }

int StreamLink::fd() const {
    if (!is_open()) return -1;
    return is_tcp() ? socket_->native_handle() : port_->native_handle();
}

// ---------------------------------------------------------------- receive

StreamLink::Received StreamLink::receive(uint8_t* into, std::size_t n, bool some, std::chrono::milliseconds limit,
                                         Arrival arrival) {
    const Received received = is_tcp() ? receive_tcp(into, n, some, limit, arrival) : receive_serial(into, n, limit);
    if (received.result == LinkResult::timed_out) {
        ++counters.receive_timeouts;
    }
    return received;
}

StreamLink::Received StreamLink::receive_tcp(uint8_t* into, std::size_t n, bool some,
                                             std::chrono::milliseconds limit, Arrival arrival) {
    // A link taken down is closed: nothing can come, and a poll would only wait.
    if (!socket_->is_open()) {
        return {LinkResult::closed, 0};
    }
    const int socket_fd = socket_->native_handle();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t got = 0;
    bool wait = arrival == Arrival::awaited;
    bool blocking_wait = wait;
    while (got < n) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int flags = MSG_DONTWAIT;
        if (blocking_wait && left.count() > 0 && receive_timeout_within(socket_fd, left)) {
            flags = 0;
        } else if (wait && (left.count() <= 0 || !poll_for(socket_fd, POLLIN, left))) {
            return {LinkResult::timed_out, 0};
        }
        blocking_wait = false;
        wait = true;
        for (;; flags = MSG_DONTWAIT) {
            const ssize_t r = ::recv(socket_fd, into + got, n - got, flags);
            if (r > 0) {
                got += static_cast<std::size_t>(r);
                if (got == n || some) return {LinkResult::ok, got};
                // Short of what was asked: the socket has run dry, and
                // another receive now would only say so.
                break;
            }
            // End of stream: what came is all there is, and the link is gone.
            if (r == 0) {
                failed("connection closed by the far end");
                return {LinkResult::closed, got};
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // A reset or another error ends the attempt the same way.
            failed(errno_text(errno));
            return {LinkResult::closed, got};
        }
    }
    return {LinkResult::ok, got};
}

// The kernel counts a receive time-out in scheduler ticks and may let it run
// up to a tick long (10 ms at the coarsest tick Linux has), so the blocking
// wait ends that much before the limit, and the rest is waited with a poll,
// which keeps the bound exact. Set in steps of the margin, so that the same
// limit does not cost a system call each time; a limit within the margin
// is polled throughout.
bool StreamLink::receive_timeout_within(int socket_fd, std::chrono::milliseconds left) {
    constexpr std::chrono::milliseconds MARGIN{10};
    if (!blocking_receives_ || left <= MARGIN) {
        return false;
    }
    const auto timeout = (left - MARGIN) / MARGIN * MARGIN;
    if (timeout.count() <= 0) {
        return false;
    }
    if (timeout != receive_timeout_) {
        const timeval tv{static_cast<time_t>(timeout.count() / 1000),
                         static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
        if (::setsockopt(socket_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
            blocking_receives_ = false;
            return false;
        }
        receive_timeout_ = timeout;
    }
    return true;
}

StreamLink::Received StreamLink::receive_serial(uint8_t* into, std::size_t n, std::chrono::milliseconds limit) {
    boost::system::error_code ec;
    std::size_t count = 0;
    asio::async_read(*port_, asio::buffer(into, n), [&ec, &count](auto error, std::size_t bytes) {
        ec = error;
        count = bytes;
    });
    if (run_cancelling(limit)) {
        utilities::error_print("uart read timed out!\n");
        return {LinkResult::timed_out, 0};
    }
    // An error other than the read's own cancellation: the line is gone.
    if (ec && ec != asio::error::operation_aborted) {
        failed(ec == asio::error::eof ? "connection closed by the far end" : ec.message());
        return {LinkResult::closed, count};
    }
    return {ec ? LinkResult::closed : LinkResult::ok, count};
}

// The buffer changes only when an attempt succeeds: attempts land in the
// link's scratch buffer, and the bytes are copied out once.
unsigned StreamLink::retried_receive(std::vector<uint8_t>& buffer, std::size_t n, bool some, SystemManager& manager,
                                     const char* what) {
    const std::size_t count = retried(manager, what, [&](std::chrono::milliseconds limit) -> std::size_t {
        scratch_.resize(n);
        const Received received = receive(scratch_.data(), n, some, limit);
        return received.result == LinkResult::timed_out ? 0 : received.count;
    });
    if (count != 0) {
        buffer.assign(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(count));
    }
    return static_cast<unsigned>(count);
}

unsigned StreamLink::read(std::vector<uint8_t>& buffer, SystemManager& manager) {
    return retried_receive(buffer, buffer.size(), false, manager, "read");
}

unsigned StreamLink::read_some(std::vector<uint8_t>& buffer, SystemManager& manager) {
    return retried_receive(buffer, READ_SOME_MAX_BYTES, true, manager, "read_some");
}

// ---------------------------------------------------------------- requests

LinkResult StreamLink::send_request(SystemManager& manager, const std::vector<uint8_t>& bytes) {
    if (cut_to(LinkLimits::LEAST_FOR_EXCHANGE, manager.work_until) < LinkLimits::LEAST_FOR_EXCHANGE) {
        return skip_request(manager, "too little of its slice is left");
    }
    // A settled link holds nothing of an earlier exchange (see settle()).
    if (!std::exchange(settled_, false) || reply_owed_) {
        drain_stale(manager);
    }
    if (reply_owed_) {
        return skip_request(manager, "its slice ran out while an earlier reply was still due");
    }
    return write(bytes, cut_to(limits_for(manager.timing).write, manager.work_until), manager.system.name, manager);
}

LinkResult StreamLink::skip_request(SystemManager& manager, const char* why) {
    ++manager.counters.requests_skipped;
    utilities::debug_print("request of " + manager.system.name + " on " + links::label(state_) + " not sent: " + why +
                           "\n");
    return LinkResult::timed_out;
}

// Requests are written without blocking and the link waited on for room at
// most the write limit: a far end that takes no bytes (a line nobody reads,
// a peer that stopped reading) costs one time-out, never the cycle. A
// request cut short leaves the far end mid-request, so the link is taken
// down and reopened rather than written to again. (Serial ports are opened
// non-blocking; the sockets are written with MSG_DONTWAIT.)
LinkResult StreamLink::write(const std::vector<uint8_t>& bytes, std::chrono::milliseconds limit,
                             const std::string& system, SystemManager& manager) {
    if (!up()) {
        return LinkResult::closed;
    }
    const int link_fd = fd();
    if (link_fd < 0) {
        failed(errno_text(EBADF));
        return LinkResult::closed;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const uint8_t* from = bytes.data() + sent;
        const std::size_t left_bytes = bytes.size() - sent;
        const ssize_t n = is_tcp() ? ::send(link_fd, from, left_bytes, MSG_DONTWAIT | MSG_NOSIGNAL)
                                   : ::write(link_fd, from, left_bytes);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            failed(errno_text(errno));
            return LinkResult::closed;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !poll_for(link_fd, POLLOUT, left)) break;
    }
    if (sent == bytes.size()) {
        ++counters.requests;
        if (unsent_run_ != 0) {
            utilities::error_print(links::label(state_) + " takes bytes again, after " + to_string(unsent_run_) +
                                   " requests it did not take\n");
            unsent_run_ = 0;
        }
        return LinkResult::ok;
    }
    ++manager.counters.timeouts;
    const std::string what = to_string(bytes.size()) + " B request of " + system;
    if (sent == 0) {
        ++counters.requests_not_taken;
        // Said once: the line stays up and each later request costs its time-out quietly.
        if (unsent_run_++ == 0) {
            utilities::error_print(links::label(state_) + " took no byte of a " + what + " within " +
                                   to_string(limit.count()) +
                                   " ms; its requests time out until it takes bytes again\n");
        }
        return LinkResult::refused_write;
    }
    ++counters.requests_cut_short;
    failed("took only " + to_string(sent) + " B of a " + what + " within " + to_string(limit.count()) + " ms");
    return LinkResult::closed;
}

// Waits for the far end's close no longer than an owed reply is waited on
// to be quiet; what comes meanwhile is read off and counted as stale.
bool StreamLink::closed_by_peer(SystemManager& manager) {
    if (!is_tcp() || !up() || !socket_->is_open()) {
        return !up();
    }
    const int socket_fd = socket_->native_handle();
    std::array<uint8_t, 4096> discard;
    std::size_t drained = 0;
    bool closed = false;
    while (drained < STALE_DRAIN_MAX_BYTES) {
        pollfd ready{socket_fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(LinkLimits::LATE_REPLY_QUIET.count())) <= 0) {
            break;
        }
        const ssize_t n = ::recv(socket_fd, discard.data(), discard.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
        drained += static_cast<std::size_t>(n);
    }
    count_stale(manager, drained);
    if (closed) {
        failed("connection closed by the far end");
    }
    return closed;
}

void StreamLink::count_stale(SystemManager& manager, std::size_t drained) {
    if (drained == 0) {
        return;
    }
    ++counters.stale_drains;
    counters.stale_bytes += drained;
    ++manager.counters.stale_drains;
    manager.counters.stale_bytes += drained;
    utilities::error_print("discarded " + to_string(drained) + " stale bytes on " + links::label(state_) +
                           " before a request of " + manager.system.name + "\n");
}

void StreamLink::owe_reply(bool owed) {
    reply_owed_ = owed;
    if (owed) {
        owed_since_ = std::chrono::steady_clock::now();
        ++counters.late_replies_owed;
    }
}

// Bytes waiting on a stream link before a request can only be what an
// earlier exchange left behind: a reply that came after its time-out, the
// rest of an over-long one, the answer to a forwarded ground command. Taken
// for this request's reply they would be filed under the wrong command, so
// they are read off and thrown away first. Bounded, so a peer that streams
// without pause cannot hold the slice. A settled bridge is not looked at:
// its last exchange read exactly its answer, and what the bridge sends
// between two exchanges is still read as a reply, so checked and refused.
std::size_t StreamLink::drain_stale(SystemManager& manager) {
    const bool owed = std::exchange(reply_owed_, false);
    const int link_fd = fd();
    if (link_fd < 0 || !up()) {
        return 0;
    }
    // The board and the Timepix line answer with bare bytes: a reply that
    // comes after its exchange gave up would pass for the next request's,
    // length and all. So after such an exchange the next request first waits
    // for that reply, until one exchange's time after it was given up, and
    // drains it whole. The wait is cut to the end of the manager's slice;
    // a reply still due then stays owed, and the request is not sent.
    int wait_ms = 0;
    int quiet_ms = 0;
    bool wait_cut = false;
    if (owed) {
        const LinkLimits limits = limits_for(manager.timing);
        const auto due = owed_since_ + limits.late_reply;
        const auto until = manager.work_until && *manager.work_until < due ? *manager.work_until : due;
        wait_cut = until != due;
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::max<long long>(0, wait.count()));
        quiet_ms = static_cast<int>(limits.quiet.count());
    }
    std::array<uint8_t, 4096> discard;
    std::size_t drained = 0;
    while (drained < STALE_DRAIN_MAX_BYTES) {
        pollfd ready{link_fd, POLLIN, 0};
        if (::poll(&ready, 1, drained == 0 ? wait_ms : quiet_ms) <= 0 || (ready.revents & POLLIN) == 0) {
            break;
        }
        // Readable now, so the read returns at once; an end of stream (0) is
        // left for the exchange's own read to find and report.
        const ssize_t n = is_tcp() ? ::recv(link_fd, discard.data(), discard.size(), MSG_DONTWAIT)
                                   : ::read(link_fd, discard.data(), discard.size());
        if (n <= 0) {
            break;
        }
        drained += static_cast<std::size_t>(n);
    }
    if (owed && drained == 0 && wait_cut) {
        reply_owed_ = true;
    }
    count_stale(manager, drained);
    return drained;
}

std::vector<uint8_t> StreamLink::exchange(SystemManager& manager, const std::vector<uint8_t>& request, bool read,
                                          std::size_t expected) {
    std::vector<uint8_t> reply;
    if (send_request(manager, request) != LinkResult::ok) {
        return reply;
    }
    if (read) {
        reply.resize(expected);
        reply.resize(this->read(reply, manager));
        refuse_short_reply(manager, reply, expected);
        owe_reply(reply.empty());
    }
    return reply;
}

// A stream reply cut short (the peer closed mid-reply) is no reply.
void StreamLink::refuse_short_reply(SystemManager& manager, std::vector<uint8_t>& reply, std::size_t expected) {
    if (reply.empty() || reply.size() == expected) {
        return;
    }
    ++manager.counters.bad_replies;
    utilities::error_print("refused reply of " + to_string(reply.size()) + " B from " + manager.system.name + " on " +
                           links::label(state_) + ": " + to_string(expected) + " B were expected\n");
    reply.clear();
}

// ---------------------------------------------------------------- state

// The first failure seen on a link takes it down; the socket or port is
// closed, so that nothing half-read stays behind and every later use of
// it fails at once until the link is reconnected.
void StreamLink::failed(const std::string& reason) {
    const std::string report = links::went_down(state_, working_for_, reason, LinkState::Clock::now());
    if (report.empty()) {
        return;
    }
    utilities::error_print(report);
    close();
}

void StreamLink::close() {
    settled_ = false;
    blocking_receives_ = false;
    boost::system::error_code ignored;
    if (is_tcp()) {
        socket_->cancel(ignored);
        socket_->close(ignored);
    } else {
        port_->close(ignored);
    }
}

bool StreamLink::run_cancelling(std::chrono::milliseconds limit) {
    return run_bounded(context_, limit, [this] {
        // Cancelling an idle or closed object is harmless, so errors are ignored.
        boost::system::error_code ignored;
        if (is_tcp()) {
            socket_->cancel(ignored);
        } else {
            port_->cancel(ignored);
        }
    });
}

// TCP: open, reuse-address, bind to the fixed local end, then a connect
// bounded like every read: a peer that does not answer costs `limit`, no
// more. Serial: reopen and apply the line's settings.
bool StreamLink::open(std::chrono::milliseconds limit, std::string& reason) {
    boost::system::error_code ec;
    if (!is_tcp()) {
        if (!uart_) {
            reason = "no serial descriptor";
            return false;
        }
        port_->close(ec);
        port_->open(uart_->tty_path, ec);
        if (ec) {
            reason = ec.message();
            return false;
        }
        apply_serial_options();
        return true;
    }
    if (!socket_->is_open()) {
        socket_->open(tcp::v4(), ec);
        if (!ec) {
            socket_->set_option(asio::socket_base::reuse_address(true), ec);
        }
    }
    if (!ec) {
        socket_->bind(local_, ec);
    }
    if (!ec) {
        socket_->async_connect(remote_, [&ec](const boost::system::error_code& result) { ec = result; });
        if (run_cancelling(limit)) {
            ec = asio::error::timed_out;
        }
    }
    if (ec) {
        reason = ec.message();
        boost::system::error_code ignored;
        socket_->close(ignored);
        return false;
    }
    settled_ = false;
    // The connect above was the socket's one asynchronous operation, and it
    // left the descriptor non-blocking. Every other use of it says whether
    // to wait (MSG_DONTWAIT, or the receive's time-out), so it is set back.
    socket_->native_non_blocking(false, ec);
    blocking_receives_ = !ec;
    receive_timeout_ = std::chrono::milliseconds::zero();
    return true;
}

std::string StreamLink::open_serial_at_startup(bool print_before_open) {
    if (!uart_) {
        utilities::error_print("failed to open " + which_ + " serial port!: no serial descriptor\n");
        return "no serial descriptor";
    }
    if (print_before_open) {
        utilities::debug_print("\topening " + uart_->tty_path + "\n");
    }
    try {
        port_->open(uart_->tty_path);
    } catch (const std::exception& e) {
        utilities::error_print("failed to open " + which_ + " serial port!: " + e.what() + "\n");
        return e.what();
    }
    if (!print_before_open) {
        utilities::debug_print("\topening " + uart_->tty_path + "\n");
    }
    return "";
}

bool StreamLink::reconnect(std::chrono::milliseconds limit, const std::string& system) {
    if (state_.up) {
        return true;
    }
    if (limit.count() <= 0) {
        return false;
    }
    ++state_.attempts;
    std::string reason;
    if (!open(limit, reason)) {
        links::attempt_failed(state_, reason);
        return false;
    }
    links::report_came_up(links::came_up(state_, system, LinkState::Clock::now()));
    return true;
}

// Throws inside at the first setting the serial layer refuses; the ones
// before it stay.
void StreamLink::apply_serial_options() {
    if (!uart_ || port_ == nullptr) return;
    const UART& uart = *uart_;
    asio::serial_port& port = *port_;
    try {
        port.set_option(asio::serial_port_base::baud_rate(uart.baud_rate));
        port.set_option(asio::serial_port_base::character_size(uart.data_bits));
        switch (uart.parity) {
            case 0: port.set_option(asio::serial_port_base::parity(asio::serial_port_base::parity::none)); break;
            case 1: port.set_option(asio::serial_port_base::parity(asio::serial_port_base::parity::odd)); break;
            case 2: port.set_option(asio::serial_port_base::parity(asio::serial_port_base::parity::even)); break;
            default: utilities::error_print("unacceptable parity option for serial port!\n"); break;
        }
        switch (uart.stop_bits) {
            case 1: port.set_option(asio::serial_port_base::stop_bits(asio::serial_port_base::stop_bits::one)); break;
            case 2: port.set_option(asio::serial_port_base::stop_bits(asio::serial_port_base::stop_bits::two)); break;
            default: utilities::error_print("unacceptable stop bits option for serial port!\n"); break;
        }
    } catch (const std::exception& e) {
        utilities::error_print("failed to set " + which_ + " serial port options!: " + e.what() + "\n");
    }
}
