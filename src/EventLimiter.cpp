// Per-cycle admission of the program's reports.
#include "EventLimiter.h"

bool EventLimiter::admit() {
    if (admitted < per_cycle) {
        ++admitted;
        return true;
    }
    ++suppressed;
    ++total_suppressed;
    return false;
}

uint64_t EventLimiter::restart() {
    const uint64_t previous = suppressed;
    admitted = 0;
    suppressed = 0;
    return previous;
}

std::string EventLimiter::next_cycle() {
    const uint64_t previous = restart();
    // The notice is not itself counted when there is no place for it.
    if (previous == 0 || per_cycle == 0) {
        return "";
    }
    ++admitted;
    return suppressed_notice(previous, "event");
}

std::string suppressed_notice(uint64_t count, const std::string& what) {
    return std::to_string(count) + " " + what + (count == 1 ? "" : "s") + " suppressed";
}
