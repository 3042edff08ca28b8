// The one owner of every link the program has to the outside: the UDP
// socket to the ground, the TCP connections to the SpaceWire bridge and to
// the housekeeping board, and the two serial ports.
//
// Every read is bounded in time. A read is started as an asynchronous
// operation on the transport's own event context, and that context is then
// run on the calling thread for at most the limit:
//   1. restart the context, which a previous run left stopped;
//   2. run_for(limit): it returns early as soon as the one read has
//      completed and its handler has run, because then it is out of work;
//   3. if the context stopped, the read completed in time;
//   4. otherwise cancel the read and run the context until the cancelled
//      handler has been delivered, so no handler outlives its attempt and
//      the next attempt starts on an idle socket.
// This holds only while exactly one operation is outstanding per run and
// nothing else uses the context: its handlers write into the completion
// record on the stack of the waiting attempt.
//
// TCP reads, which carry the ring-buffer blocks, are bounded the same way
// without the context: a poll bounded by what is left of the limit, then
// non-blocking receives straight into the reply buffer until the socket
// runs dry. That is the least a read can cost (a block of megabytes costs
// what a plain blocking read costs), it leaves nothing to cancel, and a
// receive that meets the end of stream reports it at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <new>
#include <utility>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/system/error_code.hpp>
#include <concurrentqueue/concurrentqueue.h>

#include "Buffers.h"
#include "Commanding.h"
#include "DataLinkLayer.h"
#include "Links.h"
#include "Parameters.h"
#include "Systems.h"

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

using UplinkBufferMap = std::unordered_map<System, moodycamel::ConcurrentQueue<UplinkBufferElement>>;
using DownlinkQueue = moodycamel::ConcurrentQueue<DownlinkBufferElement>;

class TransportLayerMachine {
public:
    // Never connected: uplink arrives on it, downlink leaves from it.
    boost::asio::ip::udp::socket udp_socket;
    boost::asio::ip::tcp::socket spw_socket;
    boost::asio::ip::tcp::socket housekeeping_socket;
    // Destination of downlink datagrams: the ground station until an uplink
    // datagram from the ground station's address arrives, then its sender.
    boost::asio::ip::udp::endpoint remote_udp_endpoint;
    boost::asio::ip::tcp::endpoint remote_spw_endpoint;
    boost::asio::ip::tcp::endpoint remote_housekeeping_endpoint;
    boost::asio::serial_port local_serial_port;
    // Opened and configured, never read or written.
    boost::asio::serial_port uplink_serial_port;
    std::shared_ptr<UplinkBufferMap> uplink_buffer;
    std::shared_ptr<DownlinkQueue> downlink_buffer;
    // Empty until add_commands.
    std::shared_ptr<CommandDeck> deck;
    ReplyBuffer tcp_read_buffer;
    std::vector<uint8_t> udp_read_buffer;
    std::vector<uint8_t> serial_read_buffer;
    // The reply of the last block read. Kept from block to block, so a
    // frame's blocks reuse one allocation.
    ReplyBuffer spw_block_reply;
    boost::asio::io_context& context;

    // Only datagrams from this address (any port) are taken as uplink; it is
    // the address of the ground-station endpoint given at construction.
    boost::asio::ip::address gse_address;
    // Sender of the datagram most recently received, accepted or not.
    boost::asio::ip::udp::endpoint last_sender_endpoint;
    // Selects how the readout treats a write pointer that is not 4 bytes.
    BUILD_VARIANT variant = BUILD_VARIANT::FIRST;

    // One state per physical link, indexed by LINK. A failure of the socket
    // or serial layer on a link marks it down (reported once) instead of
    // propagating; operations on a down link do nothing and return their
    // neutral value until reconnect() brings it back.
    std::array<LinkState, LINK_COUNT> links;
    // Packets the downlink queue may hold; queue_downlink drops the oldest
    // beyond it (about two minutes of the example payload's data while the
    // ground cannot be reached).
    std::size_t downlink_queue_max_packets = 4096;

    static constexpr unsigned READ_SOME_MAX_BYTES = 4096;
    // A connect at start-up has no system's time-out to be bounded by.
    static constexpr std::chrono::milliseconds STARTUP_CONNECT_LIMIT{2000};
    static constexpr unsigned SPW_WRITE_MAX_ATTEMPTS = 8;
    // Datagrams looked at in one slice; any more waiting are discarded
    // unread, at most UPLINK_MAX_DISCARDS_PER_SLICE of them.
    static constexpr unsigned UPLINK_MAX_DATAGRAMS_PER_SLICE = 64;
    static constexpr unsigned UPLINK_MAX_DISCARDS_PER_SLICE = 4096;
    // A ground command: system code and command code. No command of the
    // tables takes argument bytes.
    static constexpr std::size_t UPLINK_COMMAND_BYTES = 2;
    static constexpr std::size_t UPLINK_BYTES_SHOWN = 8;
    static constexpr std::size_t UDP_DATAGRAM_MAX_BYTES = 65536;
    // The most one drain before a request reads off a link.
    static constexpr std::size_t STALE_DRAIN_MAX_BYTES = 1 << 20;
    // A late reply is taken as whole once its link stays quiet this long.
    static constexpr int LATE_REPLY_QUIET_MS = 20;

    // Opens and binds the ground socket (a failure throws the socket layer's
    // error: the program cannot reach the ground at all), connects the two
    // TCP links within STARTUP_CONNECT_LIMIT each and opens both serial
    // ports; a link that cannot be had is reported and left down.
    TransportLayerMachine(boost::asio::ip::udp::endpoint local_udp, boost::asio::ip::tcp::endpoint local_spw,
                          boost::asio::ip::tcp::endpoint local_housekeeping,
                          boost::asio::ip::udp::endpoint remote_udp, boost::asio::ip::tcp::endpoint remote_spw,
                          boost::asio::ip::tcp::endpoint remote_housekeeping,
                          std::shared_ptr<UplinkBufferMap> uplink_buffer,
                          std::shared_ptr<DownlinkQueue> downlink_buffer, std::shared_ptr<UART> local_uart,
                          std::shared_ptr<UART> uplink_uart, boost::asio::io_context& context);

    // Replaces any earlier deck. Every transaction needs one.
    void add_commands(std::shared_ptr<CommandDeck> deck);

    // Reuse-address on all three sockets; throws the socket layer's error.
    void set_socket_options();
    // Settings applied before a failing one stay; a failure is reported.
    void set_local_serial_options(std::shared_ptr<UART> uart);
    void set_uplink_serial_options(std::shared_ptr<UART> uart);

    // Bounded runs of context; true when the limit ran out and the
    // outstanding operations were cancelled.
    bool run_tcp_context(std::chrono::milliseconds limit);
    bool run_udp_context(std::chrono::milliseconds limit);
    bool run_uart_context(std::chrono::milliseconds limit);

    static void sync_tcp_read_handler(const boost::system::error_code& ec, unsigned bytes,
                                      boost::system::error_code* ec_out, unsigned* bytes_out);
    static void sync_uart_read_handler(const boost::system::error_code& ec, unsigned bytes,
                                       boost::system::error_code* ec_out, unsigned* bytes_out);

    // Single attempts: the bytes received, empty when the limit ran out.
    // A read ended early by an error returns what came before it.
    std::vector<uint8_t> sync_tcp_read(boost::asio::ip::tcp::socket& socket, unsigned n,
                                       std::chrono::milliseconds limit);
    // Whatever has arrived, at most READ_SOME_MAX_BYTES.
    std::vector<uint8_t> sync_tcp_read_some(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit);
    std::vector<uint8_t> sync_uart_read(boost::asio::serial_port& port, unsigned n, std::chrono::milliseconds limit);
    // One datagram cut to n bytes. A datagram from any address but the
    // ground station's is reported, dropped and counts as no datagram; one
    // from the ground station makes its sender the downlink destination.
    std::vector<uint8_t> sync_udp_read(boost::asio::ip::udp::socket& socket, unsigned n,
                                       std::chrono::milliseconds limit);

    // Retried reads, limited by the manager's timing record: the number of
    // bytes now in buffer, or 0 (buffer unchanged) when every attempt failed.
    unsigned read(boost::asio::ip::tcp::socket& socket, std::vector<uint8_t>& buffer, SystemManager& manager);
    unsigned read_some(boost::asio::ip::tcp::socket& socket, std::vector<uint8_t>& buffer, SystemManager& manager);
    unsigned read(boost::asio::serial_port& port, std::vector<uint8_t>& buffer, SystemManager& manager);
    unsigned read_udp(boost::asio::ip::udp::socket& socket, std::vector<uint8_t>& buffer, SystemManager& manager);

    // Sends command to the manager's system and returns the raw reply, empty
    // when none was expected or none came, or when the command's link is
    // down (a failure during the exchange marks it down).
    std::vector<uint8_t> sync_send_command_to_system(SystemManager& manager, Command command);
    // Data field of a bridge-framed RMAP read reply; empty, with a message,
    // when the reply is too short or holds fewer bytes than its data-length
    // field promises.
    std::vector<uint8_t> get_reply_data(std::vector<uint8_t> reply, System& system);
    std::vector<uint8_t> get_reply_data(std::vector<uint8_t> reply, uint8_t code);

    // Reads the frame at the remote write pointer when it has moved and
    // queues its packets for the ground. Returns the new pointer, or
    // last_write_pointer unchanged when nothing was queued.
    uint32_t sync_remote_buffer_transaction(SystemManager& manager, RING_BUFFER_TYPE_OPTIONS type,
                                            unsigned last_write_pointer);
    // One block of a frame: an RMAP read of length bytes at address of the
    // manager's SpaceWire system, whose whole reply (protocol bytes around
    // the data) is then in spw_block_reply. False, with a message, when the
    // reply did not come whole.
    bool sync_read_block(SystemManager& manager, const std::vector<uint8_t>& address, uint32_t length);

    // Takes every waiting uplink datagram and files each valid ground
    // command under its system; the first accepted from a new sender makes
    // it the downlink destination. Refused and discarded datagrams are
    // counted in manager's record (the uplink system's).
    void sync_udp_receive_to_uplink_buffer(SystemManager& manager);
    // Sends at most one waiting ground command of the manager's system.
    void sync_send_buffer_commands_to_system(SystemManager& manager);
    // False when the queue was emptied or a send failed (the downlink is
    // then down; the rest waits for the next call); true when sending
    // stopped at (and dropped) a packet of system code 5.
    bool sync_udp_send_all_downlink_buffer();
    static bool check_frame_read_cmd(uint8_t system_code, uint8_t command_code);

    LinkState& link(LINK which) { return links[static_cast<std::size_t>(which)]; }
    const LinkState& link(LINK which) const { return links[static_cast<std::size_t>(which)]; }
    bool link_up(LINK which) const { return link(which).up; }
    // The link a system is reached by; none for a system the program sends
    // nothing to (gse, formatter).
    std::optional<LINK> link_of(const System& system) const;
    // One attempt, bounded by limit, to reconnect or reopen a down link;
    // true when the link is up afterwards. The downlink has nothing to
    // reopen: its next send is its attempt.
    bool reconnect(LINK which, std::chrono::milliseconds limit, const std::string& system);
    // Reports again each link down for another links::STILL_DOWN_EVERY.
    void report_still_down();
    // Names of the links that are down, comma-separated; empty when none.
    std::string links_down() const;
    // Every link's record, one after another.
    std::string links_to_string() const;
    // Puts a packet on the downlink queue; a full queue (see
    // downlink_queue_max_packets) drops its oldest packet, counted.
    void queue_downlink(DownlinkBufferElement element);

private:
    boost::asio::ip::tcp::endpoint local_spw_endpoint;
    boost::asio::ip::tcp::endpoint local_housekeeping_endpoint;
    std::shared_ptr<UART> local_uart;
    std::shared_ptr<UART> uplink_uart;
    // The system whose work is running, named in link reports.
    std::string working_for;
    bool queue_full_reported = false;

    void init_links();
    void link_failed(LINK which, const std::string& reason);
    void close_link(LINK which);
    bool connect_tcp(LINK which, std::chrono::milliseconds limit, std::string& reason);
    bool open_serial(LINK which, std::string& reason);
    // One request, whole within the system's time-out; false when it did
    // not go out (the link marked down on a failure or a request cut short).
    bool send_on(SystemManager& manager, LINK which, const std::vector<uint8_t>& bytes);
    LINK link_of_socket(const boost::asio::ip::tcp::socket& socket) const;
    static std::optional<LINK> link_of_command(const Command& command);
    struct Received {
        bool timed_out = false;
        std::size_t count = 0;
    };
    // One bounded attempt: n bytes into `into` (with `some`, whatever has
    // arrived, at least one byte). Timed out: what came is discarded. An end
    // of stream or an error ends it at once with the bytes before it.
    Received receive(boost::asio::ip::tcp::socket& socket, uint8_t* into, std::size_t n, bool some,
                     std::chrono::milliseconds limit);
    bool wait_readable(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit);
    // The retried read into a reply buffer of the caller's, which any failed
    // attempt may have overwritten; it holds the reply (count bytes) after.
    unsigned read_into(boost::asio::ip::tcp::socket& socket, ReplyBuffer& reply, std::size_t n,
                       SystemManager& manager);
    bool run_context_cancelling(std::chrono::milliseconds limit, void (TransportLayerMachine::*cancel)());
    void cancel_tcp();
    void cancel_udp();
    void cancel_uart();
    void apply_serial_options(boost::asio::serial_port& port, const UART& uart);
    // The reason when the port could not be opened, else empty.
    std::string open_serial_port(boost::asio::serial_port& port, const std::shared_ptr<UART>& uart,
                                 const std::string& which, bool print_before_open);
    bool send_spw(SystemManager& manager, const std::vector<uint8_t>& packet, SpaceWire* link);
    // Sends request on the bridge and reads its reply into `reply`, which
    // holds the last attempt's bytes after; true only for a reply that
    // answers the request (length, header, CRCs) with status 0.
    bool sync_rmap_exchange(SystemManager& manager, const std::vector<uint8_t>& request, ReplyBuffer& reply);
    // Reads off and discards whatever is waiting on a stream link; the
    // bytes discarded, counted in the manager's record and reported.
    std::size_t drain_stale(SystemManager& manager, LINK which);
    int stream_fd(LINK which);
    // A headerless link whose last exchange got no reply: the reply may
    // still come, and is waited for before the next request.
    std::array<bool, LINK_COUNT> reply_owed{};
    // Requests a link took no byte of since it last took one; reported when
    // it stops and when it starts taking bytes again.
    std::array<std::size_t, LINK_COUNT> requests_not_taken{};
    // drain_stale, then send_on.
    bool send_request(SystemManager& manager, LINK which, const std::vector<uint8_t>& bytes);
    void refuse_short_reply(SystemManager& manager, std::vector<uint8_t>& reply, std::size_t expected, LINK which);
    std::vector<uint8_t> spw_transaction(SystemManager& manager, const Command& command,
                                         const std::vector<uint8_t>& packet);
    std::vector<uint8_t> spw_confirmed_write(SystemManager& manager, const Command& command,
                                             const std::vector<uint8_t>& packet, SpaceWire* link);
    std::vector<uint8_t> ethernet_transaction(SystemManager& manager, const Command& command,
                                              const std::vector<uint8_t>& packet);
    std::vector<uint8_t> uart_transaction(SystemManager& manager, const Command& command,
                                          const std::vector<uint8_t>& packet);
    bool read_write_pointer(SystemManager& manager, const RingBufferParameters& params, std::vector<uint8_t>& pointer);
    bool read_frame_blocks(SystemManager& manager, const RingBufferParameters& params, uint32_t pointer,
                           PacketFramer& framer);
    // Empties the framer, counts the lost frame and reports it.
    void drop_partial_frame(SystemManager& manager, PacketFramer& framer, const std::string& why);
    void send_uplink_command(SystemManager& manager, const UplinkBufferElement& element);
    // One whole datagram into udp_read_buffer, its sender in
    // last_sender_endpoint; false when none came within limit.
    bool receive_datagram(std::chrono::milliseconds limit, std::size_t& size);
    // The same for a datagram already waiting; false at once when none is.
    bool receive_waiting_datagram(std::size_t& size);
    void file_uplink_datagram(SystemManager& manager, std::size_t size);
    void discard_waiting_datagrams(SystemManager& manager);
    // False when the socket layer refused the datagram (counted, the
    // downlink then down).
    bool send_downlink(const DownlinkBufferElement& element);
    // True when the whole reply (or none was asked for) came; on a
    // headerless link a missing one is owed and waited for before the next
    // request.
    template <typename Link>
    bool take_uplink_reply(SystemManager& manager, Link& link, unsigned expected);
    static unsigned expected_spw_reply_length(const Command& command, const SpaceWire* link);
    bool is_cmos(const System& system);
};
