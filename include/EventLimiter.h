// Flood suppression of the program's reports: at most a set number per
// cycle; what is over it is counted, and the count goes down as one
// "N ... suppressed" notice at the start of the next cycle. For EVENT the
// notice is itself an event and takes one of that cycle's places, so no
// cycle ever carries more than the limit, however many reports the faults
// of a cycle raise.
#pragma once

#include <cstdint>
#include <string>

class EventLimiter {
public:
    // per_cycle 0 admits nothing and counts everything as suppressed.
    explicit EventLimiter(unsigned per_cycle) : per_cycle(per_cycle) {}

    // True when one more report may go down in this cycle; false counts it.
    bool admit();

    // Starts the next cycle with the whole limit free; returns how many the
    // cycle just ended suppressed.
    uint64_t restart();
    // Starts the next cycle of events. Returns the suppression notice for
    // the cycle just ended ("N events suppressed"), already admitted in the
    // new one, or "" when nothing was suppressed or the new cycle has no
    // place.
    std::string next_cycle();

    uint64_t suppressed_in_cycle() const { return suppressed; }
    uint64_t suppressed_total() const { return total_suppressed; }

private:
    unsigned per_cycle;
    unsigned admitted = 0;
    uint64_t suppressed = 0;
    uint64_t total_suppressed = 0;
};

// "1 <what> suppressed", "N <what>s suppressed".
std::string suppressed_notice(uint64_t count, const std::string& what);
