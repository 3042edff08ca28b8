// The program's STATUS report gathered from the records it keeps: each
// link's state and counters, each system's exchange counters and slice
// timing, the ground link's uplink and downlink figures and the logs'.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Buffers.h"
#include "PayloadTelemetry.h"
#include "Timing.h"

class TransportLayerMachine;

namespace status_report {

// What STATUS is read from. systems are in the order of the cycle, the
// order slices names them in.
struct Sources {
    const TransportLayerMachine& transport;
    const std::vector<std::shared_ptr<SystemManager>>& systems;
    const SliceRecord& slices;
    uint64_t cycles = 0;
    std::chrono::steady_clock::duration uptime{};
    // How many of each system's latest slices "the last minute" is: one a
    // cycle, so the minute over the cycle period.
    std::size_t window_slices = 30;
};

// The report, without its time stamp and sequence count (the sender's).
// The uplink line's "packets dropped" are the uplink datagrams thrown away
// unread over the per-slice bound.
telemetry::Status collect(const Sources& sources, std::chrono::steady_clock::time_point now);

}  // namespace status_report
