// The scheduler's arithmetic, driven with synthetic times: normalisation of
// the configured weights, the waits of the three states, the walk through
// the visiting order, and expiries that follow the previous expiry.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <vector>

#include "Circle.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

Timing split(uint32_t period, uint32_t command, uint32_t request, uint32_t reply, uint32_t idle) {
    Timing timing;
    timing.period = period;
    timing.command = command;
    timing.request = request;
    timing.reply = reply;
    timing.idle = idle;
    return timing;
}

// Runs the timer's logic for `expiries` handler calls. Each handler fires
// at its expiry, or later when the work before it overran; work_ms[i] is
// how long the state-0 work of system i blocks. Returns when each state-0
// work started.
struct Timeline {
    std::vector<Clock::time_point> work_starts;
    std::vector<uint32_t> work_systems;
    Clock::time_point last_expiry;
};
Timeline drive(const std::vector<Timing>& timings, const std::vector<uint32_t>& work_ms, Clock::time_point start,
          int expiries) {
    Timeline run;
    schedule::SlicePosition position;
    Clock::time_point expiry = start + schedule::first_wait(2.0);
    Clock::time_point now = start;
    for (int i = 0; i < expiries; ++i) {
        now = std::max(now, expiry);
        if (position.state == STATE_ORDER::COMMAND) {
            run.work_starts.push_back(now);
            run.work_systems.push_back(position.system);
            now += std::chrono::milliseconds(work_ms[position.system]);
        }
        expiry = schedule::next_expiry(expiry, schedule::state_wait(timings[position.system], position.state, 1));
        position = schedule::next_position(position, timings.size());
    }
    run.last_expiry = expiry;
    return run;
}

}  // namespace

TEST(Normalisation, WeightsBecomeSharesOfTheCycle) {
    struct Case {
        std::vector<uint32_t> weights;
        double cycle_s;
        std::vector<uint32_t> periods;
    };
    const std::vector<Case> cases = {
        {{100, 100, 200}, 2.0, {500, 500, 1000}},
        {{1, 1, 1}, 2.0, {667, 667, 667}},  // 666.67 rounds up: 2001 ms in all
        {{5, 0, 15}, 2.0, {500, 0, 1500}},
        {{1, 2}, 0.003, {1, 2}},            // 1 ms and 2 ms exactly
        {{1, 1, 2}, 0.002, {1, 1, 1}},      // 0.5 ms rounds half away from zero
        {{7}, 2.0, {2000}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(schedule::normalized_periods(c.weights, c.cycle_s), c.periods) << "first weight " << c.weights[0];
    }
}

TEST(Normalisation, AllZeroWeightsShareTheCycleEqually) {
    EXPECT_EQ(schedule::normalized_periods({0, 0, 0, 0}, 2.0), (std::vector<uint32_t>{500, 500, 500, 500}));
}

TEST(Normalisation, NonPositiveCycleGivesNothing) {
    EXPECT_EQ(schedule::normalized_periods({1, 3}, 0.0), (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(schedule::normalized_periods({1, 3}, -2.0), (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(schedule::first_wait(-1.0), 0ms);
    EXPECT_EQ(schedule::first_wait(2.0), 2000ms);
    EXPECT_EQ(schedule::first_wait(1.0019), 1001ms);  // truncated, not rounded
}

TEST(StateWaits, EachStateWaitsItsPartTimesTheMultiplier) {
    const Timing timing = split(1000, 300, 50, 500, 200);
    EXPECT_EQ(schedule::state_wait(timing, STATE_ORDER::COMMAND, 1), 300u);
    EXPECT_EQ(schedule::state_wait(timing, STATE_ORDER::REPLY, 1), 500u);
    EXPECT_EQ(schedule::state_wait(timing, STATE_ORDER::IDLE, 1), 200u);
    EXPECT_EQ(schedule::state_wait(timing, STATE_ORDER::REPLY, 3), 1500u);
    EXPECT_EQ(schedule::state_wait(timing, STATE_ORDER::IDLE, -1), 0u);
}

TEST(Positions, StatesThenSystemsWrapAround) {
    schedule::SlicePosition position;
    std::vector<std::pair<uint32_t, STATE_ORDER>> walk;
    for (int i = 0; i < 7; ++i) {
        walk.emplace_back(position.system, position.state);
        position = schedule::next_position(position, 2);
    }
    const std::vector<std::pair<uint32_t, STATE_ORDER>> expected = {
        {0, STATE_ORDER::COMMAND}, {0, STATE_ORDER::REPLY}, {0, STATE_ORDER::IDLE}, {1, STATE_ORDER::COMMAND},
        {1, STATE_ORDER::REPLY},   {1, STATE_ORDER::IDLE},  {0, STATE_ORDER::COMMAND},
    };
    EXPECT_EQ(walk, expected);
}

TEST(Cycle, WorkStartsFollowTheSlicesOfTheNormalisedTimes) {
    // Weights and splits of the shape the example configuration uses; the
    // parts are resolved exactly as the scheduler does it.
    const std::vector<uint32_t> weights = {3, 3, 3, 3, 1, 2, 2, 2, 1, 1};
    const auto periods = schedule::normalized_periods(weights, 2.0);
    std::vector<Timing> timings;
    for (const uint32_t period : periods) {
        Timing timing = split(period, 1, 0, 1, 1);
        timing.resolve_times();
        timings.push_back(timing);
    }
    const Clock::time_point start{};
    const Timeline run = drive(timings, std::vector<uint32_t>(10, 0), start, 3 * 10 * 3);

    ASSERT_EQ(run.work_starts.size(), 30u);
    EXPECT_EQ(run.work_starts[0], start + 2000ms);  // first_wait after construction
    Clock::time_point expected = start + 2000ms;
    uint32_t cycle_ms = 0;
    for (std::size_t i = 0; i < run.work_starts.size(); ++i) {
        EXPECT_EQ(run.work_systems[i], i % 10);
        EXPECT_EQ(run.work_starts[i], expected) << "slice " << i;
        const Timing& t = timings[i % 10];
        expected += std::chrono::milliseconds(t.command + t.reply + t.idle);
        if (i < 10) {
            cycle_ms += t.command + t.reply + t.idle;
        }
    }
    // The request parts and the truncation of the splits are not waited on,
    // so a cycle is a little under the period, never over it.
    EXPECT_LE(cycle_ms, 2000u);
    EXPECT_GE(cycle_ms, 1980u);
    EXPECT_EQ(run.work_starts[20] - run.work_starts[10], run.work_starts[10] - run.work_starts[0]);
}

TEST(Cycle, NextSystemWorksOneSliceAfterTheLast) {
    const std::vector<Timing> timings = {split(1000, 300, 0, 500, 200), split(1000, 300, 0, 500, 200)};
    const Timeline run = drive(timings, {0, 0}, Clock::time_point{}, 6);
    ASSERT_EQ(run.work_starts.size(), 2u);
    EXPECT_EQ(run.work_starts[1] - run.work_starts[0], 1000ms);
}

TEST(Cycle, OverrunningWorkCatchesUpWithoutDrift) {
    // System 1's work blocks 2500 ms, far past its 1000 ms slice: the
    // expiries behind it fire at once until the timeline is caught up, and
    // every later slice starts at its planned time.
    const std::vector<Timing> timings = {split(1000, 300, 0, 500, 200), split(1000, 300, 0, 500, 200),
                                         split(1000, 300, 0, 500, 200), split(1000, 300, 0, 500, 200)};
    const Clock::time_point start{};
    const Timeline late = drive(timings, {0, 2500, 0, 0}, start, 4 * 3 * 3);
    const Timeline punctual = drive(timings, {0, 0, 0, 0}, start, 4 * 3 * 3);

    ASSERT_EQ(late.work_starts.size(), punctual.work_starts.size());
    EXPECT_EQ(late.work_starts[2], start + 2000ms + 1000ms + 2500ms);  // fired late, at once
    EXPECT_EQ(late.work_starts[3], start + 2000ms + 1000ms + 2500ms);  // still behind: at once too
    // Once the overrun has been worked off, the cycle is back on its
    // planned timeline: every first slice starts exactly on time.
    for (std::size_t i = 0; i < late.work_starts.size(); ++i) {
        if (late.work_systems[i] == 0) {
            EXPECT_EQ(late.work_starts[i], punctual.work_starts[i]) << "slice " << i;
        }
    }
    EXPECT_EQ(late.last_expiry, punctual.last_expiry);
}
