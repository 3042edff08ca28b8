// The one owner of every link the program has to the outside: the UDP
// socket to the ground, the TCP connections to the SpaceWire bridge and to
// the housekeeping board, and the two serial ports. It holds the sockets,
// ports and link states, and the objects that work on them, each bound to
// its own: a StreamLink per stream link (StreamLink.h explains how every
// read is bounded), the RMAP exchange on the bridge, the ring readout and
// the ground link. Its methods pick the object and delegate.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/serial_port.hpp>

#include "Buffers.h"
#include "Commanding.h"
#include "DataLinkLayer.h"
#include "GroundLink.h"
#include "Links.h"
#include "Parameters.h"
#include "PayloadReports.h"
#include "RingReadout.h"
#include "RmapExchange.h"
#include "StreamLink.h"
#include "Systems.h"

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
    boost::asio::io_context& context;

    // Only datagrams from this address (any port) are taken as uplink; it is
    // the address of the ground-station endpoint given at construction.
    boost::asio::ip::address gse_address;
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

    // A connect at start-up has no system's time-out to be bounded by.
    static constexpr std::chrono::milliseconds STARTUP_CONNECT_LIMIT{2000};
    static constexpr unsigned UPLINK_MAX_DATAGRAMS_PER_SLICE = GroundLink::UPLINK_MAX_DATAGRAMS_PER_SLICE;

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
    TransportLayerMachine(const TransportLayerMachine&) = delete;
    TransportLayerMachine& operator=(const TransportLayerMachine&) = delete;

    // Replaces any earlier deck. Every transaction needs one.
    void add_commands(std::shared_ptr<CommandDeck> deck);

    // Reuse-address on all three sockets; throws the socket layer's error.
    void set_socket_options();

    // Retried reads, limited by the manager's timing record: the number of
    // bytes now in buffer, or 0 (buffer unchanged) when every attempt failed.
    unsigned read(boost::asio::ip::tcp::socket& socket, std::vector<uint8_t>& buffer, SystemManager& manager);
    unsigned read_some(boost::asio::ip::tcp::socket& socket, std::vector<uint8_t>& buffer, SystemManager& manager);
    unsigned read(boost::asio::serial_port& port, std::vector<uint8_t>& buffer, SystemManager& manager);
    // One datagram cut to the buffer's size. The sender is not judged here.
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
    // One block of a frame (see RingReadout::read_block); false, with a
    // message, when the reply did not come whole.
    bool sync_read_block(SystemManager& manager, const std::vector<uint8_t>& address, uint32_t length);

    // Takes every waiting uplink datagram and files each valid ground
    // command under its system (see GroundLink::receive_uplink).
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
    // Whether the manager's system can be worked on now: true when it needs
    // no link or its link is up; else one attempt to bring the link back,
    // bounded by the system's time-out and by `left` (what is left of its
    // slice). A system without timing gets no attempt.
    bool usable_for(SystemManager& manager, std::chrono::milliseconds left);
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

    // The objects the work is delegated to, for their counters.
    const StreamLink& stream_link(LINK which) const;
    const RmapExchange& rmap() const { return rmap_; }
    const RingReadout& readout() const { return readout_; }
    const GroundLink& ground() const { return ground_; }
    GroundLink& ground() { return ground_; }

    // The program's own reports (PayloadTelemetry.h), when the run sends
    // them: the ground link files the verification stages of the commands
    // it takes and forwards. Not owned; null (the default) sends none.
    void set_reports(PayloadReports* reports);
    PayloadReports* reports() const { return reports_; }

private:
    PayloadReports* reports_ = nullptr;
    // The system whose work is running, named in link reports.
    std::string working_for;
    StreamLink bridge_;
    StreamLink board_;
    StreamLink timepix_;
    StreamLink uplink_line_;
    RmapExchange rmap_;
    GroundLink ground_;
    RingReadout readout_;

    void init_links(const std::shared_ptr<UART>& local_uart, const std::shared_ptr<UART>& uplink_uart);
    StreamLink& stream(LINK which);
    StreamLink& stream_of(const boost::asio::ip::tcp::socket& socket);
    static std::optional<LINK> link_of_command(const Command& command);
    // The exchange of sync_send_command_to_system once its link is up.
    std::vector<uint8_t> exchange_command(SystemManager& manager, const Command& command);
};
