// How a system's one time-out bounds the work on its link: each read
// attempt, each request write, the wait for a reply owed by an earlier
// exchange, and a reconnect inside what is left of the system's slice.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "Timing.h"

struct LinkLimits {
    std::chrono::milliseconds read{0};        // one read attempt
    std::chrono::milliseconds write{0};       // one request, written whole
    std::chrono::milliseconds late_reply{0};  // wait for an owed reply: at most one exchange's time
    std::chrono::milliseconds quiet{0};       // an owed reply is taken as whole once quiet this long
    unsigned attempts = 0;                    // read attempts of one exchange

    // A late reply never holds a request longer than this, whatever the timing.
    static constexpr std::chrono::milliseconds LATE_REPLY_MAX{60000};
    static constexpr std::chrono::milliseconds LATE_REPLY_QUIET{20};

    // One attempt to bring a down link back: the time-out, cut to what is
    // left of the slice; 0 when nothing is left.
    std::chrono::milliseconds reconnect(std::chrono::milliseconds left) const {
        const auto limit = std::min(read, left);
        return limit.count() > 0 ? limit : std::chrono::milliseconds(0);
    }
};

// A system whose timing was never set still gets one bounded attempt.
inline LinkLimits limits_for(const Timing* timing) {
    static const Timing fallback;
    const Timing& t = timing != nullptr ? *timing : fallback;
    LinkLimits limits;
    limits.read = std::chrono::milliseconds(t.timeout);
    limits.write = limits.read;
    limits.late_reply = std::chrono::milliseconds(
        std::min<uint64_t>(uint64_t{t.retry_max_count} * t.timeout, LinkLimits::LATE_REPLY_MAX.count()));
    limits.quiet = LinkLimits::LATE_REPLY_QUIET;
    limits.attempts = t.retry_max_count;
    return limits;
}
