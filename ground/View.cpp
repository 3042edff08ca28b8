// Text of the live view (the station's counts, the payload's reports on itself) and of the run's summary.
#include "View.h"

#include <cmath>

#include <spdlog/fmt/fmt.h>

namespace ground {

namespace {

// clip() counts its dots in the width, so a value longer than 24 digits shows its first 21 and
// "...".
constexpr std::size_t LAST_BYTES_SHOWN = 24;  // hex digits per housekeeping value
// Also limits the alarms line. An error line gets its two-space indent after the cut, so it can
// reach 112 characters.
constexpr std::size_t ERROR_WIDTH = 110;
constexpr std::size_t ERROR_LINES = 5;
// The payload's report sections keep their height whatever came, so the
// view's region on the terminal does not move.
constexpr std::size_t LINK_ROWS = 5;  // the program's five links
constexpr std::size_t COMMAND_ROWS = 4;
constexpr std::size_t EVENT_ROWS = 4;
constexpr std::size_t REPORT_WIDTH = 140;

// The result is at most width characters long, dots included; text that fits comes back unchanged.
// width must be at least 3, because width - 3 is computed unsigned.
std::string clip(const std::string& text, std::size_t width) {
    return text.size() <= width ? text : text.substr(0, width - 3) + "...";
}

// "pc 12/0/1  ql 3/0/0" for the streams of one system.
std::string frames_of(const Recorder& recorder, const std::string& system) {
    std::string text;
    for (const auto& [key, counts] : recorder.frames) {
        // Keys read "SYSTEM/STREAM". Comparing with the slash included keeps a system named "pc"
        // from picking up the keys of one named "pc2".
        if (key.compare(0, system.size() + 1, system + "/") != 0) continue;
        text += fmt::format("{}{} {}/{}/{}", text.empty() ? "" : "  ", key.substr(system.size() + 1), counts.good,
                            counts.bad, counts.incomplete);
    }
    // The dash marks a system that has no stream in the recorder.
    return text.empty() ? "-" : text;
}

// Picks keys by the same "SYSTEM/" prefix as frames_of(). An entry reads "TYPE#COUNT BYTES", with
// " !" after it when the recorder holds a problem text for that type. With no entries the result
// is empty, which leaves no gap because this is the last column of its row.
std::string housekeeping_of(const Recorder& recorder, const std::string& system) {
    std::string text;
    for (const auto& [key, seen] : recorder.housekeeping) {
        if (key.compare(0, system.size() + 1, system + "/") != 0) continue;
        text += fmt::format("{}{}#{} {}{}", text.empty() ? "" : "  ", key.substr(system.size() + 1), seen.count,
                            clip(seen.last.empty() ? "(empty)" : seen.last, LAST_BYTES_SHOWN),
                            seen.last_problem.empty() ? "" : " !");
    }
    return text;
}

// Drops the fraction of a second and does not wrap hours at 24, so 90061.7 gives "25:01:01". A
// caller that wants a time of day has to reduce the value first, as add_events() does.
std::string clock_of(double seconds) {
    const auto s = static_cast<long>(seconds);
    return fmt::format("{:02d}:{:02d}:{:02d}", s / 3600, s / 60 % 60, s % 60);
}

// Reads a counter without throwing. A missing key, a negative number, a fraction or a text all
// give 0; the JSON parser stores whole numbers without a sign as unsigned, so ordinary counters
// pass the test.
uint64_t count_of(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_number_unsigned() ? found->get<uint64_t>() : 0;
}

// The payload line, one line per link and the systems' fault counters, from the latest STATUS.
void add_status(std::vector<std::string>& lines, const ReportBoard& reports, double now) {
    const nlohmann::json& status = reports.status();
    // Without a STATUS the note takes the payload line, and six empty lines stand for the five
    // links and the faults. Both paths therefore add seven lines.
    if (status.is_null()) {
        lines.push_back(clip("payload: " + reports.status_note(), REPORT_WIDTH));
        lines.insert(lines.end(), LINK_ROWS + 1, "");
        return;
    }
    uint64_t refused = 0;
    // status is const, so operator[] cannot create a missing member: "uplink_refused", "links" and
    // "systems" must be present in a STATUS the board returns. Refusals are counted per reason and
    // only their sum is shown, so counts of 2 and 3 print as 5.
    for (const auto& [reason, count] : status["uplink_refused"].items()) refused += count.get<uint64_t>();
    // Negative if now lies before the arrival time; the line then shows 0.0 s.
    const double age = now - reports.status_t();
    lines.push_back(clip(
        fmt::format("payload: STATUS {} ({:.1f} s ago{})  v{}  up {}  cycle {}  downlink queue {} dropped {}  "
                    "uplink accepted {} refused {}  log lost {}",
                    reports.status_sequence(), std::max(0.0, age), reports.status_stale(now) ? ", STALE" : "",
                    status.value("version", "?"), clock_of(static_cast<double>(count_of(status, "uptime_s"))),
                    count_of(status, "cycles"), count_of(status, "downlink_queue_depth"),
                    count_of(status, "downlink_dropped"), count_of(status, "uplink_accepted"), refused,
                    count_of(status, "log_records_lost")),
        REPORT_WIDTH));
    const nlohmann::json& links = status["links"];
    for (std::size_t i = 0; i < LINK_ROWS; ++i) {
        // Fewer links than rows leave empty lines, which keeps the section's height.
        if (i >= links.size()) {
            lines.emplace_back();
            continue;
        }
        const nlohmann::json& link = links[i];
        std::string row = fmt::format("  link {:<13} {:<4} for {:>7} s  failures {}  reconnects {}  refused {}  dropped {}",
                                      link.value("link", "?"), link.value("up", false) ? "up" : "DOWN",
                                      count_of(link, "seconds_in_state"), count_of(link, "failures"),
                                      count_of(link, "reconnects"), count_of(link, "datagrams_refused"),
                                      count_of(link, "packets_dropped"));
        // Links beyond the fifth are only counted, on the last row: seven links end it with "(+2
        // more links)". The suffix goes on before clip(), so it counts towards the width.
        if (i + 1 == LINK_ROWS && links.size() > LINK_ROWS) row += fmt::format("  (+{} more links)", links.size() - LINK_ROWS);
        lines.push_back(clip(row, REPORT_WIDTH));
    }
    // The key in each system's STATUS object, then the label printed for it; the order here is the
    // order on the line.
    static const std::pair<const char*, const char*> FAULTS[] = {
        {"frames_dropped", "dropped"}, {"timeouts", "time-outs"},       {"refused_replies", "refused"},
        {"stale_replies", "stale"},    {"missing_replies", "missing"}, {"skipped_commands", "skipped"},
        {"overruns", "overruns"}};
    std::string faults;
    for (const nlohmann::json& system : status["systems"]) {
        std::string counts;
        for (const auto& [key, label] : FAULTS) {
            // Zero counters are left out, and a system with no other counters is left out
            // entirely. Two systems with faults read like "A: dropped 2 stale 1; B: time-outs 3".
            if (const uint64_t n = count_of(system, key)) counts += fmt::format("{}{} {}", counts.empty() ? "" : " ", label, n);
        }
        if (!counts.empty()) faults += fmt::format("{}{}: {}", faults.empty() ? "" : "; ", system.value("system", "?"), counts);
    }
    lines.push_back(clip("payload faults: " + (faults.empty() ? std::string("none") : faults), REPORT_WIDTH));
}

void add_commands(std::vector<std::string>& lines, const ReportBoard& reports, double now) {
    const auto& commands = reports.commands();
    const std::string note = reports.commands_note();
    // A note replaces only the heading; the rows below are still filled from whatever commands the
    // board holds.
    lines.push_back(clip(note.empty() ? "commands (latest first):" : "commands: " + note, REPORT_WIDTH));
    for (std::size_t i = 0; i < COMMAND_ROWS; ++i) {
        if (i >= commands.size()) {
            lines.emplace_back();
            continue;
        }
        // The newest command is at the end of the list, so row 0 of six commands takes index 5.
        // The check above keeps i below the size, so the unsigned subtraction cannot wrap.
        const ReportBoard::Command& command = commands[commands.size() - 1 - i];
        // The number is printed only when the command has one, which is a test of presence, so a
        // number 0 would still show as "#0".
        lines.push_back(clip(fmt::format("  {}{} from {}: {}", command.number ? fmt::format("#{} ", *command.number) : "",
                                         reports.command_label(command),
                                         command.source.empty() ? "elsewhere" : command.source,
                                         reports.stages_text(command, now)),
                             REPORT_WIDTH));
    }
}

void add_events(std::vector<std::string>& lines, const ReportBoard& reports) {
    const auto& events = reports.events();
    const std::string note = reports.events_note();
    lines.push_back(clip(note.empty() ? fmt::format("events: {} (latest first)", reports.events_total())
                                      : "events: " + note,
                         REPORT_WIDTH));
    for (std::size_t i = 0; i < EVENT_ROWS; ++i) {
        if (i >= events.size()) {
            lines.emplace_back();
            continue;
        }
        // Newest first by the same backwards indexing as in add_commands().
        const ReportBoard::Event& event = events[events.size() - 1 - i];
        // The remainder of a day's 86400 seconds turns the event's time into a time of day: 90061
        // becomes 3661 and prints as 01:01:01.
        lines.push_back(clip(fmt::format("  {} {:<7} {}: {}", clock_of(std::fmod(event.t, 86400.0)),
                                         event_severity_name(event.severity), event.system, event.text),
                             REPORT_WIDTH));
    }
}

}  // namespace

// "alarms: none", or the open ones, worst first in the order raised, cut to one line.
std::string alarms_of(const Telemetry* telemetry) {
    if (!telemetry || telemetry->open_alarms.empty()) return "alarms: none";
    std::string text = fmt::format("alarms: {} open:", telemetry->open_alarms.size());
    // One pass over the alarms per severity puts red before yellow and keeps the order of the list
    // within each. A further severity would have to be added here to be listed, although the total
    // above counts every open alarm.
    for (const char* wanted : {"red", "yellow"}) {
        for (const Alarm& alarm : telemetry->open_alarms) {
            // Wrapped in std::string so that the texts are compared, not two pointers.
            if (std::string(severity(alarm.state)) != wanted) continue;
            text += fmt::format("  {} {}", alarm.subject, state_name(alarm.state));
            // An alarm in state los is shown without a value.
            if (alarm.state != AlarmState::los) text += fmt::format(" {:.2f} {}", alarm.value, alarm.unit);
            if (!alarm.acknowledged) text += " !";
        }
    }
    // Cutting the finished line drops text from its end, so the yellow alarms go first and the
    // total at the front stays.
    return clip(text, ERROR_WIDTH);
}

// The line count depends only on the number of systems and on whether reports is given: systems
// plus 10 without reports, and 17 more with them (7 status, 5 commands, 5 events). A section that
// adds a varying number of lines would break this.
std::vector<std::string> render_view(const Recorder& recorder, const std::string& listening, double uptime_seconds,
                                     const std::string& last_command, const Telemetry* telemetry,
                                     const ReportBoard* reports, double now) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("ground  {}  up {}  packets {}  bad datagrams {}  commands sent {}",
                                listening, clock_of(uptime_seconds), recorder.packets,
                                recorder.datagrams_bad, recorder.commands_sent));
    lines.push_back(fmt::format("{:<13} {:>8}  {:<34} {}", "system", "packets", "frames good/bad/incomplete",
                                "last housekeeping (type#count bytes)"));
    // The setup's order fixes the rows, so a system that has sent nothing still has its row, with
    // 0 packets.
    for (const std::string& system : recorder.setup.system_order) {
        const auto packets = recorder.packets_per_system.find(system);
        lines.push_back(fmt::format("{:<13} {:>8}  {:<34} {}", system,
                                    packets == recorder.packets_per_system.end() ? 0 : packets->second,
                                    frames_of(recorder, system), housekeeping_of(recorder, system)));
    }
    lines.push_back(alarms_of(telemetry));
    if (reports) {
        add_status(lines, *reports, now);
        add_commands(lines, *reports, now);
        add_events(lines, *reports);
    }
    lines.push_back(fmt::format("errors: {}", recorder.errors_total));
    for (std::size_t i = 0; i < ERROR_LINES; ++i) {
        // Unused error rows are empty strings, again to hold the height.
        lines.push_back(i < recorder.recent_errors.size() ? "  " + clip(recorder.recent_errors[i], ERROR_WIDTH) : "");
    }
    // The usage hint stands here until there is a command text to show.
    lines.push_back(last_command.empty() ? "commands: SYSTEM COMMAND (names or codes), quit" : last_command);
    return lines;
}

// Unlike the live view, this grows with the data: one line per stream and per housekeeping type,
// with the full "SYSTEM/STREAM" key.
std::string render_summary(const Recorder& recorder) {
    std::string text = fmt::format("ground: {} packets, {} bad datagrams, {} commands sent, {} errors\n",
                                   recorder.packets, recorder.datagrams_bad, recorder.commands_sent,
                                   recorder.errors_total);
    for (const auto& [key, counts] : recorder.frames) {
        text += fmt::format("  frames {:<14} good {:>6}  bad {:>4}  incomplete {:>4}\n", key, counts.good, counts.bad,
                            counts.incomplete);
    }
    for (const auto& [key, seen] : recorder.housekeeping) {
        text += fmt::format("  housekeeping {:<14} {:>6}  last {}\n", key, seen.count, clip(seen.last, 64));
    }
    // Prints at most the first ten stored errors, uncut. The closing total compares errors_total,
    // which is kept apart from the stored list, so it appears from the eleventh error on.
    for (std::size_t i = 0; i < recorder.errors.size() && i < 10; ++i) text += "  error: " + recorder.errors[i] + "\n";
    if (recorder.errors_total > 10) text += fmt::format("  ... {} errors in all\n", recorder.errors_total);
    return text;
}

}  // namespace ground
