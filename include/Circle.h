// The scheduler that runs the payload once it is up, the work of each
// system's slice, and the start-up sequences that bring the systems up.
//
// The cycle is a steady timer on the main event loop. Each system in the
// visiting order gets one slice per cycle; a slice has three states. State 0
// does all the work (uplink reception, ground commands, ring-buffer readout,
// housekeeping polls, downlink) and then waits the system's `command` time;
// states 1 and 2 only wait `reply` and `idle`. Every expiry is computed from
// the previous expiry rather than from now: when the blocking work of a
// slice overruns its share, the following expiries already lie in the past,
// fire at once, and the timeline catches up instead of drifting.
//
// The arithmetic of the schedule (normalisation, state waits, the next
// position and expiry) is kept in the plain functions of namespace schedule,
// and the byte layouts the slices build are in namespace payloads, so that
// both can be checked without a payload attached.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Buffers.h"
#include "Commanding.h"
#include "Links.h"
#include "Parameters.h"
#include "PayloadReports.h"
#include "Systems.h"
#include "Timing.h"

class TransportLayerMachine;

namespace schedule {

// Codes of SystemManager::system_state.
inline constexpr uint8_t STATE_NOT_UP = 0;
inline constexpr uint8_t STATE_PRESENT = 1;
inline constexpr uint8_t STATE_UP = 4;
inline constexpr uint8_t STATE_ABANDONED = 7;

// Scales configured periods (weights) so that they add up to the cycle
// period in milliseconds, each rounded half away from zero. Weights that
// add up to 0 carry no proportion: every system then gets an equal share.
// A cycle period that is not positive gives every system 0.
std::vector<uint32_t> normalized_periods(const std::vector<uint32_t>& weights, double cycle_period_s);

// Wait after state `state` of a slice: command, reply or idle, times the
// multiplier; a negative product is taken as 0.
uint32_t state_wait(const Timing& timing, STATE_ORDER state, int32_t multiplier);

struct SlicePosition {
    uint32_t system = 0;
    STATE_ORDER state = STATE_ORDER::COMMAND;
};
// The position after `now`: the next state, or after state 2 the next
// system's state 0, wrapping over system_count systems.
SlicePosition next_position(SlicePosition now, std::size_t system_count);

// The next expiry follows the previous expiry, whatever time it is now.
std::chrono::steady_clock::time_point next_expiry(std::chrono::steady_clock::time_point previous,
                                                  uint32_t wait_ms);

// Cycle period in whole milliseconds, truncated; 0 when not positive.
std::chrono::milliseconds first_wait(double cycle_period_s);

// What is left at `now` of the slice that started at slice_start and lasts
// slice_ms; 0 when nothing is.
std::chrono::milliseconds slice_left(std::chrono::steady_clock::time_point slice_start, uint32_t slice_ms,
                                     std::chrono::steady_clock::time_point now);

}  // namespace schedule

namespace startup {

// One command of a start-up sequence: an optional message printed before
// it, the command code, and the wait after it.
struct Step {
    std::string message_before;
    uint8_t code = 0;
    uint32_t wait_after_ms = 0;
};

// Wait between the canister status check and the first power command.
uint32_t cdte_first_wait_ms(BUILD_VARIANT variant);
// The power commands to cdtede after the status check, in order.
std::vector<Step> cdte_power_sequence(BUILD_VARIANT variant);

// States of cdte1..cdte4 from the data of the canister status reply: a
// status of 3 bytes or fewer abandons all four; otherwise canister i is
// present when status byte i is not 0, and abandoned when it is.
std::array<uint8_t, 4> canister_states(const std::vector<uint8_t>& status);

}  // namespace startup

namespace payloads {

// Low 32 bits of a time() value, most significant byte first.
std::vector<uint8_t> time_stamp_bytes(uint32_t seconds);

// One housekeeping board packet:
//   offset 0  1 byte   tag (0x01, 0x02 RTD; 0x04 POW; 0x07 INTRO)
//   offset 1  1 byte   0x00
//   offset 2  4 bytes  time stamp, big-endian
//   offset 6  ...      the replies, as they came, one after another
std::vector<uint8_t> housekeeping(uint8_t tag, uint32_t seconds, const std::vector<std::vector<uint8_t>>& replies);

// The Timepix packet:
//   offset 0  1 byte   code of the timepix system
//   offset 1  1 byte   0x00
//   offset 2  4 bytes  time stamp, big-endian
//   offset 6  ...      each reply cut or zero-padded to its command's reply
//                      length, in order; the length is therefore fixed
std::vector<uint8_t> timepix(uint8_t timepix_code, uint32_t seconds, const std::vector<std::vector<uint8_t>>& replies,
                             const std::vector<uint32_t>& reply_lengths);

// A message of one packet from source to gse (a housekeeping, Timepix or
// detector reply), index 1. Its count is what the header derives from the
// source's frame size: 0 for a system without ring buffers, which the ground
// reads as a message of one packet; a derived count above 1 is brought down
// to 1, since no further packet follows.
DownlinkBufferElement single_packet(System& source, System& gse, RING_BUFFER_TYPE_OPTIONS type,
                                    std::vector<uint8_t> payload);

}  // namespace payloads

namespace assembly {

// The ten systems the program manages, in the order of the cycle.
extern const std::vector<std::string> VISITING_ORDER;

// The cycle main runs, over which the slices are scaled.
inline constexpr double CYCLE_PERIOD_S = 2.0;

}  // namespace assembly

class Circle {
public:
    // A start-up sequence, split into steps so that one whose link was
    // down can run later, from the cycle, without blocking other slices.
    // A step does its exchange and gives the wait before the next step, or
    // nothing when its link went down meanwhile: it is then run again once
    // the link is back, so a command lost on a dying link is not skipped.
    struct Sequence {
        std::string name;  // "housekeeping", "timepix", "cdte", "cmos"
        LINK link = LINK::BRIDGE;
        std::vector<std::string> systems;  // not read until it has run
        std::vector<std::function<std::optional<uint32_t>()>> steps;
        std::size_t next = 0;
        std::chrono::steady_clock::time_point not_before{};
        // The last step ran with its link up but got no answer it could go
        // on with (a status that could not be read): the sequence tries it
        // again from the cycle, and does not hold the link's later
        // sequences behind it.
        bool awaiting_answer = false;
        bool done() const { return next >= steps.size(); }
        // Whether this sequence, not yet done, keeps `later` on its link waiting.
        bool holds(const Sequence& later) const { return later.link == link && !awaiting_answer; }
    };

    std::vector<std::shared_ptr<SystemManager>> system_order;
    std::shared_ptr<CommandDeck> commands;
    std::shared_ptr<TransportLayerMachine> transport;
    double cycle_period = 0.0;
    boost::asio::steady_timer slice_timer;
    uint32_t current_system = 0;
    STATE_ORDER current_state = STATE_ORDER::COMMAND;
    int32_t time_multiplier = 1;
    std::chrono::milliseconds first_wait{0};
    BUILD_VARIANT variant = BUILD_VARIANT::FIRST;
    // How the slices kept to the timeline; written to the log once a
    // minute and when the Circle goes away.
    SliceRecord slice_record;
    static constexpr std::chrono::seconds TIMING_REPORT_INTERVAL{60};

    // Normalises the time allocations, runs the start-up sequences to their
    // end (they block for tens of seconds), then arms the timer for the
    // first slice cycle_period after it returns. A cycle period that is not
    // positive is reported and construction goes on.
    Circle(double cycle_period, std::vector<std::shared_ptr<SystemManager>> system_order,
           std::shared_ptr<CommandDeck> commands, std::shared_ptr<TransportLayerMachine> transport,
           boost::asio::io_context& loop_context, BUILD_VARIANT variant = BUILD_VARIANT::FIRST);
    // Reports the slice timing of the whole run.
    ~Circle();
    Circle(const Circle&) = delete;
    Circle& operator=(const Circle&) = delete;

    // The slice timing so far, to the console and the main log.
    void report_slice_timing();

    // Timer handler: one call per state. Exceptions from the slice work
    // are not caught; they end the event loop.
    void update_state();
    uint32_t get_state_time();
    void normalize_times_to_period();
    void record_uplink();

    // Null when no manager has that name or code.
    SystemManager* get_sys_man_for_name(std::string name);
    SystemManager* get_sys_man_for_hex(unsigned char code);

    void manage_systems();

    // Each runs its sequence now, blocking, while its link is up; what is
    // left when the link is (or goes) down is kept in `deferred`.
    void init_systems();
    void init_housekeeping();
    void init_timepix();
    void init_cdte();
    void init_cmos();

    // Sequences, in start-up order, that have not run to their end.
    std::vector<Sequence> deferred;
    // True while a sequence that brings the system up has not finished.
    bool startup_pending(const System& system) const;
    // From the cycle (the cdtede slice, which has no work of its own): each
    // deferred sequence whose link is up and whose wait has passed runs its
    // next steps, up to the first that is followed by a wait.
    void advance_deferred_startup();

    // Cycles completed (each ends with the uplink slice).
    uint64_t cycles = 0;

private:
    // The "last minute" of STATUS's worst lateness, in slices of a system.
    static constexpr std::size_t STATUS_WINDOW_SLICES = 30;
    std::chrono::steady_clock::time_point started_at;
    void report_cycle(PayloadReports& reports);
    SliceRecord::Clock::time_point last_timing_report;
    void record_slice(SliceRecord::Clock::time_point scheduled, SliceRecord::Clock::time_point started);
    void start_sequence(Sequence sequence);
    // True when the step ran; false when its link was down or the step got
    // no answer (then awaiting_answer).
    bool run_step(Sequence& sequence);
    // The system's link is up, or one bounded attempt brought it back.
    bool link_ready(SystemManager& manager);
    bool link_up_for(const SystemManager& manager) const;
    void arm_timer();
    void manage_cdte(SystemManager& manager);
    void manage_cmos(SystemManager& manager);
    void manage_timepix(SystemManager& manager);
    void manage_housekeeping(SystemManager& manager);
    // The slice's whole timer time: command + reply + idle.
    uint32_t slice_allocation(const SystemManager& manager) const;
    // Where the running slice's allocation is counted from: its scheduled
    // start or, when it started later, its start.
    std::chrono::steady_clock::time_point slice_start() const;
    std::chrono::steady_clock::time_point slice_began_{};
    // From here to end_budget, the manager's exchanges share what is left
    // of its slice; end_budget reports, once per change, whether the slice
    // ran out before every request was sent.
    void begin_budget(SystemManager& manager);
    void end_budget(SystemManager& manager);
    uint64_t skipped_before_ = 0;
    std::unordered_map<std::string, bool> skipping_;
    // True when every reply of a packet of several came; else the packet is
    // withheld, counted, and reported once per change (first withheld, and
    // sent again), per system and packet.
    bool all_replies_came(SystemManager& manager, const std::string& packet,
                          const std::vector<std::pair<uint8_t, const std::vector<uint8_t>*>>& replies);
    std::unordered_map<std::string, uint64_t> withheld_runs_;
    // Sends command `code` of the manager's system and returns the reply;
    // empty when none came.
    std::vector<uint8_t> send_command(SystemManager& manager, uint8_t code);
    // One packet from the manager's system to gse, index 1 of 1.
    DownlinkBufferElement single_packet(SystemManager& manager, RING_BUFFER_TYPE_OPTIONS type,
                                        std::vector<uint8_t> payload);
    void queue_downlink(SystemManager& manager, RING_BUFFER_TYPE_OPTIONS type, std::vector<uint8_t> payload);
    void read_ring_buffer(SystemManager& manager, RING_BUFFER_TYPE_OPTIONS type);
};
