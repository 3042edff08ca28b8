// Gathering STATUS from the link, system, ground and log records.
#include "StatusReport.h"

#include <algorithm>

#include "Parameters.h"
#include "TransportLayer.h"
#include "Utilities.h"

namespace status_report {

namespace {

using telemetry::low32;
using telemetry::saturate16;
using telemetry::saturate32;

template <typename Duration>
uint64_t whole(Duration duration, uint64_t per_unit_ms) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    return ms > 0 ? static_cast<uint64_t>(ms) / per_unit_ms : 0;
}

telemetry::StatusLink link_block(const LinkState& state, LINK id, std::chrono::steady_clock::time_point now) {
    telemetry::StatusLink link;
    link.id = static_cast<uint8_t>(id);
    link.up = state.up;
    link.seconds_in_state = saturate32(whole(now - (state.up ? state.up_since : state.down_since), 1000));
    link.failures = low32(state.failures);
    link.reconnects = low32(state.reconnects);
    link.datagrams_refused = low32(state.send_failures);
    link.packets_dropped = low32(state.packets_dropped);
    return link;
}

// The worst of the latest `count` latenesses of the system's ring (one a
// cycle), rounded down to whole ms by the caller.
uint64_t worst_recent_us(const SliceRecord::SystemCounters& system, std::size_t count) {
    const std::vector<uint32_t>& ring = system.window_us;
    const std::size_t n = std::min(count, ring.size());
    uint64_t worst = 0;
    for (std::size_t k = 1; k <= n; ++k) {
        // window_next is where the next one goes: the latest is just before it.
        const std::size_t at = (system.window_next + ring.size() - k) % ring.size();
        worst = std::max<uint64_t>(worst, ring[at]);
    }
    return worst;
}

}  // namespace

telemetry::Status collect(const Sources& sources, std::chrono::steady_clock::time_point now) {
    const TransportLayerMachine& transport = sources.transport;
    telemetry::Status status;
    status.version_major = static_cast<uint8_t>(MAJOR_VERSION);
    status.version_minor = static_cast<uint8_t>(MINOR_VERSION);
    status.version_patch = static_cast<uint8_t>(PATCH_VERSION);
    status.uptime_s = saturate32(whole(sources.uptime, 1000));
    status.cycles = low32(sources.cycles);
    status.downlink_queue_depth = saturate16(transport.downlink_buffer ? transport.downlink_buffer->size_approx() : 0);
    status.downlink_dropped = low32(transport.link(LINK::DOWNLINK).packets_dropped);
    const GroundCounters& ground = transport.ground().counters;
    status.uplink_accepted = low32(ground.uplink_filed);
    // The refusals are counted by reason in the uplink system's record.
    uint64_t refused[REFUSAL_KINDS] = {0, 0, 0, 0, ground.uplink_queue_full};
    for (const auto& manager : sources.systems) {
        refused[0] += manager->counters.uplink_not_from_ground;
        refused[1] += manager->counters.uplink_wrong_length;
        refused[2] += manager->counters.uplink_unknown_system;
        refused[3] += manager->counters.uplink_unknown_command;
    }
    for (std::size_t i = 0; i < status.uplink_refused.size(); ++i) status.uplink_refused[i] = low32(refused[i]);
    status.log_records_written = low32(utilities::log_records_written());
    status.log_records_lost = low32(utilities::log_records_lost());

    // Sized once: the report is gathered every cycle, and growing the lists
    // block by block would allocate several times over for each.
    status.links.reserve(LINK_COUNT);
    status.systems.reserve(sources.systems.size());
    uint64_t uplink_unread = 0;
    for (const auto& manager : sources.systems) uplink_unread += manager->counters.uplink_dropped;
    for (std::size_t i = 0; i < LINK_COUNT; ++i) {
        const LINK id = static_cast<LINK>(i);
        status.links.push_back(link_block(transport.link(id), id, now));
        if (id == LINK::UPLINK) status.links.back().packets_dropped = low32(uplink_unread);
    }

    const auto& timing = sources.slices.systems();
    for (std::size_t i = 0; i < sources.systems.size(); ++i) {
        const SystemManager& manager = *sources.systems[i];
        const ExchangeCounters& counters = manager.counters;
        telemetry::StatusSystem system;
        system.code = manager.system.hex;
        system.frames_read = low32(counters.frames_read);
        system.frames_dropped = low32(counters.frames_dropped);
        system.timeouts = low32(counters.timeouts);
        system.refused_replies = low32(counters.bad_replies + counters.status_errors);
        system.stale_replies = low32(counters.stale_drains + counters.stale_replies);
        system.missing_replies = low32(counters.missing_replies);
        // Not sent: the link was down, or too little of the slice was left.
        system.skipped_commands = low32(counters.commands_skipped + counters.requests_skipped);
        if (i < timing.size()) {
            system.slices = low32(timing[i].slices);
            system.overruns = low32(timing[i].overruns);
            system.worst_lateness_ms = saturate16(worst_recent_us(timing[i], sources.window_slices) / 1000);
        }
        status.systems.push_back(system);
    }
    return status;
}

}  // namespace status_report
