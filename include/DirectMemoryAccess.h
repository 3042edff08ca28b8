// Geometry of one remote ring buffer in a detector's memory.
#pragma once

#include <cstdint>

#include "Parameters.h"

// Carries a ring's layout as plain public values with no checks in the class; a
// default-constructed object is all zeros with type NONE.
class RingBufferParameters {
public:
    uint32_t frame_size_bytes = 0;
    uint32_t start_address = 0;
    uint32_t frames_per_ring = 0;
    uint32_t write_pointer_address = 0;
    uint32_t write_pointer_width_bytes = 0;
    // NONE is 255 while 0 is PC, so zero-filling would select a real type.
    RING_BUFFER_TYPE_OPTIONS type = RING_BUFFER_TYPE_OPTIONS::NONE;

    RingBufferParameters() = default;
    RingBufferParameters(uint32_t frame_size_bytes, uint32_t start_address, uint32_t frames_per_ring,
                         uint32_t write_pointer_address, uint32_t write_pointer_width_bytes,
                         RING_BUFFER_TYPE_OPTIONS type);

    bool operator==(const RingBufferParameters& other) const;
    // Negates operator==, so the two cannot disagree.
    bool operator!=(const RingBufferParameters& other) const { return !(*this == other); }
};
