#include "TransportLayer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iostream>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "RmapReply.h"
#include "Utilities.h"

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using std::to_string;

namespace {

constexpr auto PAUSE_AFTER_BAD_WRITE_REPLY = std::chrono::milliseconds(100);
constexpr auto PAUSE_AFTER_UART_UPLINK = std::chrono::milliseconds(100);
// Offsets in a bridge-framed RMAP read reply: 12 bridge bytes, then the
// reply header whose data-length field ends at 23; data begin at 24.
constexpr std::size_t REPLY_LENGTH_FIELD = 20;
constexpr std::size_t REPLY_DATA = 24;
constexpr std::size_t BRIDGE_HEADER_SIZE = 12;
// The write reply's status sits fifth from its end.
constexpr std::size_t STATUS_FROM_END = 5;
constexpr unsigned MIN_WRITE_POINTER_REPLY = 26;
constexpr uint8_t DOWNLINK_STOP_CODE = 0x05;
constexpr unsigned DOWNLINK_RECEIVE_SIZE = 2000;

// A manager whose timing was never set still gets one bounded attempt.
const Timing& timing_of(const SystemManager& manager) {
    static const Timing fallback;
    return manager.timing != nullptr ? *manager.timing : fallback;
}

// Text for a log record is built only when the record would be written.
bool log_enabled(const std::shared_ptr<spdlog::logger>& log, spdlog::level::level_enum level) {
    return log && log->should_log(level);
}

// A poll bounded by the time left: one system call, and no operation left
// behind to cancel when the limit runs out. Interrupted counts as ready:
// the caller tries again and looks at the time left.
bool poll_for(int fd, short events, std::chrono::milliseconds limit) {
    pollfd ready{fd, events, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(std::min<int64_t>(limit.count(), INT32_MAX)));
    return n > 0 || (n < 0 && errno == EINTR);
}

std::string endpoint_text(const udp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + to_string(endpoint.port());
}

// The retry loop shared by every retried read: attempt(limit) until one
// brings bytes (its count), at most retry_max_count times. What the
// attempt received is the attempt's to keep; 0 when every attempt failed.
template <typename Attempt>
std::size_t retried(SystemManager& manager, const std::string& what, Attempt attempt) {
    const Timing& timing = timing_of(manager);
    const std::chrono::milliseconds limit(timing.timeout);
    for (unsigned i = 0; i < timing.retry_max_count; ++i) {
        const std::size_t received = attempt(limit);
        if (received != 0) {
            return received;
        }
        if (!what.empty()) {
            ++manager.counters.timeouts;
            utilities::error_print("TransportLayerMachine::" + what + "() attempt " + to_string(i) + " failed.\n");
        }
    }
    if (!what.empty()) {
        utilities::error_print("All TransportLayerMachine::" + what + "() attempts failed!\n");
    }
    return 0;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + to_string(endpoint.port());
}

// A read that ended in an error other than its own cancellation: the
// connection or line is gone.
bool link_error(const boost::system::error_code& ec) { return ec && ec != asio::error::operation_aborted; }

std::string failure_text(const boost::system::error_code& ec) {
    return ec == asio::error::eof ? "connection closed by the far end" : ec.message();
}

template <typename Scratch>
std::vector<uint8_t> take_received(Scratch& scratch, std::size_t count) {
    std::vector<uint8_t> out(scratch.begin(), scratch.begin() + std::min<std::size_t>(count, scratch.size()));
    scratch.resize(0);
    return out;
}

}  // namespace

// ---------------------------------------------------------------- set-up

TransportLayerMachine::TransportLayerMachine(udp::endpoint local_udp, tcp::endpoint local_spw,
                                             tcp::endpoint local_housekeeping, udp::endpoint remote_udp,
                                             tcp::endpoint remote_spw, tcp::endpoint remote_housekeeping,
                                             std::shared_ptr<UplinkBufferMap> uplink_buffer,
                                             std::shared_ptr<DownlinkQueue> downlink_buffer,
                                             std::shared_ptr<UART> local_uart, std::shared_ptr<UART> uplink_uart,
                                             asio::io_context& context)
    : udp_socket(context),
      spw_socket(context),
      housekeeping_socket(context),
      remote_udp_endpoint(remote_udp),
      remote_spw_endpoint(remote_spw),
      remote_housekeeping_endpoint(remote_housekeeping),
      local_serial_port(context),
      uplink_serial_port(context),
      uplink_buffer(std::move(uplink_buffer)),
      downlink_buffer(std::move(downlink_buffer)),
      context(context),
      gse_address(remote_udp.address()),
      local_spw_endpoint(local_spw),
      local_housekeeping_endpoint(local_housekeeping),
      local_uart(local_uart),
      uplink_uart(uplink_uart) {
    init_links();
    // Without its ground socket the program has no purpose: this one ends
    // the run (a second instance on the same port, for instance).
    udp_socket.open(udp::v4());
    udp_socket.bind(local_udp);
    spw_socket.open(tcp::v4());
    housekeeping_socket.open(tcp::v4());
    set_socket_options();
    working_for = "start-up";
    for (const LINK tcp_link : {LINK::BRIDGE, LINK::HOUSEKEEPING}) {
        std::string reason;
        if (!connect_tcp(tcp_link, STARTUP_CONNECT_LIMIT, reason)) {
            link_failed(tcp_link, reason);
        }
    }

    std::cout << "opening serial ports...\n";
    const std::string local_failure = open_serial_port(local_serial_port, local_uart, "local", true);
    if (local_serial_port.is_open()) {
        set_local_serial_options(local_uart);
    } else {
        link_failed(LINK::TIMEPIX, local_failure);
    }
    const std::string uplink_failure = open_serial_port(uplink_serial_port, uplink_uart, "uplink", false);
    if (uplink_serial_port.is_open()) {
        set_uplink_serial_options(uplink_uart);
    } else {
        link_failed(LINK::UPLINK, uplink_failure);
    }
    working_for.clear();
}

// Every link starts up, so that a failure to connect or open it at
// start-up is reported like any other.
void TransportLayerMachine::init_links() {
    const auto path = [](const std::shared_ptr<UART>& uart) { return uart ? uart->tty_path : std::string(); };
    link(LINK::BRIDGE).name = "bridge";
    link(LINK::BRIDGE).endpoint = endpoint_text(remote_spw_endpoint);
    link(LINK::HOUSEKEEPING).name = "housekeeping";
    link(LINK::HOUSEKEEPING).endpoint = endpoint_text(remote_housekeeping_endpoint);
    link(LINK::TIMEPIX).name = "timepix";
    link(LINK::TIMEPIX).endpoint = path(local_uart);
    link(LINK::UPLINK).name = "uplink";
    link(LINK::UPLINK).endpoint = path(uplink_uart);
    link(LINK::DOWNLINK).name = "downlink";
    link(LINK::DOWNLINK).endpoint = endpoint_text(remote_udp_endpoint);
    for (auto& state : links) {
        state.up = true;
    }
}

std::string TransportLayerMachine::open_serial_port(asio::serial_port& port, const std::shared_ptr<UART>& uart,
                                                    const std::string& which, bool print_before_open) {
    if (!uart) {
        utilities::error_print("failed to open " + which + " serial port!: no serial descriptor\n");
        return "no serial descriptor";
    }
    if (print_before_open) {
        utilities::debug_print("\topening " + uart->tty_path + "\n");
    }
    try {
        port.open(uart->tty_path);
    } catch (const std::exception& e) {
        utilities::error_print("failed to open " + which + " serial port!: " + e.what() + "\n");
        return e.what();
    }
    if (!print_before_open) {
        utilities::debug_print("\topening " + uart->tty_path + "\n");
    }
    return "";
}

void TransportLayerMachine::add_commands(std::shared_ptr<CommandDeck> new_deck) { deck = std::move(new_deck); }

void TransportLayerMachine::set_socket_options() {
    std::cout << "trying to set ::reuse_address\n";
    // The UDP socket is bound already: the option only helps the TCP binds.
    udp_socket.set_option(asio::socket_base::reuse_address(true));
    spw_socket.set_option(asio::socket_base::reuse_address(true));
    housekeeping_socket.set_option(asio::socket_base::reuse_address(true));
}

void TransportLayerMachine::set_local_serial_options(std::shared_ptr<UART> uart) {
    try {
        apply_serial_options(local_serial_port, *uart);
    } catch (const std::exception& e) {
        utilities::error_print(std::string("failed to set local serial port options!: ") + e.what() + "\n");
    }
}

void TransportLayerMachine::set_uplink_serial_options(std::shared_ptr<UART> uart) {
    try {
        apply_serial_options(uplink_serial_port, *uart);
    } catch (const std::exception& e) {
        utilities::error_print(std::string("failed to set uplink serial port options!: ") + e.what() + "\n");
    }
}

// Throws at the first setting the serial layer refuses; the ones before it stay.
void TransportLayerMachine::apply_serial_options(asio::serial_port& port, const UART& uart) {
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
}

// ---------------------------------------------------------------- bounded runs

bool TransportLayerMachine::run_context_cancelling(std::chrono::milliseconds limit,
                                                   void (TransportLayerMachine::*cancel)()) {
    context.restart();
    context.run_for(limit);
    if (context.stopped()) {
        return false;
    }
    (this->*cancel)();
    // Deliver the cancelled handlers now, while their completion record
    // still lives on the caller's stack.
    context.run();
    return true;
}

// Cancelling an idle or closed object is harmless, so errors are ignored.
void TransportLayerMachine::cancel_tcp() {
    boost::system::error_code ignored;
    spw_socket.cancel(ignored);
    housekeeping_socket.cancel(ignored);
}

void TransportLayerMachine::cancel_udp() {
    boost::system::error_code ignored;
    udp_socket.cancel(ignored);
}

void TransportLayerMachine::cancel_uart() {
    boost::system::error_code ignored;
    local_serial_port.cancel(ignored);
}

bool TransportLayerMachine::run_tcp_context(std::chrono::milliseconds limit) {
    return run_context_cancelling(limit, &TransportLayerMachine::cancel_tcp);
}

bool TransportLayerMachine::run_udp_context(std::chrono::milliseconds limit) {
    return run_context_cancelling(limit, &TransportLayerMachine::cancel_udp);
}

bool TransportLayerMachine::run_uart_context(std::chrono::milliseconds limit) {
    return run_context_cancelling(limit, &TransportLayerMachine::cancel_uart);
}

void TransportLayerMachine::sync_tcp_read_handler(const boost::system::error_code& ec, unsigned bytes,
                                                  boost::system::error_code* ec_out, unsigned* bytes_out) {
    *ec_out = ec;
    *bytes_out = bytes;
}

void TransportLayerMachine::sync_uart_read_handler(const boost::system::error_code& ec, unsigned bytes,
                                                   boost::system::error_code* ec_out, unsigned* bytes_out) {
    *ec_out = ec;
    *bytes_out = bytes;
}

// ---------------------------------------------------------------- single attempts

// Waits for the socket to be readable, bounded by what is left of the
// limit, then takes everything there is with non-blocking receive calls
// straight into the caller's memory, and waits again only when that runs
// dry. Right after a request nothing has come yet, so waiting first costs
// one system call less than trying first. A closed or reset connection is
// readable at once and its receive says so: the attempt fails without
// waiting out its limit.
TransportLayerMachine::Received TransportLayerMachine::receive(tcp::socket& socket, uint8_t* into, std::size_t n,
                                                               bool some, std::chrono::milliseconds limit) {
    // A link taken down is closed: nothing can come, and a poll would only wait.
    if (!socket.is_open()) {
        return {false, 0};
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t got = 0;
    while (got < n) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_readable(socket, left)) {
            return {true, 0};
        }
        for (;;) {
            const ssize_t r = ::recv(socket.native_handle(), into + got, n - got, MSG_DONTWAIT);
            if (r > 0) {
                got += static_cast<std::size_t>(r);
                if (got == n || some) return {false, got};
                continue;
            }
            // End of stream: what came is all there is, and the link is gone.
            if (r == 0) {
                link_failed(link_of_socket(socket), "connection closed by the far end");
                return {false, got};
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // A reset or another error ends the attempt the same way.
            link_failed(link_of_socket(socket),
                        boost::system::error_code(errno, boost::system::system_category()).message());
            return {false, got};
        }
    }
    return {false, got};
}

bool TransportLayerMachine::wait_readable(tcp::socket& socket, std::chrono::milliseconds limit) {
    return poll_for(socket.native_handle(), POLLIN, limit);
}

// The error code is not examined: an end of stream after some bytes is a
// short success, one before any byte an empty result without waiting.
std::vector<uint8_t> TransportLayerMachine::sync_tcp_read(tcp::socket& socket, unsigned n,
                                                          std::chrono::milliseconds limit) {
    tcp_read_buffer.resize(n);
    const Received received = receive(socket, tcp_read_buffer.data(), n, false, limit);
    return take_received(tcp_read_buffer, received.timed_out ? 0 : received.count);
}

std::vector<uint8_t> TransportLayerMachine::sync_tcp_read_some(tcp::socket& socket, std::chrono::milliseconds limit) {
    tcp_read_buffer.resize(READ_SOME_MAX_BYTES);
    const Received received = receive(socket, tcp_read_buffer.data(), READ_SOME_MAX_BYTES, true, limit);
    return take_received(tcp_read_buffer, received.timed_out ? 0 : received.count);
}

std::vector<uint8_t> TransportLayerMachine::sync_uart_read(asio::serial_port& port, unsigned n,
                                                           std::chrono::milliseconds limit) {
    serial_read_buffer.resize(n);
    boost::system::error_code ec;
    unsigned count = 0;
    asio::async_read(port, asio::buffer(serial_read_buffer), [&ec, &count](auto error, std::size_t bytes) {
        sync_uart_read_handler(error, static_cast<unsigned>(bytes), &ec, &count);
    });
    if (run_uart_context(limit)) {
        utilities::error_print("uart read timed out!\n");
        return {};
    }
    // The uplink line is never read; every serial read is the Timepix line's.
    if (link_error(ec) && &port == &local_serial_port) {
        link_failed(LINK::TIMEPIX, failure_text(ec));
    }
    return take_received(serial_read_buffer, count);
}

std::vector<uint8_t> TransportLayerMachine::sync_udp_read(udp::socket& socket, unsigned n,
                                                          std::chrono::milliseconds limit) {
    udp_read_buffer.resize(n);
    boost::system::error_code ec;
    unsigned count = 0;
    socket.async_receive_from(asio::buffer(udp_read_buffer), last_sender_endpoint,
                              [&ec, &count](auto error, std::size_t bytes) {
                                  sync_tcp_read_handler(error, static_cast<unsigned>(bytes), &ec, &count);
                              });
    if (run_udp_context(limit)) {
        return {};
    }
    if (ec) {
        udp_read_buffer.resize(0);
        return {};
    }
    // Whether the sender may command anything, or have the downlink, is the
    // uplink's to decide once it knows what the datagram holds.
    utilities::debug_print("udp received!\n");
    return take_received(udp_read_buffer, count);
}

bool TransportLayerMachine::receive_datagram(std::chrono::milliseconds limit, std::size_t& size) {
    udp_read_buffer.resize(UDP_DATAGRAM_MAX_BYTES);
    boost::system::error_code ec;
    unsigned count = 0;
    udp_socket.async_receive_from(asio::buffer(udp_read_buffer), last_sender_endpoint,
                                  [&ec, &count](auto error, std::size_t bytes) {
                                      sync_tcp_read_handler(error, static_cast<unsigned>(bytes), &ec, &count);
                                  });
    if (run_udp_context(limit) || ec) {
        return false;
    }
    size = count;
    return true;
}

// ---------------------------------------------------------------- retried reads

// The buffer changes only when an attempt succeeds: attempts land in the
// scratch buffer, and the bytes are copied out once.
unsigned TransportLayerMachine::read(tcp::socket& socket, std::vector<uint8_t>& buffer, SystemManager& manager) {
    const std::size_t n = buffer.size();
    const std::size_t count = retried(manager, "read", [&](std::chrono::milliseconds limit) -> std::size_t {
        tcp_read_buffer.resize(n);
        const Received received = receive(socket, tcp_read_buffer.data(), n, false, limit);
        return received.timed_out ? 0 : received.count;
    });
    if (count != 0) {
        buffer.assign(tcp_read_buffer.begin(), tcp_read_buffer.begin() + count);
    }
    return static_cast<unsigned>(count);
}

unsigned TransportLayerMachine::read_into(tcp::socket& socket, ReplyBuffer& reply, std::size_t n,
                                          SystemManager& manager) {
    const std::size_t count = retried(manager, "read", [&](std::chrono::milliseconds limit) -> std::size_t {
        reply.resize(n);
        const Received received = receive(socket, reply.data(), n, false, limit);
        return received.timed_out ? 0 : received.count;
    });
    reply.resize(count);
    return static_cast<unsigned>(count);
}

unsigned TransportLayerMachine::read_some(tcp::socket& socket, std::vector<uint8_t>& buffer,
                                          SystemManager& manager) {
    const std::size_t count = retried(manager, "read_some", [&](std::chrono::milliseconds limit) -> std::size_t {
        tcp_read_buffer.resize(READ_SOME_MAX_BYTES);
        const Received received = receive(socket, tcp_read_buffer.data(), READ_SOME_MAX_BYTES, true, limit);
        return received.timed_out ? 0 : received.count;
    });
    if (count != 0) {
        buffer.assign(tcp_read_buffer.begin(), tcp_read_buffer.begin() + count);
    }
    return static_cast<unsigned>(count);
}

unsigned TransportLayerMachine::read(asio::serial_port& port, std::vector<uint8_t>& buffer,
                                     SystemManager& manager) {
    const auto n = static_cast<unsigned>(buffer.size());
    std::vector<uint8_t> received;
    const std::size_t count = retried(manager, "read", [&](std::chrono::milliseconds limit) {
        received = sync_uart_read(port, n, limit);
        return received.size();
    });
    if (count != 0) buffer = std::move(received);
    return static_cast<unsigned>(count);
}

unsigned TransportLayerMachine::read_udp(udp::socket& socket, std::vector<uint8_t>& buffer,
                                         SystemManager& manager) {
    const auto n = static_cast<unsigned>(buffer.size());
    std::vector<uint8_t> received;
    const std::size_t count = retried(manager, "", [&](std::chrono::milliseconds limit) {
        received = sync_udp_read(socket, n, limit);
        return received.size();
    });
    if (count != 0) buffer = std::move(received);
    return static_cast<unsigned>(count);
}

// ---------------------------------------------------------------- command transactions

std::vector<uint8_t> TransportLayerMachine::sync_send_command_to_system(SystemManager& manager, Command command) {
    utilities::debug_print("in sync_send_command_to_system(), ");
    if (!deck) {
        utilities::error_print("no command deck to build the command from!\n");
        return {};
    }
    working_for = manager.system.name;
    if (const auto command_link = link_of_command(command); command_link && !link_up(*command_link)) {
        utilities::debug_print("link " + link(*command_link).name + " is down, not sent\n");
        return {};
    }
    const std::vector<uint8_t> packet = deck->get_command_bytes_for_sys_for_code(manager.system.hex, command.hex);
    switch (command.type) {
        case COMMAND_TYPE_OPTIONS::SPW: return spw_transaction(manager, command, packet);
        case COMMAND_TYPE_OPTIONS::ETHERNET: return ethernet_transaction(manager, command, packet);
        case COMMAND_TYPE_OPTIONS::UART: return uart_transaction(manager, command, packet);
        default: utilities::error_print("uncommandable type!\n"); return {};
    }
}

bool TransportLayerMachine::send_spw(SystemManager& manager, const std::vector<uint8_t>& packet, SpaceWire* link) {
    utilities::debug_print("sending ");
    utilities::spw_print(packet, link);
    return send_request(manager, LINK::BRIDGE, packet);
}

// Reads are taken only as a valid reply to what was sent, else nothing;
// writes without the reply bit are only sent.
std::vector<uint8_t> TransportLayerMachine::spw_transaction(SystemManager& manager, const Command& command,
                                                            const std::vector<uint8_t>& packet) {
    SpaceWire* link = manager.system.spacewire;
    if (link == nullptr) {
        utilities::error_print("require spacewire interface to command " + manager.system.name + "\n");
        return {};
    }
    if (!command.read) {
        return spw_confirmed_write(manager, command, packet, link);
    }
    utilities::debug_print("sending ");
    utilities::spw_print(packet, link);
    ReplyBuffer reply;
    if (!sync_rmap_exchange(manager, packet, reply)) {
        utilities::error_print("got wrong reply size!\n");
        return {};
    }
    return std::vector<uint8_t>(reply.begin(), reply.end());
}

// One RMAP exchange on the bridge: what is waiting from earlier exchanges is
// drained, the request sent, and its reply read and checked against it. An
// attempt that brings nothing, a reply that is not the answer, or an error
// status, sends the request again: a read changes nothing on the target, and
// a reply lost on the way would otherwise cost the whole frame. A late reply
// to the earlier send is drained, or refused by its length and header, so it
// cannot pass for another request's. At most retry_max_count attempts.
bool TransportLayerMachine::sync_rmap_exchange(SystemManager& manager, const std::vector<uint8_t>& request,
                                               ReplyBuffer& reply) {
    const SpaceWire* link = manager.system.spacewire;
    rmap::ReplyExpectation expected;
    if (link == nullptr || !rmap::expectation_for(request, link->target_path_address.size(),
                                                  link->reply_path_address.size(), expected)) {
        utilities::error_print("cannot tell what reply " + manager.system.name + " owes its request\n");
        return false;
    }
    const Timing& timing = timing_of(manager);
    const std::size_t size = expected.reply_size();
    for (unsigned i = 0; i < timing.retry_max_count; ++i) {
        if (!send_request(manager, LINK::BRIDGE, request)) {
            return false;
        }
        reply.resize(size);
        const Received received =
            receive(spw_socket, reply.data(), size, false, std::chrono::milliseconds(timing.timeout));
        reply.resize(received.timed_out ? 0 : received.count);
        if (reply.empty()) {
            ++manager.counters.timeouts;
            utilities::error_print("TransportLayerMachine::read() attempt " + to_string(i) + " failed.\n");
        } else if (const rmap::ReplyCheck check = rmap::check_reply(reply.data(), reply.size(), expected);
                   !check.answers) {
            ++manager.counters.bad_replies;
            utilities::error_print("refused reply of " + to_string(reply.size()) + " B from " + manager.system.name +
                                   " on " + links::label(this->link(LINK::BRIDGE)) + ", attempt " + to_string(i) +
                                   ": " + check.problem + "\n");
        } else if (check.status != 0) {
            ++manager.counters.status_errors;
            utilities::error_print(manager.system.name + " answered with RMAP status " + to_string(check.status) +
                                   " on attempt " + to_string(i) + "\n");
        } else {
            return true;
        }
        if (!link_up(LINK::BRIDGE)) {
            break;
        }
    }
    utilities::error_print("All TransportLayerMachine::read() attempts failed!\n");
    return false;
}

// A write is confirmed by the RMAP status of its reply and repeated up to
// eight times. After an attempt that brought nothing back the command is
// only read for again, not resent: it may still be on its way.
std::vector<uint8_t> TransportLayerMachine::spw_confirmed_write(SystemManager& manager, const Command& command,
                                                                const std::vector<uint8_t>& packet, SpaceWire* link) {
    std::vector<uint8_t> reply;
    bool resend = true;
    rmap::ReplyExpectation reply_expected;
    const bool checkable = rmap::expectation_for(packet, link->target_path_address.size(),
                                                 link->reply_path_address.size(), reply_expected);
    for (unsigned i = 0; i < SPW_WRITE_MAX_ATTEMPTS;) {
        if (resend) {
            send_spw(manager, packet, link);
        }
        if (!command.check_spw_replies()) {
            return {};
        }
        const unsigned expected = command.spw_reply_length + BRIDGE_HEADER_SIZE;
        utilities::debug_print("\texpecting reply of length " + to_string(expected) + " B...\n");
        reply.resize(expected);
        const unsigned n = read(spw_socket, reply, manager);
        reply.resize(n);
        if (reply.size() != expected) {
            utilities::error_print("got wrong reply size (" + to_string(n) + " B) on try " + to_string(i) + "!\n");
            // Nothing more can come over a connection that has gone, and
            // what came before is no confirmation.
            if (!link_up(LINK::BRIDGE)) {
                reply.clear();
                break;
            }
            ++i;
            resend = n != 0;
            std::this_thread::sleep_for(PAUSE_AFTER_BAD_WRITE_REPLY);
            continue;
        }
        utilities::hex_print(reply);
        // A reply of the right length that does not answer this write (a
        // late one, a corrupted one) confirms nothing.
        if (const auto check = rmap::check_reply(reply.data(), reply.size(), reply_expected);
            !checkable || !check.answers) {
            ++manager.counters.bad_replies;
            utilities::error_print("refused write reply from " + manager.system.name + " on try " + to_string(i) +
                                   ": " + (checkable ? check.problem : "command frame too short") + "\n");
            ++i;
            resend = true;
            continue;
        }
        const uint8_t status = reply.at(reply.size() - STATUS_FROM_END);
        if (status == 0) {
            break;
        }
        ++manager.counters.status_errors;
        utilities::error_print("SpaceWire status not confirmed (status == " + to_string(status) +
                               ")! Retrying write.\n");
        ++i;
        resend = true;
    }
    return reply;
}

std::vector<uint8_t> TransportLayerMachine::ethernet_transaction(SystemManager& manager, const Command& command,
                                                                 const std::vector<uint8_t>& packet) {
    utilities::debug_print("sending ");
    utilities::hex_print(packet);
    std::vector<uint8_t> reply;
    if (!send_request(manager, LINK::HOUSEKEEPING, packet)) {
        return reply;
    }
    if (command.read) {
        reply.resize(command.eth_reply_length);
        reply.resize(read(housekeeping_socket, reply, manager));
        refuse_short_reply(manager, reply, command.eth_reply_length, LINK::HOUSEKEEPING);
        reply_owed[static_cast<std::size_t>(LINK::HOUSEKEEPING)] = reply.empty();
    }
    return reply;
}

std::vector<uint8_t> TransportLayerMachine::uart_transaction(SystemManager& manager, const Command& command,
                                                             const std::vector<uint8_t>& packet) {
    utilities::debug_print("sending ");
    utilities::hex_print(packet);
    std::vector<uint8_t> reply;
    if (!send_request(manager, LINK::TIMEPIX, packet)) {
        return reply;
    }
    if (command.read) {
        utilities::debug_print("waiting for " + to_string(command.uart_reply_length) + " B response\n");
        reply.resize(command.uart_reply_length);
        reply.resize(read(local_serial_port, reply, manager));
        refuse_short_reply(manager, reply, command.uart_reply_length, LINK::TIMEPIX);
        reply_owed[static_cast<std::size_t>(LINK::TIMEPIX)] = reply.empty();
        if (!reply.empty()) {
            utilities::debug_print("reply: " + utilities::bytes_to_string(reply) + "\n");
        }
    }
    return reply;
}

// Bridge-framed RMAP read reply:
//   offset 0   12  bridge header
//   offset 12  1   initiator logical address
//   offset 13  1   protocol identifier
//   offset 14  1   instruction
//   offset 15  1   status
//   offset 16  1   target logical address
//   offset 17  2   transaction identifier
//   offset 19  1   reserved
//   offset 20  3   data length L, big-endian
//   offset 23  1   header CRC
//   offset 24  L   data
//   offset 24+L 1  data CRC
std::vector<uint8_t> TransportLayerMachine::get_reply_data(std::vector<uint8_t> reply, System& system) {
    (void)system;
    utilities::debug_print("\tlast header access: " + to_string(REPLY_DATA) + "\n");
    if (reply.size() < REPLY_DATA + 1) {
        utilities::error_print("message too short to parse!\n");
        return {};
    }
    const std::vector<uint8_t> field = {0x00, reply[REPLY_LENGTH_FIELD], reply[REPLY_LENGTH_FIELD + 1],
                                        reply[REPLY_LENGTH_FIELD + 2]};
    utilities::debug_print("\tvector data length field result: \n");
    for (uint8_t byte : field) {
        utilities::debug_print("\t\t" + to_string(byte) + "\n");
    }
    const uint32_t length = utilities::unsplat_from_4bytes(field);
    utilities::debug_print("\n\tconverted data length field result: ");
    utilities::debug_print("\n\t\t" + to_string(length) + "\n");
    const std::size_t held = reply.size() - REPLY_DATA;
    if (length > held) {
        utilities::error_print("reply promises " + to_string(length) + " data bytes but holds only " +
                               to_string(held) + "!\n");
        return {};
    }
    return std::vector<uint8_t>(reply.begin() + REPLY_DATA, reply.begin() + REPLY_DATA + length);
}

std::vector<uint8_t> TransportLayerMachine::get_reply_data(std::vector<uint8_t> reply, uint8_t code) {
    if (!deck) {
        System unknown;
        return get_reply_data(std::move(reply), unknown);
    }
    return get_reply_data(std::move(reply), deck->get_sys_for_code(code));
}

// ---------------------------------------------------------------- ring-buffer readout

bool TransportLayerMachine::is_cmos(const System& system) {
    return system.hex == deck->get_sys_code_for_name("cmos1") || system.hex == deck->get_sys_code_for_name("cmos2");
}

// Reads the write pointer's data field into `pointer` bytes; false when the
// readout has to end with the remembered pointer.
bool TransportLayerMachine::read_write_pointer(SystemManager& manager, const RingBufferParameters& params,
                                               std::vector<uint8_t>& pointer) {
    System& system = manager.system;
    const auto width = static_cast<uint8_t>(params.write_pointer_width_bytes);
    const std::vector<uint8_t> address = utilities::splat_to_nbytes(width, params.write_pointer_address);
    utilities::debug_print("\twrite pointer width: " + to_string(width) + "\n");
    const std::vector<uint8_t> request = deck->get_read_command_for_sys_at_address(system.hex, address, width);
    utilities::debug_print("\tsending read command: ");
    utilities::spw_print(request, system.spacewire);
    ReplyBuffer received;
    const bool answered = sync_rmap_exchange(manager, request, received);
    std::vector<uint8_t> reply(received.begin(), received.end());
    const auto n = static_cast<unsigned>(reply.size());
    utilities::debug_print("\tgot remote write pointer, reply length " + to_string(n) + "\n");
    if (n < MIN_WRITE_POINTER_REPLY) {
        utilities::error_print("received only " + to_string(n) + " of data (26 requred):\n\t");
        utilities::hex_print(reply);
        return false;
    }
    if (!answered) {
        return false;
    }
    utilities::spw_print(reply, nullptr);
    pointer = get_reply_data(reply, system.hex);
    if (pointer.size() != 4) {
        utilities::error_print("got bad write pointer length!\n");
        // The second build goes on with whatever came, but a pointer too
        // short to byte-swap must not end the program.
        if (variant == BUILD_VARIANT::FIRST) {
            return false;
        }
        if (pointer.size() < 4 && is_cmos(system)) {
            utilities::error_print("cannot swap a write pointer of " + to_string(pointer.size()) +
                                   " bytes, keeping the remembered one\n");
            return false;
        }
    }
    utilities::debug_print("\textracted write pointer from reply: ");
    utilities::hex_print(pointer);
    if (is_cmos(system)) {
        pointer = utilities::swap_endian4(pointer);
        utilities::debug_print("\tfound cmos, swapped endianness\n");
    }
    return true;
}

// Reads blocks upward from `pointer` into the framer until it holds its
// frame. False when a block did not come whole and valid, or when the frame
// cannot be completed in the blocks it needs; the partial frame is then
// dropped, since the next readout starts from whatever pointer it finds and
// its blocks must never be appended to another frame's.
bool TransportLayerMachine::read_frame_blocks(SystemManager& manager, const RingBufferParameters& params,
                                              uint32_t pointer, PacketFramer& framer) {
    System& system = manager.system;
    if (!framer.frame.empty()) {
        drop_partial_frame(manager, framer, "left over from an earlier readout");
    }
    const SpaceWire& link = *system.spacewire;
    const uint32_t stride = link.max_payload_bytes;
    const uint32_t block_length = system.ethernet->max_payload_bytes;
    const auto width = static_cast<uint8_t>(params.write_pointer_width_bytes);
    const std::size_t missing = framer.frame_size > framer.frame.size() ? framer.frame_size - framer.frame.size() : 0;
    const std::size_t block_limit = block_length == 0 ? 0 : (missing + block_length - 1) / block_length;

    for (uint32_t k = 0; !framer.check_frame_done(); ++k) {
        if (k >= block_limit) {
            drop_partial_frame(manager, framer, "not complete after " + to_string(k) + " blocks");
            return false;
        }
        const uint32_t block_address = pointer + k * stride;
        if (!sync_read_block(manager, utilities::splat_to_nbytes(width, block_address), block_length)) {
            drop_partial_frame(manager, framer, "block " + to_string(k) + " failed");
            return false;
        }
        const ReplyBuffer& reply = spw_block_reply;
        if (log_enabled(utilities::prelogger, spdlog::level::trace)) {
            const std::size_t room =
                framer.frame_size > framer.frame.size() ? framer.frame_size - framer.frame.size() : 0;
            const std::size_t logged = std::min<std::size_t>(room, block_length);
            const auto data = reply.begin() + link.static_header_size;
            utilities::trace_prelog(std::vector<uint8_t>(data, data + logged));
        }
        framer.push_to_frame(reply.data(), reply.size());
    }
    return true;
}

void TransportLayerMachine::drop_partial_frame(SystemManager& manager, PacketFramer& framer,
                                               const std::string& why) {
    const std::size_t of = framer.frame_size;
    const std::size_t dropped = framer.drop_partial_frame();
    ++manager.counters.frames_dropped;
    const auto name = RING_BUFFER_TYPE_OPTIONS_NAMES.find(framer.type);
    utilities::error_print("dropped " + (name != RING_BUFFER_TYPE_OPTIONS_NAMES.end() ? name->second : "") +
                           " frame of " +
                           manager.system.name + " (" + to_string(dropped) + " of " + to_string(of) +
                           " bytes): " + why + "\n");
}

bool TransportLayerMachine::sync_read_block(SystemManager& manager, const std::vector<uint8_t>& address,
                                            uint32_t length) {
    System& system = manager.system;
    const SpaceWire& link = *system.spacewire;
    const unsigned expected = link.static_footer_size + link.static_header_size + length;
    const std::vector<uint8_t> request = deck->get_read_command_for_sys_at_address(system.hex, address, length);
    if (DEBUG) utilities::debug_print("\t\twaiting to receive " + to_string(expected) + " from system\n");
    if (sync_rmap_exchange(manager, request, spw_block_reply)) {
        return true;
    }
    const std::size_t n = spw_block_reply.size();
    if (n != expected) {
        utilities::error_print("expected " + to_string(expected) + " bytes but received " + to_string(n) + "\n");
    }
    return false;
}

uint32_t TransportLayerMachine::sync_remote_buffer_transaction(SystemManager& manager, RING_BUFFER_TYPE_OPTIONS type,
                                                               unsigned last_write_pointer) {
    System& system = manager.system;
    utilities::debug_print("in sync_remote_buffer_transaction() for " + system.name + "\n");
    if (system.spacewire == nullptr) {
        utilities::error_print("require spacewire interface to read ring buffer.\n");
        return last_write_pointer;
    }
    if (system.ethernet == nullptr) {
        utilities::error_print("require ethernet interface for the block length of the ring buffer read.\n");
        return last_write_pointer;
    }
    if (!deck) {
        utilities::error_print("no command deck to build ring buffer reads from!\n");
        return last_write_pointer;
    }
    const auto entry = system.ring_params.find(type);
    if (entry == system.ring_params.end()) {
        utilities::error_print("System::ring_params does not contain the requested buffer type.\n");
        return last_write_pointer;
    }
    const RingBufferParameters params = entry->second;
    utilities::debug_print("\tcan access ring buffer parameters\n");
    working_for = system.name;
    if (!link_up(LINK::BRIDGE)) {
        return last_write_pointer;
    }

    std::vector<uint8_t> pointer_bytes;
    if (!read_write_pointer(manager, params, pointer_bytes)) {
        return last_write_pointer;
    }
    FramePacketizer* packetizer = manager.get_frame_packetizer(type);
    PacketFramer* framer = manager.get_packet_framer(type);

    const uint32_t write_pointer = utilities::unsplat_from_4bytes(pointer_bytes);
    if (write_pointer == last_write_pointer) {
        utilities::debug_print("write pointer has not advanced, skipping\n");
        return last_write_pointer;
    }
    // The two records are worth their text only once there is a frame to read.
    if (DEBUG) {
        utilities::debug_print("\tgot pointer to fp: " + packetizer->to_string());
        utilities::debug_print("\tgot pointer to pf: " + framer->to_string());
    }

    const auto t0 = std::chrono::system_clock::now();
    if (!read_frame_blocks(manager, params, write_pointer, *framer)) {
        return last_write_pointer;
    }
    if (log_enabled(utilities::logger, spdlog::level::debug)) {
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::system_clock::now() - t0;
        utilities::debug_log("frame read time (ms): ");
        utilities::debug_log(to_string(elapsed.count()));
    }

    // The frame changes hands without a copy: framer and packetizer trade
    // buffers, each keeping the capacity reserved for a whole frame.
    const std::size_t frame_size = framer->frame.size();
    utilities::debug_log("PacketFramer::frame: ");
    if (log_enabled(utilities::logger, spdlog::level::trace)) {
        utilities::trace_log(framer->frame);
    }
    packetizer->take_frame(framer->frame);
    if (DEBUG) {
        utilities::debug_print("\tset frame packetizer frame\n");
        utilities::debug_print("\tpacket framer frame.size(): " + to_string(frame_size) + "\n");
    }
    while (!packetizer->frame_emptied()) {
        DownlinkBufferElement element = packetizer->pop_buffer_element();
        if (element.payload.empty()) {
            // A packetizer that hands out nothing would never empty its frame.
            utilities::error_print("frame packetizer gave an empty packet, dropping the rest of the frame\n");
            break;
        }
        queue_downlink(std::move(element));
    }
    framer->clear_frame();
    utilities::debug_print("\tpushed ring buffer data to downlink buffer\n");
    return write_pointer;
}

// ---------------------------------------------------------------- uplink and downlink

// Every datagram waiting is taken, so garbage cannot queue ahead of a real
// command; only the first UPLINK_MAX_DATAGRAMS_PER_SLICE are looked at, the
// rest are thrown away unread (counted), so a flood costs a bounded slice.
void TransportLayerMachine::sync_udp_receive_to_uplink_buffer(SystemManager& manager) {
    utilities::debug_print("in sync_udp_receive_to_uplink_buffer()\n");
    if (!deck || !uplink_buffer) {
        utilities::error_print("no command deck or uplink buffer to file uplink commands in!\n");
        return;
    }
    const Timing& timing = timing_of(manager);
    const std::chrono::milliseconds limit(timing.timeout);
    for (unsigned taken = 0; taken < UPLINK_MAX_DATAGRAMS_PER_SLICE; ++taken) {
        std::size_t size = 0;
        bool came = false;
        // The slice waits for its first datagram only; after that it takes
        // what is waiting, so datagrams trickling in cannot stretch it.
        for (unsigned attempt = 0; attempt < (taken == 0 ? timing.retry_max_count : 1) && !came; ++attempt) {
            came = taken == 0 ? receive_datagram(limit, size) : receive_waiting_datagram(size);
        }
        if (!came) {
            return;
        }
        file_uplink_datagram(manager, size);
    }
    discard_waiting_datagrams(manager);
}

bool TransportLayerMachine::receive_waiting_datagram(std::size_t& size) {
    udp_read_buffer.resize(UDP_DATAGRAM_MAX_BYTES);
    boost::system::error_code ec;
    udp_socket.non_blocking(true, ec);
    const std::size_t n = udp_socket.receive_from(asio::buffer(udp_read_buffer), last_sender_endpoint, 0, ec);
    boost::system::error_code ignored;
    udp_socket.non_blocking(false, ignored);
    if (ec) {
        return false;
    }
    size = n;
    return true;
}

// A ground command is exactly a system code and a command code, from the
// ground station's address, for a system that takes commands and a command
// in its table. Anything else is refused: counted, reported, and it neither
// reaches a queue nor changes where the downlink goes.
void TransportLayerMachine::file_uplink_datagram(SystemManager& manager, std::size_t size) {
    const udp::endpoint sender = last_sender_endpoint;
    const uint8_t* bytes = udp_read_buffer.data();
    std::string refused;
    UplinkBufferMap::iterator queue = uplink_buffer->end();
    if (sender.address() != gse_address) {
        refused = "not the ground station " + gse_address.to_string();
    } else if (size != UPLINK_COMMAND_BYTES) {
        refused = to_string(size) + " bytes where a ground command has " + to_string(UPLINK_COMMAND_BYTES);
    } else if ((queue = uplink_buffer->find(System("", bytes[0]))) == uplink_buffer->end()) {
        refused = "no commandable system has code " + to_string(bytes[0]);
    } else if (const auto table = deck->commands.find(bytes[0]);
               table == deck->commands.end() || table->second.count(bytes[1]) == 0) {
        refused = "system " + to_string(bytes[0]) + " has no command " + to_string(bytes[1]);
    }
    if (!refused.empty()) {
        ++manager.counters.uplink_rejected;
        const std::size_t shown = std::min<std::size_t>(size, UPLINK_BYTES_SHOWN);
        utilities::error_print("rejected uplink datagram of " + to_string(size) + " B from " + endpoint_text(sender) +
                               (shown > 0 ? " (" + utilities::bytes_to_string({bytes, bytes + shown}) +
                                                (shown < size ? "..." : "") + ")"
                                          : std::string()) +
                               ": " + refused + "\n");
        return;
    }
    const std::vector<uint8_t> message(bytes, bytes + size);
    utilities::debug_print("received uplink: ");
    utilities::hex_print(message);
    utilities::debug_print("\n");
    queue->second.enqueue(UplinkBufferElement(message, *deck));
    utilities::debug_print("\tstored uplink commands\n");
    if (remote_udp_endpoint != sender) {
        utilities::debug_print("downlink now goes to " + endpoint_text(sender) + ", the sender of the last command\n");
        remote_udp_endpoint = sender;
    }
}

void TransportLayerMachine::discard_waiting_datagrams(SystemManager& manager) {
    std::array<uint8_t, 1> scratch;
    uint64_t dropped = 0;
    // MSG_TRUNC: a datagram is taken whole whatever its size, and nothing is copied.
    while (dropped < UPLINK_MAX_DISCARDS_PER_SLICE &&
           ::recv(udp_socket.native_handle(), scratch.data(), scratch.size(), MSG_DONTWAIT | MSG_TRUNC) >= 0) {
        ++dropped;
    }
    if (dropped > 0) {
        manager.counters.uplink_dropped += dropped;
        utilities::error_print("dropped " + to_string(dropped) + " uplink datagrams unread: more than " +
                               to_string(UPLINK_MAX_DATAGRAMS_PER_SLICE) + " arrived within one slice\n");
    }
}

void TransportLayerMachine::sync_send_buffer_commands_to_system(SystemManager& manager) {
    utilities::debug_print("in sync_send_buffer_commands_to_system()\n");
    const auto queue = uplink_buffer ? uplink_buffer->find(manager.system) : UplinkBufferMap::iterator{};
    if (!uplink_buffer || queue == uplink_buffer->end()) {
        utilities::error_print("uplink buffer does not contain system, returning\n");
        return;
    }
    working_for = manager.system.name;
    if (const auto system_link = link_of(manager.system); system_link && !link_up(*system_link)) {
        // Kept for when the link is back.
        utilities::debug_print("link " + link(*system_link).name + " is down, commands stay queued\n");
        return;
    }
    UplinkBufferElement element;
    if (!queue->second.try_dequeue(element)) {
        utilities::debug_print("no commands in queue\n");
        return;
    }
    if (element.get_system() == nullptr || element.get_command() == nullptr || !deck) {
        utilities::error_print("could not execute uplink command\n");
        return;
    }
    if (element.get_system()->hex != manager.system.hex) {
        utilities::error_print("got wrong buffer for system!\n");
    }
    if (check_frame_read_cmd(element.get_system()->hex, element.get_command()->hex)) {
        utilities::debug_print("got frame read command. Not implemented yet\n");
        return;
    }
    try {
        send_uplink_command(manager, element);
    } catch (const std::exception&) {
        utilities::error_print("could not execute uplink command\n");
    }
}

// The link is chosen by the manager's system; the command's reply, if it
// asks for one, is read off the link and dropped.
void TransportLayerMachine::send_uplink_command(SystemManager& manager, const UplinkBufferElement& element) {
    const Command command = *element.get_command();
    const std::vector<uint8_t> packet =
        deck->get_command_bytes_for_sys_for_code(element.get_system()->hex, command.hex);
    utilities::debug_print("got command for system. Sending...\n");
    const std::string& name = manager.system.name;
    if (name == "formatter") {
        return;
    }
    if (name == "housekeeping") {
        if (command.type != COMMAND_TYPE_OPTIONS::ETHERNET) {
            utilities::error_print("can't send non-ethernet command to " + name + "\n");
            return;
        }
        utilities::hex_print(packet);
        if (!send_request(manager, LINK::HOUSEKEEPING, packet)) {
            throw std::runtime_error("housekeeping request not sent");
        }
        reply_owed[static_cast<std::size_t>(LINK::HOUSEKEEPING)] =
            !take_uplink_reply(manager, housekeeping_socket, command.read ? command.eth_reply_length : 0);
        return;
    }
    if (name == "timepix") {
        if (command.type != COMMAND_TYPE_OPTIONS::UART) {
            utilities::error_print("can't send non-uart command to " + name + "\n");
            return;
        }
        utilities::debug_print(to_string(packet.size()) + " B:\n");
        utilities::hex_print(packet);
        if (!send_request(manager, LINK::TIMEPIX, packet)) {
            throw std::runtime_error("timepix request not sent");
        }
        std::this_thread::sleep_for(PAUSE_AFTER_UART_UPLINK);
        reply_owed[static_cast<std::size_t>(LINK::TIMEPIX)] =
            !take_uplink_reply(manager, local_serial_port, command.read ? command.uart_reply_length : 0);
        return;
    }
    if (command.type != COMMAND_TYPE_OPTIONS::SPW) {
        utilities::error_print("can't send non-spacewire command to " + name + "\n");
        return;
    }
    utilities::spw_print(packet, manager.system.spacewire);
    if (!send_request(manager, LINK::BRIDGE, packet)) {
        throw std::runtime_error("bridge request not sent");
    }
    (void)take_uplink_reply(manager, spw_socket, expected_spw_reply_length(command, manager.system.spacewire));
}

// A ground command's answer goes nowhere, but left on the link it would be
// taken for the reply of the next exchange there (a write-pointer read, a
// housekeeping poll). It is read off within the system's usual limits.
template <typename Link>
bool TransportLayerMachine::take_uplink_reply(SystemManager& manager, Link& link, unsigned expected) {
    if (expected == 0) {
        return true;
    }
    std::vector<uint8_t> reply(expected);
    const unsigned n = read(link, reply, manager);
    utilities::debug_print("	took " + to_string(n) + " B reply to the ground command off the link\n");
    return n == expected;
}

unsigned TransportLayerMachine::expected_spw_reply_length(const Command& command, const SpaceWire* link) {
    if (command.read) {
        return link ? link->static_header_size + link->static_footer_size + command.spw_reply_length : 0;
    }
    return command.check_spw_replies() ? command.spw_reply_length + BRIDGE_HEADER_SIZE : 0;
}

bool TransportLayerMachine::sync_udp_send_all_downlink_buffer() {
    utilities::debug_print("in TransportLayerMachine::sync_udp_send_downlink_buffer()\n");
    if (!downlink_buffer) {
        return false;
    }
    // Only the target of the queue's hand-out; every dequeue moves over it.
    System receiver("uplink", 0xFF);
    DownlinkBufferElement element(&receiver, DOWNLINK_RECEIVE_SIZE);
    bool taken = downlink_buffer->try_dequeue(element);
    // The code is compared through the pointer: a copy of the System per
    // packet would cost its name and its maps.
    while (taken && !(element.system != nullptr && element.system->hex == DOWNLINK_STOP_CODE)) {
        // While the ground cannot be reached, one packet per call tries it.
        if (!send_downlink(element)) {
            return false;
        }
        taken = downlink_buffer->try_dequeue(element);
    }
    if (!taken) {
        queue_full_reported = false;
    }
    return taken;
}

// Header and payload leave as one datagram gathered from the element, with
// no packet built in between. An element without a system or too big for
// its packet goes through get_packet, which reports it and yields the empty
// datagram. A datagram the socket layer refuses is lost and counted; the
// first refusal takes the downlink down, the first send that goes out again
// brings it back.
bool TransportLayerMachine::send_downlink(const DownlinkBufferElement& element) {
    std::array<uint8_t, DownlinkBufferElement::HEADER_SIZE> header{};
    boost::system::error_code ec;
    if (element.system == nullptr ||
        element.payload.size() + DownlinkBufferElement::HEADER_SIZE > element.max_packet_size ||
        !element.write_header(header.data())) {
        udp_socket.send_to(asio::buffer(element.get_packet()), remote_udp_endpoint, 0, ec);
    } else {
        const std::array<asio::const_buffer, 2> packet = {asio::buffer(header), asio::buffer(element.payload)};
        udp_socket.send_to(packet, remote_udp_endpoint, 0, ec);
    }
    LinkState& state = link(LINK::DOWNLINK);
    if (ec) {
        ++state.send_failures;
        ++state.packets_dropped;
        link_failed(LINK::DOWNLINK, ec.message());
        return false;
    }
    if (!state.up) {
        state.endpoint = endpoint_text(remote_udp_endpoint);
        utilities::error_print(links::came_up(state, "", LinkState::Clock::now()));
    }
    return true;
}

bool TransportLayerMachine::check_frame_read_cmd(uint8_t system_code, uint8_t command_code) {
    switch (system_code) {
        case 0x0E:
        case 0x0F: return command_code == 0x8E || command_code == 0x9F;
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C: return command_code == 0x8E;
        default: utilities::debug_print("\tcommand is not for frame read\n"); return false;
    }
}

// ---------------------------------------------------------------- link state

std::optional<LINK> TransportLayerMachine::link_of(const System& system) const {
    if (system.name == "housekeeping") {
        return LINK::HOUSEKEEPING;
    }
    if (system.name == "timepix") {
        return LINK::TIMEPIX;
    }
    if (system.name == "uplink") {
        return LINK::UPLINK;
    }
    if (system.spacewire != nullptr) {
        return LINK::BRIDGE;
    }
    return std::nullopt;
}

std::optional<LINK> TransportLayerMachine::link_of_command(const Command& command) {
    switch (command.type) {
        case COMMAND_TYPE_OPTIONS::SPW: return LINK::BRIDGE;
        case COMMAND_TYPE_OPTIONS::ETHERNET: return LINK::HOUSEKEEPING;
        case COMMAND_TYPE_OPTIONS::UART: return LINK::TIMEPIX;
        default: return std::nullopt;
    }
}

LINK TransportLayerMachine::link_of_socket(const tcp::socket& socket) const {
    return &socket == &housekeeping_socket ? LINK::HOUSEKEEPING : LINK::BRIDGE;
}

// The first failure seen on a link takes it down; the socket or port is
// closed, so that nothing half-read stays behind and every later use of
// it fails at once until the link is reconnected.
void TransportLayerMachine::link_failed(LINK which, const std::string& reason) {
    LinkState& state = link(which);
    if (which == LINK::DOWNLINK) {
        state.endpoint = endpoint_text(remote_udp_endpoint);
    }
    const std::string report = links::went_down(state, working_for, reason, LinkState::Clock::now());
    if (report.empty()) {
        return;
    }
    utilities::error_print(report);
    close_link(which);
}

void TransportLayerMachine::close_link(LINK which) {
    boost::system::error_code ignored;
    switch (which) {
        case LINK::BRIDGE:
        case LINK::HOUSEKEEPING: {
            tcp::socket& socket = which == LINK::BRIDGE ? spw_socket : housekeeping_socket;
            socket.cancel(ignored);
            socket.close(ignored);
            break;
        }
        case LINK::TIMEPIX: local_serial_port.close(ignored); break;
        case LINK::UPLINK: uplink_serial_port.close(ignored); break;
        // The ground socket also receives the uplink: it stays open.
        case LINK::DOWNLINK: break;
    }
}

// Open, reuse-address, bind to the fixed local end, then a connect bounded
// like every read: a peer that does not answer costs `limit`, no more.
bool TransportLayerMachine::connect_tcp(LINK which, std::chrono::milliseconds limit, std::string& reason) {
    tcp::socket& socket = which == LINK::BRIDGE ? spw_socket : housekeeping_socket;
    const tcp::endpoint& local = which == LINK::BRIDGE ? local_spw_endpoint : local_housekeeping_endpoint;
    const tcp::endpoint& remote = which == LINK::BRIDGE ? remote_spw_endpoint : remote_housekeeping_endpoint;
    boost::system::error_code ec;
    if (!socket.is_open()) {
        socket.open(tcp::v4(), ec);
        if (!ec) {
            socket.set_option(asio::socket_base::reuse_address(true), ec);
        }
    }
    if (!ec) {
        socket.bind(local, ec);
    }
    if (!ec) {
        socket.async_connect(remote, [&ec](const boost::system::error_code& result) { ec = result; });
        if (run_tcp_context(limit)) {
            ec = asio::error::timed_out;
        }
    }
    if (ec) {
        reason = ec.message();
        boost::system::error_code ignored;
        socket.close(ignored);
        return false;
    }
    return true;
}

bool TransportLayerMachine::open_serial(LINK which, std::string& reason) {
    asio::serial_port& port = which == LINK::TIMEPIX ? local_serial_port : uplink_serial_port;
    const std::shared_ptr<UART>& uart = which == LINK::TIMEPIX ? local_uart : uplink_uart;
    if (!uart) {
        reason = "no serial descriptor";
        return false;
    }
    boost::system::error_code ec;
    port.close(ec);
    port.open(uart->tty_path, ec);
    if (ec) {
        reason = ec.message();
        return false;
    }
    if (which == LINK::TIMEPIX) {
        set_local_serial_options(uart);
    } else {
        set_uplink_serial_options(uart);
    }
    return true;
}

bool TransportLayerMachine::reconnect(LINK which, std::chrono::milliseconds limit, const std::string& system) {
    LinkState& state = link(which);
    if (state.up) {
        return true;
    }
    if (which == LINK::DOWNLINK || limit.count() <= 0) {
        return false;
    }
    ++state.attempts;
    std::string reason;
    const bool back = which == LINK::BRIDGE || which == LINK::HOUSEKEEPING ? connect_tcp(which, limit, reason)
                                                                             : open_serial(which, reason);
    if (!back) {
        links::attempt_failed(state, reason);
        report_still_down();
        return false;
    }
    utilities::error_print(links::came_up(state, system, LinkState::Clock::now()));
    return true;
}

void TransportLayerMachine::report_still_down() {
    const auto now = LinkState::Clock::now();
    for (auto& state : links) {
        const std::string report = links::still_down(state, now);
        if (!report.empty()) {
            utilities::error_print(report);
        }
    }
}

std::string TransportLayerMachine::links_down() const {
    std::string names;
    for (const auto& state : links) {
        if (!state.up) {
            names += (names.empty() ? "" : ", ") + state.name;
        }
    }
    return names;
}

std::string TransportLayerMachine::links_to_string() const {
    std::string text;
    const auto now = LinkState::Clock::now();
    for (const auto& state : links) {
        text += state.to_string(now);
    }
    return text;
}

// Bytes waiting on a stream link before a request can only be what an
// earlier exchange left behind: a reply that came after its time-out, the
// rest of an over-long one, the answer to a forwarded ground command. Taken
// for this request's reply they would be filed under the wrong command, so
// they are read off and thrown away first. Bounded, so a peer that streams
// without pause cannot hold the slice.
std::size_t TransportLayerMachine::drain_stale(SystemManager& manager, LINK which) {
    const bool owed = std::exchange(reply_owed[static_cast<std::size_t>(which)], false);
    const int fd = stream_fd(which);
    if (fd < 0 || !link_up(which)) {
        return 0;
    }
    // The board and the Timepix line answer with bare bytes: a reply that
    // comes after its exchange gave up would pass for the next request's,
    // length and all. So after such an exchange the next request first waits,
    // at most one exchange's time, for that reply, and drains it whole.
    int wait_ms = 0;
    int quiet_ms = 0;
    if (owed) {
        const Timing& timing = timing_of(manager);
        wait_ms = static_cast<int>(std::min<uint64_t>(uint64_t{timing.retry_max_count} * timing.timeout, 60000));
        quiet_ms = LATE_REPLY_QUIET_MS;
    }
    std::array<uint8_t, 4096> scratch;
    std::size_t drained = 0;
    while (drained < STALE_DRAIN_MAX_BYTES) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, drained == 0 ? wait_ms : quiet_ms) <= 0 || (ready.revents & POLLIN) == 0) {
            break;
        }
        // Readable now, so the read returns at once; an end of stream (0) is
        // left for the exchange's own read to find and report.
        const ssize_t n = ::read(fd, scratch.data(), scratch.size());
        if (n <= 0) {
            break;
        }
        drained += static_cast<std::size_t>(n);
    }
    if (drained > 0) {
        ++manager.counters.stale_drains;
        manager.counters.stale_bytes += drained;
        utilities::error_print("discarded " + to_string(drained) + " stale bytes on " + links::label(link(which)) +
                               " before a request of " + manager.system.name + "\n");
    }
    return drained;
}

int TransportLayerMachine::stream_fd(LINK which) {
    switch (which) {
        case LINK::BRIDGE: return spw_socket.is_open() ? spw_socket.native_handle() : -1;
        case LINK::HOUSEKEEPING: return housekeeping_socket.is_open() ? housekeeping_socket.native_handle() : -1;
        case LINK::TIMEPIX: return local_serial_port.is_open() ? local_serial_port.native_handle() : -1;
        default: return -1;
    }
}

bool TransportLayerMachine::send_request(SystemManager& manager, LINK which, const std::vector<uint8_t>& bytes) {
    drain_stale(manager, which);
    return send_on(manager, which, bytes);
}

// A stream reply cut short (the peer closed mid-reply) is no reply.
void TransportLayerMachine::refuse_short_reply(SystemManager& manager, std::vector<uint8_t>& reply,
                                               std::size_t expected, LINK which) {
    if (reply.empty() || reply.size() == expected) {
        return;
    }
    ++manager.counters.bad_replies;
    utilities::error_print("refused reply of " + to_string(reply.size()) + " B from " + manager.system.name + " on " +
                           links::label(link(which)) + ": " + to_string(expected) + " B were expected\n");
    reply.clear();
}

// Requests are written without blocking and the link waited on for room at
// most the system's time-out: a far end that takes no bytes (a line nobody
// reads, a peer that stopped reading) costs one time-out, never the cycle.
// A request cut short leaves the far end mid-request, so the link is taken
// down and reopened rather than written to again. (Serial ports are opened
// non-blocking; the sockets are written with MSG_DONTWAIT.)
bool TransportLayerMachine::send_on(SystemManager& manager, LINK which, const std::vector<uint8_t>& bytes) {
    if (!link_up(which)) {
        return false;
    }
    const int fd = stream_fd(which);
    if (fd < 0) {
        link_failed(which, boost::system::error_code(EBADF, boost::system::system_category()).message());
        return false;
    }
    const std::chrono::milliseconds limit(timing_of(manager).timeout);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = which == LINK::TIMEPIX
                              ? ::write(fd, bytes.data() + sent, bytes.size() - sent)
                              : ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            link_failed(which, boost::system::error_code(errno, boost::system::system_category()).message());
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !poll_for(fd, POLLOUT, left)) break;
    }
    std::size_t& unsent = requests_not_taken[static_cast<std::size_t>(which)];
    if (sent == bytes.size()) {
        if (unsent != 0) {
            utilities::error_print(links::label(link(which)) + " takes bytes again, after " + to_string(unsent) +
                                   " requests it did not take\n");
            unsent = 0;
        }
        return true;
    }
    ++manager.counters.timeouts;
    const std::string what = to_string(bytes.size()) + " B request of " + manager.system.name;
    if (sent == 0) {
        // Said once: the line stays up and each later request costs its time-out quietly.
        if (unsent++ == 0) {
            utilities::error_print(links::label(link(which)) + " took no byte of a " + what + " within " +
                                   to_string(limit.count()) + " ms; its requests time out until it takes bytes again\n");
        }
    } else {
        link_failed(which, "took only " + to_string(sent) + " B of a " + what + " within " +
                               to_string(limit.count()) + " ms");
    }
    return false;
}

// Dropping the oldest keeps what the ground sees after an outage current.
void TransportLayerMachine::queue_downlink(DownlinkBufferElement element) {
    if (!downlink_buffer) {
        return;
    }
    while (downlink_queue_max_packets > 0 && downlink_buffer->size_approx() >= downlink_queue_max_packets) {
        DownlinkBufferElement oldest;
        if (!downlink_buffer->try_dequeue(oldest)) {
            break;
        }
        ++link(LINK::DOWNLINK).packets_dropped;
        if (!queue_full_reported) {
            queue_full_reported = true;
            utilities::error_print("downlink queue full (" + to_string(downlink_queue_max_packets) +
                                   " packets): dropping the oldest packets until it drains\n");
        }
    }
    downlink_buffer->enqueue(std::move(element));
}
