// No bridge at start-up, one some seconds into the cycle: the program starts,
// the board and the Timepix line work from the first cycle, and the CdTe and
// CMOS start-up sequences run from the cycle once the bridge is there, with
// the same commands, order and minimum waits, before any of their systems is
// read. The canister reported absent stays abandoned.
#include <gtest/gtest.h>

#include "support/EndToEnd.h"

namespace {

// Second variant: seven 2 s waits, each passed in the cdtede slice of the
// cycle after it, so the sequences take about 30 s once the bridge is back.
const e2e::RunPlan PLAN = {BUILD_VARIANT::SECOND, "formatter-alt", 24, {"bridge:gone_after_s=0,back_after_s=8"},
                           "bridge-late"};
const bool PLAN_REGISTERED = e2e::register_run(PLAN);

bool is_exchange(const e2e::json& event) {
    const std::string kind = event.value("event", "");
    return kind == "rmap_read" || kind == "rmap_write" || kind == "hk_command" || kind == "tpx_command";
}

// Exchanges of the bridge's start-up: all of cdtede's, and the cameras'
// status reads.
std::vector<const e2e::json*> bridge_startup(const e2e::PayloadRun& run) {
    std::vector<const e2e::json*> found;
    for (const auto& event : run.transcript) {
        const std::string system = event.value("system", "");
        if (is_exchange(event) &&
            (system == "cdtede" || ((system == "cmos1" || system == "cmos2") && e2e::has_code(event, 0xA0)))) {
            found.push_back(&event);
        }
    }
    return found;
}

class BridgeAbsentAtStart : public ::testing::Test {
protected:
    const e2e::PayloadRun& run = e2e::shared_run(PLAN);
    double bridge_back = -1;

    void SetUp() override {
        ASSERT_TRUE(run.problem.empty()) << run.problem << "\nrun directory: " << run.run_dir;
        for (const auto& event : run.transcript) {
            if (event.value("device", "") == "bridge" && event.value("event", "") == "restored") {
                bridge_back = event.value("t_ms", 0.0);
            }
        }
        ASSERT_GT(bridge_back, run.setup_done_ms) << "the bridge was back before the cycle: " << run.run_dir;
    }
};

}  // namespace

TEST_F(BridgeAbsentAtStart, DeferredSequencesKeepTheirCommandsOrderAndWaits) {
    std::vector<e2e::Expected> expected;
    for (const auto& step : e2e::expected_startup(run.variant)) {
        if (step.system != "housekeeping" && step.system != "timepix") expected.push_back(step);
    }
    const auto seen = bridge_startup(run);
    ASSERT_EQ(seen.size(), expected.size()) << run.run_dir;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& event = *seen[i];
        EXPECT_EQ(event.value("system", ""), expected[i].system) << "step " << i;
        EXPECT_TRUE(e2e::has_code(event, expected[i].code)) << "step " << i << ": " << event.dump();
        EXPECT_GT(event.value("t_ms", 0.0), bridge_back);
        if (i > 0) {
            const double gap = event.value("t_ms", 0.0) - seen[i - 1]->value("t_ms", 0.0);
            EXPECT_GE(gap, expected[i].min_gap_ms - 20) << "step " << i;
        }
    }
    const std::string& out = run.formatter_output;
    EXPECT_NE(out.find("start-up of cdte deferred: bridge "), std::string::npos);
    EXPECT_NE(out.find("start-up of cmos deferred: bridge "), std::string::npos);
    EXPECT_LT(out.find("start-up of cmos deferred"), out.find("setup done\n"));
}

TEST_F(BridgeAbsentAtStart, BoardAndTimepixWorkFromTheFirstCycleWhileTheBridgeSystemsWait) {
    const auto seen = bridge_startup(run);
    ASSERT_FALSE(seen.empty());
    const double cdte_done = seen[seen.size() - 3]->value("t_ms", 0.0);  // 0x11, before the cameras
    const double cmos_done = seen.back()->value("t_ms", 0.0);
    for (const std::string system : {"housekeeping", "timepix"}) {
        std::size_t before_sequences = 0;
        for (const auto& event : run.transcript) {
            const bool start = system == "housekeeping" ? e2e::has_code(event, 0x84) : e2e::has_code(event, 0x8A);
            if (event.value("system", "") == system && is_exchange(event) && start &&
                event.value("t_ms", 0.0) < bridge_back) {
                ++before_sequences;
            }
        }
        EXPECT_GE(before_sequences, 2u) << system << " waited for the bridge";
    }
    // No ring buffer is read before its system's sequence has run.
    for (const auto& event : run.transcript) {
        const std::string system = event.value("system", "");
        if (event.value("event", "") != "rmap_read" || e2e::has_code(event, 0xA0) || system == "cdtede") continue;
        const double t = event.value("t_ms", 0.0);
        if (system.rfind("cdte", 0) == 0) {
            EXPECT_GT(t, cdte_done) << event.dump();
        } else if (system.rfind("cmos", 0) == 0) {
            EXPECT_GT(t, cmos_done) << event.dump();
        }
        EXPECT_NE(system, run.absent_canister) << event.dump();
    }
    // And then they are read, and their frames reach the ground good.
    ASSERT_TRUE(run.summary.is_object()) << run.ground_output;
    for (const std::string key : {"cdte1/pc", "cmos1/pc"}) {
        bool good = false;
        for (auto entry = run.summary["frames"].begin(); entry != run.summary["frames"].end(); ++entry) {
            good = good || (e2e::lower(entry.key()) == key && entry.value().value("good", 0) >= 1);
        }
        EXPECT_TRUE(good) << key << ": " << run.summary["frames"].dump();
    }
}
