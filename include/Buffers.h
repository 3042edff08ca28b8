// Records that carry data through the program: ground commands on their
// way up, downlink packets, frame assembly and packetization, and the
// run-time record of each system.
#pragma once

#include <algorithm>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Parameters.h"
#include "Systems.h"
#include "Timing.h"

// ---------------------------------------------------------------- uplink command element

#include <cstdint>
#include <vector>

#include "Commanding.h"

// A decoded ground command: the addressed system and command inside the
// deck that decoded it (or the deck's sentinels), and the argument bytes.
// Uplink message layout:
//   offset 0  1 byte   system code
//   offset 1  1 byte   command code
//   offset 2  n bytes  arguments (varargs)
// The deck must outlive every element made from it.
class UplinkBufferElement {
public:
    System* system = nullptr;
    Command* command = nullptr;
    std::vector<uint8_t> varargs;

    // Both pointers null; the queues fill such an element when handing one out.
    UplinkBufferElement() = default;
    // Throws std::out_of_range for a message shorter than two bytes.
    UplinkBufferElement(std::vector<uint8_t> message, CommandDeck& deck);
    UplinkBufferElement(const UplinkBufferElement& other) = default;
    UplinkBufferElement& operator=(const UplinkBufferElement& other) = default;

    System* get_system() const { return system; }
    Command* get_command() const { return command; }
    std::vector<uint8_t> get_varargs() const { return varargs; }
};


// ---------------------------------------------------------------- downlink framing

// One packet bound for the ground. On the wire (big-endian):
//
//   offset size  content
//   0      1     hex code of the source system
//   1      2     packets_per_frame
//   3      2     this_packet_index (1..packets_per_frame)
//   5      1     type (RING_BUFFER_TYPE_OPTIONS value)
//   6      2     0x00 0x00
//   8      ...   payload
//
// A packet never exceeds max_packet_size bytes: set_payload refuses any
// payload that would make it longer.
class DownlinkBufferElement {
public:
    static constexpr unsigned HEADER_SIZE = 8;

    uint32_t max_packet_size = 0;
    std::vector<uint8_t> payload;
    System* system = nullptr;  // not owned
    uint16_t packets_per_frame = 1;
    uint16_t this_packet_index = 1;
    RING_BUFFER_TYPE_OPTIONS type = RING_BUFFER_TYPE_OPTIONS::NONE;

    // No system and no room: a placeholder to be assigned over.
    DownlinkBufferElement() = default;
    // Below 8 bytes even the empty payload is reported as not fitting.
    DownlinkBufferElement(System* system, unsigned max_packet_size);
    // Sized for sending frames of system's buffer type to destination (the
    // gse). Without an Ethernet descriptor on destination, or with a
    // max_payload_bytes of 8 or less, the element reports it and can carry
    // no payload.
    DownlinkBufferElement(System* system, System* destination, RING_BUFFER_TYPE_OPTIONS type);
    // Goes through the setters, so the copy obeys the same checks.
    DownlinkBufferElement(const DownlinkBufferElement& other);
    DownlinkBufferElement& operator=(const DownlinkBufferElement& other) = default;
    // Moves through the queue without repeating the copy's checks.
    DownlinkBufferElement(DownlinkBufferElement&& other) = default;
    DownlinkBufferElement& operator=(DownlinkBufferElement&& other) = default;

    // Refuses, with a message, a payload that does not fit; the payload is then unchanged.
    void set_payload(std::vector<uint8_t> new_payload);
    bool check_payload_fits(const std::vector<uint8_t>& candidate) const;
    void set_packets_per_frame(uint16_t count);
    // An index beyond packets_per_frame is reported, and stored anyway.
    void set_this_packet_index(uint16_t index);
    void set_type(RING_BUFFER_TYPE_OPTIONS new_type);

    std::vector<uint8_t> get_payload() const { return payload; }
    uint32_t get_max_packet_size() const { return max_packet_size; }
    uint16_t get_packets_per_frame() const { return packets_per_frame; }
    uint16_t get_this_packet_index() const { return this_packet_index; }
    RING_BUFFER_TYPE_OPTIONS get_type() const { return type; }
    // A default System (code 255) when the element has none.
    System get_system() const;

    // Empty, with a message, when the element has no system.
    std::vector<uint8_t> get_header() const;
    // The same 8 bytes into out; false, with the message, without a system.
    bool write_header(uint8_t* out) const;
    // Header and payload; empty, with a message, when longer than max_packet_size.
    std::vector<uint8_t> get_packet() const;
    std::string to_string() const;
};

// One downlink packet header as it travels (8 bytes, big-endian).
struct DownlinkHeader {
    uint8_t system_code = 0;
    uint16_t packets_per_frame = 0;
    uint16_t this_packet_index = 0;
    uint8_t type = 0;
};
// False when the packet is shorter than the header.
bool parse_downlink_header(const std::vector<uint8_t>& packet, DownlinkHeader& header);
// Puts one frame back together from its packets (whole datagrams, header included), given in any order.
// Fails, with the reason in *problem when given, unless the packets carry indices 1..N exactly once, where N is their
// common packets_per_frame, and share one system code and type. frame is left unchanged on failure.
bool reassemble_frame(const std::vector<std::vector<uint8_t>>& packets, std::vector<uint8_t>& frame,
                      std::string* problem = nullptr);

// Assembles one frame of a remote ring buffer from successive read replies,
// stripping each reply's protocol bytes (sizes from the system's link
// descriptor). The frame never grows beyond frame_size: a packet that would
// overrun it is cut, and the frame is then complete.
class PacketFramer {
public:
    uint32_t static_strip_header_size = 0;
    uint32_t initial_strip_header_size = 0;
    uint32_t subsequent_strip_header_size = 0;
    uint32_t static_strip_footer_size = 0;
    uint32_t initial_strip_footer_size = 0;
    uint32_t subsequent_strip_footer_size = 0;
    // Packets of the link's maximum payload that one frame spans; 0 when the
    // link has no descriptor or no payload size. Only printed.
    uint32_t packets_per_frame = 0;
    uint32_t packet_counter = 0;
    uint32_t frame_size = 0;
    std::vector<uint8_t> frame;
    bool frame_done = false;
    System& system;
    RING_BUFFER_TYPE_OPTIONS type;

    PacketFramer(System& system, RING_BUFFER_TYPE_OPTIONS type);

    // Strips one packet and appends its data. Refused, with a message, once
    // the frame is complete; a packet shorter than its protocol bytes is
    // dropped with a message.
    void push_to_frame(const std::vector<uint8_t>& packet);
    // The same for a packet in memory the caller keeps (a reused reply buffer).
    void push_to_frame(const uint8_t* packet, std::size_t size);
    // True when frame holds exactly frame_size bytes.
    bool check_frame_done() const;
    std::vector<uint8_t> get_frame() const { return frame; }
    // Keeps the capacity reserved for the frame.
    void clear_frame();
    // Throws away a frame that was never completed, so the next readout
    // starts a fresh one: the bytes dropped, 0 when the framer was empty.
    std::size_t drop_partial_frame();
    std::string to_string() const;
};

// Cuts one finished frame into downlink packets of at most max_packet_size
// bytes, numbered 1..N in the order they are popped.
class FramePacketizer {
public:
    uint32_t header_size = DownlinkBufferElement::HEADER_SIZE;
    // The frame being cut; what is left of it starts at `offset`. Taking a
    // packet moves the offset, so cutting a frame costs one pass over it
    // rather than one shift of the rest per packet.
    std::vector<uint8_t> frame;
    std::size_t offset = 0;
    uint32_t max_packet_size = 0;
    uint32_t packets_remaining_in_frame = 0;
    uint32_t packets_per_frame = 0;
    System* system;  // not owned
    RING_BUFFER_TYPE_OPTIONS type;

    // Without an Ethernet descriptor on destination, or with a
    // max_payload_bytes of 8 or less, the packetizer reports it and refuses
    // every frame.
    FramePacketizer(System& system, System& destination, RING_BUFFER_TYPE_OPTIONS type);

    // Replaces any rest of an earlier frame. A frame that cannot be cut into
    // at most 65535 packets (the header's count) is refused with a message
    // and the packetizer is left empty.
    void set_frame(std::vector<uint8_t> new_frame);
    // As set_frame, trading buffers with the caller instead of copying: the
    // caller gets this packetizer's old buffer back, emptied, with its
    // capacity. A refused frame stays with the caller.
    void take_frame(std::vector<uint8_t>& new_frame);
    bool frame_emptied() const { return offset >= frame.size(); }
    std::size_t bytes_left() const { return frame.size() - std::min(offset, frame.size()); }
    // The next at most max_packet_size - header_size bytes of the frame.
    std::vector<uint8_t> pop_payload();
    // The next packet; one with an empty payload once the frame is used up.
    DownlinkBufferElement pop_buffer_element();
    std::string to_string() const;

private:
    bool accepts_frame(std::size_t size);
};

// ---------------------------------------------------------------- system manager

// What the transport refused or lost in one system's exchanges. Each event
// is also reported when it happens; the record says how often, for the
// operators and the tests.
struct ExchangeCounters {
    uint64_t timeouts = 0;          // read attempts that brought nothing within their limit
    uint64_t stale_drains = 0;      // requests before which bytes of an earlier exchange were waiting
    uint64_t stale_bytes = 0;       // those bytes, read off and discarded
    uint64_t bad_replies = 0;       // replies refused: length, header, CRC or data length wrong
    uint64_t stale_replies = 0;     // RMAP replies to an earlier command (another transaction identifier), dropped
    uint64_t status_errors = 0;     // RMAP replies with a status other than 0
    uint64_t frames_dropped = 0;    // partial frames thrown away after a failed block
    uint64_t requests_skipped = 0;  // requests not sent: too little of the system's slice was left
    uint64_t packets_withheld = 0;  // packets of several replies not sent because one of them was missing
    uint64_t uplink_rejected = 0;   // uplink datagrams refused (the uplink system's record), by reason:
    uint64_t uplink_not_from_ground = 0;   // not from the ground station's address
    uint64_t uplink_wrong_length = 0;      // not exactly a system code and a command code
    uint64_t uplink_unknown_system = 0;    // no commandable system has that code
    uint64_t uplink_unknown_command = 0;   // the system has no command of that code
    uint64_t uplink_dropped = 0;    // uplink datagrams discarded unread over the per-slice bound
    uint64_t frames_read = 0;       // ring-buffer frames read whole and queued
    uint64_t missing_replies = 0;   // commands that asked for a reply and got none they could use
    uint64_t commands_skipped = 0;  // commands not sent: their link was down

    // "ExchangeCounters::" and one "\n\t" line per field.
    std::string to_string() const;
};

// The run-time record of one system, passed by reference to every transport
// operation. Refers to, and does not own, its System, Timing, framers and
// packetizers; a copy shares them and copies the maps.
class SystemManager {
public:
    System& system;
    Timing* timing = nullptr;
    // 0 not yet brought up, 1 CdTe canister present, 4 brought up, 7 abandoned.
    uint8_t system_state = 0;
    bool read_ql_next = false;
    std::unordered_map<RING_BUFFER_TYPE_OPTIONS, uint32_t> last_write_pointer;
    std::unordered_map<RING_BUFFER_TYPE_OPTIONS, FramePacketizer*> frame_packetizers;
    std::unordered_map<RING_BUFFER_TYPE_OPTIONS, PacketFramer*> packet_framers;
    ExchangeCounters counters;
    // While set, the end of the slice the system's work must keep within:
    // every wait on its stream links (a read attempt, a request write, the
    // wait for an owed reply) is cut to it, and a request that would find
    // less than LinkLimits::LEAST_FOR_EXCHANGE left is not sent (counted in
    // requests_skipped).
    std::optional<std::chrono::steady_clock::time_point> work_until;

    explicit SystemManager(System& system);

    // Each replaces any earlier entry.
    void add_frame_packetizer(RING_BUFFER_TYPE_OPTIONS type, FramePacketizer* packetizer);
    void add_packet_framer(RING_BUFFER_TYPE_OPTIONS type, PacketFramer* framer);
    void add_timing(Timing* new_timing);

    // Both report and throw std::runtime_error("no key in map") for a type
    // without an entry.
    PacketFramer* get_packet_framer(RING_BUFFER_TYPE_OPTIONS type);
    FramePacketizer* get_frame_packetizer(RING_BUFFER_TYPE_OPTIONS type);
};
