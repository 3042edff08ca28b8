// Time allocation of one system, in whole milliseconds: its weight in the
// scheduler's cycle, the split of its slice, and the limits of its reads;
// and the record of how the slices actually ran.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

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

// How the slices ran against their schedule: for every slice the scheduled
// start (the timer's expiry), the actual start (when its work began), how
// long the work took and whether it overran the slice. Kept as counters of
// a fixed size, so the record costs the same after an hour as after a
// minute: per system the slices, overruns, worst lateness and work, and the
// lateness of its last WINDOW_CYCLES slices; over all slices a histogram of
// lateness in 10-microsecond bins for the run's quantiles.
class SliceRecord {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t WINDOW_CYCLES = 100;
    static constexpr std::size_t BIN_US = 10;
    static constexpr std::size_t BINS = 10000;  // up to 100 ms; later ones share the last bin
    static constexpr std::chrono::microseconds LATE{1000};

    struct Slice {
        Clock::time_point scheduled;
        Clock::time_point started;
        Clock::duration work{};
        // The slice's whole timer time (command + reply + idle): work longer
        // than that makes the next slice start late.
        std::chrono::milliseconds allocation{0};
    };

    struct SystemCounters {
        std::string name;
        uint64_t slices = 0;
        uint64_t overruns = 0;
        std::chrono::microseconds worst_lateness{0};
        std::chrono::microseconds worst_work{0};
        std::chrono::microseconds worst_overrun{0};  // the most work beyond the allocation
        std::vector<uint32_t> window_us;  // ring of the last WINDOW_CYCLES latenesses
        std::size_t window_next = 0;
    };

    explicit SliceRecord(std::vector<std::string> system_names = {});

    void add(std::size_t system, const Slice& slice);

    uint64_t slices() const { return total_slices; }
    uint64_t later_than_limit() const { return late_slices; }
    std::chrono::microseconds worst_lateness() const { return worst; }
    // Lateness below which a fraction q of all slices started, to the bin's
    // upper edge; 0 before any slice.
    std::chrono::microseconds lateness_quantile(double q) const;
    // The same over one system's window of recent slices.
    std::chrono::microseconds window_quantile(std::size_t system, double q) const;
    // Mean lateness of the run's first WINDOW_CYCLES slices and of the
    // latest ones: a schedule that drifts shows as a growing difference.
    std::chrono::microseconds drift() const;
    const std::vector<SystemCounters>& systems() const { return counters; }

    // The figures as text lines: one for the run, one per system.
    std::string summary() const;

private:
    std::vector<SystemCounters> counters;
    std::vector<uint32_t> histogram = std::vector<uint32_t>(BINS, 0);
    uint64_t total_slices = 0;
    uint64_t late_slices = 0;
    std::chrono::microseconds worst{0};
    std::array<uint32_t, WINDOW_CYCLES> first_us{};
    std::array<uint32_t, WINDOW_CYCLES> latest_us{};
};

// Real-time scheduling for the thread that runs the cycle, for a flight
// computer whose other work must not delay a slice: SCHED_FIFO at a
// priority and all memory locked. Off unless the configuration asks.
struct RealtimeSettings {
    int sched_fifo_priority = 0;  // 1..99; 0 leaves the scheduling alone
    bool lock_memory = false;
};

// Applies the settings to the calling thread and the process. What is not
// permitted is reported, with what would permit it, and the program runs
// on without it; false then.
bool apply_realtime(const RealtimeSettings& settings);
