// Reading a ground archive after the pass (`ground query`): a summary of
// what it holds, and the rows of one table as CSV, chosen by system, type
// and time. The archive is opened read-only, so a listener may still be
// writing it.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace ground {

struct QueryFilter {
    std::string system;  // empty: all
    std::string type;    // empty: all
    std::optional<double> since;  // wall seconds since 1970, inclusive
    std::optional<double> until;  // exclusive
};

// Seconds since 1970 from "1766318400.5" or a UTC time "2026-12-21T12:00:00[.5][Z]"
// (a space for the T is accepted); nothing for any other text.
std::optional<double> parse_time(const std::string& text);

// The archive's summary: runs, per-table row counts and time range, frames
// per system/type and status, housekeeping payloads per system/type,
// packets per system. Nothing, with *error, when the file is no archive.
std::optional<nlohmann::json> query_summary(const std::string& path, const QueryFilter& filter, std::string* error);
// The summary as text for a terminal.
std::string render_query_summary(const std::string& path, const nlohmann::json& summary);

// Writes the rows of table ("frames", "housekeeping", "packets",
// "parameters" or "alarms") that pass filter as CSV with a header line, in
// time order; housekeeping bytes as hex; the times of parameters and alarms
// as ISO 8601 UTC. wide (parameters only): one row per time, one column per
// parameter. For the named tables, a system picks "<system>.*". False with *error.
bool export_csv(const std::string& path, const std::string& table, const QueryFilter& filter, std::ostream& out,
                std::string* error, bool wide = false);

}  // namespace ground
