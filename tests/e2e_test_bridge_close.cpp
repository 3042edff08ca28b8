// The bridge closing its connection in the middle of the cycle: an
// exception the program does not survive. It must say why, say "exiting",
// and end with a failure status for whatever supervises it.
#include <gtest/gtest.h>

#include "support/EndToEnd.h"

namespace {

// The second variant has the shorter start-up; about 40 bridge packets go
// by per cycle, so the bridge closes in the second cycle.
const e2e::RunPlan PLAN = {BUILD_VARIANT::SECOND, "formatter-alt", 0, 60};

}  // namespace

TEST(BridgeClosing, EndsTheRunWithItsReasonExitingAndFailureStatus) {
    const e2e::PayloadRun& run = e2e::shared_run(PLAN);
    ASSERT_TRUE(run.problem.empty()) << run.problem << "\nrun directory: " << run.run_dir;
    ASSERT_TRUE(run.formatter_status.has_value());
    EXPECT_NE(*run.formatter_status, 0);

    // The program cycled before the bridge went, and ended after it went.
    double closed = -1;
    for (const auto& event : run.transcript) {
        if (event.value("device", "") == "bridge" && event.value("event", "") == "disconnect") {
            closed = event.value("t_ms", 0.0);
        }
    }
    ASSERT_GT(closed, run.setup_done_ms) << "no disconnect of the bridge in the transcript";
    EXPECT_FALSE(e2e::slice_starts(run, "cdte1").empty());
    EXPECT_GE(run.run_ended_ms, closed);

    const std::string& out = run.formatter_output;
    const auto exiting = out.rfind("exiting\n");
    ASSERT_NE(exiting, std::string::npos) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    EXPECT_EQ(exiting + 8, out.size());
    const auto reason = out.rfind('\n', exiting - 2);
    const std::string text = out.substr(reason + 1, exiting - reason - 2);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}
