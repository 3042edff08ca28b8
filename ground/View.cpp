#include "View.h"

#include <spdlog/fmt/fmt.h>

namespace ground {

namespace {

constexpr std::size_t LAST_BYTES_SHOWN = 24;  // hex digits per housekeeping value
constexpr std::size_t ERROR_WIDTH = 110;
constexpr std::size_t ERROR_LINES = 5;

std::string clip(const std::string& text, std::size_t width) {
    return text.size() <= width ? text : text.substr(0, width - 3) + "...";
}

// "pc 12/0/1  ql 3/0/0" for the streams of one system.
std::string frames_of(const Recorder& recorder, const std::string& system) {
    std::string text;
    for (const auto& [key, counts] : recorder.frames) {
        if (key.compare(0, system.size() + 1, system + "/") != 0) continue;
        text += fmt::format("{}{} {}/{}/{}", text.empty() ? "" : "  ", key.substr(system.size() + 1), counts.good,
                            counts.bad, counts.incomplete);
    }
    return text.empty() ? "-" : text;
}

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

}  // namespace

// "alarms: none", or the open ones, worst first in the order raised, cut to one line.
std::string alarms_of(const Telemetry* telemetry) {
    if (!telemetry || telemetry->open_alarms.empty()) return "alarms: none";
    std::string text = fmt::format("alarms: {} open:", telemetry->open_alarms.size());
    for (const char* wanted : {"red", "yellow"}) {
        for (const Alarm& alarm : telemetry->open_alarms) {
            if (std::string(severity(alarm.state)) != wanted) continue;
            text += fmt::format("  {} {}", alarm.subject, state_name(alarm.state));
            if (alarm.state != AlarmState::los) text += fmt::format(" {:.2f} {}", alarm.value, alarm.unit);
            if (!alarm.acknowledged) text += " !";
        }
    }
    return clip(text, ERROR_WIDTH);
}

std::vector<std::string> render_view(const Recorder& recorder, const std::string& listening, double uptime_seconds,
                                     const std::string& last_command, const Telemetry* telemetry) {
    const auto uptime = static_cast<long>(uptime_seconds);
    std::vector<std::string> lines;
    lines.push_back(fmt::format("ground  {}  up {:02d}:{:02d}:{:02d}  packets {}  bad datagrams {}  commands sent {}",
                                listening, uptime / 3600, uptime / 60 % 60, uptime % 60, recorder.packets,
                                recorder.datagrams_bad, recorder.commands_sent));
    lines.push_back(fmt::format("{:<13} {:>8}  {:<34} {}", "system", "packets", "frames good/bad/incomplete",
                                "last housekeeping (type#count bytes)"));
    for (const std::string& system : recorder.setup.system_order) {
        const auto packets = recorder.packets_per_system.find(system);
        lines.push_back(fmt::format("{:<13} {:>8}  {:<34} {}", system,
                                    packets == recorder.packets_per_system.end() ? 0 : packets->second,
                                    frames_of(recorder, system), housekeeping_of(recorder, system)));
    }
    lines.push_back(alarms_of(telemetry));
    lines.push_back(fmt::format("errors: {}", recorder.errors_total));
    for (std::size_t i = 0; i < ERROR_LINES; ++i) {
        lines.push_back(i < recorder.recent_errors.size() ? "  " + clip(recorder.recent_errors[i], ERROR_WIDTH) : "");
    }
    lines.push_back(last_command.empty() ? "commands: SYSTEM COMMAND (names or codes), quit" : last_command);
    return lines;
}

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
    for (std::size_t i = 0; i < recorder.errors.size() && i < 10; ++i) text += "  error: " + recorder.errors[i] + "\n";
    if (recorder.errors_total > 10) text += fmt::format("  ... {} errors in all\n", recorder.errors_total);
    return text;
}

}  // namespace ground
