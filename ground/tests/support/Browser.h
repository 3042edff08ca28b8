// Headless Chromium for the ground tool's page tests: where it is, the
// arguments that keep a run to itself (its own profile, no network of its
// own), and the whole payload those tests open their pages on.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/EndToEnd.h"

namespace ground_test {

// "" when Chromium is not installed.
inline std::string chromium() {
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return "";
}

inline std::vector<std::string> browser_args(const std::string& profile) {
    std::vector<std::string> args = {"--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile};
    // The sandbox cannot start as root; anyone else keeps it.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    return args;
}

// The payload for a page test, each program's output in run_dir: the
// simulator holding one housekeeping reading (push, as --push-value takes
// it), `ground listen --http --archive --telemetry` (and ground_extra), and
// the program's second variant, whose start-up is short; with
// payload_reports the program sends its STATUS, VERIFY and EVENT reports. Once up, url is
// the page's address; otherwise problem says what did not come up.
struct PayloadRun {
    std::string run_dir;
    std::string config;
    std::string out;      // the ground's records
    std::string archive;  // the ground's archive
    std::string url;      // http://127.0.0.1:PORT/
    std::string problem;
    std::unique_ptr<e2e::Child> sim, ground, program;

    PayloadRun(const std::string& name, const std::string& push, const std::vector<std::string>& ground_extra = {},
               bool payload_reports = false) {
        using namespace std::chrono_literals;
        run_dir = test_support::make_temp_dir(name);
        config = test_support::derived_config(run_dir, payload_reports);
        out = run_dir + "/ground";
        archive = run_dir + "/pass.sqlite";
        sim = std::make_unique<e2e::Child>(e2e::program_path("sim/payload/payload-sim"),
                                           std::vector<std::string>{"-c", config, "--push-value", push},
                                           test_support::ChildOptions{e2e::ChildOutput::one_pipe, run_dir,
                                                                      run_dir + "/payload-sim.out"});
        if (!sim->wait_for_output("payload-sim: ready", 30s)) {
            problem = "payload-sim did not come up: " + sim->text();
            return;
        }
        std::vector<std::string> args = {"listen", "-c", config, "--out", out, "--quiet", "--http", "127.0.0.1:0",
                                         "--archive", archive, "--telemetry",
                                         std::string(FORMATTER_SOURCE_DIR) + "/config/telemetry.json"};
        args.insert(args.end(), ground_extra.begin(), ground_extra.end());
        ground = std::make_unique<e2e::Child>(
            e2e::program_path("ground/ground"), args,
            test_support::ChildOptions{e2e::ChildOutput::one_pipe, run_dir, run_dir + "/ground.out"});
        std::smatch found;
        const bool listening = ground->wait_for_output("ground: quick-look page at http://", 30s);
        const std::string text = ground->text();
        if (!listening ||
            !std::regex_search(text, found, std::regex("quick-look page at (http://127\\.0\\.0\\.1:[0-9]+/)"))) {
            problem = "ground did not serve its page: " + text;
            return;
        }
        url = found[1];
        program = std::make_unique<e2e::Child>(
            e2e::program_path("formatter-alt"), std::vector<std::string>{"-c", config},
            test_support::ChildOptions{e2e::ChildOutput::one_pipe, run_dir, run_dir + "/formatter.out"});
        // The limit only catches a hang: start-up takes some 20 s.
        if (!program->wait_for_output("setup done\n", 150s)) problem = "no set-up: " + program->text();
    }

    // Stops the program, then the ground (which closes its archive), then the simulator.
    void stop() {
        using namespace std::chrono_literals;
        if (program) program->stop(SIGTERM, 20s);
        if (ground) ground->stop(SIGINT, 20s);
        if (sim) sim->stop(SIGTERM, 10s);
    }
};

}  // namespace ground_test
