// Samples, limits with persistence, the alarm list and loss of signal.
#include "Telemetry.h"

#include <algorithm>

namespace ground {

// Turns decoded housekeeping into calibrated samples with a limit state each, and watches every
// known packet stream for silence. Records and packets come in through the hooks, while silence is
// only noticed when the owner calls check_streams. Both paths meet in change, which opens, updates
// or clears an alarm and tells the on_alarm subscribers before it returns. Times come from the
// caller as plain seconds, so packet times, checks and the start time must share one clock.
// Nothing here takes a lock; calls must not overlap.
const char* state_name(AlarmState state) {
    switch (state) {
        case AlarmState::nominal: return "nominal";
        case AlarmState::yellow_low: return "yellow_low";
        case AlarmState::yellow_high: return "yellow_high";
        case AlarmState::red_low: return "red_low";
        case AlarmState::red_high: return "red_high";
        case AlarmState::los: return "los";
    }
    return "nominal";
}

const char* severity(AlarmState state) {
    switch (state) {
        case AlarmState::nominal: return "nominal";
        case AlarmState::yellow_low:
        case AlarmState::yellow_high: return "yellow";
        default: return "red";
    }
}

// Red is tested before yellow because a value past a red limit is normally past the yellow one
// too. Comparisons are strict and unset limits are skipped: with yellow_high 40 and red_high 50,
// 55 is red_high, 50 is yellow_high and 40 is nominal.
AlarmState evaluate(const Limits& limits, double value) {
    if (limits.red_low && value < *limits.red_low) return AlarmState::red_low;
    if (limits.red_high && value > *limits.red_high) return AlarmState::red_high;
    if (limits.yellow_low && value < *limits.yellow_low) return AlarmState::yellow_low;
    if (limits.yellow_high && value > *limits.yellow_high) return AlarmState::yellow_high;
    return AlarmState::nominal;
}

// latest and persistence run parallel to the dictionary's parameters, so a parameter's index
// serves all three. A cycle period of 0 leaves a polled stream listed but unable to raise LOS.
Telemetry::Telemetry(const Dictionary* dictionary, const Setup& setup, double started)
    : dictionary(dictionary), started(started) {
    if (dictionary) {
        latest.resize(dictionary->parameters.size());
        persistence.resize(dictionary->parameters.size());
    }
    for (const auto& [type, candidates] : setup.layouts.stamped) {
        for (const StampedLayout& layout : candidates) {
            if (!layout.system_code) continue;
            const std::string key = system_name(setup, *layout.system_code) + "/" + type_name(type);
            // Several candidate layouts can share a system and type; the lookup keeps one watch
            // per key.
            if (!stream(key)) streams.push_back({key, setup.cycle_period_s, setup.cycle_period_s > 0, {}, false});
        }
    }
    for (const auto& [code, part] : setup.layouts.detector_hk) {
        streams.push_back({system_name(setup, code) + "/hk", setup.cycle_period_s, setup.cycle_period_s > 0, {}, false});
    }
    std::vector<std::string> frames = setup.frame_streams;
    std::sort(frames.begin(), frames.end());
    for (const std::string& key : frames) {
        // Frame streams keep the period for the stale display, but their false flag keeps
        // check_streams from raising an alarm.
        if (!stream(key)) streams.push_back({key, setup.cycle_period_s, false, {}, false});
    }
}

StreamWatch* Telemetry::stream(const std::string& key) {
    for (StreamWatch& watch : streams) {
        if (watch.key == key) return &watch;
    }
    return nullptr;
}

// The hooks capture this, so the object must stay in place and alive as long as the recorder may
// call them.
RecordHooks Telemetry::hooks() {
    RecordHooks hooks;
    hooks.packet = [this](const PacketEvent& packet) {
        if (packet.system.empty()) return;
        // Matched without building the key: this runs for every datagram.
        for (StreamWatch& watch : streams) {
            const std::string_view key = watch.key;
            // The length test comes first so that the '/' lookup stays inside the key: "abc/hk"
            // has 6 characters, matching 3 + 1 + 2.
            if (key.size() == packet.system.size() + 1 + packet.type.size() && key.substr(0, packet.system.size()) == packet.system &&
                key[packet.system.size()] == '/' && key.substr(packet.system.size() + 1) == packet.type) {
                return take(watch, packet.t);
            }
        }
    };
    hooks.housekeeping = [this](const HousekeepingEvent& event) { take_housekeeping(event, event.system_code); };
    return hooks;
}

void Telemetry::take_packet(const std::string& key, double t) {
    if (StreamWatch* watch = stream(key)) take(*watch, t);
}

void Telemetry::take(StreamWatch& watch, double t) {
    watch.last = t;
    if (watch.lost) {
        const std::string& key = watch.key;
        watch.lost = false;
        for (auto alarm = open_alarms.begin(); alarm != open_alarms.end(); ++alarm) {
            if (alarm->subject != key || alarm->state != AlarmState::los) continue;
            // A copy is passed because change writes 0 through its id reference after erasing the
            // alarm; a reference into open_alarms would then point at a moved or removed element.
            // The erase also invalidates the iterator, hence the break.
            uint64_t id = alarm->id;
            change(id, key, AlarmState::nominal, t, 0, "");
            break;
        }
    }
}

void Telemetry::check_streams(double now) {
    for (StreamWatch& watch : streams) {
        if (!watch.raises_los || watch.lost) continue;
        // A stream never heard is measured from the start. With a period of 10 s, 30 s of silence
        // is still accepted and anything longer is lost; the lost flag then stops later checks
        // from raising it again.
        const double since = watch.last ? *watch.last : started;
        if (now - since <= LOS_PERIODS * watch.period) continue;
        watch.lost = true;
        // Alarm ids start at 1, so 0 matches no open alarm and change opens a new one. The id
        // isn't kept, since take finds the alarm by its subject.
        uint64_t id = 0;
        change(id, watch.key, AlarmState::los, now, 0, "");
    }
}

std::string Telemetry::stream_state(const StreamWatch& watch, double now) const {
    if (watch.lost) return "los";
    if (!watch.last) return now - started > LOS_PERIODS * watch.period ? "stale" : "waiting";
    // A polled stream is late after half a period more; a frame stream
    // comes at its detector's rate, and is stale only where LOS would be.
    const double late = watch.raises_los ? 1.5 * watch.period : LOS_PERIODS * watch.period;
    // For a period of 10 s a polled stream turns stale after 15 s and a frame stream after 30 s. A
    // period of 0 sets no expectation, so a stream once heard stays "ok".
    if (watch.period > 0 && now - *watch.last > late) return "stale";
    return "ok";
}

// Requires a parameter with limits. With persistence 3, two red_high samples and then a nominal
// one leave the state nominal and the count at 0; three red_high in a row change it on the third.
// Switching to another pending state restarts the count, and returning to nominal takes as many
// samples as leaving it.
AlarmState Telemetry::settle(uint32_t index, AlarmState now) {
    Persistence& held = persistence[index];
    const unsigned needed = dictionary->parameters[index].limits->persistence;
    if (now == held.state) {
        held.count = 0;
        return held.state;
    }
    if (now != held.pending) {
        held.pending = now;
        held.count = 0;
    }
    if (++held.count >= needed) {
        held.state = now;
        held.count = 0;
    }
    return held.state;
}

void Telemetry::take_housekeeping(const HousekeepingEvent& event, uint8_t system_code) {
    if (!dictionary) return;
    for (const auto& [name, bytes] : event.record.parts) {
        const auto found = dictionary->by_part.find({system_code, name});
        if (found == dictionary->by_part.end()) continue;
        const PartDefinition& part = dictionary->parts[found->second];
        // The decoder cut the part to its table length, which the
        // dictionary's fields were checked against.
        if (bytes.size() != part.reply_length) continue;
        // One buffer serves every part, so the pointer given to on_part is good only during that
        // call.
        part_samples.clear();
        for (uint32_t index : part.parameters) {
            const Parameter& parameter = dictionary->parameters[index];
            ParameterSample sample;
            sample.t = event.t;
            sample.parameter = index;
            sample.raw = raw_value(parameter, bytes.data());
            sample.engineering = parameter.calibration.apply(static_cast<double>(sample.raw));
            if (parameter.limits) {
                // Read before settle, which overwrites the held state; an alarm changes only on a
                // transition.
                const AlarmState before = persistence[index].state;
                sample.state = settle(index, evaluate(*parameter.limits, sample.engineering));
                if (sample.state != before) {
                    // The id goes by reference: change stores a new alarm's id there and zeroes it
                    // on clearing. on_alarm subscribers run before latest holds this sample.
                    change(persistence[index].alarm, parameter.id, sample.state, sample.t, sample.engineering,
                           parameter.unit);
                }
            }
            latest[index] = sample;
            for (const auto& subscriber : on_sample) subscriber(sample);
            part_samples.push_back(sample);
        }
        for (const auto& subscriber : on_part) subscriber(part, part_samples.data(), part_samples.size());
    }
}

// Nominal with no open alarm does nothing. Any other move between alarm states, red to yellow
// included, keeps the id and raised time but drops the acknowledgement.
void Telemetry::change(uint64_t& alarm_id, const std::string& subject, AlarmState state, double t, double value,
                       const std::string& unit) {
    auto open = std::find_if(open_alarms.begin(), open_alarms.end(), [&](const Alarm& a) { return a.id == alarm_id; });
    if (open == open_alarms.end()) {
        if (state == AlarmState::nominal) return;
        Alarm alarm;
        alarm.id = next_alarm++;
        alarm.subject = subject;
        alarm.state = state;
        alarm.raised = alarm.changed = t;
        alarm.value = value;
        alarm.unit = unit;
        alarm_id = alarm.id;
        open_alarms.push_back(alarm);
        tell(open_alarms.back());
        return;
    }
    open->state = state;
    open->changed = t;
    open->value = value;
    if (state != AlarmState::nominal) {
        // A worse state wants the operator's eye again.
        open->acknowledged = false;
        tell(*open);
        return;
    }
    open->cleared = t;
    // Copied before the erase invalidates the iterator; subscribers are told from this copy, with
    // state nominal and the clearing time set.
    Alarm cleared = *open;
    open_alarms.erase(open);
    alarm_id = 0;
    cleared_alarms.push_front(cleared);
    if (cleared_alarms.size() > CLEARED_KEPT) cleared_alarms.pop_back();
    tell(cleared);
}

// Acknowledging leaves the alarm open, since only a return to nominal clears it. Repeating it
// succeeds, moves the changed time and tells subscribers again.
bool Telemetry::acknowledge(uint64_t id, double t) {
    for (Alarm& alarm : open_alarms) {
        if (alarm.id != id) continue;
        alarm.acknowledged = true;
        alarm.changed = t;
        tell(alarm);
        return true;
    }
    return false;
}

void Telemetry::tell(const Alarm& alarm) {
    for (const auto& subscriber : on_alarm) subscriber(alarm);
}

}  // namespace ground
