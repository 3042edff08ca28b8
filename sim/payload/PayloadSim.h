// The payload simulator's engine: every device of the payload network on
// loopback, read from the same configuration and command tables as the
// program. start() returns once every listener and pty is up; the devices
// then run on a thread of their own until stop().
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Parameters.h"

namespace sim {

struct SimulatorOptions {
    std::string config_path;
    std::string transcript_path;             // empty: no transcript
    std::string fault_plan_path;             // empty: no plan file
    std::vector<std::string> fault_options;  // "TARGET:NAME=VALUE[,NAME=VALUE]"
    unsigned frame_period_ms = 1000;         // one frame per ring buffer per period
    std::vector<int> absent_canisters;       // 1..4, reported absent by cdtede
    // "DEVICE:CODE:WORD=VALUE[@SECONDS]": a reading of the housekeeping
    // board or the Timepix held at VALUE (from SECONDS after start).
    std::vector<std::string> pushed_values;
    // Keeps the configuration loader's progress text off standard output,
    // which the program reserves for its ready line. Only for a process
    // with no other thread writing there yet.
    bool quiet_load = false;
    // The steady clock's reading the transcript's times (and the @SECONDS of
    // pushed values) count from; unset: the simulator's own start. A test
    // that starts the simulator passes the moment it did, so that its own
    // times and the transcript's share one origin.
    std::optional<std::chrono::steady_clock::time_point> clock_origin;
};

class PayloadSimulator {
public:
    explicit PayloadSimulator(SimulatorOptions options);
    ~PayloadSimulator();
    PayloadSimulator(const PayloadSimulator&) = delete;
    PayloadSimulator& operator=(const PayloadSimulator&) = delete;

    // False, with the reason in *error and nothing left open, when the
    // configuration or the fault plan is unusable or a port or link cannot
    // be had. A configuration the loader rejects outright (bad JSON, a
    // broken command table) ends the process as it ends the program.
    bool start(std::string* error);
    // Closes every connection and listener and removes the links. Idempotent.
    void stop();

    // Memory of the SpaceWire system of that name; empty (write: false)
    // for an unknown name.
    std::vector<uint8_t> read_memory(const std::string& system, uint32_t address, std::size_t length) const;
    bool write_memory(const std::string& system, uint32_t address, const std::vector<uint8_t>& data);
    // Canister 1..4 in the cdtede status; false for another number or
    // without a cdtede status command.
    bool set_canister_present(int canister, bool present);
    // Requests answered or rejected per system (bridge systems,
    // "housekeeping", "timepix").
    std::size_t exchange_count(const std::string& system) const;
    // Writes the next frame of a ring buffer at once and returns its frame
    // counter, or -1 when the system has no such buffer.
    long write_next_frame(const std::string& system, RING_BUFFER_TYPE_OPTIONS type);
    // Frames written so far into a ring buffer.
    uint32_t frames_written(const std::string& system, RING_BUFFER_TYPE_OPTIONS type) const;
    // Link path of the "timepix" or "uplink" pty, empty when not open.
    std::string tty_link(const std::string& device) const;

    const SimulatorOptions options;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace sim
