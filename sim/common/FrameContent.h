// The content of every detector frame the simulator writes into a ring
// buffer, as a pure function of (system code, buffer type, frame counter),
// so that the ground tool can check a frame it receives on its own.
//
// Frame layout (big-endian):
//   offset 0  4  magic 'S' 'I' 'M' 'F'
//   offset 4  1  system code
//   offset 5  1  buffer type (RING_BUFFER_TYPE_OPTIONS value)
//   offset 6  4  frame counter
//   offset 10 2  0x00 0x00
//   offset 12 .. pseudo-random bytes seeded by the three fields above
// A frame shorter than the header holds the first bytes of the header only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

inline constexpr std::size_t FRAME_HEADER_SIZE = 12;

std::vector<uint8_t> make_frame(uint8_t system_code, uint8_t type, uint32_t counter, std::size_t frame_size);

struct FrameCheck {
    bool ok = false;
    uint8_t system_code = 0;
    uint8_t type = 0;
    uint32_t counter = 0;
    std::string problem;  // empty when ok
};

// Checks a received frame against the content its own header names, and
// that the header names the expected system and type.
FrameCheck check_frame(const std::vector<uint8_t>& frame, uint8_t expected_system_code, uint8_t expected_type);

}  // namespace sim
