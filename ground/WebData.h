// What the quick-look page shows, as JSON: the live counts (with frame
// rates over the last seconds), the housekeeping values over time, and the
// command tables for the page's command form. The housekeeping history
// holds each named reply part cut into 16-bit big-endian raw counts (a
// trailing odd byte counts alone); it keeps the last HISTORY_SAMPLES parts,
// so its memory is bounded however long the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "RecordHooks.h"
#include "Recorder.h"
#include "ReportBoard.h"

namespace ground {

struct HousekeepingSample {
    uint64_t seq = 0;
    double t = 0;
    std::string stream;  // "<system>/<type>"
    std::string part;    // the command's name
    std::vector<uint32_t> counts;
};

class WebData {
public:
    static constexpr std::size_t HISTORY_SAMPLES = 20000;
    static constexpr std::size_t SAMPLES_PER_ANSWER = 4000;
    static constexpr std::size_t RATE_WINDOW = 10;  // samples of the frame counts, one a second

    // reports, when given, adds the payload's reports on itself to status().
    WebData(const Recorder& recorder, const Setup& setup, const ReportBoard* reports = nullptr);

    // Feeds the housekeeping history.
    RecordHooks hooks();
    // Takes one sample of the frame counts, for the rates; called once a second.
    void sample_counts(std::chrono::steady_clock::time_point now);

    // With reports, "payload" holds ReportBoard::json(now): the latest STATUS
    // (null before one came), the latest commands with their stages, the
    // latest events, and a note for each empty section saying why.
    nlohmann::json status(const std::string& listening, double uptime, const std::string& last_command,
                          double now = 0) const;
    // Samples with seq above after, oldest first, at most SAMPLES_PER_ANSWER;
    // "next" is the seq to ask after next time.
    nlohmann::json housekeeping_since(uint64_t after) const;
    // Per system with a command table: its name, code and commands (name, code), by code.
    nlohmann::json command_tables() const;
    // True when system is a configured system's exact name and command an
    // exact command name in that system's table.
    bool in_tables(const std::string& system, const std::string& command) const;
    // True when that command's table marks it hazardous.
    bool hazardous(const std::string& system, const std::string& command) const;

private:
    const Recorder& recorder;
    const Setup& setup;
    const ReportBoard* reports;
    std::deque<HousekeepingSample> history;
    uint64_t next_seq = 1;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::map<std::string, uint64_t>>> counts;

    void add_housekeeping(const HousekeepingEvent& event);
    // (system code, command code) of an exact system and command name.
    std::optional<std::pair<uint8_t, uint8_t>> find_command(const std::string& system, const std::string& command) const;
};

// The 16-bit big-endian counts of bytes; an odd last byte is a count of its own.
std::vector<uint32_t> raw_counts(const std::vector<uint8_t>& bytes);

}  // namespace ground
