// The time allocation of one system and the record of how the slices ran.
#include "Timing.h"

#include <sched.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Utilities.h"

// Each time is cut, not rounded, to whole milliseconds: 0.0015 s becomes 1. The four parts are
// then only weights, since resolve_times scales them to the period; the period itself stays as
// given.
void Timing::add_times_seconds(double period_s, double command_s, double request_s, double reply_s, double idle_s) {
    period = static_cast<uint32_t>(period_s * 1000.0);
    command = static_cast<uint32_t>(command_s * 1000.0);
    request = static_cast<uint32_t>(request_s * 1000.0);
    reply = static_cast<uint32_t>(reply_s * 1000.0);
    idle = static_cast<uint32_t>(idle_s * 1000.0);
    resolve_times();
}

// Stretches or shrinks the four parts in proportion so that together they fill the period. With a
// period of 100 and parts 1, 1, 1, 0 the shares are 33, 33, 33, 0: each is cut to whole
// milliseconds, so the total can fall a few short of the period.
void Timing::resolve_times() {
    const uint32_t sum = command + request + reply + idle;
    // With no parts there is nothing to scale, and the division below would have a zero divisor.
    if (sum == 0) {
        return;
    }
    const auto share = [&](uint32_t part) {
        return static_cast<uint32_t>(static_cast<double>(part * period) / static_cast<double>(sum));
    };
    // The sum was taken before this first assignment, so every share is measured against the
    // unscaled total.
    command = share(command);
    request = share(request);
    reply = share(reply);
    idle = share(idle);
}

std::string Timing::to_string() const {
    return "Timing::" + std::string("\n\tperiod \t\t\t= ") + std::to_string(period) + " ms" +
           "\n\tcommand \t\t= " + std::to_string(command) + " ms" + "\n\trequest \t\t= " + std::to_string(request) +
           " ms" + "\n\treply \t\t\t= " + std::to_string(reply) + " ms" + "\n\tidle \t\t\t= " + std::to_string(idle) +
           " ms" + "\n\tretry_max_count \t= " + std::to_string(retry_max_count) + "\n\ttimeout \t\t= " +
           std::to_string(timeout) + " ms" + "\n\tintercommand_space \t= " + std::to_string(intercommand_space) +
           " ms" + "\n";
}

// ---------------------------------------------------------------- slice record

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

// Limits the count before narrowing it, so a negative time becomes 0 and a huge one UINT32_MAX
// instead of wrapping round.
uint32_t clamp_us(microseconds value) {
    return static_cast<uint32_t>(std::clamp<int64_t>(value.count(), 0, UINT32_MAX));
}

// The q quantile of samples (nearest rank); 0 when there are none.
uint32_t quantile_of(std::vector<uint32_t> samples, double q) {
    if (samples.empty()) return 0;
    // Ranks count from 1 and indexes from 0: for 5 samples and q 0.5 the rank is ceil(2.5) = 3 and
    // the index 2, the middle one. A rank of 0 takes the smallest sample, and a q above 1 the
    // largest.
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
    const std::size_t index = std::min(samples.size() - 1, rank == 0 ? 0 : rank - 1);
    // Puts just the wanted element in its sorted place, cheaper than a full sort. It reorders the
    // samples, which is why they are taken by value: a system's window must keep its order of
    // arrival.
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index), samples.end());
    return samples[index];
}

double mean_of(const uint32_t* samples, std::size_t count) {
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += samples[i];
    return count == 0 ? 0 : sum / static_cast<double>(count);
}

std::string ms_text(microseconds value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(value.count()) / 1000.0);
    return text;
}

}  // namespace

// The order of the names fixes the index by which add and window_quantile address each system.
SliceRecord::SliceRecord(std::vector<std::string> system_names) {
    for (std::string& name : system_names) {
        SystemCounters c;
        c.name = std::move(name);
        counters.push_back(std::move(c));
    }
}

void SliceRecord::add(std::size_t system, const Slice& slice) {
    // A handler never runs before its expiry; a clock read a hair early is on time.
    const microseconds lateness =
        std::max(microseconds(0), duration_cast<microseconds>(slice.started - slice.scheduled));
    const microseconds work = duration_cast<microseconds>(slice.work);
    const uint32_t late_us = clamp_us(lateness);

    // Lateness beyond the histogram's range collects in the last bin, so every slice is counted
    // and the bins add up to total_slices.
    ++histogram[std::min<std::size_t>(late_us / BIN_US, BINS - 1)];
    // first_us is filled once and then kept, while latest_us is overwritten in a ring. Both use
    // the count before it is incremented, so the first slice lands at index 0.
    if (total_slices < WINDOW_CYCLES) first_us[total_slices] = late_us;
    latest_us[total_slices % WINDOW_CYCLES] = late_us;
    ++total_slices;
    if (lateness > LATE) ++late_slices;
    worst = std::max(worst, lateness);

    // An index past the known systems adds counters without a name rather than dropping the slice.
    // The reference below is taken after this, because resizing can move the elements.
    if (system >= counters.size()) counters.resize(system + 1);
    SystemCounters& c = counters[system];
    ++c.slices;
    if (work > slice.allocation) {
        ++c.overruns;
        c.worst_overrun = std::max(c.worst_overrun, work - duration_cast<microseconds>(slice.allocation));
    }
    c.worst_lateness = std::max(c.worst_lateness, lateness);
    c.worst_work = std::max(c.worst_work, work);
    // The window grows to WINDOW_CYCLES entries, then replaces the oldest. window_next also
    // advances while it grows; counting from 0, it is back at the oldest entry when the window is
    // full.
    if (c.window_us.size() < WINDOW_CYCLES) {
        c.window_us.push_back(late_us);
    } else {
        c.window_us[c.window_next] = late_us;
    }
    c.window_next = (c.window_next + 1) % WINDOW_CYCLES;
}

// Adds up the bins until they cover the wanted number of slices and returns that bin's upper edge,
// so the answer is no finer than BIN_US. With 10 slices and q 0.5, 5 are wanted; if the first bins
// hold 4 and 3, the second one reaches 7 and gives 2 * BIN_US, or the worst lateness if that is
// smaller.
microseconds SliceRecord::lateness_quantile(double q) const {
    if (total_slices == 0) return microseconds(0);
    const auto wanted = static_cast<uint64_t>(std::ceil(q * static_cast<double>(total_slices)));
    uint64_t seen = 0;
    for (std::size_t bin = 0; bin < BINS; ++bin) {
        seen += histogram[bin];
        // At least one slice is asked for, or a q of 0 would stop at the first bin even when it is
        // empty.
        if (seen >= std::max<uint64_t>(wanted, 1)) {
            // The last bin holds everything later: the worst is the better figure there.
            return bin == BINS - 1 ? worst : std::min(worst, microseconds((bin + 1) * BIN_US));
        }
    }
    return worst;
}

// Looks at the system's most recent slices only, unlike lateness_quantile, which covers the whole
// run.
microseconds SliceRecord::window_quantile(std::size_t system, double q) const {
    if (system >= counters.size()) return microseconds(0);
    return microseconds(quantile_of(counters[system].window_us, q));
}

// A positive result means that the recent slices start later than the first ones did. Up to
// WINDOW_CYCLES slices both arrays hold the same samples, so the drift is 0 until then.
microseconds SliceRecord::drift() const {
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(total_slices, WINDOW_CYCLES));
    return microseconds(std::llround(mean_of(latest_us.data(), n) - mean_of(first_us.data(), n)));
}

std::string SliceRecord::summary() const {
    std::string text = "slice timing: " + std::to_string(total_slices) + " slices, lateness p50 " +
                       ms_text(lateness_quantile(0.5)) + ", p99 " + ms_text(lateness_quantile(0.99)) + ", max " +
                       ms_text(worst) + ", " + std::to_string(late_slices) + " later than " + ms_text(LATE) +
                       ", drift " + ms_text(drift()) + "\n";
    for (std::size_t i = 0; i < counters.size(); ++i) {
        const SystemCounters& c = counters[i];
        if (c.slices == 0) continue;
        text += "\t" + c.name + ": " + std::to_string(c.slices) + " slices, " + std::to_string(c.overruns) +
                " overruns, worst lateness " + ms_text(c.worst_lateness) + ", p99 of last " +
                std::to_string(c.window_us.size()) + " " + ms_text(window_quantile(i, 0.99)) + ", worst work " +
                ms_text(c.worst_work) + ", worst overrun " + ms_text(c.worst_overrun) + "\n";
    }
    return text;
}

// ---------------------------------------------------------------- real-time scheduling

bool apply_realtime(const RealtimeSettings& settings) {
    // The two settings are tried independently: a refusal is reported and turns the result false,
    // but the program carries on. A setting that is not asked for does not count as a failure.
    bool applied = true;
    if (settings.sched_fifo_priority > 0) {
        sched_param param{};
        param.sched_priority = settings.sched_fifo_priority;
        // Process id 0 means the calling thread. Threads it creates later inherit the policy by
        // default; those already running do not change.
        if (sched_setscheduler(0, SCHED_FIFO, &param) == 0) {
            utilities::debug_print("real-time: SCHED_FIFO priority " + std::to_string(param.sched_priority) + "\n");
        } else {
            utilities::error_print("real-time: SCHED_FIFO priority " + std::to_string(param.sched_priority) +
                                   " not permitted (" + std::strerror(errno) +
                                   "; needs CAP_SYS_NICE or an rtprio limit): running with normal scheduling\n");
            applied = false;
        }
    }
    if (settings.lock_memory) {
        // Covers the pages mapped now and those mapped later, so that time-critical code does not
        // wait for a page to be brought back from disk.
        if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0) {
            utilities::debug_print("real-time: memory locked\n");
        } else {
            utilities::error_print(std::string("real-time: memory lock not permitted (") + std::strerror(errno) +
                                   "; needs CAP_IPC_LOCK or a memlock limit): running with pageable memory\n");
            applied = false;
        }
    }
    return applied;
}
