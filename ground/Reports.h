// The payload's reports on itself, as the ground station reads them: STATUS,
// VERIFY and EVENT packets (types 0x20-0x22, layouts in PayloadTelemetry.h)
// decoded into records, their text for an operator, and the per-type
// sequence counts checked for gaps, so a lost report shows.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "PayloadTelemetry.h"

namespace ground {

// True for the report types.
bool is_report_type(uint8_t type);

// One report as decoded. fields holds its values by name (codes as numbers;
// name_of, when given, adds the names of system codes); problem is set,
// and fields empty, when the payload does not parse as its type.
struct ReportRecord {
    uint8_t type = 0;
    std::string kind;  // "status", "verify", "event"
    std::optional<uint16_t> sequence;
    nlohmann::json fields = nlohmann::json::object();
    std::string problem;
    // The parsed report of its kind, when it parsed.
    std::optional<telemetry::Status> status;
    std::optional<telemetry::Verify> verify;
    std::optional<telemetry::Event> event;
};

using SystemNamer = std::function<std::string(uint8_t)>;

ReportRecord decode_report(uint8_t type, const std::vector<uint8_t>& payload, const SystemNamer& name_of = {});

// A stage as an operator reads it: "accepted", "forwarded",
// "completed: reply 8 bytes 0a 1b ...", "refused: unknown command",
// "failed: time-out".
std::string verify_text(const telemetry::Verify& verify);

// Name of a link id of STATUS ("bridge", ..., "downlink"), or its number.
std::string link_name(uint8_t id);

// Follows one ground command through its VERIFY reports: the first
// acceptance or refusal of the command's two bytes after it was sent gives
// its command number, and the later stages are those with that number.
// Reports of other commands are not its own.
class CommandWait {
public:
    CommandWait(uint8_t system_code, uint8_t command_code) : system_code(system_code), command_code(command_code) {}

    // True when the report is a stage of this command; line is its text.
    bool take(const telemetry::Verify& verify, std::string& line);
    // Refused, completed or failed: no stage follows.
    bool finished() const { return done; }
    bool completed() const { return done && ok; }

private:
    uint8_t system_code;
    uint8_t command_code;
    std::optional<uint16_t> number;
    bool done = false;
    bool ok = false;
};

// The gaps in each report type's sequence count: missed() tells how many
// reports of that type were skipped before this one (0 for the first seen;
// a count that goes back, as after a restart, starts over).
class ReportSequences {
public:
    uint64_t missed(uint8_t type, uint16_t sequence);
    uint64_t missed_total() const { return total; }

private:
    std::array<std::optional<uint16_t>, 3> last{};
    uint64_t total = 0;
};

}  // namespace ground
