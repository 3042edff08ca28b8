// What the ground makes of housekeeping with a dictionary: named samples
// (raw and engineering values), each checked against its limits with
// persistence, an alarm list, and loss of signal per stream.
//
// A sample is a plain struct, handed to every subscriber of on_sample (the
// page, the display's feed) as it is decoded, and with the rest of its reply
// part to those of on_part (the archive); the parameter is an
// index into the dictionary, whose Parameter gives its identifier and unit.
//
// Limits: a sample's state is where its engineering value lies (nominal,
// yellow or red, low or high). A parameter takes a new state only after
// `persistence` consecutive samples in it, so one noisy sample raises
// nothing; an alarm is raised when it leaves nominal, updated when it moves
// between yellow and red, and cleared when it is back to nominal.
//
// Loss of signal: every housekeeping stream the configuration polls is
// expected once per cycle (each system has its slice once per cycle). A
// stream silent for more than LOS_PERIODS periods raises a LOS alarm,
// cleared by its next packet; frame streams, whose rate is the detectors',
// are shown stale but raise nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Dictionary.h"
#include "RecordHooks.h"
#include "Setup.h"

namespace ground {

enum class AlarmState : uint8_t { nominal, yellow_low, yellow_high, red_low, red_high, los };

// "nominal", "yellow_low", "yellow_high", "red_low", "red_high", "los".
const char* state_name(AlarmState state);
// "nominal", "yellow" or "red" (and "red" for LOS).
const char* severity(AlarmState state);
// Where value lies against limits, persistence aside.
AlarmState evaluate(const Limits& limits, double value);

struct ParameterSample {
    double t = 0;  // wall seconds since 1970 when its packet arrived
    uint32_t parameter = 0;  // index into Dictionary::parameters
    int64_t raw = 0;
    double engineering = 0;
    AlarmState state = AlarmState::nominal;  // after persistence
};

struct Alarm {
    uint64_t id = 0;
    std::string subject;  // a parameter's identifier, or a stream "system/type" for LOS
    AlarmState state = AlarmState::nominal;  // nominal once cleared
    double raised = 0;
    double changed = 0;
    std::optional<double> cleared;
    double value = 0;  // engineering value that raised or last changed it; 0 for LOS
    std::string unit;
    bool acknowledged = false;
};

struct StreamWatch {
    std::string key;  // "system/type"
    double period = 0;
    bool raises_los = false;
    std::optional<double> last;  // wall time of its last packet
    bool lost = false;
};

class Telemetry {
public:
    static constexpr int LOS_PERIODS = 3;
    static constexpr std::size_t CLEARED_KEPT = 100;

    // dictionary may be null (no samples, LOS only); it outlives this.
    Telemetry(const Dictionary* dictionary, const Setup& setup, double started);

    std::vector<std::function<void(const ParameterSample&)>> on_sample;
    // Told of each decoded reply part once its samples (count of them, in
    // the part's order, after on_sample has seen each) are all taken.
    std::vector<std::function<void(const PartDefinition&, const ParameterSample*, std::size_t)>> on_part;
    // Told of every alarm raised, changed, cleared or acknowledged.
    std::vector<std::function<void(const Alarm&)>> on_alarm;

    // Feeds this from the recorder.
    RecordHooks hooks();
    void take_housekeeping(const HousekeepingEvent& event, uint8_t system_code);
    void take_packet(const std::string& stream, double t);
    // Raises LOS for streams silent too long; from a timer.
    void check_streams(double now);
    // False when no open alarm has that id.
    bool acknowledge(uint64_t id, double t);

    // "ok", "stale" (silent for more than one period and a half; a frame
    // stream, LOS_PERIODS periods), "los", or
    // "waiting" (nothing yet, within LOS_PERIODS of the start).
    std::string stream_state(const StreamWatch& stream, double now) const;

    const Dictionary* dictionary;
    std::vector<StreamWatch> streams;
    // Open alarms first (in the order raised), then the last cleared ones.
    std::vector<Alarm> open_alarms;
    std::deque<Alarm> cleared_alarms;
    // The latest sample of each parameter, by index.
    std::vector<std::optional<ParameterSample>> latest;

private:
    struct Persistence {
        AlarmState state = AlarmState::nominal;
        AlarmState pending = AlarmState::nominal;
        unsigned count = 0;
        uint64_t alarm = 0;  // id of its open alarm, 0 for none
    };
    std::vector<Persistence> persistence;
    std::vector<ParameterSample> part_samples;  // the part being decoded
    double started;
    uint64_t next_alarm = 1;

    StreamWatch* stream(const std::string& key);
    void take(StreamWatch& watch, double t);
    AlarmState settle(uint32_t index, AlarmState now);
    void change(uint64_t& alarm_id, const std::string& subject, AlarmState state, double t, double value,
                const std::string& unit);
    void tell(const Alarm& alarm);
};

}  // namespace ground
