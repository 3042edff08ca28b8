// The payload's reports on itself as points of the operator display: one
// object per link and per counter block from STATUS, the command history
// from VERIFY and the events from EVENT, live from the decoded reports and
// back in time from the archive's status, commands and events tables.
//
//   link.<link>         state (1 up, 0 down), seconds in state, failures, reconnects,
//                       datagrams refused, packets dropped; a down link is in the red
//   counters.<program>  the program's own counters (the "formatter" entry's name):
//                       uptime, cycles, downlink queue and drops, uplink accepted and
//                       refused per reason, log records written and lost
//   counters.<system>   per system: frames read and dropped, time-outs, refused,
//                       stale and missing replies, skipped commands, slices,
//                       overruns, worst lateness
//   reports.commands    one sample per verification stage: command number, system,
//                       command (its table name) and code, stage, result text, reply
//                       length, reply
//   reports.events      one sample per event: severity, system, text, sequence
//
// Live and archived samples are built by the same functions from the same
// fields (the decoded report's, or the archive's columns and the STATUS
// JSON it keeps), so scrolling back shows exactly what was shown live.
//
// History answers are bounded like the parameters': the STATUS points, one
// sample a cycle, are cut into size/2 time buckets that keep their first
// and last sample (counters grow, so each bucket's edges are exact); the
// command stages and events, each one a record of its own, are never
// thinned: a range holding more than size of them answers its latest size,
// flagged truncated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "RecordHooks.h"
#include "Setup.h"

struct sqlite3;

namespace ground {

struct HistoryQuery;
struct HistoryAnswer;

class ReportPoints {
public:
    explicit ReportPoints(const Setup& setup);

    // The objects, appended to objects; their folders' keys to root_children.
    void add_objects(nlohmann::json& objects, nlohmann::json& root_children) const;
    bool serves(const std::string& point) const;

    // The samples one decoded report gives (none for a report that did not parse).
    std::vector<nlohmann::json> samples(const ReportEvent& report) const;
    // One sample per link and counter object from a STATUS's fields, the
    // program's counters under program (the name of the system that sent it).
    std::vector<nlohmann::json> status_samples(double utc_ms, const std::string& program,
                                               const nlohmann::json& fields) const;
    nlohmann::json command_sample(double utc_ms, const std::string& system, int64_t command_code,
                                  int64_t command_number, const std::string& stage, const std::string& result,
                                  std::optional<int64_t> reply_length, const std::string& reply_hex) const;
    nlohmann::json event_sample(double utc_ms, const std::string& system, int64_t severity, const std::string& text,
                                int64_t sequence) const;

    // Reads the point's archived samples over the query's range from db;
    // false with *error when the archive cannot be read.
    bool history(sqlite3* db, const HistoryQuery& query, HistoryAnswer& answer, std::string* error) const;

    static constexpr const char* COMMANDS = "reports.commands";
    static constexpr const char* EVENTS = "reports.events";

private:
    const Setup& setup;
    std::string program;               // the name counters.<program> carries
    std::vector<std::string> systems;  // counters.<system>, configuration order
    std::vector<std::string> links;

    std::string command_name(const std::string& system, int64_t code) const;
    bool status_history(sqlite3* db, const HistoryQuery& query, HistoryAnswer& answer) const;
    bool record_history(sqlite3* db, const HistoryQuery& query, HistoryAnswer& answer) const;
};

}  // namespace ground
