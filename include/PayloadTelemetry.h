// The program's reports on itself, downlinked beside the detectors' data:
// its housekeeping (STATUS), the verification stages of every ground
// command (VERIFY) and its events (EVENT). Each travels as one downlink
// packet from the program's own system (the "formatter" entry's code),
// header as every other packet (packets_per_frame 1, index 1) with one of
// the report types below in the type byte. They are a vocabulary of their
// own beside RING_BUFFER_TYPE_OPTIONS: no ring buffer is keyed or named by
// them, and ground equipment that knows only the data types skips them.
//
// Every payload opens the same way, then carries its own fields:
//   0  4  slice time stamp, time() low 32 bits (as the other packets)
//   4  2  sequence count of this report type, wrapping at 65536
//
// STATUS, one per cycle (L links, S systems, both counts in the packet):
//   6  1  major version          12  4  uptime, s
//   7  1  minor version          16  4  cycles completed
//   8  1  patch version          20  2  downlink queue depth
//   9  1  L                      22  4  downlink packets dropped
//  10  1  S                      26  4  uplink datagrams accepted
//  11  1  0x00                   30 20  uplink refused, one 4-byte count per
//                                       reason 0x01..0x05, in that order
//  50  4  log records written    54  4  log records lost
//  58  L x 22  link blocks, then S x 39 system blocks:
//   link:   0 1 link id (LINK value)   system: 0 1 system code
//           1 1 state: 1 up, 0 down            1 4 frames read
//           2 4 seconds in that state          5 4 frames dropped
//           6 4 failures (times down)          9 4 time-outs
//          10 4 reconnects                    13 4 refused replies
//          14 4 datagrams refused             17 4 stale replies
//          18 4 packets dropped               21 4 missing replies
//                                             25 4 skipped commands
//                                             29 4 slices
//                                             33 4 overruns
//                                             37 2 worst lateness of the
//                                                  last minute, ms
//
// VERIFY, one per stage of one ground command:
//   6  1  stage (VERIFY_STAGE)
//   7  1  the command's system code (uplink byte 0)
//   8  1  the command's command code (uplink byte 1)
//   9  2  command number: the sequence count given at its acceptance (or
//         refusal), carried by every later stage of the same command
//  11  1  accepted: system code of the queue it was filed in;
//         refused, failed: REASON; forwarded, completed: 0x00
//  12  4  completed: full length of the device's reply; else 0
//  16  1  completed: reply bytes that follow, at most 64; else 0
//  17  n  the first n bytes of the reply
//
// EVENT, one per report of the error print, flood-limited per cycle:
//   6  1  severity, the syslog number (3 error, 4 warning, 6 notice)
//   7  1  system code the event concerns (the program's own for itself)
//   8  1  text length n, at most 200
//   9  n  text, no line end
//
// Counters are the low 32 bits of the program's 64-bit counters; times and
// counts that do not fit their field are held at the field's maximum.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>


enum class REPORT_TYPE : uint8_t {
    STATUS = 0x20,
    VERIFY = 0x21,
    EVENT = 0x22,
};
// "status", "verify", "event"; "" for any other byte.
std::string report_type_name(uint8_t type);

enum class VERIFY_STAGE : uint8_t {
    ACCEPTED = 1,
    REFUSED = 2,
    FORWARDED = 3,
    COMPLETED = 4,
    FAILED = 5,
};
// "accepted", "refused", "forwarded", "completed", "failed"; "" otherwise.
std::string verify_stage_name(uint8_t stage);

// Why a ground command was refused at reception (0x01..0x05) or failed
// after it was accepted (0x10..).
enum class REASON : uint8_t {
    NONE = 0x00,
    NOT_FROM_GROUND = 0x01,
    WRONG_LENGTH = 0x02,
    UNKNOWN_SYSTEM = 0x03,
    UNKNOWN_COMMAND = 0x04,
    QUEUE_FULL = 0x05,
    TIMEOUT = 0x10,
    LINK_DOWN = 0x11,
    REPLY_REFUSED = 0x12,
    NOT_SENDABLE = 0x13,  // no path for it: wrong command type for the link, or not forwarded
};
// "not from the ground station", "wrong length", "unknown system",
// "unknown command", "queue full", "time-out", "link down", "refused reply",
// "cannot be sent on its link"; "" otherwise.
std::string reason_text(uint8_t reason);
inline constexpr std::size_t REFUSAL_KINDS = 5;  // reasons 0x01..0x05

// Which of the reports the program sends: the "telemetry" object of the
// "formatter" entry, every flag optional and false when absent; the limit
// DEFAULT_EVENTS_PER_CYCLE when absent. With no flag on, the downlink is
// what it is without reports.
struct TelemetrySettings {
    static constexpr unsigned DEFAULT_EVENTS_PER_CYCLE = 8;
    static constexpr unsigned MAX_EVENTS_PER_CYCLE = 1000;

    bool status = false;
    bool command_reports = false;
    bool events = false;
    unsigned events_per_cycle = DEFAULT_EVENTS_PER_CYCLE;

    bool any() const { return status || command_reports || events; }
};
// Reads "telemetry" from the program's entry (absent: all off). A value of
// the wrong kind, or an unknown key, is appended to problems.
TelemetrySettings telemetry_settings_from(const nlohmann::json& program_entry, std::vector<std::string>& problems);

namespace telemetry {

inline constexpr std::size_t COMMON_BYTES = 6;
inline constexpr std::size_t STATUS_FIXED_BYTES = 58;
inline constexpr std::size_t STATUS_LINK_BYTES = 22;
inline constexpr std::size_t STATUS_SYSTEM_BYTES = 39;
inline constexpr std::size_t VERIFY_FIXED_BYTES = 17;
inline constexpr std::size_t VERIFY_EXCERPT_MAX = 64;
inline constexpr std::size_t EVENT_FIXED_BYTES = 9;
inline constexpr std::size_t EVENT_TEXT_MAX = 200;

// Severities of EVENT, the syslog numbers the console uses as well.
inline constexpr uint8_t SEVERITY_ERROR = 3;
inline constexpr uint8_t SEVERITY_WARNING = 4;
inline constexpr uint8_t SEVERITY_NOTICE = 6;

struct StatusLink {
    uint8_t id = 0;
    bool up = false;
    uint32_t seconds_in_state = 0;
    uint32_t failures = 0;
    uint32_t reconnects = 0;
    uint32_t datagrams_refused = 0;
    uint32_t packets_dropped = 0;
    bool operator==(const StatusLink& other) const;
};

struct StatusSystem {
    uint8_t code = 0;
    uint32_t frames_read = 0;
    uint32_t frames_dropped = 0;
    uint32_t timeouts = 0;
    uint32_t refused_replies = 0;
    uint32_t stale_replies = 0;
    uint32_t missing_replies = 0;
    uint32_t skipped_commands = 0;
    uint32_t slices = 0;
    uint32_t overruns = 0;
    uint16_t worst_lateness_ms = 0;
    bool operator==(const StatusSystem& other) const;
};

struct Status {
    uint32_t time_stamp = 0;
    uint16_t sequence = 0;
    uint8_t version_major = 0;
    uint8_t version_minor = 0;
    uint8_t version_patch = 0;
    uint32_t uptime_s = 0;
    uint32_t cycles = 0;
    uint16_t downlink_queue_depth = 0;
    uint32_t downlink_dropped = 0;
    uint32_t uplink_accepted = 0;
    std::array<uint32_t, REFUSAL_KINDS> uplink_refused{};  // by reason 0x01..0x05
    uint32_t log_records_written = 0;
    uint32_t log_records_lost = 0;
    std::vector<StatusLink> links;      // at most 255
    std::vector<StatusSystem> systems;  // at most 255
};

struct Verify {
    uint32_t time_stamp = 0;
    uint16_t sequence = 0;
    VERIFY_STAGE stage = VERIFY_STAGE::ACCEPTED;
    uint8_t system_code = 0;
    uint8_t command_code = 0;
    uint16_t command_number = 0;
    uint8_t detail = 0;  // queue code or REASON, by stage
    uint32_t reply_length = 0;
    std::vector<uint8_t> reply_excerpt;  // at most VERIFY_EXCERPT_MAX
};

struct Event {
    uint32_t time_stamp = 0;
    uint16_t sequence = 0;
    uint8_t severity = SEVERITY_ERROR;
    uint8_t system_code = 0;
    std::string text;  // at most EVENT_TEXT_MAX bytes
};

// Payloads (what follows the 8-byte downlink header). Link and system
// lists past 255 entries, excerpts past 64 bytes and texts past 200 bytes
// are cut, never written past their fields.
std::vector<uint8_t> status_payload(const Status& status);
std::vector<uint8_t> verify_payload(const Verify& verify);
std::vector<uint8_t> event_payload(const Event& event);
inline std::size_t status_payload_size(std::size_t links, std::size_t systems) {
    return STATUS_FIXED_BYTES + links * STATUS_LINK_BYTES + systems * STATUS_SYSTEM_BYTES;
}

// Parsers of the same payloads: false, leaving out unspecified, when the
// bytes are too short for what they announce, longer than that, or carry
// a stage, an excerpt or a text length out of its range.
bool parse_status(const std::vector<uint8_t>& payload, Status& out);
bool parse_verify(const std::vector<uint8_t>& payload, Verify& out);
bool parse_event(const std::vector<uint8_t>& payload, Event& out);

// A whole downlink packet: header (source code, 1 of 1, type, 0x0000)
// followed by the payload.
std::vector<uint8_t> report_packet(uint8_t source_code, REPORT_TYPE type, const std::vector<uint8_t>& payload);

// Next sequence count of each report type, from 0, wrapping.
class SequenceCounts {
public:
    uint16_t next(REPORT_TYPE type);

private:
    std::array<uint16_t, 3> counts{};
};

// Low 32 bits of a counter; a value past the field held at its maximum.
uint32_t low32(uint64_t counter);
uint32_t saturate32(uint64_t value);
uint16_t saturate16(uint64_t value);


}  // namespace telemetry
