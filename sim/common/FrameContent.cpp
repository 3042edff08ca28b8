// Making a simulated frame from its system, type and counter, and checking a received one.
#include "FrameContent.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

const uint8_t MAGIC[4] = {'S', 'I', 'M', 'F'};

// splitmix64: cheap, deterministic, and every byte depends on the seed.
uint64_t next_random(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

FrameCheck differs(FrameCheck& check, std::size_t at) {
    check.problem = "frame " + std::to_string(check.counter) + " differs at byte " + std::to_string(at);
    return check;
}

}  // namespace

std::vector<uint8_t> make_frame(uint8_t system_code, uint8_t type, uint32_t counter, std::size_t frame_size) {
    std::vector<uint8_t> header = {MAGIC[0],
                                   MAGIC[1],
                                   MAGIC[2],
                                   MAGIC[3],
                                   system_code,
                                   type,
                                   static_cast<uint8_t>(counter >> 24),
                                   static_cast<uint8_t>(counter >> 16),
                                   static_cast<uint8_t>(counter >> 8),
                                   static_cast<uint8_t>(counter),
                                   0x00,
                                   0x00};
    std::vector<uint8_t> frame(frame_size);
    uint64_t state = (uint64_t{system_code} << 40) | (uint64_t{type} << 32) | counter;
    uint64_t word = 0;
    for (std::size_t i = 0; i < frame_size; ++i) {
        if (i < FRAME_HEADER_SIZE) {
            frame[i] = header[i];
            continue;
        }
        const std::size_t lane = (i - FRAME_HEADER_SIZE) % 8;
        if (lane == 0) {
            word = next_random(state);
        }
        frame[i] = static_cast<uint8_t>(word >> (8 * lane));
    }
    return frame;
}

FrameCheck check_frame(const std::vector<uint8_t>& frame, uint8_t expected_system_code, uint8_t expected_type) {
    FrameCheck check;
    if (frame.size() < FRAME_HEADER_SIZE) {
        check.problem = "frame of " + std::to_string(frame.size()) + " bytes is shorter than its header";
        return check;
    }
    for (int i = 0; i < 4; ++i) {
        if (frame[i] != MAGIC[i]) {
            check.problem = "frame does not start with the simulator's magic";
            return check;
        }
    }
    check.system_code = frame[4];
    check.type = frame[5];
    check.counter = (uint32_t{frame[6]} << 24) | (uint32_t{frame[7]} << 16) | (uint32_t{frame[8]} << 8) | frame[9];
    if (check.system_code != expected_system_code || check.type != expected_type) {
        check.problem = "frame names system " + std::to_string(check.system_code) + " type " +
                        std::to_string(check.type) + ", expected system " + std::to_string(expected_system_code) +
                        " type " + std::to_string(expected_type);
        return check;
    }
    // Compared as it is generated, a word at a time: the ground checks
    // every frame of a fast downlink, so no copy of the frame is made.
    for (std::size_t i = 10; i < FRAME_HEADER_SIZE && i < frame.size(); ++i) {
        if (frame[i] != 0x00) return differs(check, i);
    }
    uint64_t state = (uint64_t{check.system_code} << 40) | (uint64_t{check.type} << 32) | check.counter;
    for (std::size_t i = FRAME_HEADER_SIZE; i < frame.size(); i += 8) {
        const uint64_t word = next_random(state);
        const std::size_t lanes = std::min<std::size_t>(8, frame.size() - i);
        // Lane k of a word is its k-th byte from the low end: in memory
        // order on a little-endian machine, so a whole word compares at once.
        if (lanes == 8 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
            uint64_t got;
            std::memcpy(&got, frame.data() + i, 8);
            if (got == word) continue;
        }
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            if (frame[i + lane] != static_cast<uint8_t>(word >> (8 * lane))) return differs(check, i + lane);
        }
    }
    check.ok = true;
    return check;
}

}  // namespace sim
