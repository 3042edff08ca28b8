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
//        {"point", "start", "end", "total" (samples in the range), "downsampled",
//         "truncated", "samples": [...] oldest first}
//
// History answers hold at most `size` samples (HISTORY_DEFAULT_SIZE unless
// given, never more than HISTORY_MAX_SIZE): for a parameter, a range holding
// more is cut into size/2 equal time buckets and each bucket keeps its
// lowest and highest engineering value, so a peak past a limit is never
// averaged away. A size of 1 asks for the range's latest sample. The
// payload's report points (MctReports.h) answer from their own tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "MctReports.h"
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

struct HistoryAnswer {
    uint64_t total = 0;  // samples in the range
    bool downsampled = false;  // thinned to the size asked
    bool truncated = false;    // only the range's latest size records
    std::vector<nlohmann::json> samples;  // as the feed carries them, oldest first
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

    // Whether a point of the tree carries samples (the feed's subscriptions).
    bool serves(const std::string& point) const;
    // The feed's samples from one of the payload's reports.
    std::vector<nlohmann::json> report_samples(const ReportEvent& report) const { return reports.samples(report); }

    // The object tree: {"namespace", "root", "objects": [...]}.
    nlohmann::json dictionary() const;
    // Parses "point=ID&start=MS&end=MS[&size=N]"; nothing with *error.
    std::optional<HistoryQuery> parse_history(const std::string& query, std::string* error) const;
    // Reads the archive; false with *error when it cannot be read.
    bool history(const HistoryQuery& query, HistoryAnswer& answer, std::string* error) const;

    const Setup& setup;
    const MctOptions options;

private:
    ReportPoints reports;

    WebServer::FileAnswer file(const std::string& rest) const;
    bool parameter_history(sqlite3* db, const HistoryQuery& query, HistoryAnswer& answer) const;
};

// The sample as the display's feed and history carry it.
nlohmann::json sample_json(const std::string& point, double utc_ms, int64_t raw, double value, const std::string& state);

}  // namespace ground
