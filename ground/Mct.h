// The operator display's server side: the Open MCT application and our
// plugin as files under /mct/, the telemetry dictionary as Open MCT objects
// (GET /mct/dictionary.json) and a parameter's archived samples over a time
// range (GET /mct/history), read from the SQLite archive the station writes.
//
//   GET /mct/                    the display (or, without Open MCT installed, a page saying so)
//   GET /mct/<plugin file>       our plugin's modules, from WEB_DIR/mct
//   GET /mct/openmct/<file>      the installed Open MCT build (its dist folder)
//   GET /mct/dictionary.json     the object tree
//   GET /mct/history?point=ID&start=MS&end=MS[&size=N]
//
// History answers hold at most `size` samples (HISTORY_DEFAULT_SIZE unless
// given, never more than HISTORY_MAX_SIZE): a range holding more is cut into
// size/2 equal time buckets and each bucket keeps its lowest and highest
// engineering value, so a peak past a limit is never averaged away. A size
// of 1 asks for the range's latest sample.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "RecordHooks.h"
#include "Setup.h"
#include "Telemetry.h"
#include "Web.h"

namespace ground {

struct MctOptions {
    std::string plugin_dir;   // our modules (WEB_DIR/mct)
    std::string openmct_dir;  // Open MCT's dist folder; may be missing
    std::string archive_path; // "" without an archive: history is then empty
};

struct HistoryQuery {
    std::string point;
    double start_ms = 0;
    double end_ms = 0;
    std::size_t size = 0;
};

struct HistorySample {
    double utc_ms = 0;
    int64_t raw = 0;
    double value = 0;
    std::string state;
};

struct HistoryAnswer {
    uint64_t total = 0;  // samples in the range
    bool downsampled = false;
    std::vector<HistorySample> samples;  // oldest first
};

class Mct {
public:
    static constexpr std::size_t HISTORY_DEFAULT_SIZE = 2000;
    static constexpr std::size_t HISTORY_MAX_SIZE = 20000;

    Mct(const Setup& setup, MctOptions options);

    // False when Open MCT's build is not where it is looked for.
    bool openmct_found() const;
    // Adds the routes above to server.
    void attach(WebServer& server) const;

    // The object tree: {"namespace", "root", "objects": [...]}.
    nlohmann::json dictionary() const;
    // Parses "point=ID&start=MS&end=MS[&size=N]"; nothing with *error.
    std::optional<HistoryQuery> parse_history(const std::string& query, std::string* error) const;
    // Reads the archive; false with *error when it cannot be read.
    bool history(const HistoryQuery& query, HistoryAnswer& answer, std::string* error) const;

    const Setup& setup;
    const MctOptions options;

private:
    WebServer::FileAnswer file(const std::string& rest) const;
};

// The payload's own reports as points of the feed (live only; their
// archive tables are not read back yet): "reports.commands" (each VERIFY
// stage: value the command number, raw the command code, state its text),
// "reports.events" (value the severity, raw the sequence, state the text),
// "reports.links" (each STATUS: value the links down, raw the cycles,
// state each link up or down). The message for report, if it is one.
std::optional<nlohmann::json> report_sample(const ReportEvent& report);
// True for those points.
bool is_report_point(const std::string& point);

// The sample as the display's feed and history carry it.
nlohmann::json sample_json(const std::string& point, double utc_ms, int64_t raw, double value, const std::string& state);

}  // namespace ground
