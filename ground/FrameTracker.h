// Puts ring-buffer frames back together from the stream of downlink packets
// of one (system, type), and judges each by its structure: what a real
// payload guarantees, whatever its detectors put in the frames.
//
// The stream is taken as it comes, with no timer:
//   - a packet with index 1 starts a frame; a frame still open then is
//     closed: "incomplete" when packets are missing (and no index was at fault);
//   - the frame is closed as soon as it holds indices 1..N (N its
//     packets_per_frame), reassembled and checked: "good" or "bad";
//   - a count of 0 is a frame of one packet: the program's header gives 0
//     for a message that is not cut from a ring-buffer frame;
//   - a packet that starts no frame (its index-1 packet was lost) opens a
//     frame that can only end "incomplete";
//   - a duplicate index, a changed packet count or an index above the count
//     makes the frame "bad". An over-long frame (more packets than its count)
//     closes as soon as 1..N are there, and its excess packets then arrive
//     with no frame open: each is reported as a "bad" stray packet;
//   - packets out of index order within one frame are put back in order
//     (UDP may reorder); the outcome notes it;
//   - at the end of the run an open frame is closed "incomplete";
//   - the packetizer cuts a frame at the link's payload size, so in a
//     complete frame every packet but the last carries the same number of
//     bytes and the last no more: a frame cut otherwise is "bad";
//   - only when a content check is given (a known pattern, such as the
//     simulator's) is the frame's content judged, and its counter read.
//
// Bound: a tracker holds one open frame of at most max_bytes bytes (payloads
// plus PACKET_OVERHEAD per packet). A packet that would pass it closes the
// frame as "bad" and is itself dropped and counted, so no header (a count of
// 65535, say) can make the station hold more.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Buffers.h"
#include "ContentCheck.h"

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

class FrameTracker {
public:
    // What a held packet costs beyond its payload, for the bound.
    static constexpr std::size_t PACKET_OVERHEAD = 64;

    uint8_t system_code = 0;
    uint8_t type = 0;
    std::size_t max_bytes = 0;
    const ContentCheck* content = nullptr;
    // Packets dropped because the open frame had reached max_bytes.
    uint64_t dropped_over_bound = 0;

    // content: nullptr to judge by structure alone; else outlives the tracker.
    FrameTracker(uint8_t system_code, uint8_t type, std::size_t max_bytes, const ContentCheck* content = nullptr);

    // Takes one datagram of this stream (header already parsed); appends the
    // outcome of every frame it closes.
    void push(const DownlinkHeader& header, const uint8_t* datagram, std::size_t size,
              std::vector<FrameOutcome>& closed);
    // Closes the open frame, if any, as incomplete.
    void flush(std::vector<FrameOutcome>& closed);
    bool frame_open() const { return open; }
    // Bytes the open frame holds, counted as for the bound.
    std::size_t held_bytes() const { return held; }

private:
    bool open = false;
    uint16_t count = 0;
    // Payloads of the open frame in arrival order; the slots beyond `used`
    // keep their capacity for the next frame.
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<uint16_t> indices;
    std::size_t used = 0;
    std::vector<bool> seen;
    uint16_t received = 0;
    uint16_t last_index = 0;
    std::size_t held = 0;
    bool reordered = false;
    std::vector<std::string> problems;

    void start(uint16_t packets_per_frame);
    void close(std::vector<FrameOutcome>& closed);
    FrameOutcome finish_complete();
    FrameOutcome finish_incomplete() const;
    std::optional<uint32_t> counter_from_first_packet() const;
    // "" when every packet but the last (by index) has the first's size.
    std::string cut_problem(const std::vector<std::size_t>& by_index) const;
};

}  // namespace ground
