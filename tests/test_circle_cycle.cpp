// The scheduler itself on systems that need no link: its normalisation of
// the managers' records, its look-ups, and the slices its timer handler
// walks through, called directly so that no real time passes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "Circle.h"
#include "support/TestSupport.h"

namespace {

Timing weighted(uint32_t period, uint32_t command, uint32_t reply, uint32_t idle) {
    Timing timing;
    timing.period = period;
    timing.command = command;
    timing.reply = reply;
    timing.idle = idle;
    return timing;
}

// Three systems the scheduler has no routine for; none is commanded, so
// the start-up sequences and the slices never touch a link.
struct Scheduler {
    boost::asio::io_context loop;
    std::shared_ptr<CommandDeck> deck =
        std::make_shared<CommandDeck>(std::vector<System>{{"alpha", 0x20}, {"beta", 0x21}, {"gamma", 0x22}},
                                      std::unordered_map<System, std::string>{});
    std::vector<Timing> timings = {weighted(100, 3, 5, 2), weighted(100, 1, 1, 1), weighted(200, 1, 0, 1)};
    std::vector<std::shared_ptr<SystemManager>> order;
    std::unique_ptr<Circle> circle;
    std::string construction_output;

    explicit Scheduler(double cycle_period = 2.0) {
        for (std::size_t i = 0; i < timings.size(); ++i) {
            order.push_back(std::make_shared<SystemManager>(deck->systems[i]));
            order.back()->add_timing(&timings[i]);
        }
        test_support::CaptureStdout out;
        circle = std::make_unique<Circle>(cycle_period, order, deck, nullptr, loop);
        construction_output = out.text();
    }
};

}  // namespace

TEST(Scheduler, NormalisesTheManagersRecordsToTheCycle) {
    Scheduler scheduler;
    EXPECT_EQ(scheduler.timings[0].period, 500u);
    EXPECT_EQ(scheduler.timings[1].period, 500u);
    EXPECT_EQ(scheduler.timings[2].period, 1000u);
    // Each split resolved on its new period: 3:5:2 of 500 ms.
    EXPECT_EQ(scheduler.timings[0].command, 150u);
    EXPECT_EQ(scheduler.timings[0].reply, 250u);
    EXPECT_EQ(scheduler.timings[0].idle, 100u);
    EXPECT_EQ(scheduler.circle->first_wait, std::chrono::milliseconds(2000));
    EXPECT_EQ(scheduler.construction_output.find("invalid period."), std::string::npos);
}

TEST(Scheduler, NonPositivePeriodIsReportedAndConstructionGoesOn) {
    Scheduler scheduler(0.0);
    EXPECT_NE(scheduler.construction_output.find("invalid period.\n"), std::string::npos);
    EXPECT_EQ(scheduler.circle->first_wait, std::chrono::milliseconds(0));
}

TEST(Scheduler, FindsManagersByNameAndCode) {
    Scheduler scheduler;
    EXPECT_EQ(scheduler.circle->get_sys_man_for_name("beta"), scheduler.order[1].get());
    EXPECT_EQ(scheduler.circle->get_sys_man_for_hex(0x22), scheduler.order[2].get());
    EXPECT_EQ(scheduler.circle->get_sys_man_for_name("Beta"), nullptr);
    EXPECT_EQ(scheduler.circle->get_sys_man_for_hex(0x7F), nullptr);
}

TEST(Scheduler, SlicesWorkOnceThenWaitTheirStatesFromThePreviousExpiry) {
    Scheduler scheduler;
    Circle& circle = *scheduler.circle;
    scheduler.order[1]->system_state = schedule::STATE_ABANDONED;
    const auto first_expiry = circle.slice_timer.expiry();

    std::vector<std::string> outputs;
    std::vector<std::pair<uint32_t, STATE_ORDER>> positions;
    for (int i = 0; i < 10; ++i) {
        positions.emplace_back(circle.current_system, circle.current_state);
        test_support::CaptureStdout out;
        circle.update_state();
        outputs.push_back(out.text());
    }

    // State 0 works (here: reports), states 1 and 2 only wait.
    EXPECT_NE(outputs[0].find("system management fell through in Circle for alpha\n"), std::string::npos);
    EXPECT_NE(outputs[0].find("\twaiting 150 ms\n"), std::string::npos);
    EXPECT_EQ(outputs[1].find("fell through"), std::string::npos);
    EXPECT_NE(outputs[1].find("\twaiting 250 ms\n"), std::string::npos);
    EXPECT_NE(outputs[2].find("\twaiting 100 ms\n"), std::string::npos);
    EXPECT_NE(outputs[3].find("current system beta was abandoned! Continuing.\n"), std::string::npos);
    EXPECT_EQ(outputs[3].find("fell through"), std::string::npos);
    EXPECT_NE(outputs[6].find("fell through in Circle for gamma\n"), std::string::npos);
    EXPECT_NE(outputs[9].find("fell through in Circle for alpha\n"), std::string::npos);

    EXPECT_EQ(positions[3], std::make_pair(1u, STATE_ORDER::COMMAND));
    EXPECT_EQ(positions[8], std::make_pair(2u, STATE_ORDER::IDLE));
    EXPECT_EQ(positions[9], std::make_pair(0u, STATE_ORDER::COMMAND));

    // One whole cycle of timer time: the three slices' command + reply +
    // idle, counted from the first expiry, not from when the calls ran.
    uint32_t cycle = 0;
    for (int i = 0; i < 3; ++i) {
        cycle += scheduler.timings[i].command + scheduler.timings[i].reply + scheduler.timings[i].idle;
    }
    const auto after_one_more_slice_work = circle.slice_timer.expiry();
    EXPECT_EQ(after_one_more_slice_work - first_expiry,
              std::chrono::milliseconds(cycle + scheduler.timings[0].command));
}

// Each slice's work is timed against the expiry that started it, and the
// record of the run is written when the scheduler goes away.
TEST(Scheduler, SlicesAreRecordedAgainstTheirExpiryAndReportedAtTheEnd) {
    Scheduler scheduler;
    Circle& circle = *scheduler.circle;
    test_support::CaptureStdout out;
    // The first slice's expiry lies 5 ms in the past: it starts at least that late.
    circle.slice_timer.expires_at(std::chrono::steady_clock::now() - std::chrono::milliseconds(5));
    for (int i = 0; i < 9; ++i) circle.update_state();
    EXPECT_EQ(circle.slice_record.slices(), 3u);
    EXPECT_EQ(circle.slice_record.later_than_limit(), 1u);
    EXPECT_GE(circle.slice_record.worst_lateness(), std::chrono::milliseconds(5));
    EXPECT_EQ(circle.slice_record.systems().at(0).name, "alpha");
    EXPECT_EQ(circle.slice_record.systems().at(0).worst_lateness, circle.slice_record.worst_lateness());
    scheduler.circle.reset();
    const std::string text = out.text();
    EXPECT_NE(text.find("slice timing: 3 slices, lateness p50 "), std::string::npos) << text;
    EXPECT_NE(text.find("\tgamma: 1 slices, 0 overruns"), std::string::npos) << text;
}
