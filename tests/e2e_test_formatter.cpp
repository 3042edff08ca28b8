// The whole payload with the first build variant: payload-sim, ground and
// formatter, one shared run checked from the transcript and the ground's
// records.
#include "support/EndToEnd.h"

static e2e::RunPlan plan() { return {BUILD_VARIANT::FIRST, "formatter", 6, {}, ""}; }

#include "support/EndToEndChecks.h"

// Without the "telemetry" key the downlink is the detectors' packets alone:
// no report of the program's own reaches the ground.
TEST(DownlinkWithoutReports, NoReportGoesDown) {
    const e2e::PayloadRun& run = e2e::shared_run(plan());
    ASSERT_TRUE(run.problem.empty()) << run.problem;
    ASSERT_FALSE(run.packets.empty()) << run.run_dir;
    EXPECT_TRUE(run.reports.empty()) << run.reports.front().dump();
    EXPECT_EQ(run.config.dump().find("\"telemetry\""), std::string::npos);
}
