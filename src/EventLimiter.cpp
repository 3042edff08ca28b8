// Per-cycle admission of EVENT reports.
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

std::string EventLimiter::next_cycle() {
    const uint64_t previous = suppressed;
    admitted = 0;
    suppressed = 0;
    // The notice is not itself counted when there is no place for it.
    if (previous == 0 || per_cycle == 0) {
        return "";
    }
    ++admitted;
    return std::to_string(previous) + (previous == 1 ? " event suppressed" : " events suppressed");
}
