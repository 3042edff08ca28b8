// Decoding of the downlink payloads that carry housekeeping values rather
// than ring-buffer frames. The payload of a stamped packet (big-endian):
//
//   offset size  content
//   0      2     prefix: 01 00 / 02 00 (RTD), 04 00 (POW), 07 00 (INTRO),
//                or the timepix system code and 00 (TPX)
//   2      4     time stamp, seconds since 1970, low 32 bits
//   6      ...   reply bytes of the polled commands, one after the other
//
// A detector HK payload is the reply of one command, with no prefix and no
// time stamp. The lengths the replies should have come from the command
// tables, so the layouts are built from the configuration (make_layouts).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Commanding.h"

namespace ground {

// One command reply inside a payload.
struct ReplyPart {
    uint8_t command_code = 0;
    std::string name;
    uint32_t length = 0;
};

// What one prefix announces: the replies behind it, in order. With
// fixed_length the reply part must be exactly their total length (the
// Timepix packet pads or cuts every reply to its table length).
struct StampedLayout {
    std::vector<uint8_t> prefix;
    std::vector<ReplyPart> parts;
    bool fixed_length = false;
    // The system whose replies these are, when the configuration has it.
    std::optional<uint8_t> system_code;
};

// Layouts per downlink type value, and the HK command per source system code.
struct HousekeepingLayouts {
    std::map<uint8_t, std::vector<StampedLayout>> stamped;
    std::map<uint8_t, ReplyPart> detector_hk;
};

struct HousekeepingRecord {
    std::vector<uint8_t> prefix;
    std::optional<uint32_t> timestamp;
    std::vector<uint8_t> reply;
    // The reply cut into its commands' replies; empty when its length does
    // not match the table's lengths.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> parts;
    // Empty when the payload matches its layout.
    std::string problem;
};

inline constexpr std::size_t STAMP_PREFIX_SIZE = 2;
inline constexpr std::size_t STAMP_TIME_SIZE = 4;
inline constexpr std::size_t STAMP_HEADER_SIZE = STAMP_PREFIX_SIZE + STAMP_TIME_SIZE;

// The length of command's reply as its own type measures it: serial for a
// Timepix command, Ethernet or SpaceWire for the others.
uint32_t reply_length(const Command& command);

// The layouts of the management cycle's packets, reply lengths taken from
// deck (a command missing from its table gets length 0 and the name "?").
HousekeepingLayouts make_layouts(const CommandDeck& deck);

// Every reply part the downlink carries, with the code of its system.
std::vector<std::pair<uint8_t, ReplyPart>> carried_parts(const HousekeepingLayouts& layouts);

// True for the types whose packets are decoded here whatever their header
// says (RTD, POW, INTRO, TPX).
bool is_stamped_type(uint8_t type);

// Decodes a stamped payload of the given type by its prefix.
HousekeepingRecord decode_stamped(const HousekeepingLayouts& layouts, uint8_t type, const std::vector<uint8_t>& payload);
// Decodes a detector HK reply of the system with code system_code.
HousekeepingRecord decode_detector_hk(const HousekeepingLayouts& layouts, uint8_t system_code,
                                      const std::vector<uint8_t>& payload);

// Lowercase hex digits, no separators.
std::string to_hex_string(const std::vector<uint8_t>& bytes);
// The same digits appended to text.
void append_hex(std::string& text, const std::vector<uint8_t>& bytes);

}  // namespace ground
