// The housekeeping board closing its connection and taking a new one a few
// seconds later, in a run whose Timepix device does not exist at start-up
// and appears during the cycle: the run starts and goes on, the detectors'
// data keep reaching the ground through both, the board's packets resume,
// and Timepix data start once its device exists, after its start-up ping.
#include <gtest/gtest.h>

#include "support/EndToEnd.h"

namespace {

// First variant: about 40 s of start-up. The board gets 5 start-up packets
// and 8 per slice, so it closes in the third slice of the cycle; the Timepix
// line appears some 15 s into the cycle.
const e2e::RunPlan PLAN = {BUILD_VARIANT::FIRST,
                           "formatter",
                           13,
                           {"housekeeping:close_after=29,back_after_s=4,outages=1",
                            "timepix:gone_after_s=0,back_after_s=56"},
                           "board-timepix-outage"};
const bool PLAN_REGISTERED = e2e::register_run(PLAN);

double first_event(const e2e::PayloadRun& run, const std::string& device, const std::string& kind,
                   double after = -1) {
    for (const auto& event : run.transcript) {
        if (event.value("device", "") == device && event.value("event", "") == kind &&
            event.value("t_ms", 0.0) > after) {
            return event.value("t_ms", 0.0);
        }
    }
    return -1;
}

class BoardAndTimepixOutage : public ::testing::Test {
protected:
    const e2e::PayloadRun& run = e2e::shared_run(PLAN);

    void SetUp() override {
        ASSERT_TRUE(run.problem.empty()) << run.problem << "\nrun directory: " << run.run_dir;
        ASSERT_FALSE(run.transcript.empty()) << run.run_dir;
    }
};

}  // namespace

TEST_F(BoardAndTimepixOutage, BoardComesBackAndTheDetectorsNeverStop) {
    const double closed = first_event(run, "housekeeping", "outage");
    const double restored = first_event(run, "housekeeping", "restored");
    const double back = first_event(run, "housekeeping", "connect", restored);
    ASSERT_GT(closed, run.setup_done_ms) << run.run_dir;
    ASSERT_GT(back, restored) << "the program did not reconnect the board" << run.load_note() << ": " << run.run_dir;
    EXPECT_LT(back - restored, run.cycle_ms + 500.0);

    const auto board = e2e::slice_starts(run, "housekeeping");
    std::size_t after = 0;
    for (const double t : board) after += t > back ? 1 : 0;
    EXPECT_GE(after, 2u) << "board polls did not resume";
    // The detectors keep their slices, on the cycle, through the outage.
    const auto cdte1 = e2e::slice_starts(run, "cdte1");
    std::size_t during = 0;
    for (std::size_t i = 0; i < cdte1.size(); ++i) {
        during += cdte1[i] > closed && cdte1[i] < back ? 1 : 0;
        if (i > 0) {
            EXPECT_NEAR(cdte1[i] - cdte1[i - 1], run.cycle_ms, 300) << "cdte1 slice " << i;
        }
    }
    EXPECT_GE(during, 1u);

    const std::string end = "housekeeping " + e2e::link_endpoint(run, "housekeeping") + ": ";
    EXPECT_EQ(e2e::lines_with(run.formatter_output, {end, "back up after "}).size(), 1u);
    EXPECT_EQ(e2e::lines_with(run.formatter_output, {end, "; link down"}).size(), 2u);
}

TEST_F(BoardAndTimepixOutage, TimepixStartsOnceItsDeviceExistsWhileTheRestWorksFromTheFirstCycle) {
    const double appeared = first_event(run, "timepix", "restored");
    ASSERT_GT(appeared, run.setup_done_ms) << "the Timepix device appeared before the cycle: " << run.run_dir;
    for (const std::string system : {"cdte1", "cmos1", "housekeeping"}) {
        std::size_t before = 0;
        for (const double t : e2e::slice_starts(run, system)) before += t < appeared ? 1 : 0;
        EXPECT_GE(before, 2u) << system << " waited for the Timepix device";
    }
    const auto pings = e2e::command_times(run, "timepix", 0x80);
    ASSERT_EQ(pings.size(), 1u) << "one start-up ping, once the device exists";
    EXPECT_GT(pings.front(), appeared);
    const auto polls = e2e::slice_starts(run, "timepix");
    ASSERT_GE(polls.size(), 2u) << "no Timepix data after the device appeared";
    EXPECT_GT(polls.front(), pings.front());

    std::size_t packets = 0;
    for (const auto& record : run.housekeeping) packets += record.value("system", "") == "timepix" ? 1 : 0;
    EXPECT_GE(packets + 1, polls.size());
    const std::string line = "timepix " + e2e::link_endpoint(run, "timepix") + ": ";
    EXPECT_EQ(e2e::lines_with(run.formatter_output, {"start-up: " + line, "; link down"}).size(), 1u);
    EXPECT_EQ(e2e::lines_with(run.formatter_output, {line, "back up after "}).size(), 1u);
}
