// The whole payload with the first build variant: payload-sim, ground and
// formatter, one shared run checked from the transcript and the ground's
// records.
#include "support/EndToEnd.h"

static e2e::RunPlan plan() { return {BUILD_VARIANT::FIRST, "formatter", 6, {}, ""}; }

#include "support/EndToEndChecks.h"

// The last records of a run reach the main log in the order the console
// has them: the signal, the state of every link, "exiting" last.
TEST_F(WholePayload, LastRecordsOfTheRunReachTheLogInOrder) {
    ASSERT_EQ(run.log_files.size(), 2u) << run.run_dir;
    const auto main_log = std::find_if(run.log_files.begin(), run.log_files.end(), [](const std::string& path) {
        return path.find("_pre") == std::string::npos;
    });
    ASSERT_NE(main_log, run.log_files.end());
    const std::string text = e2e::read_file(*main_log);
    const auto stopped = text.find("[info] stopped by signal 15\n");
    ASSERT_NE(stopped, std::string::npos) << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    std::size_t at = stopped;
    for (const std::string link : {"name = bridge", "name = housekeeping", "name = timepix", "name = uplink",
                                   "name = downlink"}) {
        const auto found = text.find(link, stopped);
        EXPECT_NE(found, std::string::npos) << link;
        at = found == std::string::npos ? at : std::max(at, found);
    }
    const auto exiting = text.rfind("[info] exiting\n");
    ASSERT_NE(exiting, std::string::npos);
    EXPECT_GT(exiting, at);
    EXPECT_EQ(exiting + std::string("[info] exiting\n").size(), text.size()) << "exiting is the last record";
}
