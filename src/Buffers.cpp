// Ground commands on their way up, downlink packets, and the framing and packetizing of detector data.
#include "Buffers.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "Utilities.h"

// ---------------------------------------------------------------- uplink command element

#include <stdexcept>

// Byte 0 selects the system, byte 1 the command within that system, and the rest become the
// arguments; a two-byte message has none. The element keeps the addresses of what the deck
// returns, not copies, so those objects must outlive it.
UplinkBufferElement::UplinkBufferElement(std::vector<uint8_t> message, CommandDeck& deck) {
    if (message.size() < 2) {
        throw std::out_of_range("uplink message of " + std::to_string(message.size()) +
                                " bytes has no system and command code");
    }
    system = &deck.get_sys_for_code(message[0]);
    command = &deck.get_command_for_sys_for_code(message[0], message[1]);
    varargs.assign(message.begin() + 2, message.end());
}


// ---------------------------------------------------------------- downlink framing

namespace {

// The header's two counts are 16 bits wide.
constexpr uint64_t MAX_HEADER_COUNT = 0xFFFF;

// A value missing from the name table is shown as its number, so the to_string() methods can print
// any type without throwing.
std::string type_name(RING_BUFFER_TYPE_OPTIONS type) {
    const auto found = RING_BUFFER_TYPE_OPTIONS_NAMES.find(type);
    if (found != RING_BUFFER_TYPE_OPTIONS_NAMES.end()) return found->second;
    return std::to_string(static_cast<unsigned>(type));
}

// Rounds up without adding to the numerator, which could overflow: 10 by 4 gives 2 + 1 = 3, 8 by 4
// gives 2, and 0 gives 0. The denominator must not be zero; callers check that first.
uint64_t ceil_div(uint64_t numerator, uint64_t denominator) {
    return numerator / denominator + (numerator % denominator != 0 ? 1 : 0);
}

// The framer and the packetizer agree on which size a frame of this system
// and type has, so a frame from the one fits the other.
uint32_t source_frame_size(const System& system, RING_BUFFER_TYPE_OPTIONS type) {
    // Only a SpaceWire system with ring parameters has a size for each type; for the others type
    // has no influence on the result.
    if (system.type == COMMAND_TYPE_OPTIONS::SPW && !system.ring_params.empty()) {
        return system.get_frame_size(type);
    }
    return system.get_frame_size();
}

}  // namespace

DownlinkBufferElement::DownlinkBufferElement(System* system, unsigned max_packet_size)
    : max_packet_size(max_packet_size), system(system) {
    // Goes through the size check, so a max_packet_size too small for even the header is reported
    // at construction.
    set_payload({});
}

DownlinkBufferElement::DownlinkBufferElement(System* system, System* destination, RING_BUFFER_TYPE_OPTIONS type)
    : system(system), type(type) {
    // A missing interface is only reported: construction goes on with the member's initial
    // max_packet_size.
    if (destination == nullptr || destination->ethernet == nullptr) {
        utilities::error_print("DownlinkBufferElement must use non-null System::ethernet interface\n");
    } else {
        max_packet_size = destination->ethernet->max_payload_bytes;
    }
    if (max_packet_size <= HEADER_SIZE) {
        utilities::error_print("DownlinkBufferElement needs a max_packet_size above " + std::to_string(HEADER_SIZE) +
                               " bytes, has " + std::to_string(max_packet_size) + "\n");
    }
    const uint32_t frame_size = system ? source_frame_size(*system, type) : 0;
    // With no packet size there is nothing to divide by: the element stands alone.
    uint64_t count = 1;
    uint32_t last_packet_size = 0;
    if (max_packet_size > 0) {
        last_packet_size = frame_size % max_packet_size;
        count = ceil_div(frame_size, max_packet_size);
    }
    // Without the cap the cast below would wrap: 65536 packets would be stored as 0.
    if (count > MAX_HEADER_COUNT) {
        utilities::error_print("DownlinkBufferElement frame of " + std::to_string(frame_size) +
                               " bytes needs more packets than a header can count; counting " +
                               std::to_string(MAX_HEADER_COUNT) + "\n");
        count = MAX_HEADER_COUNT;
    }
    packets_per_frame = static_cast<uint16_t>(count);
    utilities::debug_print("creating DBE:");
    utilities::debug_print("\n\tlast_packet_size:\t" + std::to_string(last_packet_size));
    utilities::debug_print("\n\tsource_frame_size:\t" + std::to_string(frame_size));
    utilities::debug_print("\n\tmax_packet_size:\t" + std::to_string(max_packet_size));
    utilities::debug_print("\n\tpackets_per_frame:\t" + std::to_string(packets_per_frame) + "\n");
    // The test keeps the unsigned subtraction from wrapping round to an enormous reservation.
    if (max_packet_size > HEADER_SIZE) payload.reserve(max_packet_size - HEADER_SIZE);
}

DownlinkBufferElement::DownlinkBufferElement(const DownlinkBufferElement& other)
    : max_packet_size(other.max_packet_size), system(other.system) {
    // The count is set before the index because set_this_packet_index() compares the two and would
    // otherwise report a valid index. The system pointer is shared with the original, while the
    // payload is copied.
    set_type(other.type);
    set_packets_per_frame(other.packets_per_frame);
    set_this_packet_index(other.this_packet_index);
    set_payload(other.payload);
}

// A payload that does not fit is reported and dropped, and the previous payload stays in place.
// Callers get no return value to tell them.
void DownlinkBufferElement::set_payload(std::vector<uint8_t> new_payload) {
    if (!check_payload_fits(new_payload)) {
        utilities::error_print("DownlinkBufferElement payload ");
        utilities::hex_print(new_payload);
        utilities::error_print(" doesn't fit in " + std::to_string(max_packet_size) + "-sized packet!\n");
        return;
    }
    payload = std::move(new_payload);
}

bool DownlinkBufferElement::check_payload_fits(const std::vector<uint8_t>& candidate) const {
    // The sum is made in 64 bits so that it cannot wrap. With an 8-byte header and a limit of 100,
    // a payload of 92 bytes fits and one of 93 does not.
    return static_cast<uint64_t>(candidate.size()) + HEADER_SIZE <= max_packet_size;
}

void DownlinkBufferElement::set_packets_per_frame(uint16_t count) { packets_per_frame = count; }

void DownlinkBufferElement::set_this_packet_index(uint16_t index) {
    // Indices run from 1 to packets_per_frame. A larger one is only reported and still stored; it
    // occurs when a frame is longer than its configured size.
    if (index > packets_per_frame) {
        utilities::error_print("future exception in DownlinkBufferElement::set_this_packet_index for desired index " +
                               std::to_string(index) + ". State: ");
        utilities::error_print(to_string() + "\n");
    }
    this_packet_index = index;
}

void DownlinkBufferElement::set_type(RING_BUFFER_TYPE_OPTIONS new_type) { type = new_type; }

// Returns a copy, or a default System when the pointer is null, so that to_string() can be called
// on an element without a system.
System DownlinkBufferElement::get_system() const { return system ? *system : System(); }

// The buffer at out must hold HEADER_SIZE bytes. Both counts go out high byte first, so 300
// packets become 0x01 0x2C, the order parse_downlink_header() reads. Without a system it returns
// false before writing anything.
bool DownlinkBufferElement::write_header(uint8_t* out) const {
    if (system == nullptr) {
        utilities::error_print("DownlinkBufferElement has no system to name in its header\n");
        return false;
    }
    out[0] = system->hex;                                         // 0: system code
    out[1] = static_cast<uint8_t>(packets_per_frame >> 8);       // 1..2: packets_per_frame
    out[2] = static_cast<uint8_t>(packets_per_frame & 0xFF);
    out[3] = static_cast<uint8_t>(this_packet_index >> 8);       // 3..4: this_packet_index
    out[4] = static_cast<uint8_t>(this_packet_index & 0xFF);
    out[5] = static_cast<uint8_t>(type);                          // 5: type
    out[6] = 0x00;                                                // 6..7: spare
    out[7] = 0x00;
    return true;
}

std::vector<uint8_t> DownlinkBufferElement::get_header() const {
    std::vector<uint8_t> header(HEADER_SIZE);
    if (!write_header(header.data())) return {};
    return header;
}

// An empty result means there is no packet to send, either because no system is set or because
// header and payload exceed max_packet_size.
std::vector<uint8_t> DownlinkBufferElement::get_packet() const {
    std::vector<uint8_t> packet = get_header();
    if (packet.empty()) return {};
    packet.insert(packet.end(), payload.begin(), payload.end());
    if (packet.size() > max_packet_size) {
        std::cout << "DownlinkBufferElement packet size too big.\n";
        return {};
    }
    return packet;
}

std::string DownlinkBufferElement::to_string() const {
    const System named = get_system();
    return "DownlinkBufferElement::"
           "\n\tmax_packet_size \t= " + std::to_string(max_packet_size) +
           "\n\tpackets_per_frame \t= " + std::to_string(packets_per_frame) +
           "\n\tthis_packet_index \t= " + std::to_string(this_packet_index) +
           "\n\ttype \t\t\t= " + type_name(type) +
           "\n\tpayload.size() \t\t= " + std::to_string(payload.size()) +
           "\n\tsystem.name, .hex \t= " + named.name + ", " + std::to_string(named.hex) + "\n";
}

// Only the length is checked, and header is left untouched when it is too short. The counts are
// joined high byte first, so 0x01 0x2C reads as 300; whether they make sense is for
// reassemble_frame() to decide.
bool parse_downlink_header(const std::vector<uint8_t>& packet, DownlinkHeader& header) {
    if (packet.size() < DownlinkBufferElement::HEADER_SIZE) return false;
    header.system_code = packet[0];
    header.packets_per_frame = static_cast<uint16_t>(packet[1] << 8 | packet[2]);
    header.this_packet_index = static_cast<uint16_t>(packet[3] << 8 | packet[4]);
    header.type = packet[5];
    return true;
}

namespace {

// Always returns false, so a caller can store the reason and leave in one statement; a null
// problem means the reason is not wanted.
bool fail(std::string* problem, const std::string& reason) {
    if (problem) *problem = reason;
    return false;
}

}  // namespace

// Puts the payloads of one frame back in index order, whatever order the packets come in. The
// result is built in a separate vector and moved out at the end, so frame keeps its old content on
// failure.
bool reassemble_frame(const std::vector<std::vector<uint8_t>>& packets, std::vector<uint8_t>& frame,
                      std::string* problem) {
    if (packets.empty()) return fail(problem, "no packets");
    std::vector<DownlinkHeader> headers(packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (!parse_downlink_header(packets[i], headers[i])) {
            return fail(problem, "packet " + std::to_string(i) + " is shorter than a header");
        }
    }
    const DownlinkHeader& first = headers.front();
    // The first packet's count has to equal the number of packets given, so a missing or surplus
    // packet is caught here. The loop below then holds the other packets to the same count.
    if (first.packets_per_frame != packets.size()) {
        return fail(problem, "frame of " + std::to_string(first.packets_per_frame) + " packets given " +
                                 std::to_string(packets.size()));
    }
    // by_index[k] is the packet that carries index k + 1.
    std::vector<const std::vector<uint8_t>*> by_index(packets.size(), nullptr);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const DownlinkHeader& header = headers[i];
        if (header.system_code != first.system_code || header.type != first.type ||
            header.packets_per_frame != first.packets_per_frame) {
            return fail(problem, "packet " + std::to_string(i) + " belongs to another frame");
        }
        // This must precede the slot lookup: index 0 would wrap when 1 is subtracted, and one
        // above the packet count would reach past the end of by_index.
        if (header.this_packet_index < 1 || header.this_packet_index > packets.size()) {
            return fail(problem, "packet index " + std::to_string(header.this_packet_index) + " out of 1.." +
                                     std::to_string(packets.size()));
        }
        auto& slot = by_index[header.this_packet_index - 1];
        // With N packets, indices limited to 1..N and no repeats, every slot is filled after the
        // loop, so the joining loop can follow each pointer without a null test.
        if (slot) return fail(problem, "packet index " + std::to_string(header.this_packet_index) + " repeated");
        slot = &packets[i];
    }
    std::vector<uint8_t> joined;
    for (const auto* packet : by_index) {
        // Skipping the header stays within the packet because each one was parsed above, which
        // needs at least HEADER_SIZE bytes. A packet with only a header adds nothing.
        joined.insert(joined.end(), packet->begin() + DownlinkBufferElement::HEADER_SIZE, packet->end());
    }
    frame = std::move(joined);
    return true;
}

PacketFramer::PacketFramer(System& system, RING_BUFFER_TYPE_OPTIONS type)
    : system(system), type(type) {
    const DataLinkLayer* link = nullptr;
    // Picks the link whose header and footer sizes are to be stripped. A type without a case, or a
    // system whose matching pointer is null, leaves link null, and the strip sizes keep their
    // initial values.
    switch (system.type) {
        case COMMAND_TYPE_OPTIONS::SPW: link = system.spacewire; break;
        case COMMAND_TYPE_OPTIONS::UART: link = system.uart; break;
        case COMMAND_TYPE_OPTIONS::ETHERNET: link = system.ethernet; break;
        default: break;
    }
    frame_size = source_frame_size(system, type);
    if (link) {
        static_strip_header_size = link->static_header_size;
        initial_strip_header_size = link->initial_header_size;
        subsequent_strip_header_size = link->subsequent_header_size;
        static_strip_footer_size = link->static_footer_size;
        initial_strip_footer_size = link->initial_footer_size;
        subsequent_strip_footer_size = link->subsequent_footer_size;
    } else {
        utilities::debug_print("Found nullptr to system interface in PacketFramer. Initializing fields as zero.\n");
    }
    // A zero payload limit would mean dividing by zero, so packets_per_frame then keeps its
    // initial value. Completion of a frame depends on its bytes, not on this count.
    if (link && link->max_payload_bytes > 0) {
        packets_per_frame = static_cast<uint32_t>(ceil_div(frame_size, link->max_payload_bytes));
    }
    frame.reserve(frame_size);
}

void PacketFramer::push_to_frame(const std::vector<uint8_t>& packet) { push_to_frame(packet.data(), packet.size()); }

// Strips the link's header and footer from one packet and appends the rest. Refused and dropped
// packets change neither the frame nor packet_counter.
void PacketFramer::push_to_frame(const uint8_t* packet, std::size_t size) {
    // A complete frame takes nothing more until clear_frame() is called. This test also ensures
    // that room below is at least 1.
    if (frame_done || frame.size() >= frame_size) {
        utilities::error_print("adding packet to full FramePacketizer::frame! refusing.\n");
        return;
    }
    const bool first = frame.empty();
    // The static part is stripped from each packet, plus the initial part while the frame is empty
    // or the subsequent part afterwards. With static 4, initial 8 and subsequent 2, the first
    // packet loses 12 bytes and later ones 6. The sum is widened to 64 bits to avoid overflow.
    const uint64_t header = uint64_t{static_strip_header_size} +
                            (first ? initial_strip_header_size : subsequent_strip_header_size);
    const uint64_t footer = uint64_t{static_strip_footer_size} +
                            (first ? initial_strip_footer_size : subsequent_strip_footer_size);
    // Without this test the unsigned data_size below would wrap to a huge value. A packet of
    // exactly this size passes and contributes no data.
    if (size < header + footer) {
        utilities::error_print("\tgot packet of size " + std::to_string(size) + ", shorter than the " +
                               std::to_string(header + footer) + " bytes to strip. dropping.\n");
        return;
    }
    const std::size_t data_size = size - header - footer;
    // For a frame_size of 100 with 60 bytes held, room is 40; a packet with 50 data bytes then has
    // 40 kept and its last 10 lost.
    const std::size_t room = frame_size - frame.size();
    std::size_t keep = data_size;
    if (data_size > room) {
        // A frame never ends past frame_size: the overrun is cut off.
        if (first) {
            std::cout << "future exception in PacketFramer::push_to_frame()\n";
        } else {
            utilities::error_print("\tgot packet of size " + std::to_string(size) + " for frame with size " +
                                   std::to_string(frame.size()) + " and max size " + std::to_string(frame_size) +
                                   ". shrinking. \n");
        }
        keep = room;
    }
    // A first packet that fills the frame alone does not set this flag; the size test at the top
    // and check_frame_done() still recognise that frame as full.
    if (!first && data_size >= room) frame_done = true;
    const uint8_t* data = packet + header;
    frame.insert(frame.end(), data, data + keep);
    ++packet_counter;
}

// Equality is enough because push_to_frame() never lets the frame grow past frame_size. A
// frame_size of 0 counts as done from the start.
bool PacketFramer::check_frame_done() const { return frame.size() == frame_size; }

void PacketFramer::clear_frame() {
    // Clearing a vector keeps its capacity, so the next frame reuses the memory reserved in the
    // constructor.
    frame.clear();
    frame_done = false;
    packet_counter = 0;
}

std::size_t PacketFramer::drop_partial_frame() {
    // The size has to be read before clearing. The caller gets the number of bytes lost, 0 when no
    // frame had been begun.
    const std::size_t dropped = frame.size();
    clear_frame();
    return dropped;
}

std::string PacketFramer::to_string() const {
    return "PacketFramer::"
           "\n\tframe_size \t\t\t= " + std::to_string(frame_size) +
           "\n\tframe.size() \t\t\t= " + std::to_string(frame.size()) +
           "\n\tframe_done \t\t\t= " + std::to_string(frame_done ? 1 : 0) +
           "\n\tpackets_per_frame \t\t= " + std::to_string(packets_per_frame) +
           "\n\tpacket_counter \t\t\t= " + std::to_string(packet_counter) +
           "\n\tsystem.name, system.hex \t= " + system.name + ", " + std::to_string(system.hex) +
           "\n\ttype \t\t\t\t= " + type_name(type) +
           "\n\tstatic_strip_header_size \t= " + std::to_string(static_strip_header_size) +
           "\n\tstatic_strip_footer_size \t= " + std::to_string(static_strip_footer_size) +
           "\n\tinitial_strip_header_size \t= " + std::to_string(initial_strip_header_size) +
           "\n\tinitial_strip_footer_size \t= " + std::to_string(initial_strip_footer_size) +
           "\n\tsubsequent_strip_header_size \t= " + std::to_string(subsequent_strip_header_size) +
           "\n\tsubsequent_strip_footer_size \t= " + std::to_string(subsequent_strip_footer_size) + "\n";
}

FramePacketizer::FramePacketizer(System& system, System& destination, RING_BUFFER_TYPE_OPTIONS type)
    : system(&system), type(type) {
    const uint32_t frame_size = source_frame_size(system, type);
    if (destination.ethernet == nullptr) {
        utilities::error_print("FramePacketizer must use non-null System::ethernet interface\n");
    } else {
        max_packet_size = destination.ethernet->max_payload_bytes;
    }
    // Returning here avoids a subtraction that would wrap or give a zero divisor. accepts_frame()
    // repeats the test, so such a packetizer refuses each frame it is given.
    if (max_packet_size <= header_size) {
        utilities::error_print("FramePacketizer needs a max_packet_size above " + std::to_string(header_size) +
                               " bytes, has " + std::to_string(max_packet_size) + ". refusing every frame.\n");
        return;
    }
    // Each packet spends header_size bytes on its header, so only the rest carries data: 1000
    // bytes at a limit of 108 with an 8-byte header make 10 packets of 100.
    const uint64_t count = ceil_div(frame_size, max_packet_size - header_size);
    if (count > MAX_HEADER_COUNT) {
        utilities::error_print("FramePacketizer frame of " + std::to_string(frame_size) +
                               " bytes needs more packets than a header can count\n");
    }
    packets_per_frame = static_cast<uint32_t>(std::min(count, MAX_HEADER_COUNT));
    packets_remaining_in_frame = packets_per_frame;
    frame.reserve(frame_size);
}

// Empties the packetizer and says whether a frame of `size` bytes can be cut.
bool FramePacketizer::accepts_frame(std::size_t size) {
    // The reset comes before the checks, so a refused frame also discards what was left of the
    // previous one, and none of its packets can be popped by mistake.
    frame.clear();
    offset = 0;
    packets_remaining_in_frame = packets_per_frame;
    if (size == 0) return false;
    if (max_packet_size <= header_size) {
        utilities::error_print("FramePacketizer has no room for payload in a " + std::to_string(max_packet_size) +
                               "-byte packet. dropping frame.\n");
        return false;
    }
    // Counts from the actual size, not the configured one, since a longer or shorter frame is
    // accepted as long as its packet indices fit in 16 bits.
    if (ceil_div(size, max_packet_size - header_size) > MAX_HEADER_COUNT) {
        utilities::error_print("FramePacketizer frame of " + std::to_string(size) +
                               " bytes needs more packets than a header can count. dropping frame.\n");
        return false;
    }
    return true;
}

void FramePacketizer::set_frame(std::vector<uint8_t> new_frame) {
    // assign, not move, so the capacity reserved at construction is reused.
    if (accepts_frame(new_frame.size())) frame.assign(new_frame.begin(), new_frame.end());
}

// Takes the bytes without copying. When accepted, new_frame comes back empty but holds the
// packetizer's former buffer, ready to be refilled; when refused, it keeps its content.
void FramePacketizer::take_frame(std::vector<uint8_t>& new_frame) {
    if (!accepts_frame(new_frame.size())) return;
    frame.swap(new_frame);
    new_frame.clear();
}

// Cuts the next piece off the frame: with room for 100, a frame of 250 bytes yields 100, 100 and
// 50. Calling it with nothing left returns an empty payload but still counts a packet, so check
// bytes_left() first.
std::vector<uint8_t> FramePacketizer::pop_payload() {
    const std::size_t room = max_packet_size > header_size ? max_packet_size - header_size : 0;
    const std::size_t n = std::min(bytes_left(), room);
    const auto begin = frame.begin() + static_cast<std::ptrdiff_t>(offset);
    std::vector<uint8_t> payload(begin, begin + static_cast<std::ptrdiff_t>(n));
    offset += n;
    if (offset >= frame.size()) {
        // Used up: empty again, keeping the capacity for the next frame.
        frame.clear();
        offset = 0;
    }
    // Wraps below 0 on purpose: the index packets_per_frame - remaining then
    // keeps counting up for a frame longer than the configured size.
    --packets_remaining_in_frame;
    return payload;
}

DownlinkBufferElement FramePacketizer::pop_buffer_element() {
    DownlinkBufferElement element(system, max_packet_size);
    // This must run before the index is set, because it lowers packets_remaining_in_frame. For 10
    // packets the first call leaves 9, which gives index 10 - 9 = 1, and the tenth leaves 0 and
    // gives 10.
    std::vector<uint8_t> payload = pop_payload();
    // Set ahead of the index, which is checked against it. This is the count for the configured
    // frame size, so it stays the same for a frame of another length.
    element.set_packets_per_frame(static_cast<uint16_t>(packets_per_frame));
    element.set_this_packet_index(static_cast<uint16_t>(packets_per_frame - packets_remaining_in_frame));
    element.set_payload(std::move(payload));
    element.set_type(type);
    return element;
}

std::string FramePacketizer::to_string() const {
    // The line labelled frame.size() shows the bytes still to be sent, not the length of the whole
    // frame.
    return "FramePacketizer::"
           "\n\theader_size \t\t\t= " + std::to_string(header_size) +
           "\n\tframe.size() \t\t\t= " + std::to_string(bytes_left()) +
           "\n\tmax_packet_size \t\t= " + std::to_string(max_packet_size) +
           "\n\tpackets_per_frame \t\t= " + std::to_string(packets_per_frame) +
           "\n\tpackets_remaining_in_frame \t= " + std::to_string(packets_remaining_in_frame) +
           "\n\tsystem.name, system.hex \t= " + system->name + ", " + std::to_string(system->hex) +
           "\n\ttype \t\t\t\t= " + type_name(type) + "\n";
}

// ---------------------------------------------------------------- system manager

std::string ExchangeCounters::to_string() const {
    return "ExchangeCounters::"
           "\n\ttimeouts \t\t= " + std::to_string(timeouts) +
           "\n\tstale_drains \t\t= " + std::to_string(stale_drains) +
           "\n\tstale_bytes \t\t= " + std::to_string(stale_bytes) +
           "\n\tbad_replies \t\t= " + std::to_string(bad_replies) +
           "\n\tstale_replies \t\t= " + std::to_string(stale_replies) +
           "\n\tstatus_errors \t\t= " + std::to_string(status_errors) +
           "\n\tframes_dropped \t\t= " + std::to_string(frames_dropped) +
           "\n\trequests_skipped \t= " + std::to_string(requests_skipped) +
           "\n\tpackets_withheld \t= " + std::to_string(packets_withheld) +
           "\n\tuplink_rejected \t= " + std::to_string(uplink_rejected) +
           " (not_from_ground " + std::to_string(uplink_not_from_ground) +
           ", wrong_length " + std::to_string(uplink_wrong_length) +
           ", unknown_system " + std::to_string(uplink_unknown_system) +
           ", unknown_command " + std::to_string(uplink_unknown_command) + ")" +
           "\n\tuplink_dropped \t\t= " + std::to_string(uplink_dropped) +
           "\n\tframes_read \t\t= " + std::to_string(frames_read) +
           "\n\tmissing_replies \t= " + std::to_string(missing_replies) +
           "\n\tcommands_skipped \t= " + std::to_string(commands_skipped) + "\n";
}

SystemManager::SystemManager(System& system) : system(system) {}

void SystemManager::add_frame_packetizer(RING_BUFFER_TYPE_OPTIONS type, FramePacketizer* packetizer) {
    // Only the pointer is stored, so the packetizer must outlive its use here. A second call for
    // the same type replaces the first pointer without deleting what it pointed to.
    frame_packetizers[type] = packetizer;
}

void SystemManager::add_packet_framer(RING_BUFFER_TYPE_OPTIONS type, PacketFramer* framer) {
    packet_framers[type] = framer;
}

void SystemManager::add_timing(Timing* new_timing) { timing = new_timing; }

PacketFramer* SystemManager::get_packet_framer(RING_BUFFER_TYPE_OPTIONS type) {
    // find is used because operator[] would quietly insert a null entry for an unknown type. A
    // type that was never added throws, so callers must register it first or catch the exception.
    const auto found = packet_framers.find(type);
    if (found == packet_framers.end()) {
        utilities::error_print("could not find ring buffer type in PacketFramer map!\n");
        throw std::runtime_error("no key in map");
    }
    return found->second;
}

// Follows the same rule as get_packet_framer(): an unregistered type throws and leaves the map
// unchanged. A null that was registered is returned as it is.
FramePacketizer* SystemManager::get_frame_packetizer(RING_BUFFER_TYPE_OPTIONS type) {
    const auto found = frame_packetizers.find(type);
    if (found == frame_packetizers.end()) {
        utilities::error_print("could not find ring buffer type in FramePacketizer map!\n");
        throw std::runtime_error("no key in map");
    }
    return found->second;
}
