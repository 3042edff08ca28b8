// Text of the live view and of the summary printed at exit.
#pragma once

#include <string>
#include <vector>

#include "Recorder.h"
#include "ReportBoard.h"
#include "Telemetry.h"

namespace ground {

// One line per entry, no colours, no terminal controls: the station places
// them. Always the same number of lines for a given configuration.
// telemetry, when given, adds its open alarms (one line, "alarms: none" without);
// reports, the payload's reports on itself as of now (wall seconds): its
// latest STATUS (links, counters), its latest commands' stages and events,
// each section saying plainly when the payload sends no such reports.
std::vector<std::string> render_view(const Recorder& recorder, const std::string& listening, double uptime_seconds,
                                     const std::string& last_command, const Telemetry* telemetry = nullptr,
                                     const ReportBoard* reports = nullptr, double now = 0);

// Human-readable summary for the end of a run.
std::string render_summary(const Recorder& recorder);

}  // namespace ground
