// The bridge closing its connection in the middle of the cycle and taking
// new connections again a few seconds later: the run goes on, the board and
// the Timepix line keep their slices and their packets, the detectors' frames
// resume once the bridge is back, and no frame reaches the ground twice or
// half.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "support/EndToEnd.h"

namespace {

// The second variant has the shorter start-up (9 bridge packets); about 35
// bridge packets go by per cycle, so the bridge closes in the third cycle and
// is back two cycles later.
// The program sends its own reports in this run.
e2e::RunPlan outage_plan() {
    e2e::RunPlan plan{BUILD_VARIANT::SECOND, "formatter-alt", 9, {"bridge:close_after=100,back_after_s=4,outages=1"},
                      "bridge-outage"};
    plan.payload_reports = true;
    return plan;
}
const e2e::RunPlan PLAN = outage_plan();
const bool PLAN_REGISTERED = e2e::register_run(PLAN);

struct Outage {
    double closed = -1;    // the fault's disconnect
    double restored = -1;  // the bridge listens again
    double back = -1;      // the program's new connection
};

Outage bridge_outage(const e2e::PayloadRun& run) {
    Outage outage;
    for (const auto& event : run.transcript) {
        if (event.value("device", "") != "bridge" || event.value("system", "") != "bridge") {
            continue;
        }
        const std::string kind = event.value("event", "");
        const double t = event.value("t_ms", 0.0);
        if (kind == "disconnect" && event.value("detail", "") == "closed by fault") {
            outage.closed = t;
        } else if (kind == "restored") {
            outage.restored = t;
        } else if (kind == "connect" && outage.restored >= 0 && outage.back < 0) {
            outage.back = t;
        }
    }
    return outage;
}

class BridgeOutage : public ::testing::Test {
protected:
    const e2e::PayloadRun& run = e2e::shared_run(PLAN);
    Outage outage;

    void SetUp() override {
        ASSERT_TRUE(run.problem.empty()) << run.problem << "\nrun directory: " << run.run_dir;
        outage = bridge_outage(run);
        ASSERT_GT(outage.closed, run.setup_done_ms) << "the bridge did not close during the cycle: " << run.run_dir;
        ASSERT_GT(outage.restored, outage.closed) << run.run_dir;
        ASSERT_GT(outage.back, outage.restored) << "the program did not reconnect" << run.load_note() << ": " << run.run_dir;
    }
};

}  // namespace

TEST_F(BridgeOutage, ProgramReconnectsWithinACycleOfTheBridgeComingBack) {
    EXPECT_LT(outage.back - outage.restored, run.cycle_ms + 500.0) << run.load_note();
    ASSERT_TRUE(run.formatter_status.has_value());
    EXPECT_EQ(*run.formatter_status, 0);
}

TEST_F(BridgeOutage, BoardAndTimepixKeepTheirSlicesAndPacketsThroughout) {
    for (const std::string system : {"housekeeping", "timepix"}) {
        const auto starts = e2e::slice_starts(run, system);
        ASSERT_GE(starts.size(), 6u) << system;
        std::size_t during = 0;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            during += starts[i] > outage.closed && starts[i] < outage.back ? 1 : 0;
            // No slice overran by more than its one bounded attempt: the
            // next one of the system keeps the cycle.
            if (i > 0) {
                EXPECT_NEAR(starts[i] - starts[i - 1], run.cycle_ms, 300) << system << " slice " << i;
            }
        }
        EXPECT_GE(during, 1u) << system << " had no slice while the bridge was gone";
    }
    // Every board slice and every Timepix slice reached the ground (the last
    // of each may have been cut by the end of the run).
    std::map<std::string, std::size_t> received;
    for (const auto& record : run.housekeeping) {
        const std::string prefix = e2e::lower(record.value("prefix", ""));
        if (record.value("system", "") == "housekeeping" && prefix.rfind("07", 0) == 0) ++received["housekeeping"];
        if (record.value("system", "") == "timepix") ++received["timepix"];
    }
    for (const std::string system : {"housekeeping", "timepix"}) {
        EXPECT_GE(received[system] + 1, e2e::slice_starts(run, system).size()) << system;
    }
}

TEST_F(BridgeOutage, FramesResumeAfterTheOutageGoodAndNeverTwice) {
    std::map<std::string, std::set<uint64_t>> counters;
    std::map<std::string, uint64_t> newest;
    for (const auto& frame : run.frames) {
        const std::string key = e2e::lower(frame.value("system", "") + "/" + frame.value("type", ""));
        const std::string status = frame.value("status", "");
        EXPECT_NE(status, "bad") << frame.dump();
        if (status != "good" || !frame["counter"].is_number()) {
            continue;
        }
        const auto counter = frame["counter"].get<uint64_t>();
        EXPECT_TRUE(counters[key].insert(counter).second) << key << " frame " << counter << " twice";
        newest[key] = std::max(newest[key], counter);
    }
    // One frame per buffer per second: a counter past the seconds of the
    // reconnection was written after the bridge was back.
    const auto after = static_cast<uint64_t>(outage.back / 1000.0);
    for (const std::string key : {"cdte1/pc", "cdte2/pc", "cdte4/pc", "cmos1/pc", "cmos1/ql", "cmos2/pc"}) {
        EXPECT_GT(newest[key], after) << key << " did not resume";
    }
    ASSERT_TRUE(run.summary.is_object()) << run.ground_output;
    EXPECT_EQ(run.summary.value("datagrams_bad", 0), 0);
}

TEST_F(BridgeOutage, OutageIsReportedOnceWhenItStartsAndOnceWhenItEnds) {
    const std::string bridge = "bridge " + e2e::link_endpoint(run, "bridge") + ": ";
    const std::string& out = run.formatter_output;
    const auto back = e2e::lines_with(out, {bridge, "back up after "});
    ASSERT_EQ(back.size(), 1u) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    const auto back_at = out.find(back.front());
    // Down once for the outage, once more when the simulator stopped.
    const auto down = e2e::lines_with(out, {bridge, "; link down"});
    ASSERT_EQ(down.size(), 2u);
    EXPECT_LT(out.find(down.front()), back_at);
    EXPECT_GT(out.rfind(down.back()), back_at);
}

// The ground sees the outage in STATUS (the bridge down, then up with one
// reconnect) and as two events, its going down and its coming back.
TEST_F(BridgeOutage, StatusShowsTheBridgeDownThenUpAndTwoEventsTellIt) {
    std::vector<e2e::json> bridge;
    for (const auto& report : run.reports) {
        if (report.value("report", "") == "status") bridge.push_back(report["links"].at(0));
    }
    ASSERT_FALSE(bridge.empty()) << run.run_dir;
    const auto down = std::find_if(bridge.begin(), bridge.end(), [](const e2e::json& link) {
        return !link.value("up", true) && link.value("failures", 0) == 1;
    });
    ASSERT_NE(down, bridge.end()) << "no STATUS showed the bridge down";
    const auto up = std::find_if(down, bridge.end(), [](const e2e::json& link) { return link.value("up", false); });
    ASSERT_NE(up, bridge.end()) << "no STATUS showed the bridge back";
    EXPECT_EQ(up->value("reconnects", 0), 1);
    EXPECT_EQ(up->value("failures", 0), 1);
    EXPECT_EQ(up->value("link", ""), "bridge");

    std::vector<std::string> told;
    for (const auto& report : run.reports) {
        const std::string text = report.value("text", "");
        if (report.value("report", "") == "event" && text.find("bridge ") != std::string::npos &&
            (text.find("link down") != std::string::npos || text.find("back up after") != std::string::npos)) {
            told.push_back(std::to_string(report.value("severity", 0)) + " " + text);
        }
    }
    // The simulator's stop at the end takes the bridge down once more.
    ASSERT_GE(told.size(), 2u);
    EXPECT_EQ(told[0].substr(0, 2), "3 ") << told[0];
    EXPECT_NE(told[0].find("link down"), std::string::npos) << told[0];
    EXPECT_EQ(told[1].substr(0, 2), "4 ") << told[1];
    EXPECT_NE(told[1].find("back up after"), std::string::npos) << told[1];
}
