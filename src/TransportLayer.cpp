// The transport: owner of the sockets, ports and link states, delegating
// each operation to the link object that does it.
#include "TransportLayer.h"

#include <iostream>
#include <string>
#include <utility>

#include "Utilities.h"

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using std::to_string;

namespace {

// A template because UDP and TCP endpoints are unrelated types that offer the same address() and
// port().
template <typename Endpoint>
std::string endpoint_text(const Endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + to_string(endpoint.port());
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
      bridge_(spw_socket, link(LINK::BRIDGE), local_spw, remote_spw, context, working_for),
      board_(housekeeping_socket, link(LINK::HOUSEKEEPING), local_housekeeping, remote_housekeeping, context,
             working_for),
      timepix_(local_serial_port, link(LINK::TIMEPIX), local_uart, "local", context, working_for),
      uplink_line_(uplink_serial_port, link(LINK::UPLINK), uplink_uart, "uplink", context, working_for),
      rmap_(bridge_),
      ground_({udp_socket, remote_udp_endpoint, gse_address, link(LINK::DOWNLINK), this->uplink_buffer,
               this->downlink_buffer, deck, downlink_queue_max_packets, context, working_for},
              {board_, timepix_, rmap_}),
      readout_(rmap_, ground_, deck, variant) {
    // Must come before the openings below: it marks every link up, and run later it would wipe out
    // the failures they record.
    init_links(local_uart, uplink_uart);
    // Without its ground socket the program has no purpose: this one ends
    // the run (a second instance on the same port, for instance).
    udp_socket.open(udp::v4());
    udp_socket.bind(local_udp);
    // The TCP sockets are opened here, ahead of their connections, because set_socket_options can
    // set an option only on an open socket.
    spw_socket.open(tcp::v4());
    housekeeping_socket.open(tcp::v4());
    set_socket_options();
    // Stands in for a system name while no system is being served; it is cleared again once the
    // ports are done.
    working_for = "start-up";
    for (StreamLink* tcp_link : {&bridge_, &board_}) {
        std::string reason;
        // A link that cannot connect within the limit is recorded as failed and start-up goes on,
        // so one missing device does not keep the others from being used. The bridge is tried
        // first, then housekeeping.
        if (!tcp_link->open(STARTUP_CONNECT_LIMIT, reason)) {
            tcp_link->failed(reason);
        }
    }

    std::cout << "opening serial ports...\n";
    const std::string local_failure = timepix_.open_serial_at_startup(true);
    // The state of the port decides, not the returned text, which serves only as the reason for
    // the failure. Serial options need an open port, hence the two branches.
    if (local_serial_port.is_open()) {
        timepix_.apply_serial_options();
    } else {
        timepix_.failed(local_failure);
    }
    const std::string uplink_failure = uplink_line_.open_serial_at_startup(false);
    if (uplink_serial_port.is_open()) {
        uplink_line_.apply_serial_options();
    } else {
        uplink_line_.failed(uplink_failure);
    }
    working_for.clear();
}

// Every link starts up, so that a failure to connect or open it at
// start-up is reported like any other.
void TransportLayerMachine::init_links(const std::shared_ptr<UART>& local_uart,
                                       const std::shared_ptr<UART>& uplink_uart) {
    // A system set may lack either UART; its link then has an empty endpoint text instead of a
    // null pointer being followed.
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

// Has to be called before the first command: sync_send_command_to_system sends nothing while deck
// is null.
void TransportLayerMachine::add_commands(std::shared_ptr<CommandDeck> new_deck) { deck = std::move(new_deck); }

// Belongs between opening the sockets and opening the TCP links: the options need open sockets,
// and address reuse has an effect on a bind only if it is set beforehand.
void TransportLayerMachine::set_socket_options() {
    std::cout << "trying to set ::reuse_address\n";
    // The UDP socket is bound already: the option only helps the TCP binds.
    udp_socket.set_option(asio::socket_base::reuse_address(true));
    spw_socket.set_option(asio::socket_base::reuse_address(true));
    housekeeping_socket.set_option(asio::socket_base::reuse_address(true));
}

// ---------------------------------------------------------------- reads

unsigned TransportLayerMachine::read(tcp::socket& socket, std::vector<uint8_t>& buffer, SystemManager& manager) {
    // The caller names a socket, and stream_of turns it into the link object that owns the
    // operation, so reads share that object's link state with the command exchanges.
    return stream_of(socket).read(buffer, manager);
}

unsigned TransportLayerMachine::read_some(tcp::socket& socket, std::vector<uint8_t>& buffer,
                                          SystemManager& manager) {
    return stream_of(socket).read_some(buffer, manager);
}

unsigned TransportLayerMachine::read(asio::serial_port& port, std::vector<uint8_t>& buffer,
                                     SystemManager& manager) {
    // Ports are told apart by address: the uplink port gets its own line, and any other port is
    // taken as the timepix one.
    return (&port == &uplink_serial_port ? uplink_line_ : timepix_).read(buffer, manager);
}

unsigned TransportLayerMachine::read_udp(udp::socket& socket, std::vector<uint8_t>& buffer,
                                         SystemManager& manager) {
    (void)socket;  // the ground socket is the only one
    return ground_.read_datagram(buffer, manager);
}

// ---------------------------------------------------------------- command transactions

std::vector<uint8_t> TransportLayerMachine::sync_send_command_to_system(SystemManager& manager, Command command) {
    utilities::debug_print("in sync_send_command_to_system(), ");
    if (!deck) {
        utilities::error_print("no command deck to build the command from!\n");
        return {};
    }
    // Set before anything is sent, so that work done on the links from here on is under this
    // system's name.
    working_for = manager.system.name;
    // The link follows from the command's type, not from the system. A down link ends the call
    // without a reconnection attempt, which is left to usable_for. A type without a link passes
    // this test and is reported by the default case below.
    if (const auto command_link = link_of_command(command); command_link && !link_up(*command_link)) {
        utilities::debug_print("link " + link(*command_link).name + " is down, not sent\n");
        return {};
    }
    // Built only after the checks, from the system and command codes together; the three
    // transports below send this same packet.
    const std::vector<uint8_t> packet = deck->get_command_bytes_for_sys_for_code(manager.system.hex, command.hex);
    switch (command.type) {
        // SPW commands go to rmap_, which works over bridge_ and gets the whole command. The other
        // two types need just the read flag and the expected reply length.
        case COMMAND_TYPE_OPTIONS::SPW: return rmap_.transaction(manager, command, packet);
        case COMMAND_TYPE_OPTIONS::ETHERNET:
            utilities::debug_print("sending ");
            utilities::hex_print(packet);
            return board_.exchange(manager, packet, command.read, command.eth_reply_length);
        case COMMAND_TYPE_OPTIONS::UART: {
            utilities::debug_print("sending ");
            utilities::hex_print(packet);
            if (command.read) {
                utilities::debug_print("waiting for " + to_string(command.uart_reply_length) + " B response\n");
            }
            std::vector<uint8_t> reply = timepix_.exchange(manager, packet, command.read, command.uart_reply_length);
            // An empty reply is normal for a command that reads nothing, and would print as a bare
            // "0x".
            if (!reply.empty()) {
                utilities::debug_print("reply: " + utilities::bytes_to_string(reply) + "\n");
            }
            return reply;
        }
        // The empty result here is the same as for a missing deck or a down link, so a caller
        // cannot tell these cases apart by the return value.
        default: utilities::error_print("uncommandable type!\n"); return {};
    }
}

std::vector<uint8_t> TransportLayerMachine::get_reply_data(std::vector<uint8_t> reply, System& system) {
    (void)system;
    // The system plays no part: the data is taken from the reply alone.
    return read_reply_data(reply);
}

std::vector<uint8_t> TransportLayerMachine::get_reply_data(std::vector<uint8_t> reply, uint8_t code) {
    // The code serves only to find a System for the overload above. Without a deck a default one
    // will do, since that overload ignores it.
    if (!deck) {
        System unknown;
        return get_reply_data(std::move(reply), unknown);
    }
    return get_reply_data(std::move(reply), deck->get_sys_for_code(code));
}

// ---------------------------------------------------------------- readout, uplink and downlink

uint32_t TransportLayerMachine::sync_remote_buffer_transaction(SystemManager& manager, RING_BUFFER_TYPE_OPTIONS type,
                                                               unsigned last_write_pointer) {
    // The readout object issues its own requests through rmap_, so the name is set here, before
    // the first of them.
    working_for = manager.system.name;
    return readout_.transaction(manager, type, last_write_pointer);
}

bool TransportLayerMachine::sync_read_block(SystemManager& manager, const std::vector<uint8_t>& address,
                                            uint32_t length) {
    return readout_.read_block(manager, address, length);
}

void TransportLayerMachine::sync_udp_receive_to_uplink_buffer(SystemManager& manager) {
    ground_.receive_uplink(manager);
}

void TransportLayerMachine::sync_send_buffer_commands_to_system(SystemManager& manager) {
    working_for = manager.system.name;
    // A system may have no link at all; the ground link then receives a null pointer in place of a
    // link state.
    const auto system_link = link_of(manager.system);
    ground_.forward_queued(manager, system_link ? &link(*system_link) : nullptr);
}

bool TransportLayerMachine::sync_udp_send_all_downlink_buffer() { return ground_.send_all_downlink(); }

void TransportLayerMachine::queue_downlink(DownlinkBufferElement element) {
    ground_.queue_downlink(std::move(element));
}

bool TransportLayerMachine::check_frame_read_cmd(uint8_t system_code, uint8_t command_code) {
    // Called on the class, so the answer depends on the two codes and not on the state of ground_.
    return GroundLink::check_frame_read_cmd(system_code, command_code);
}

// ---------------------------------------------------------------- link state

std::optional<LINK> TransportLayerMachine::link_of(const System& system) const {
    // The three names are compared exactly and before the interface, so a system named "timepix"
    // keeps its serial link even if it also has a spacewire entry. Other systems with spacewire
    // share the bridge, and the rest have no link.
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

// This can differ from link_of: a UART command belongs to the timepix line whatever the system,
// and no command type leads to the uplink line.
std::optional<LINK> TransportLayerMachine::link_of_command(const Command& command) {
    switch (command.type) {
        case COMMAND_TYPE_OPTIONS::SPW: return LINK::BRIDGE;
        case COMMAND_TYPE_OPTIONS::ETHERNET: return LINK::HOUSEKEEPING;
        case COMMAND_TYPE_OPTIONS::UART: return LINK::TIMEPIX;
        default: return std::nullopt;
    }
}

// DOWNLINK has no stream of its own and would fall through to the bridge, so callers must rule it
// out first, as reconnect does.
StreamLink& TransportLayerMachine::stream(LINK which) {
    switch (which) {
        case LINK::HOUSEKEEPING: return board_;
        case LINK::TIMEPIX: return timepix_;
        case LINK::UPLINK: return uplink_line_;
        default: return bridge_;
    }
}

const StreamLink& TransportLayerMachine::stream_link(LINK which) const {
    // Reuses the one switch instead of keeping a const copy of it. Dropping const is harmless here
    // because stream only picks a member and the result is const again.
    return const_cast<TransportLayerMachine*>(this)->stream(which);
}

StreamLink& TransportLayerMachine::stream_of(const tcp::socket& socket) {
    // Compares addresses, not contents; every socket other than the housekeeping one counts as the
    // bridge.
    return &socket == &housekeeping_socket ? board_ : bridge_;
}

// Decides whether a system can be served now. A system without a link, or with one that is up,
// passes at once. For a down link one reconnection is tried, with a limit worked out from the
// system's timing and the time left; without timing there is no such limit and the answer is no.
bool TransportLayerMachine::usable_for(SystemManager& manager, std::chrono::milliseconds left) {
    report_still_down();
    const auto which = link_of(manager.system);
    if (!which || link_up(*which)) {
        return true;
    }
    if (manager.timing == nullptr) {
        return false;
    }
    return reconnect(*which, limits_for(manager.timing).reconnect(left), manager.system.name);
}

bool TransportLayerMachine::reconnect(LINK which, std::chrono::milliseconds limit, const std::string& system) {
    if (link_up(which)) {
        return true;
    }
    // The ground link is a UDP socket without a connection to restore, and this test also keeps
    // stream from handing back the bridge for it.
    if (which == LINK::DOWNLINK) {
        return false;
    }
    // No time left means no attempt, so a late slice is not lengthened further.
    if (limit.count() <= 0) {
        return false;
    }
    if (!stream(which).reconnect(limit, system)) {
        // The attempt itself took time, so a report may have fallen due since usable_for last
        // asked.
        report_still_down();
        return false;
    }
    return true;
}

void TransportLayerMachine::report_still_down() {
    // One clock reading serves all links, so their outages are measured to the same moment.
    const auto now = LinkState::Clock::now();
    for (auto& state : links) {
        const std::string report = links::still_down(state, now);
        // An empty text means that nothing is to be reported for this link now, which lets this be
        // called often without flooding the console.
        if (!report.empty()) {
            utilities::error_print(report);
        }
    }
}

std::string TransportLayerMachine::links_down() const {
    std::string names;
    for (const auto& state : links) {
        if (!state.up) {
            // The separator goes in front of every name but the first, giving "bridge, uplink" for
            // two links and an empty string when all are up.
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
