// The timing record: the split of a slice and the truncation of seconds;
// the record of how slices kept to their schedule, on synthetic times.
#include <gtest/gtest.h>

#include "Timing.h"

// Before resolve_times the four parts are weights; afterwards they are milliseconds of the period.
// With period 667 and weights 1, 0, 1, 1 each weighted part gets 667 / 3, cut to 222, so the parts
// add up to 666 and the odd millisecond goes to none of them. Weights that already add up to the
// period, as 300, 0, 500 and 200 do for 1000, come out unchanged.
TEST(TimingSplit, ProportionalAndTruncated) {
    struct Case {
        uint32_t period, command, request, reply, idle;
        uint32_t e_command, e_request, e_reply, e_idle;
    };
    const Case cases[] = {
        {667, 1, 0, 1, 1, 222, 0, 222, 222},
        {1000, 300, 0, 500, 200, 300, 0, 500, 200},
        {200, 1, 1, 1, 1, 50, 50, 50, 50},
        {100, 1, 2, 0, 0, 33, 66, 0, 0},
        {0, 5, 5, 5, 5, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Timing t;
        t.period = c.period;
        t.command = c.command;
        t.request = c.request;
        t.reply = c.reply;
        t.idle = c.idle;
        // Overwrites the weights in place, so what was set above can no longer be read from the
        // record.
        t.resolve_times();
        EXPECT_EQ(t.command, c.e_command) << "period " << c.period;
        EXPECT_EQ(t.request, c.e_request) << "period " << c.period;
        EXPECT_EQ(t.reply, c.e_reply) << "period " << c.period;
        EXPECT_EQ(t.idle, c.e_idle) << "period " << c.period;
        // The period is only read by the split; it is not lowered to the sum of the truncated
        // parts.
        EXPECT_EQ(t.period, c.period);
    }
}

TEST(TimingSplit, PartsAddingUpToZeroStayZero) {
    Timing t;
    // Only the period is set: the four parts default to zero, so their sum, the divisor of the
    // split, is zero.
    t.period = 500;
    t.resolve_times();  // must not divide by zero
    EXPECT_EQ(t.command + t.request + t.reply + t.idle, 0u);
    EXPECT_EQ(t.period, 500u);
}

TEST(TimingSeconds, TruncatedToWholeMilliseconds) {
    Timing t;
    // The period comes first, then command, request, reply and idle. Command is the only part
    // above zero, so it gets the whole period, already truncated to 1000.
    t.add_times_seconds(1.001, 1.001, 0.0, 0.0, 0.0);
    // 1.001 * 1000.0 is just below 1001 in double precision.
    EXPECT_EQ(t.period, 1000u);
    EXPECT_EQ(t.command, 1000u);

    Timing split;
    // The seconds are turned into milliseconds and then split in the same call, without a separate
    // resolve_times. The parts become weights 1, 0, 1, 1 over 667, which gives 222 each as in the
    // first case of the split table.
    split.add_times_seconds(0.667, 0.001, 0.0, 0.001, 0.001);
    EXPECT_EQ(split.period, 667u);
    EXPECT_EQ(split.command, 222u);
    EXPECT_EQ(split.reply, 222u);
    EXPECT_EQ(split.idle, 222u);
}

TEST(TimingText, DefaultRecordIsFullyDefined) {
    // A record nobody has filled in still has usable values: one retry and a time-out of 100 ms,
    // with all the other times zero.
    const Timing t;
    EXPECT_EQ(t.to_string(),
              "Timing::\n\tperiod \t\t\t= 0 ms\n\tcommand \t\t= 0 ms\n\trequest \t\t= 0 ms\n\treply \t\t\t= 0 ms\n"
              "\tidle \t\t\t= 0 ms\n\tretry_max_count \t= 1\n\ttimeout \t\t= 100 ms\n"
              "\tintercommand_space \t= 0 ms\n");
}

// ---------------------------------------------------------------- slice record

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Builds a slice from its lateness by adding it to the scheduled time to get the start. Work
// longer than the allocation makes an overrun, so with the default of 100 ms a test needs more
// than that to cause one.
SliceRecord::Slice slice_at(SliceRecord::Clock::time_point scheduled, microseconds late, microseconds work,
                            milliseconds allocation = milliseconds(100)) {
    return {scheduled, scheduled + late, work, allocation};
}

}  // namespace

TEST(SliceRecord, CountsLatenessOverrunsAndQuantilesOverTheRun) {
    SliceRecord record({"cdte1", "cmos1"});
    const auto t0 = SliceRecord::Clock::time_point{} + std::chrono::hours(1);
    // 98 slices 20 us late, one 700 us, one 1.5 ms; one overruns its 100 ms.
    for (int i = 0; i < 98; ++i) {
        // Even and odd i alternate between the two systems, 49 slices each; the two added below
        // bring each to 50.
        record.add(i % 2, slice_at(t0 + milliseconds(200 * i), microseconds(20), milliseconds(5)));
    }
    // Late by 700 us and working 101 ms of its 100: this is the only overrun, and it belongs to
    // system 0. The next slice is the latest but keeps within its allocation.
    record.add(0, slice_at(t0 + milliseconds(20000), microseconds(700), milliseconds(101)));
    record.add(1, slice_at(t0 + milliseconds(20200), microseconds(1500), milliseconds(5)));

    EXPECT_EQ(record.slices(), 100u);
    // Only the slice 1500 us late counts; 700 us is still within the limit.
    EXPECT_EQ(record.later_than_limit(), 1u);
    EXPECT_EQ(record.worst_lateness(), microseconds(1500));
    // Quantiles over the run come from bins 10 us wide and give the bin's upper edge, so they may
    // read up to 10 us high: 20 is reported as 30. The 99th of 100 slices is the one at 700,
    // reported as 710.
    EXPECT_EQ(record.lateness_quantile(0.5), microseconds(30)) << "upper edge of the 20 us bin";
    EXPECT_EQ(record.lateness_quantile(0.99), microseconds(710)) << "upper edge of the 700 us bin";
    // The top quantile gives the exact worst value, 1500, and not a bin edge of 1510.
    EXPECT_EQ(record.lateness_quantile(1.0), microseconds(1500));
    const auto& systems = record.systems();
    ASSERT_EQ(systems.size(), 2u);
    EXPECT_EQ(systems[0].slices, 50u);
    EXPECT_EQ(systems[0].overruns, 1u);
    EXPECT_EQ(systems[0].worst_work, milliseconds(101));
    EXPECT_EQ(systems[1].overruns, 0u);
    EXPECT_EQ(systems[1].worst_lateness, microseconds(1500));
    // A handler that read the clock before its expiry is on time, not early.
    record.add(0, {t0, t0 - microseconds(3), microseconds(1), milliseconds(100)});
    EXPECT_EQ(record.worst_lateness(), microseconds(1500));
}

TEST(SliceRecord, WindowForgetsOldSlicesAndDriftComparesFirstWithLatest) {
    SliceRecord record({"cdte1"});
    const auto t0 = SliceRecord::Clock::time_point{};
    // The test works in whole windows: the first n slices fill one, and the next n replace it
    // completely. The scheduled time stays at t0 throughout, because only the lateness of each
    // slice matters here.
    const std::size_t n = SliceRecord::WINDOW_CYCLES;
    // Two outliers: the p99 of 100 slices is the second latest.
    record.add(0, slice_at(t0, microseconds(900), microseconds(1)));
    record.add(0, slice_at(t0, microseconds(900), microseconds(1)));
    // With 98 slices at 100 us beside two at 900, the window's mean is (1800 + 9800) / 100 = 116
    // us, the figure the drift is measured from later.
    for (std::size_t i = 2; i < n; ++i) record.add(0, slice_at(t0, microseconds(100), microseconds(1)));
    // The window's quantile is the exact lateness, 900, and not a bin edge as for the quantile
    // over the run.
    EXPECT_EQ(record.window_quantile(0, 0.99), microseconds(900));
    EXPECT_EQ(record.drift(), microseconds(0)) << "first and latest windows are the same slices";
    // A timeline slipping by 400 us: the early outlier leaves the window.
    for (std::size_t i = 0; i < n; ++i) record.add(0, slice_at(t0, microseconds(500), microseconds(1)));
    EXPECT_EQ(record.window_quantile(0, 0.99), microseconds(500));
    EXPECT_EQ(record.systems()[0].worst_lateness, microseconds(900)) << "the worst stays for the run";
    // The first window's mean must be kept for the whole run, since its slices have left the
    // window by now.
    EXPECT_EQ(record.drift(), microseconds(384));  // 500 minus the first window's mean of 116
    const std::string text = record.summary();
    EXPECT_NE(text.find("slice timing: 200 slices, lateness p50 "), std::string::npos) << text;
    // The line mixes two spans: the count, the overruns and the worst lateness cover the run,
    // while p99 covers only the latest window. That is why 0.900 and 0.500 stand side by side.
    EXPECT_NE(text.find("\tcdte1: 200 slices, 0 overruns, worst lateness 0.900 ms, p99 of last 100 0.500 ms"),
              std::string::npos)
        << text;
}
