// The program as the service manager sees it, in one run against the
// simulator: notifications on a NOTIFY_SOCKET the test binds, hang-ups
// during start-up and in the cycle, a stopped simulator that blocks the
// cycle, and logs with a small cap. The run is made once and shared by the
// checks, like the other end-to-end runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "support/EndToEnd.h"
#include "support/FakeManager.h"

namespace {

using e2e::json;
using namespace std::chrono_literals;

constexpr std::size_t CAP_BYTES = 65536;
constexpr std::size_t CAP_FILES = 3;
// cmos1's read limits in this run: with the simulator stopped one readout
// blocks the cycle for attempts x limit, 10 s. One attempt may be as long
// as the camera's slice (250 ms in the example), no longer.
constexpr int BLOCK_TIMEOUT_MS = 250;
constexpr int BLOCK_ATTEMPTS = 40;

double ms_since(e2e::Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(e2e::Clock::now() - start).count();
}

// Times are ms since the program started.
json make_service_run() {
    json outcome = {{"problem", ""}};
    const std::string dir = test_support::make_temp_dir("service");
    outcome["run_dir"] = dir;
    std::string config_path;
    try {
        config_path = test_support::derived_config(dir);
    } catch (const std::exception& failure) {
        outcome["problem"] = failure.what();
        return outcome;
    }
    json config = json::parse(e2e::read_file(config_path));
    for (auto& system : config) {
        if (system["name"] == "formatter") {
            system["log_files"] = {{"max_bytes_per_file", CAP_BYTES}, {"files_per_log", CAP_FILES}};
        } else if (system["name"] == "cmos1") {
            // A ring readout is bounded by its time-outs, not by its slice:
            // with the devices stopped it holds the cycle for all attempts.
            system["timing"]["receive_timeout_millis"] = BLOCK_TIMEOUT_MS;
            system["timing"]["retry_max_count"] = BLOCK_ATTEMPTS;
        }
    }
    std::ofstream(config_path) << config.dump(2);

    e2e::Child sim(e2e::program_path("sim/payload/payload-sim"), {"-c", config_path},
                   {e2e::ChildOutput::one_pipe, dir, dir + "/payload-sim.out"});
    if (!sim.wait_for_output("payload-sim: ready", 30s)) {
        outcome["problem"] = "payload-sim did not come up: " + sim.text();
        return outcome;
    }
    std::filesystem::create_directories(dir + "/ground");
    e2e::Child ground(e2e::program_path("ground/ground"),
                      {"listen", "-c", config_path, "--out", dir + "/ground", "--quiet",
                       "--expect-sim-content"},
                      {e2e::ChildOutput::one_pipe, dir, dir + "/ground.out"});
    if (!ground.wait_for_output("ground: listening on", 30s)) {
        outcome["problem"] = "ground did not come up: " + ground.text();
        return outcome;
    }

    test_support::FakeManager manager(dir + "/notify.sock");
    if (!manager.bound) {
        outcome["problem"] = "cannot bind the notification socket";
        return outcome;
    }
    test_support::ChildOptions options{e2e::ChildOutput::one_pipe, dir, dir + "/formatter.out"};
    options.environment = {{"NOTIFY_SOCKET", manager.path}};
    e2e::Child program(e2e::program_path("formatter-alt"), {"-c", config_path}, options);
    manager.listen(program.started);

    // A hang-up in the middle of the start-up sequences, another in the
    // cycle; then the simulator stops answering for long enough to block
    // one camera readout whole, and goes on.
    std::this_thread::sleep_for(3s);
    program.signal(SIGHUP);
    outcome["hangup_ms"] = json::array({ms_since(program.started)});
    if (!program.wait_for_output("setup done\n", 150s)) {
        outcome["problem"] = "formatter-alt did not finish its set-up";
    } else {
        outcome["setup_done_ms"] = ms_since(program.started);
        std::this_thread::sleep_for(8s);
        program.signal(SIGHUP);
        outcome["hangup_ms"].push_back(ms_since(program.started));
        std::this_thread::sleep_for(6s);
        outcome["sim_stopped_ms"] = ms_since(program.started);
        sim.signal(SIGSTOP);
        // Two readouts' worth: the cmos1 slice comes round within it.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * BLOCK_TIMEOUT_MS * BLOCK_ATTEMPTS + 2000));
        sim.signal(SIGCONT);
        outcome["sim_continued_ms"] = ms_since(program.started);
        std::this_thread::sleep_for(30s);
        outcome["still_running"] = program.running();
        outcome["terminated_ms"] = ms_since(program.started);
    }
    const auto status = program.stop(SIGTERM, 30s);
    outcome["status"] = status ? json(*status) : json(nullptr);
    std::this_thread::sleep_for(300ms);  // the last datagrams
    outcome["notifications"] = json::array();
    for (const auto& notification : manager.heard()) {
        outcome["notifications"].push_back({{"t_ms", notification.t_ms}, {"text", notification.text}});
    }
    outcome["output"] = program.text();
    sim.stop(SIGTERM, 10s);
    ground.stop(SIGINT, 10s);
    return outcome;
}

const bool RUN_REGISTERED = e2e::register_run("formatter-alt-service", make_service_run);

class ServiceRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(run.value("problem", ""), "") << run.value("output", "");
        for (const auto& message : run["notifications"]) {
            const std::string text = message["text"];
            const double t = message["t_ms"];
            if (text == "WATCHDOG=1") watchdogs.push_back(t);
            if (text.rfind("STATUS=", 0) == 0) statuses.push_back({t, text});
        }
    }
    double at(const char* key) const { return run.value(key, -1.0); }
    // Longest time without a WATCHDOG between from and to.
    double longest_gap(double from, double to) const {
        double last = from, gap = 0;
        for (const double t : watchdogs) {
            if (t < from || t > to) continue;
            gap = std::max(gap, t - last);
            last = t;
        }
        return std::max(gap, to - last);
    }

    const json& run = e2e::shared_outcome("formatter-alt-service");
    std::vector<double> watchdogs;
    std::vector<std::pair<double, std::string>> statuses;
};

}  // namespace

TEST_F(ServiceRun, ReadyAfterStartUpThenWatchdogEveryCycleWithItsStatusLine) {
    const json& messages = run["notifications"];
    ASSERT_FALSE(messages.empty());
    // Before READY, only the start-up steps: every sequence names its system
    // and counts its steps.
    std::size_t ready = 0;
    while (ready < messages.size() && messages[ready]["text"] != "READY=1\nSTATUS=cycle 0") ++ready;
    ASSERT_LT(ready, messages.size()) << messages.dump();
    std::set<std::string> started;
    for (std::size_t k = 0; k < ready; ++k) {
        const std::string text = messages[k]["text"];
        EXPECT_EQ(text.rfind("STATUS=start-up: ", 0), 0u) << text;
        EXPECT_NE(text.find(" of "), std::string::npos) << text;
        EXPECT_NE(text.find(", waiting "), std::string::npos) << text;
        started.insert(text.substr(17, text.find(' ', 17) - 17));
    }
    EXPECT_EQ(started, (std::set<std::string>{"housekeeping", "timepix", "cdte", "cmos"}));
    // The start-up sequences take seconds; READY comes with "setup done".
    EXPECT_NEAR(messages[ready]["t_ms"].get<double>(), at("setup_done_ms"), 1000);

    // Cycle numbers count up by one; every cycle fed the watchdog.
    statuses.erase(std::remove_if(statuses.begin(), statuses.end(),
                                  [](const auto& status) { return status.second.rfind("STATUS=start-up: ", 0) == 0; }),
                   statuses.end());
    ASSERT_GE(statuses.size(), 4u) << messages.dump();
    double previous = messages[ready]["t_ms"];
    for (std::size_t k = 0; k < statuses.size(); ++k) {
        const std::string cycle = "STATUS=cycle " + std::to_string(k + 1) + ", links down: ";
        EXPECT_EQ(statuses[k].second.substr(0, cycle.size()), cycle);
        const auto fed = std::count_if(watchdogs.begin(), watchdogs.end(),
                                       [&](double t) { return t > previous && t < statuses[k].first; });
        EXPECT_GE(fed, 1) << "cycle " << k + 1 << " did not feed the watchdog";
        previous = statuses[k].first;
    }
    // While the devices answer, the watchdog is fed within a cycle or so.
    EXPECT_LT(longest_gap(at("setup_done_ms") + 2500, at("sim_stopped_ms")), 3000);
    EXPECT_EQ(messages.back()["text"], "STOPPING=1");
    EXPECT_GT(messages.back()["t_ms"].get<double>(), at("terminated_ms"));
}

// A camera readout that nobody answers holds the cycle for its whole read
// limit: the watchdog is not fed meanwhile, and is again afterwards.
TEST_F(ServiceRun, NoWatchdogWhileTheCycleIsBlocked) {
    const double stopped = at("sim_stopped_ms");
    const double continued = at("sim_continued_ms");
    ASSERT_GT(continued, stopped);
    EXPECT_GE(longest_gap(stopped, continued), 0.8 * BLOCK_TIMEOUT_MS * BLOCK_ATTEMPTS)
        << "the watchdog was fed while a poll blocked the cycle";
    const auto after = std::count_if(watchdogs.begin(), watchdogs.end(), [&](double t) { return t > continued + 5000; });
    EXPECT_GE(after, 10) << "the cycle did not resume";
}

TEST_F(ServiceRun, HangUpsNeitherInStartUpNorInTheCycleEndTheRun) {
    EXPECT_TRUE(run.value("still_running", false)) << run.value("output", "");
    ASSERT_FALSE(run["status"].is_null());
    EXPECT_EQ(run["status"], 0) << "ended by SIGTERM as usual";
    const std::string output = run.value("output", "");
    EXPECT_NE(output.find("stopped by signal 15\n"), std::string::npos) << output;
    const double second_hangup = run["hangup_ms"][1];
    EXPECT_GE(std::count_if(watchdogs.begin(), watchdogs.end(),
                            [&](double t) { return t > second_hangup && t < at("sim_stopped_ms"); }),
              1);
}

TEST_F(ServiceRun, LogsRotateWithinTheirCap) {
    std::size_t main_files = 0, pre_files = 0, main_bytes = 0, pre_bytes = 0, rotated = 0;
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(run["run_dir"].get<std::string>() + "/log")) {
        const std::string name = entry.path().filename().string();
        const bool pre = name.find("_pre") != std::string::npos;
        EXPECT_LE(entry.file_size(), CAP_BYTES) << name;
        (pre ? pre_files : main_files) += 1;
        (pre ? pre_bytes : main_bytes) += entry.file_size();
        rotated += name.find(".1.log") != std::string::npos ? 1 : 0;
        if (!pre) text += e2e::read_file(entry.path().string());
    }
    EXPECT_EQ(main_files, CAP_FILES);
    EXPECT_EQ(pre_files, CAP_FILES);
    EXPECT_EQ(rotated, 2u);
    EXPECT_LE(main_bytes, CAP_BYTES * CAP_FILES);
    EXPECT_LE(pre_bytes, CAP_BYTES * CAP_FILES);
    // The last record, written as the run stopped, reached the file.
    EXPECT_NE(text.find("[info] stopped by signal 15\n"), std::string::npos);
}
