// The whole payload with the second build variant (shorter CdTe start-up
// with its extra command): payload-sim, ground and formatter-alt. Just
// before its ground commands, the run also sends uplink datagrams that are
// no ground command (garbage, oversized, empty, short, unknown system or
// command, and a command from a foreign address): each is refused and
// counted, the real commands still arrive in their systems' next slices, and
// the downlink never goes to the sender of the garbage.
#include "support/EndToEnd.h"

static e2e::RunPlan plan() {
    e2e::RunPlan plan{BUILD_VARIANT::SECOND, "formatter-alt", 6, {}, ""};
    plan.uplink_garbage = true;
    return plan;
}

#include "support/EndToEndChecks.h"

namespace {

class UplinkGarbage : public ::testing::Test {
protected:
    const e2e::PayloadRun& run = e2e::shared_run(plan());

    void SetUp() override {
        ASSERT_TRUE(run.problem.empty()) << run.problem << "\nrun directory: " << run.run_dir;
        ASSERT_GE(run.garbage_sent_ms, 0.0) << run.run_dir;
    }
};

}  // namespace

TEST_F(UplinkGarbage, RealCommandsBehindTheGarbageArriveInTheirNextSlice) {
    ASSERT_FALSE(run.sent.empty());
    for (const auto& command : run.sent) {
        const auto times = e2e::command_times(run, command.system, command.code);
        std::size_t after = 0;
        for (double t : times) after += t > run.garbage_sent_ms ? 1 : 0;
        if (command.foreign) {
            EXPECT_EQ(after, 0u) << command.system << " got the foreign command";
            continue;
        }
        const auto first = std::find_if(times.begin(), times.end(), [&](double t) { return t > command.t_ms; });
        ASSERT_NE(first, times.end()) << command.system << " never got its command";
        // Its next slice: within one cycle of being sent, with room for a
        // second command waiting its turn and the load of a shared machine.
        EXPECT_LT(*first - command.t_ms, 2.0 * run.cycle_ms + 1000.0) << command.system;
    }
    // The oversized datagram began with cdte2's command 0x03: only the real
    // one went out.
    std::size_t cdte2_03 = 0;
    for (double t : e2e::command_times(run, "cdte2", 0x03)) cdte2_03 += t > run.garbage_sent_ms ? 1 : 0;
    EXPECT_EQ(cdte2_03, 1u);
}

TEST_F(UplinkGarbage, DownlinkNeverGoesToTheGarbageSender) {
    EXPECT_EQ(run.garbage_sender_received, 0);
    ASSERT_TRUE(run.summary.is_object()) << run.ground_output;
    EXPECT_EQ(run.summary.value("datagrams_bad", 0), 0);
    EXPECT_EQ(run.formatter_output.find("downlink now goes to"), std::string::npos) << "the ground tool moved";
}

// Refusals come as floods do: each reason's first refusal is reported in
// full, the rest of the burst only counted (the run ends before the
// interval that would sum them up), each under its own reason.
TEST_F(UplinkGarbage, EveryRefusalIsCountedByReasonAndEachReasonReportedOnce) {
    // Six of garbage (four of a wrong length) and two foreign commands (the
    // run's own and this one's): one line per reason.
    EXPECT_EQ(e2e::lines_with(run.formatter_output, {"rejected uplink datagram of "}).size(), 4u);
    std::string logged;
    for (const auto& path : run.log_files) logged += e2e::read_file(path);
    EXPECT_EQ(e2e::lines_with(logged, {"rejected uplink datagram of "}).size(), 4u);
    for (const std::string reason : {"5 bytes where", "no commandable system has code 127", "has no command 238",
                                     "not the ground station"}) {
        EXPECT_NE(run.formatter_output.find(reason), std::string::npos) << reason;
    }
    EXPECT_NE(run.formatter_output.find("uplink_rejected \t= 8 (not_from_ground 2, wrong_length 4, unknown_system 1, "
                                        "unknown_command 1)"),
              std::string::npos)
        << run.formatter_output;
}
