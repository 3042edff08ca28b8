// What the detectors do to their own memory: write frames into their ring
// buffers and announce each through the write pointer, and keep the
// registers that commands read filled with plausible values.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "DirectMemoryAccess.h"
#include "RmapTarget.h"

namespace sim {

class RingWriter {
public:
    RingWriter(RmapTarget& target, RingBufferParameters params, bool pointer_little_endian)
        : target(target), params(params), pointer_little_endian(pointer_little_endian) {}

    RmapTarget& target;
    const RingBufferParameters params;
    // The CMOS cameras keep their pointer least significant byte first.
    const bool pointer_little_endian;

    // Writes frame number frames_written() into the next slot, then sets
    // the write pointer to that slot's start address, as one step for a
    // reader. Returns the frame counter used.
    uint32_t write_next();
    uint32_t frames_written() const { return counter.load(); }

    // Write pointer bytes for a value, in this ring's byte order.
    std::vector<uint8_t> pointer_bytes(uint32_t value) const;
    bool overlaps(uint32_t address, uint32_t length) const;

private:
    std::atomic<uint32_t> counter{0};
};

// Fills every read command's register of a target with plausible values,
// leaving alone what overlaps a ring buffer or write pointer.
void seed_registers(RmapTarget& target, const std::vector<RingWriter*>& rings);

// The table entry of code, if the target has one that reads.
std::optional<RmapTarget::TableEntry> read_entry(const RmapTarget& target, uint8_t code);

}  // namespace sim
