// Puts ring-buffer frames back together from the stream of downlink packets
// of one (system, type), and checks each against the simulator's content.
//
// The stream is taken as it comes, with no timer:
//   - a packet with index 1 starts a frame; a frame still open then is
//     closed: "incomplete" when packets are missing (and no index was at fault);
//   - the frame is closed as soon as it holds indices 1..N (N its
//     packets_per_frame), reassembled and checked: "good" or "bad";
//   - a packet that starts no frame (its index-1 packet was lost) opens a
//     frame that can only end "incomplete";
//   - a duplicate index, a changed packet count or an index above the count
//     makes the frame "bad". An over-long frame (more packets than its count)
//     closes as soon as 1..N are there, and its excess packets then arrive
//     with no frame open: each is reported as a "bad" stray packet;
//   - packets out of index order within one frame are put back in order
//     (UDP may reorder); the outcome notes it;
//   - at the end of the run an open frame is closed "incomplete".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Buffers.h"

namespace ground {

struct FrameOutcome {
    std::string status;  // "good", "bad" or "incomplete"
    std::string problem;
    // From the frame's own header, when its first bytes arrived.
    std::optional<uint32_t> counter;
    // Bytes the frame holds (the payloads received, for an incomplete one).
    std::size_t size = 0;
    uint16_t packets_received = 0;
    uint16_t packets_per_frame = 0;
    // Packets arrived out of index order (the frame is still put together by index).
    bool reordered = false;
    // The reassembled frame; empty unless every packet arrived.
    std::vector<uint8_t> frame;
};

// The counter of the simulator frame whose first bytes payload holds, when
// they are that frame's content for (system_code, type); nothing otherwise.
std::optional<uint32_t> first_packet_counter(const std::vector<uint8_t>& payload, uint8_t system_code, uint8_t type);

class FrameTracker {
public:
    uint8_t system_code = 0;
    uint8_t type = 0;

    FrameTracker(uint8_t system_code, uint8_t type);

    // Takes one datagram of this stream (header already parsed); appends the
    // outcome of every frame it closes.
    void push(const DownlinkHeader& header, const std::vector<uint8_t>& datagram, std::vector<FrameOutcome>& closed);
    // Closes the open frame, if any, as incomplete.
    void flush(std::vector<FrameOutcome>& closed);
    bool frame_open() const { return open; }

private:
    bool open = false;
    uint16_t count = 0;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<bool> seen;
    uint16_t received = 0;
    uint16_t last_index = 0;
    bool reordered = false;
    std::vector<std::string> problems;

    void start(uint16_t packets_per_frame);
    void close(std::vector<FrameOutcome>& closed);
    FrameOutcome finish_complete();
    FrameOutcome finish_incomplete() const;
    std::optional<uint32_t> counter_from_first_packet() const;
};

}  // namespace ground
