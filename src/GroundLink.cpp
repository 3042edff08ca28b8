// Uplink reception and filing, forwarding of ground commands, and the
// downlink queue and its sending.
#include "GroundLink.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <thread>

#include "Utilities.h"

namespace asio = boost::asio;
using boost::asio::ip::udp;
using std::to_string;

namespace {

constexpr auto PAUSE_AFTER_UART_UPLINK = std::chrono::milliseconds(100);
constexpr uint8_t DOWNLINK_STOP_CODE = 0x05;
constexpr unsigned DOWNLINK_RECEIVE_SIZE = 2000;

const char* const REFUSAL_NAMES[UPLINK_REFUSAL_REASONS] = {"not from the ground station", "wrong length",
                                                           "unknown system", "unknown command"};

std::string endpoint_text(const udp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + to_string(endpoint.port());
}

}  // namespace

std::string GroundCounters::to_string() const {
    return "GroundCounters::\n\tuplink_filed \t\t= " + std::to_string(uplink_filed) + "\n\tcommands_forwarded \t= " +
           std::to_string(commands_forwarded) + "\n\tdownlink_sent \t\t= " + std::to_string(downlink_sent) + "\n";
}

GroundLink::GroundLink(Binding binding, Outlets outlets) : bound_(binding), out_(outlets) {}

// ---------------------------------------------------------------- uplink

// The datagram is waited for with the bounded run of the event context (see
// StreamLink.h), the one mechanism of the ground socket.
bool GroundLink::receive_datagram(std::chrono::milliseconds limit, std::size_t& size) {
    datagram_.resize(UDP_DATAGRAM_MAX_BYTES);
    boost::system::error_code ec;
    std::size_t count = 0;
    bound_.socket.async_receive_from(asio::buffer(datagram_), last_sender_, [&ec, &count](auto error, std::size_t n) {
        ec = error;
        count = n;
    });
    const bool timed_out = run_bounded(bound_.context, limit, [this] {
        boost::system::error_code ignored;
        bound_.socket.cancel(ignored);
    });
    if (timed_out || ec) {
        return false;
    }
    size = count;
    return true;
}

bool GroundLink::receive_waiting_datagram(std::size_t& size) {
    datagram_.resize(UDP_DATAGRAM_MAX_BYTES);
    boost::system::error_code ec;
    bound_.socket.non_blocking(true, ec);
    const std::size_t n = bound_.socket.receive_from(asio::buffer(datagram_), last_sender_, 0, ec);
    boost::system::error_code ignored;
    bound_.socket.non_blocking(false, ignored);
    if (ec) {
        return false;
    }
    size = n;
    return true;
}

// Whether the sender may command anything, or have the downlink, is the
// uplink's to decide once it knows what the datagram holds.
unsigned GroundLink::read_datagram(std::vector<uint8_t>& buffer, SystemManager& manager) {
    const std::size_t n = buffer.size();
    std::size_t size = 0;
    const std::size_t count = retried(manager, "", [&](std::chrono::milliseconds limit) -> std::size_t {
        if (!receive_datagram(limit, size)) return 0;
        utilities::debug_print("udp received!\n");
        return std::min(size, n);
    });
    if (count != 0) buffer.assign(datagram_.begin(), datagram_.begin() + static_cast<std::ptrdiff_t>(count));
    return static_cast<unsigned>(count);
}

// Every datagram waiting is taken, so garbage cannot queue ahead of a real
// command; only the first UPLINK_MAX_DATAGRAMS_PER_SLICE are looked at, the
// rest are thrown away unread (counted), so a flood costs a bounded slice.
void GroundLink::receive_uplink(SystemManager& manager) {
    utilities::debug_print("in sync_udp_receive_to_uplink_buffer()\n");
    if (!bound_.deck || !bound_.uplink_buffer) {
        utilities::error_print("no command deck or uplink buffer to file uplink commands in!\n");
        return;
    }
    report_refusal_runs();
    const LinkLimits limits = limits_for(manager.timing);
    for (unsigned taken = 0; taken < UPLINK_MAX_DATAGRAMS_PER_SLICE; ++taken) {
        std::size_t size = 0;
        bool came = false;
        // The slice waits for its first datagram only; after that it takes
        // what is waiting, so datagrams trickling in cannot stretch it.
        for (unsigned attempt = 0; attempt < (taken == 0 ? limits.attempts : 1) && !came; ++attempt) {
            came = taken == 0 ? receive_datagram(limits.read, size) : receive_waiting_datagram(size);
        }
        if (!came) {
            return;
        }
        file_uplink_datagram(manager, size);
    }
    discard_waiting_datagrams(manager);
}

// A ground command is exactly a system code and a command code, from the
// ground station's address, for a system that takes commands and a command
// in its table. Anything else is refused: counted, reported, and it neither
// reaches a queue nor changes where the downlink goes.
void GroundLink::file_uplink_datagram(SystemManager& manager, std::size_t size) {
    const udp::endpoint sender = last_sender_;
    const uint8_t* bytes = datagram_.data();
    UplinkBufferMap& uplink = *bound_.uplink_buffer;
    const CommandDeck& deck = *bound_.deck;
    std::string refused;
    UplinkRefusal reason = UplinkRefusal::not_from_ground;
    UplinkBufferMap::iterator queue = uplink.end();
    if (sender.address() != bound_.gse_address) {
        refused = "not the ground station " + bound_.gse_address.to_string();
    } else if (size != UPLINK_COMMAND_BYTES) {
        reason = UplinkRefusal::wrong_length;
        refused = to_string(size) + " bytes where a ground command has " + to_string(UPLINK_COMMAND_BYTES);
    } else if ((queue = uplink.find(System("", bytes[0]))) == uplink.end()) {
        reason = UplinkRefusal::unknown_system;
        refused = "no commandable system has code " + to_string(bytes[0]);
    } else if (const auto table = deck.commands.find(bytes[0]);
               table == deck.commands.end() || table->second.count(bytes[1]) == 0) {
        reason = UplinkRefusal::unknown_command;
        refused = "system " + to_string(bytes[0]) + " has no command " + to_string(bytes[1]);
    }
    if (!refused.empty()) {
        const std::size_t shown = std::min<std::size_t>(size, UPLINK_BYTES_SHOWN);
        refuse(manager, reason,
               "rejected uplink datagram of " + to_string(size) + " B from " + endpoint_text(sender) +
                   (shown > 0 ? " (" + utilities::bytes_to_string({bytes, bytes + shown}) + (shown < size ? "..." : "") +
                                    ")"
                              : std::string()) +
                   ": " + refused + "\n");
        static constexpr REASON REASONS[UPLINK_REFUSAL_REASONS] = {REASON::NOT_FROM_GROUND, REASON::WRONG_LENGTH,
                                                                   REASON::UNKNOWN_SYSTEM, REASON::UNKNOWN_COMMAND};
        report_refused(bytes, size, REASONS[static_cast<std::size_t>(reason)]);
        return;
    }
    // The verification record of a queue is bounded; without reports the
    // queue is not, as before.
    const bool verifying = reports != nullptr && reports->settings.command_reports;
    if (verifying && reports->commands.queue_full(queue->first.hex)) {
        ++counters.uplink_queue_full;
        utilities::error_print("rejected uplink command " + utilities::bytes_to_string({bytes, bytes + size}) + ": " +
                               to_string(CommandVerification::PENDING_PER_QUEUE) + " commands of system " +
                               to_string(bytes[0]) + " are waiting\n");
        report_refused(bytes, size, REASON::QUEUE_FULL);
        return;
    }
    const std::vector<uint8_t> message(bytes, bytes + size);
    utilities::debug_print("received uplink: ");
    utilities::hex_print(message);
    utilities::debug_print("\n");
    queue->second.enqueue(UplinkBufferElement(message, *bound_.deck));
    ++counters.uplink_filed;
    if (verifying) report(reports->commands.accept(bytes[0], bytes[1], queue->first.hex));
    utilities::debug_print("\tstored uplink commands\n");
    if (bound_.remote != sender) {
        utilities::debug_print("downlink now goes to " + endpoint_text(sender) + ", the sender of the last command\n");
        bound_.remote = sender;
    }
}

void GroundLink::report_refused(const uint8_t* bytes, std::size_t size, REASON reason) {
    if (reports != nullptr && reports->settings.command_reports) {
        // What there is of the two bytes names the command; missing ones are 0.
        report(reports->commands.refuse(size > 0 ? bytes[0] : 0, size > 1 ? bytes[1] : 0, reason));
    }
}

void GroundLink::report(const telemetry::Verify& verify) {
    if (reports != nullptr) reports->verify(verify);
}

void GroundLink::refuse(SystemManager& manager, UplinkRefusal reason, const std::string& line) {
    ExchangeCounters& c = manager.counters;
    ++c.uplink_rejected;
    uint64_t* const by_reason[UPLINK_REFUSAL_REASONS] = {&c.uplink_not_from_ground, &c.uplink_wrong_length,
                                                         &c.uplink_unknown_system, &c.uplink_unknown_command};
    ++*by_reason[static_cast<std::size_t>(reason)];
    report_refusal_runs();
    RefusalRun& run = refusals_[static_cast<std::size_t>(reason)];
    if (run.open) {
        ++run.unreported;
        return;
    }
    run = {true, std::chrono::steady_clock::now(), 0};
    utilities::error_print(line);
}

void GroundLink::report_refusal_runs() {
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < refusals_.size(); ++i) {
        RefusalRun& run = refusals_[i];
        if (!run.open || now - run.since < refusal_report_every) {
            continue;
        }
        if (run.unreported == 0) {
            run.open = false;
            continue;
        }
        utilities::error_print("rejected uplink datagrams (" + std::string(REFUSAL_NAMES[i]) + "): " +
                               to_string(run.unreported) + " more rejected in the last " +
                               links::seconds_text(now - run.since) + " s\n");
        run.since = now;
        run.unreported = 0;
    }
}

void GroundLink::discard_waiting_datagrams(SystemManager& manager) {
    std::array<uint8_t, 1> scratch;
    uint64_t dropped = 0;
    // MSG_TRUNC: a datagram is taken whole whatever its size, and nothing is copied.
    while (dropped < UPLINK_MAX_DISCARDS_PER_SLICE &&
           ::recv(bound_.socket.native_handle(), scratch.data(), scratch.size(), MSG_DONTWAIT | MSG_TRUNC) >= 0) {
        ++dropped;
    }
    if (dropped > 0) {
        manager.counters.uplink_dropped += dropped;
        utilities::error_print("dropped " + to_string(dropped) + " uplink datagrams unread: more than " +
                               to_string(UPLINK_MAX_DATAGRAMS_PER_SLICE) + " arrived within one slice\n");
    }
}

// ---------------------------------------------------------------- forwarding

void GroundLink::forward_queued(SystemManager& manager, const LinkState* system_link) {
    utilities::debug_print("in sync_send_buffer_commands_to_system()\n");
    const auto& uplink = bound_.uplink_buffer;
    const auto queue = uplink ? uplink->find(manager.system) : UplinkBufferMap::iterator{};
    if (!uplink || queue == uplink->end()) {
        utilities::error_print("uplink buffer does not contain system, returning\n");
        return;
    }
    if (system_link != nullptr && !system_link->up) {
        // Kept for when the link is back.
        utilities::debug_print("link " + system_link->name + " is down, commands stay queued\n");
        return;
    }
    UplinkBufferElement element;
    if (!queue->second.try_dequeue(element)) {
        utilities::debug_print("no commands in queue\n");
        return;
    }
    // Taken off the record in step with the queue, whatever becomes of it.
    const std::optional<CommandVerification::Pending> pending =
        reports != nullptr ? reports->commands.take(queue->first.hex) : std::nullopt;
    Outcome outcome{REASON::NOT_SENDABLE, {}};
    bool forwarded = false;
    if (element.get_system() == nullptr || element.get_command() == nullptr || !bound_.deck) {
        utilities::error_print("could not execute uplink command\n");
    } else if (check_frame_read_cmd(element.get_system()->hex, element.get_command()->hex)) {
        if (element.get_system()->hex != manager.system.hex) utilities::error_print("got wrong buffer for system!\n");
        utilities::debug_print("got frame read command. Not implemented yet\n");
    } else {
        if (element.get_system()->hex != manager.system.hex) utilities::error_print("got wrong buffer for system!\n");
        try {
            outcome = send_uplink_command(manager, element, forwarded);
        } catch (const std::exception&) {
            utilities::error_print("could not execute uplink command\n");
            outcome = {REASON::LINK_DOWN, {}};
        }
    }
    if (!pending) return;
    if (forwarded) report(CommandVerification::forwarded(*pending));
    report(outcome.failure == REASON::NONE ? CommandVerification::completed(*pending, outcome.reply)
                                           : CommandVerification::failed(*pending, outcome.failure));
}

// The link is chosen by the manager's system; the command's reply, if it
// asks for one, is read off the link and goes to the ground only in the
// command's verification. On the headerless links a reply that did not
// come whole is owed and waited for before the next request there.
GroundLink::Outcome GroundLink::send_uplink_command(SystemManager& manager, const UplinkBufferElement& element,
                                                    bool& forwarded) {
    const Command command = *element.get_command();
    const std::vector<uint8_t> packet =
        bound_.deck->get_command_bytes_for_sys_for_code(element.get_system()->hex, command.hex);
    utilities::debug_print("got command for system. Sending...\n");
    const std::string& name = manager.system.name;
    Outcome outcome;
    if (name == "formatter") {
        outcome.failure = REASON::NOT_SENDABLE;
        return outcome;
    }
    if (name == "housekeeping" || name == "timepix") {
        const bool board = name == "housekeeping";
        const COMMAND_TYPE_OPTIONS type = board ? COMMAND_TYPE_OPTIONS::ETHERNET : COMMAND_TYPE_OPTIONS::UART;
        if (command.type != type) {
            utilities::error_print(std::string("can't send non-") + (board ? "ethernet" : "uart") + " command to " +
                                   name + "\n");
            outcome.failure = REASON::NOT_SENDABLE;
            return outcome;
        }
        if (!board) utilities::debug_print(to_string(packet.size()) + " B:\n");
        utilities::hex_print(packet);
        StreamLink& link = board ? out_.housekeeping : out_.timepix;
        if (link.send_request(manager, packet) != LinkResult::ok) {
            throw std::runtime_error(name + " request not sent");
        }
        ++counters.commands_forwarded;
        forwarded = true;
        if (!board) std::this_thread::sleep_for(PAUSE_AFTER_UART_UPLINK);
        const unsigned expected = command.read ? (board ? command.eth_reply_length : command.uart_reply_length) : 0;
        const bool whole = take_reply(manager, link, expected, outcome.reply);
        link.owe_reply(!whole);
        if (!whole) outcome.failure = link.state().up ? REASON::TIMEOUT : REASON::LINK_DOWN;
        return outcome;
    }
    if (command.type != COMMAND_TYPE_OPTIONS::SPW) {
        utilities::error_print("can't send non-spacewire command to " + name + "\n");
        outcome.failure = REASON::NOT_SENDABLE;
        return outcome;
    }
    utilities::spw_print(packet, manager.system.spacewire);
    const bool reply_owed = RmapExchange::expected_reply_length(command, manager.system.spacewire) != 0;
    RmapExchange::ForwardedReply reply;
    if (!out_.bridge.forward(manager, packet, reply_owed, &reply)) {
        throw std::runtime_error("bridge request not sent");
    }
    ++counters.commands_forwarded;
    forwarded = true;
    if (!reply_owed) return outcome;
    outcome.reply.assign(reply.bytes.begin(), reply.bytes.end());
    if (!reply.came) {
        outcome.failure = out_.bridge.link().state().up ? REASON::TIMEOUT : REASON::LINK_DOWN;
    } else if (!reply.answers) {
        outcome.failure = REASON::REPLY_REFUSED;
    }
    return outcome;
}

// A ground command's answer, left on the link, would be taken for the
// reply of the next exchange there (a write-pointer read, a housekeeping
// poll). It is read off within the system's usual limits.
bool GroundLink::take_reply(SystemManager& manager, StreamLink& link, unsigned expected, std::vector<uint8_t>& reply) {
    reply.clear();
    if (expected == 0) {
        return true;
    }
    reply.resize(expected);
    const unsigned n = link.read(reply, manager);
    utilities::debug_print("\ttook " + to_string(n) + " B reply to the ground command off the link\n");
    reply.resize(n);
    return n == expected;
}

bool GroundLink::check_frame_read_cmd(uint8_t system_code, uint8_t command_code) {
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

// ---------------------------------------------------------------- downlink

// Dropping the oldest keeps what the ground sees after an outage current.
void GroundLink::queue_downlink(DownlinkBufferElement element) {
    const auto& queue = bound_.downlink_buffer;
    if (!queue) {
        return;
    }
    const std::size_t max = bound_.queue_max_packets;
    while (max > 0 && queue->size_approx() >= max) {
        DownlinkBufferElement oldest;
        if (!queue->try_dequeue(oldest)) {
            break;
        }
        ++bound_.downlink.packets_dropped;
        if (!queue_full_reported_) {
            queue_full_reported_ = true;
            utilities::error_print("downlink queue full (" + to_string(max) +
                                   " packets): dropping the oldest packets until it drains\n");
        }
    }
    queue->enqueue(std::move(element));
}

bool GroundLink::send_all_downlink() {
    utilities::debug_print("in TransportLayerMachine::sync_udp_send_downlink_buffer()\n");
    const auto& queue = bound_.downlink_buffer;
    if (!queue) {
        return false;
    }
    // Only the target of the queue's hand-out; every dequeue moves over it.
    System receiver("uplink", 0xFF);
    DownlinkBufferElement element(&receiver, DOWNLINK_RECEIVE_SIZE);
    bool taken = queue->try_dequeue(element);
    // The code is compared through the pointer: a copy of the System per
    // packet would cost its name and its maps.
    while (taken && !(element.system != nullptr && element.system->hex == DOWNLINK_STOP_CODE)) {
        // While the ground cannot be reached, one packet per call tries it.
        if (!send_downlink(element)) {
            return false;
        }
        taken = queue->try_dequeue(element);
    }
    if (!taken) {
        queue_full_reported_ = false;
    }
    return taken;
}

// Header and payload leave as one datagram gathered from the element, with
// no packet built in between. An element without a system or too big for
// its packet goes through get_packet, which reports it and yields the empty
// datagram. A datagram the socket layer refuses is lost and counted; the
// first refusal takes the downlink down, the first send that goes out again
// brings it back.
bool GroundLink::send_downlink(const DownlinkBufferElement& element) {
    std::array<uint8_t, DownlinkBufferElement::HEADER_SIZE> header{};
    boost::system::error_code ec;
    if (element.system == nullptr ||
        element.payload.size() + DownlinkBufferElement::HEADER_SIZE > element.max_packet_size ||
        !element.write_header(header.data())) {
        bound_.socket.send_to(asio::buffer(element.get_packet()), bound_.remote, 0, ec);
    } else {
        const std::array<asio::const_buffer, 2> packet = {asio::buffer(header), asio::buffer(element.payload)};
        bound_.socket.send_to(packet, bound_.remote, 0, ec);
    }
    LinkState& state = bound_.downlink;
    if (ec) {
        ++state.send_failures;
        ++state.packets_dropped;
        downlink_failed(ec.message());
        return false;
    }
    ++counters.downlink_sent;
    if (!state.up) {
        state.endpoint = endpoint_text(bound_.remote);
        utilities::error_print(links::came_up(state, "", LinkState::Clock::now()));
    }
    return true;
}

// The ground socket also receives the uplink: it stays open.
void GroundLink::downlink_failed(const std::string& reason) {
    LinkState& state = bound_.downlink;
    state.endpoint = endpoint_text(bound_.remote);
    const std::string report = links::went_down(state, bound_.working_for, reason, LinkState::Clock::now());
    if (!report.empty()) {
        utilities::error_print(report);
    }
}
