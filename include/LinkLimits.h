// How a system's one time-out bounds the work on its link: each read
// attempt, each request write, the wait for a reply owed by an earlier
// exchange, and a reconnect inside what is left of the system's slice.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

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
    // A request is not worth sending with less of its slice left: its reply
    // would find no time, and be owed to the next visit.
    static constexpr std::chrono::milliseconds LEAST_FOR_EXCHANGE{20};

    // One attempt to bring a down link back: the time-out, cut to what is
    // left of the slice; 0 when nothing is left.
    std::chrono::milliseconds reconnect(std::chrono::milliseconds left) const {
        const auto limit = std::min(read, left);
        return limit.count() > 0 ? limit : std::chrono::milliseconds(0);
    }
};

// What is left before `until`, for a limit that has one; `limit` itself
// when there is none, and never below 0.
inline std::chrono::milliseconds cut_to(std::chrono::milliseconds limit,
                                        const std::optional<std::chrono::steady_clock::time_point>& until) {
    if (!until) {
        return limit;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
    return std::max(std::chrono::milliseconds(0), std::min(limit, left));
}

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
