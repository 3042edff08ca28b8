// A slow or silent housekeeping board and a silent Timepix line cost only
// their own slices: their work keeps within its allocation, the detectors'
// frame counts match a run without the faults, and a packet that would lack
// one of its several replies is withheld, said once, never sent as zeros or
// with its parts moved up.
#include <gtest/gtest.h>

#include <regex>

#include "support/EndToEnd.h"

namespace {

e2e::RunPlan plan(const std::string& name, std::vector<std::string> faults) {
    return {BUILD_VARIANT::SECOND, "formatter-alt", 10, std::move(faults), name};
}

// The same length and shape of run, with a fault that changes nothing.
const e2e::RunPlan BASELINE = plan("slow-baseline", {"housekeeping:delay_ms=0"});
const e2e::RunPlan BOARD_LATE = plan("slow-board-late", {"housekeeping:delay_ms=400"});
const e2e::RunPlan BOTH_SILENT = plan("slow-silent", {"housekeeping:silent_after_s=0", "timepix:silent_after_s=0"});
const bool REGISTERED = e2e::register_run(BASELINE) && e2e::register_run(BOARD_LATE) && e2e::register_run(BOTH_SILENT);

std::size_t records_of(const e2e::PayloadRun& run, const std::string& system, const std::string& type) {
    std::size_t count = 0;
    for (const auto& record : run.housekeeping) {
        count += record.value("system", "") == system && e2e::lower(record.value("type", "")) == type ? 1 : 0;
    }
    return count;
}

// The worst work of the system's slices, from the last slice-timing summary.
double worst_work_ms(const e2e::PayloadRun& run, const std::string& system) {
    const std::regex line("\\t" + system + ": [^\\n]*worst work ([0-9.]+) ms");
    double worst = -1;
    for (auto it = std::sregex_iterator(run.formatter_output.begin(), run.formatter_output.end(), line);
         it != std::sregex_iterator(); ++it) {
        worst = std::stod((*it)[1]);
    }
    return worst;
}

uint32_t allocation_ms(const e2e::PayloadRun& run, const std::string& system) {
    for (std::size_t i = 0; i < run.order.size(); ++i) {
        if (run.order[i] == system) return run.slice_ms.at(i);
    }
    return 0;
}

class SlowDevices : public ::testing::Test {
protected:
    const e2e::PayloadRun& baseline = e2e::shared_run(BASELINE);

    void SetUp() override {
        ASSERT_TRUE(REGISTERED);
        ASSERT_TRUE(baseline.problem.empty()) << baseline.problem << "\nrun directory: " << baseline.run_dir;
    }

    const e2e::PayloadRun& faulted(const e2e::RunPlan& plan) const {
        const e2e::PayloadRun& run = e2e::shared_run(plan);
        EXPECT_TRUE(run.problem.empty()) << run.problem << "\nrun directory: " << run.run_dir;
        EXPECT_TRUE(run.summary.is_object()) << run.ground_output;
        return run;
    }

    // Every CdTe and CMOS stream gets, within 5 %, the good frames it gets
    // without the fault, and none is bad. A frame either way is the edge of
    // the run, not the fault's.
    void expect_detectors_unharmed(const e2e::PayloadRun& run) const {
        for (const std::string key :
             {"cdte1/pc", "cdte2/pc", "cdte4/pc", "cmos1/pc", "cmos1/ql", "cmos2/pc", "cmos2/ql"}) {
            const std::size_t base = e2e::good_frames_of(baseline, key);
            ASSERT_GE(base, 3u) << key << ": the baseline run has too few frames to compare: " << baseline.run_dir;
            EXPECT_GE(static_cast<double>(e2e::good_frames_of(run, key)), 0.95 * static_cast<double>(base) - 1.0)
                << key << " lost frames to the slow device" << run.load_note() << baseline.load_note() << ": "
                << run.run_dir;
        }
        for (const auto& frame : run.frames) {
            EXPECT_NE(frame.value("status", ""), "bad") << frame.dump();
        }
    }

    // The slow system's work keeps within its allocation. The bound allows
    // for a loaded machine; without the budget such a slice works seconds.
    void expect_within_allocation(const e2e::PayloadRun& run, const std::string& system) const {
        const double worst = worst_work_ms(run, system);
        ASSERT_GE(worst, 0.0) << "no slice timing for " << system << " in the output: " << run.run_dir;
        EXPECT_LT(worst, allocation_ms(run, system) + 500.0)
            << system << "'s slice overran its allocation of " << allocation_ms(run, system) << " ms"
            << run.load_note();
    }
};

}  // namespace

TEST_F(SlowDevices, BoardFourHundredMsLateCostsOnlyItsSliceAndNoIntroGoesShort) {
    const e2e::PayloadRun& run = faulted(BOARD_LATE);
    expect_detectors_unharmed(run);
    expect_within_allocation(run, "housekeeping");
    // No reply comes in time: INTRO is withheld, never sent short; said once.
    EXPECT_GE(records_of(baseline, "housekeeping", "intro"), 3u) << baseline.run_dir;
    EXPECT_EQ(records_of(run, "housekeeping", "intro"), 0u) << run.run_dir;
    EXPECT_EQ(e2e::lines_with(run.formatter_output, {"housekeeping: INTRO withheld: no reply to "}).size(), 1u);
    EXPECT_EQ(e2e::lines_with(run.formatter_output, {"housekeeping: ", "requests skipped: its slice ran out"}).size(),
              1u);
}

TEST_F(SlowDevices, SilentBoardAndTimepixCostOnlyTheirSlicesAndNoZerosReachTheGround) {
    const e2e::PayloadRun& run = faulted(BOTH_SILENT);
    expect_detectors_unharmed(run);
    expect_within_allocation(run, "housekeeping");
    expect_within_allocation(run, "timepix");
    // The baseline shows the packets exist; here none, rather than zeros.
    EXPECT_GE(records_of(baseline, "timepix", "tpx"), 3u) << baseline.run_dir;
    EXPECT_EQ(records_of(run, "timepix", "tpx"), 0u) << run.run_dir;
    EXPECT_EQ(records_of(run, "housekeeping", "intro"), 0u) << run.run_dir;
    EXPECT_EQ(e2e::lines_with(run.formatter_output, {"timepix: TPX withheld: no reply to 0x8a"}).size(), 1u);
    EXPECT_EQ(e2e::lines_with(run.formatter_output, {"housekeeping: INTRO withheld: no reply to "}).size(), 1u);
}
