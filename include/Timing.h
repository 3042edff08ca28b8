// Time allocation of one system, in whole milliseconds: its weight in the
// scheduler's cycle, the split of its slice, and the limits of its reads.
#pragma once

#include <cstdint>
#include <string>

class Timing {
public:
    uint32_t period = 0;
    uint32_t command = 0;
    uint32_t request = 0;
    uint32_t reply = 0;
    uint32_t idle = 0;
    uint32_t retry_max_count = 1;
    // A system without configured timing still reads with a bounded wait:
    // long enough to catch a reply already on its way.
    uint32_t timeout = DEFAULT_TIMEOUT_MS;
    uint32_t intercommand_space = 0;

    static constexpr uint32_t DEFAULT_TIMEOUT_MS = 100;

    Timing() = default;

    // Arguments in seconds; each field is truncated to whole milliseconds,
    // then the slice is split by resolve_times().
    void add_times_seconds(double period, double command, double request, double reply, double idle);
    // Splits period over command, request, reply and idle in proportion to
    // their present values. When they add up to 0 there is nothing to
    // weigh, and all four stay 0.
    void resolve_times();

    std::string to_string() const;
};
