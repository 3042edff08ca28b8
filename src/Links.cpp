// Link state changes and the reports an operator reads from them.
#include "Links.h"

#include <cstdio>

#include "Utilities.h"

namespace links {

using Clock = LinkState::Clock;

std::string seconds_text(Clock::duration elapsed) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(elapsed).count());
    return text;
}

namespace {

// The system part is left out when its name is empty, so a report about the link as a whole starts
// with the label.
std::string prefix(const LinkState& link, const std::string& system) {
    return (system.empty() ? std::string() : system + ": ") + label(link) + ": ";
}

}  // namespace

std::string label(const LinkState& link) {
    return link.endpoint.empty() ? link.name : link.name + " " + link.endpoint;
}

// Only the change from up to down counts. Further calls during the same outage return an empty
// string and leave down_since, the reason and the failure count alone. Setting last_report starts
// the waiting time for still_down.
std::string went_down(LinkState& link, const std::string& system, const std::string& reason, Clock::time_point now) {
    if (!link.up) {
        return "";
    }
    link.up = false;
    link.down_since = now;
    link.last_report = now;
    link.reason = reason;
    ++link.failures;
    return prefix(link, system) + reason + "; link down, its systems are skipped until it is back\n";
}

std::string came_up(LinkState& link, const std::string& system, Clock::time_point now) {
    if (link.up) {
        return "";
    }
    link.up = true;
    link.up_since = now;
    link.last_report = now;
    // down_since still holds the start of the outage here. The finished outage is added to
    // time_down in whole milliseconds, with any fraction cut off.
    const auto outage = now - link.down_since;
    link.time_down += std::chrono::duration_cast<std::chrono::milliseconds>(outage);
    ++link.reconnects;
    return prefix(link, system) + "back up after " + seconds_text(outage) + " s\n";
}

void report_came_up(const std::string& report) {
    // Besides skipping calls without a change, this protects report.back(), which must not be used
    // on an empty string.
    if (report.empty()) return;
    utilities::warning_print(report);
    utilities::info_log(report.substr(0, report.size() - (report.back() == '\n' ? 1 : 0)));
}

// Limits the reminders to one per STILL_DOWN_EVERY. Only last_report moves, so the printed time
// covers the whole outage.
std::string still_down(LinkState& link, Clock::time_point now) {
    if (link.up || now - link.last_report < STILL_DOWN_EVERY) {
        return "";
    }
    link.last_report = now;
    return label(link) + ": still down after " + seconds_text(now - link.down_since) + " s: " + link.reason + "\n";
}

// Replaces the text that the next still_down shows, without counting another failure.
void attempt_failed(LinkState& link, const std::string& reason) {
    link.reason = reason;
}

// Adds the running outage without storing it: 5000 ms from earlier outages and 2 s so far give
// 7000 ms.
std::chrono::milliseconds total_down(const LinkState& link, Clock::time_point now) {
    if (link.up) {
        return link.time_down;
    }
    return link.time_down + std::chrono::duration_cast<std::chrono::milliseconds>(now - link.down_since);
}

}  // namespace links

std::string LinkState::to_string(Clock::time_point now) const {
    const std::string state = up ? "up" : "down: " + reason;
    return "LinkState::" + std::string("\n\tname \t\t\t= ") + name + "\n\tendpoint \t\t= " + endpoint +
           "\n\tstate \t\t\t= " + state + "\n\tfailures \t\t= " + std::to_string(failures) +
           "\n\tattempts \t\t= " + std::to_string(attempts) + "\n\treconnects \t\t= " + std::to_string(reconnects) +
           "\n\ttime_down \t\t= " + std::to_string(links::total_down(*this, now).count()) + " ms" +
           "\n\tsend_failures \t\t= " + std::to_string(send_failures) + "\n\tpackets_dropped \t= " +
           std::to_string(packets_dropped) + "\n";
}
