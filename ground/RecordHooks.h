// What the recorder hands on, as it records, to whoever else keeps the run:
// the SQLite archive and the web page's history. Every hook may be empty.
// The views point into the recorder's own values and live only for the call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "Decode.h"
#include "Reports.h"

namespace ground {

// One datagram. system, type and the header fields are empty for a datagram
// shorter than the downlink header (kind "bad").
struct PacketEvent {
    double t = 0;
    std::string_view system;
    std::string_view type;
    std::optional<uint16_t> index;
    std::optional<uint16_t> count;
    uint32_t length = 0;
    uint64_t offset = 0;  // into datagrams.bin
    std::string_view kind;
};

// One frame closed, good, bad or incomplete; path is empty unless it was saved.
struct FrameEvent {
    double t = 0;
    std::string_view system;
    std::string_view type;
    std::optional<uint32_t> counter;
    std::string_view status;
    std::string_view problem;
    uint64_t size = 0;
    uint16_t packets = 0;
    uint16_t count = 0;
    std::string_view path;  // relative to the output directory
    uint64_t offset = 0;    // of the frame in path (frames of a stream share one file)
};

// One housekeeping payload, decoded.
struct HousekeepingEvent {
    double t = 0;
    std::string_view system;
    std::string_view type;
    const HousekeepingRecord& record;
    uint8_t system_code = 0;
};

// One report of the payload on itself that parsed; system is the system it
// concerns (the command's for VERIFY, the event's for EVENT, the source's
// for STATUS).
struct ReportEvent {
    double t = 0;
    std::string_view system;
    const ReportRecord& record;
};

struct RecordHooks {
    std::function<void(const PacketEvent&)> packet;
    std::function<void(const FrameEvent&)> frame;
    std::function<void(const HousekeepingEvent&)> housekeeping;
    std::function<void(const ReportEvent&)> report;
};

}  // namespace ground
