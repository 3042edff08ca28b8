// The readout of a detector's ring buffer over the bridge: its write
// pointer, the frame's blocks into the framer, the frame through the
// packetizer onto the downlink queue. A frame that cannot be completed is
// dropped here, whole, and counted: nothing of it is ever appended to
// another frame or sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Buffers.h"
#include "Commanding.h"
#include "GroundLink.h"
#include "Parameters.h"
#include "RmapExchange.h"

struct RingCounters {
    uint64_t frames_read = 0;     // frames read whole and queued
    uint64_t blocks_read = 0;
    uint64_t pointer_reads = 0;   // write pointers read and taken
    uint64_t frames_dropped = 0;  // partial frames thrown away
    uint64_t blocks_read_again = 0;  // blocks whose exchange failed, read once more before the frame was given up

    // "RingCounters::" and one "\n\t" line per field.
    std::string to_string() const;
};

// Data field of a bridge-framed RMAP read reply; empty, with a message,
// when the reply is too short or holds fewer bytes than its data-length
// field promises.
std::vector<uint8_t> read_reply_data(const std::vector<uint8_t>& reply);

class RingReadout {
public:
    RingReadout(RmapExchange& bridge, GroundLink& ground, std::shared_ptr<CommandDeck>& deck,
                const BUILD_VARIANT& variant);

    RingCounters counters;

    // Reads the frame at the remote write pointer when it has moved and
    // queues its packets for the ground. Returns the new pointer, or
    // last_write_pointer unchanged when nothing was queued; the framer is
    // empty after, whatever happened.
    uint32_t transaction(SystemManager& manager, RING_BUFFER_TYPE_OPTIONS type, uint32_t last_write_pointer);
    // One block of a frame: an RMAP read of length bytes at address of the
    // manager's SpaceWire system, whose whole reply (protocol bytes around
    // the data) is then in block_reply(). False, with a message, when the
    // reply did not come whole.
    bool read_block(SystemManager& manager, const std::vector<uint8_t>& address, uint32_t length);
    const ReplyBuffer& block_reply() const { return block_reply_; }

private:
    RmapExchange& bridge_;
    GroundLink& ground_;
    std::shared_ptr<CommandDeck>& deck_;
    const BUILD_VARIANT& variant_;
    // Kept from block to block, so a frame's blocks reuse one allocation.
    ReplyBuffer block_reply_;

    uint32_t read_frame(SystemManager& manager, RING_BUFFER_TYPE_OPTIONS type, uint32_t last_write_pointer);
    bool read_write_pointer(SystemManager& manager, const RingBufferParameters& params, std::vector<uint8_t>& pointer);
    bool read_frame_blocks(SystemManager& manager, const RingBufferParameters& params, uint32_t pointer,
                           PacketFramer& framer);
    // Empties the framer, counts the lost frame and reports it.
    void drop_partial_frame(SystemManager& manager, PacketFramer& framer, const std::string& why);
    bool is_cmos(const System& system) const;
};
