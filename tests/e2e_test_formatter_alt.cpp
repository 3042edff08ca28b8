// The whole payload with the second build variant (shorter CdTe start-up
// with its extra command): payload-sim, ground and formatter-alt. Just
// before its ground commands, the run also sends uplink datagrams that are
// no ground command (garbage, oversized, empty, short, unknown system or
// command, and a command from a foreign address): each is refused and
// counted, the real commands still arrive in their systems' next slices, and
// the downlink never goes to the sender of the garbage. The program sends
// its own reports in this run, and a flood of garbage follows the first.
#include "PayloadReports.h"
#include "support/EndToEnd.h"

static e2e::RunPlan plan() {
    e2e::RunPlan plan{BUILD_VARIANT::SECOND, "formatter-alt", 6, {}, ""};
    plan.uplink_garbage = true;
    plan.payload_reports = true;
    plan.uplink_flood = 10000;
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
        const auto first = std::find_if(times.begin(), times.end(),
                                        [&](double t) { return t > command.t_ms - e2e::SIM_CLOCK_SLACK_MS; });
        ASSERT_NE(first, times.end()) << command.system << " never got its command";
        // Its next slice: within one cycle of being sent, with room for a
        // second command waiting its turn and the load of a shared machine.
        EXPECT_LT(*first - command.handed_ms, 2.0 * run.cycle_ms + 1000.0) << command.system;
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
    // The uplink system's record; the flood's datagrams that were looked at
    // are wrong lengths too.
    EXPECT_NE(run.formatter_output.find(" (not_from_ground 2, wrong_length "), std::string::npos);
    EXPECT_NE(run.formatter_output.find(", unknown_system 1, unknown_command 1)"), std::string::npos);
}

// ---------------------------------------------------------------- the program's own reports

namespace {

std::vector<e2e::json> reports_of(const e2e::PayloadRun& run, const std::string& kind) {
    std::vector<e2e::json> found;
    for (const auto& report : run.reports) {
        if (report.value("report", "") == kind) found.push_back(report);
    }
    return found;
}

std::string without_blanks(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

// The simulator's answer to the first exchange of command `code` of
// `system` after t_ms; empty when it answered nothing.
std::string answer_after(const e2e::PayloadRun& run, const std::string& system, uint8_t code, double t_ms) {
    for (const auto& event : run.transcript) {
        const std::string kind = event.value("event", "");
        if (event.value("system", "") == system && e2e::has_code(event, code) && event.value("t_ms", 0.0) > t_ms &&
            (kind == "rmap_read" || kind == "rmap_write" || kind == "hk_command" || kind == "tpx_command")) {
            return without_blanks(event.value("answer", ""));
        }
    }
    return "none";
}

}  // namespace

TEST_F(UplinkGarbage, EveryGroundCommandIsAcceptedForwardedAndCompletedWithTheDevicesAnswer) {
    const auto verifies = reports_of(run, "verify");
    ASSERT_FALSE(verifies.empty()) << run.run_dir;
    std::size_t checked = 0;
    for (const auto& command : run.sent) {
        if (command.foreign) continue;
        const uint8_t code = e2e::system_code(run.config, command.system);
        const auto accepted = std::find_if(verifies.begin(), verifies.end(), [&](const e2e::json& report) {
            return report.value("stage", "") == "accepted" && report.value("system_code", 0) == code &&
                   report.value("command_code", 0) == command.code;
        });
        ASSERT_NE(accepted, verifies.end()) << command.system;
        const int number = accepted->value("command_number", -1);
        std::vector<e2e::json> stages;
        for (const auto& report : verifies) {
            if (report.value("command_number", -2) == number && report.value("stage", "") != "refused") {
                stages.push_back(report);
            }
        }
        ASSERT_EQ(stages.size(), 3u) << command.system << " command " << number;
        EXPECT_EQ(stages[0].value("stage", ""), "accepted");
        EXPECT_EQ(stages[0].value("queue_code", -1), code);
        EXPECT_EQ(stages[1].value("stage", ""), "forwarded");
        EXPECT_EQ(stages[2].value("stage", ""), "completed");
        for (const auto& stage : stages) {
            EXPECT_EQ(stage.value("system_code", -1), code);
            EXPECT_EQ(stage.value("command_code", -1), command.code);
        }
        // The reply is the one the device gave, cut to the report's excerpt.
        const std::string answer =
            answer_after(run, command.system, command.code, command.t_ms - e2e::SIM_CLOCK_SLACK_MS);
        ASSERT_NE(answer, "none") << command.system << " never got its command";
        EXPECT_EQ(stages[2].value("reply_length", 0u), answer.size() / 2) << command.system;
        EXPECT_EQ(stages[2].value("reply", ""), answer.substr(0, 2 * 64)) << command.system;
        ++checked;
    }
    EXPECT_EQ(checked, 5u);
}

// The run's last command went through the listener waiting for its
// stages: the sender printed each one as the reports hold it, and succeeded.
TEST_F(UplinkGarbage, AWaitingSendThroughTheListenerPrintsTheReportedStages) {
    EXPECT_EQ(run.waited_send_status, 0) << run.waited_send;
    const uint8_t timepix = e2e::system_code(run.config, "timepix");
    const auto verifies = reports_of(run, "verify");
    const auto accepted = std::find_if(verifies.begin(), verifies.end(), [&](const e2e::json& report) {
        return report.value("stage", "") == "accepted" && report.value("system_code", 0) == timepix &&
               report.value("command_code", 0) == 0x02;
    });
    ASSERT_NE(accepted, verifies.end()) << run.run_dir;
    std::string expected;
    for (const auto& report : verifies) {
        if (report.value("command_number", -1) == accepted->value("command_number", -2)) {
            expected += "ground: " + report.value("text", "") + "\n";
        }
    }
    EXPECT_EQ(expected.rfind("ground: accepted\nground: forwarded\nground: completed: reply ", 0), 0u) << expected;
    const std::size_t sent_end = run.waited_send.find(" (by the listener at ");
    ASSERT_EQ(run.waited_send.rfind("ground: sent timepix ", 0), 0u) << run.waited_send;
    ASSERT_NE(sent_end, std::string::npos) << run.waited_send;
    EXPECT_EQ(run.waited_send.substr(run.waited_send.find('\n', sent_end) + 1), expected);
}

TEST_F(UplinkGarbage, EachRefusedKindIsReportedWithItsReason) {
    const uint8_t cdte2 = e2e::system_code(run.config, "cdte2");
    const uint8_t cdte4 = e2e::system_code(run.config, "cdte4");
    struct Refusal {
        std::string reason;
        int system_code;
        int command_code;
    };
    const std::vector<Refusal> expected = {
        {"not from the ground station", cdte2, 0x03}, {"not from the ground station", cdte4, 0x02},
        {"wrong length", 0xDE, 0xAD},                  {"wrong length", 0, 0},
        {"wrong length", cdte2, 0},                    {"unknown system", 0x7F, 0x03},
        {"unknown command", cdte2, 0xEE}};
    const auto verifies = reports_of(run, "verify");
    for (const auto& refusal : expected) {
        const auto found = std::find_if(verifies.begin(), verifies.end(), [&](const e2e::json& report) {
            return report.value("stage", "") == "refused" && report.value("reason", "") == refusal.reason &&
                   report.value("system_code", -1) == refusal.system_code &&
                   report.value("command_code", -1) == refusal.command_code;
        });
        EXPECT_NE(found, verifies.end()) << refusal.reason << " " << refusal.system_code << " "
                                         << refusal.command_code;
    }
    // STATUS counts the refusals by reason: the flood's are wrong lengths.
    const auto statuses = reports_of(run, "status");
    ASSERT_FALSE(statuses.empty());
    const auto& refused = statuses.back()["uplink_refused"];
    EXPECT_GE(refused.value("wrong length", 0), 5);
    EXPECT_EQ(refused.value("unknown system", 0), 1);
    EXPECT_EQ(refused.value("unknown command", 0), 1);
    EXPECT_EQ(refused.value("not from the ground station", 0), 2);
    EXPECT_EQ(statuses.back().value("uplink_accepted", 0), 5);
}

// One STATUS a cycle, from the program's own system, with every link and
// every system; whatever the flood raises reaches the ground as at most the
// per-cycle limit of events (the limit's notice of the rest is checked
// where the limit is built).
TEST_F(UplinkGarbage, StatusEveryCycleAndAFloodOfFaultsWithinTheEventLimit) {
    const auto statuses = reports_of(run, "status");
    ASSERT_GE(statuses.size(), 5u);
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        EXPECT_EQ(statuses[i].value("cycles", 0u), statuses[0].value("cycles", 0u) + i);
        EXPECT_EQ(statuses[i]["links"].size(), 5u);
        EXPECT_EQ(statuses[i]["systems"].size(), run.order.size());
    }
    // Before the simulator stopped every link was up, and the detectors'
    // frames were counted.
    const auto& settled = statuses[statuses.size() / 2];
    for (const auto& link : settled["links"]) EXPECT_TRUE(link.value("up", false)) << link.dump();
    uint64_t frames = 0;
    for (const auto& system : settled["systems"]) frames += system.value("frames_read", 0u);
    EXPECT_GT(frames, 0u);

    unsigned limit = 0;
    for (const auto& entry : run.config) {
        if (entry.value("name", "") == "formatter") limit = entry["telemetry"].value("events_per_cycle", 0u);
    }
    ASSERT_GT(limit, 0u);
    unsigned events = 0, most = 0;
    for (const auto& report : run.reports) {
        const std::string kind = report.value("report", "");
        if (kind == "status") {
            events = 0;
        } else if (kind == "event") {
            most = std::max(most, ++events);
        }
    }
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, limit);
}

// The flood's refusals reach the ground as at most the per-cycle bound of
// VERIFY reports, and the cycle that reached the bound is followed by one
// "N refusal reports suppressed" event; reported and suppressed together
// are no more than STATUS counted.
TEST_F(UplinkGarbage, RefusalReportsOfTheFloodStayWithinTheirBoundAndTheRestIsNoticed) {
    const unsigned bound = PayloadReports::REFUSAL_REPORTS_PER_CYCLE;
    const std::string notice = " refusal reports suppressed";
    unsigned in_cycle = 0, last_cycle = 0, most = 0, reported = 0, notices = 0;
    uint64_t noticed = 0;
    for (const auto& report : run.reports) {
        const std::string kind = report.value("report", "");
        if (kind == "status") {
            last_cycle = in_cycle;
            in_cycle = 0;
        } else if (kind == "verify" && report.value("stage", "") == "refused") {
            most = std::max(most, ++in_cycle);
            ++reported;
        } else if (const std::string text = report.value("text", "");
                   kind == "event" && text.size() > notice.size() &&
                   text.compare(text.size() - notice.size(), notice.size(), notice) == 0) {
            // It closes the cycle that held refusals back, before the next one's come.
            EXPECT_EQ(in_cycle, 0u) << text;
            EXPECT_EQ(last_cycle, bound) << text;
            noticed += std::stoull(text);
            ++notices;
        }
    }
    EXPECT_EQ(most, bound) << "the flood never reached the bound";
    EXPECT_GE(notices, 1u);
    const auto statuses = reports_of(run, "status");
    ASSERT_FALSE(statuses.empty());
    uint64_t counted = 0;
    for (const auto& item : statuses.back()["uplink_refused"].items()) counted += item.value().get<uint64_t>();
    EXPECT_GT(noticed, 0u);
    EXPECT_LE(reported + noticed, counted);
}
