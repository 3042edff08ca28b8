// Comparing ring-buffer geometries.
#include "DirectMemoryAccess.h"

// Parameters share the members' names: in the initializer list the name outside the parentheses is
// the member, the one inside the parameter. Values are stored as given, with no range check.
RingBufferParameters::RingBufferParameters(uint32_t frame_size_bytes, uint32_t start_address, uint32_t frames_per_ring,
                                           uint32_t write_pointer_address, uint32_t write_pointer_width_bytes,
                                           RING_BUFFER_TYPE_OPTIONS type)
    : frame_size_bytes(frame_size_bytes),
      start_address(start_address),
      frames_per_ring(frames_per_ring),
      write_pointer_address(write_pointer_address),
      write_pointer_width_bytes(write_pointer_width_bytes),
      type(type) {}

bool RingBufferParameters::operator==(const RingBufferParameters& other) const {
    // Equal only if all six values match: two rings alike but for start_address differ. A field
    // added later needs its own term here.
    return frame_size_bytes == other.frame_size_bytes && start_address == other.start_address &&
           frames_per_ring == other.frames_per_ring && write_pointer_address == other.write_pointer_address &&
           write_pointer_width_bytes == other.write_pointer_width_bytes && type == other.type;
}
