// The detectors' ring writers and write pointers, and the registers seeded in a target's memory.
#include "Detectors.h"

#include "FrameContent.h"
#include "RawDevice.h"

namespace sim {

// Width 0 means 4 bytes, and anything above 8 is cut to 8. 0x12345678 in 4 bytes is 78 56 34 12
// little-endian and 12 34 56 78 otherwise. Narrower pointers keep the low bytes, wider ones are
// padded with zeros at the high end.
std::vector<uint8_t> RingWriter::pointer_bytes(uint32_t value) const {
    const uint32_t width =
        params.write_pointer_width_bytes == 0 ? 4 : std::min<uint32_t>(params.write_pointer_width_bytes, 8);
    std::vector<uint8_t> out(width, 0x00);
    for (uint32_t i = 0; i < width && i < 4; ++i) {
        const uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
        if (pointer_little_endian) out[i] = byte;
        else out[width - 1 - i] = byte;
    }
    return out;
}

uint32_t RingWriter::write_next() {
    uint32_t used = 0;
    // Frame, pointer and counter change as one step, so a reader using the same lock never finds
    // the pointer ahead of its frame.
    target.memory.atomically([&] {
        used = counter.load();
        const uint32_t slots = params.frames_per_ring == 0 ? 1 : params.frames_per_ring;
        // With 4 frames per ring, frame 5 goes to slot 1. The pointer then holds the start of this
        // frame, not of the next free slot.
        const uint32_t start = params.start_address + (used % slots) * params.frame_size_bytes;
        target.memory.write(start,
                            make_frame(target.code, static_cast<uint8_t>(params.type), used, params.frame_size_bytes));
        target.memory.write(params.write_pointer_address, pointer_bytes(start));
        counter.store(used + 1);
    });
    return used;
}

bool RingWriter::overlaps(uint32_t address, uint32_t length) const {
    // Ranges exclude their end, so neighbours that only touch don't intersect. The sums are 64-bit
    // so that a range near the top of the 32-bit space doesn't wrap.
    auto intersects = [&](uint64_t from, uint64_t size) {
        return uint64_t(address) < from + size && from < uint64_t(address) + length;
    };
    const uint64_t ring_size = uint64_t(params.frame_size_bytes) * std::max<uint32_t>(params.frames_per_ring, 1);
    return intersects(params.start_address, ring_size) ||
           intersects(params.write_pointer_address, std::max<uint32_t>(params.write_pointer_width_bytes, 4));
}

void seed_registers(RmapTarget& target, const std::vector<RingWriter*>& rings) {
    for (const RmapTarget::TableEntry& entry : target.table) {
        if (!entry.read || entry.length == 0 || entry.length > RmapTarget::MAX_READ) continue;
        bool clash = false;
        for (const RingWriter* ring : rings) {
            // Rings of other targets are ignored, as they write to another memory. A clashing
            // entry is left unseeded so that register values don't overwrite frames or pointers.
            if (&ring->target == &target && ring->overlaps(entry.address, entry.length)) clash = true;
        }
        if (!clash) target.memory.write(entry.address, RawDevice::reply_values(entry.code, entry.length, 0));
    }
}

std::optional<RmapTarget::TableEntry> read_entry(const RmapTarget& target, uint8_t code) {
    for (const RmapTarget::TableEntry& entry : target.table) {
        if (entry.code == code && entry.read) return entry;
    }
    return std::nullopt;
}

}  // namespace sim
