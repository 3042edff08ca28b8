// Faults on demand. A plan names targets, a device ("bridge",
// "housekeeping", "timepix") or a system behind the bridge ("cdtede",
// "cmos2", ...), and what goes wrong there. A system's own entry wins over
// its device's, field by field.
//
// JSON plan:  {"cmos1": {"delay_ms": 50, "drop_every": 3}, "bridge": {"close_after": 10}}
//             {"bridge": {"close_after": 40, "back_after_s": 4, "outages": 1}}  an outage that ends
// Option:     --fault cmos1:delay_ms=50,drop_every=3   (repeatable)
//             --fault bridge:corrupt_crc=1,until_s=30    a transient: bad CRCs for the first 30 s
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

struct FaultSpec {
    std::optional<int> delay_ms;        // every reply waits this long
    std::optional<int> drop_every;      // 1 drops every reply, N every Nth
    std::optional<int> truncate;        // bytes cut off the end of every reply
    std::optional<bool> corrupt_crc;    // last byte of every reply inverted
    std::optional<int> error_writes;    // the first N RMAP writes answered with error_status
    std::optional<int> error_status;    // default 1, general error
    std::optional<int> close_after;     // a connection is closed after N packets
    std::optional<bool> refuse;         // connections are refused
    std::optional<double> silent_after_s;  // no reply at all from then on
    std::optional<int> outages;         // connections closed by close_after; unset: every one
    std::optional<double> back_after_s;  // an outage (close or gone) lasts this long, then the device is back
    std::optional<double> gone_after_s;  // "timepix": the pty link is removed this long after start (0: absent)
    std::optional<int> fault_every;     // corrupt_crc, truncate and delay_ms hit every Nth reply only (unset: each)
    std::optional<double> until_s;      // delay_ms, drop_every, truncate and corrupt_crc end this long after start

    // Fields set in over replace ours.
    void merge(const FaultSpec& over);
    bool empty() const;
};

class FaultPlan {
public:
    std::map<std::string, FaultSpec> targets;

    // False with the reason in *error on an unknown key or a bad value.
    bool add_json(const nlohmann::json& plan, std::string* error);
    bool add_file(const std::string& path, std::string* error);
    bool add_option(const std::string& text, std::string* error);

    // The device's entry with the system's merged over it.
    FaultSpec resolve(const std::string& device, const std::string& system) const;
};

// What a device does with one reply once the faults had their say.
struct ReplyShape {
    bool drop = false;
    int delay_ms = 0;
    std::vector<std::string> applied;  // one text per fault, for the transcript
};

// Run-time counters of the faults of one system.
class FaultState {
public:
    FaultState(FaultSpec spec, std::chrono::steady_clock::time_point start) : spec(spec), start(start) {}
    FaultSpec spec;

    // The status forced on this write, if the plan still has errors to give.
    std::optional<uint8_t> next_write_status();
    // Drops, delays, cuts and corrupts reply in place, until the plan's
    // until_s has passed.
    ReplyShape shape(std::vector<uint8_t>& reply);
    bool silent() const;

private:
    double elapsed_s() const;
    std::chrono::steady_clock::time_point start;
    std::mutex mutex;
    int replies = 0;
    int writes_errored = 0;
};

}  // namespace sim
