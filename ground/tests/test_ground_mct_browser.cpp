// The operator display in a real browser during a whole-payload run: the
// simulator holding one temperature past its red limit, the program (its
// second variant) and `ground listen --http --archive --telemetry`.
// Headless Chromium opens /mct/ (the default layout) once housekeeping has
// arrived: the layout must show that temperature in the alarm colour and
// the plot of it with its unit; a screenshot of the parameter's own plot is
// left beside the test (ground-mct.png in the test's working directory).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>

#include "support/Browser.h"
#include "support/EndToEnd.h"

using namespace std::chrono_literals;

namespace {

using ground_test::browser_args;
using ground_test::chromium;

}  // namespace

TEST(GroundMctDisplay, ShowsLiveHousekeepingWithUnitsAndALimitPassedInTheAlarmColour) {
    const std::string browser = chromium();
    ASSERT_FALSE(browser.empty()) << "no chromium: scripts/setup installs it";
    const std::string source = FORMATTER_SOURCE_DIR;
    ASSERT_TRUE(std::filesystem::exists(source + "/ground/openmct/node_modules/openmct/dist/openmct.js"))
        << "Open MCT is not installed: scripts/setup installs it (npm ci in ground/openmct)";
    const std::string run_dir = test_support::make_temp_dir("ground-mct-browser");
    const std::string config = test_support::derived_config(run_dir);

    // Reading 0 of RTD bank 1 held at 3600 counts: 100 degC, past the red limit of 60.
    e2e::Child sim(e2e::program_path("sim/payload/payload-sim"), {"-c", config, "--push-value", "housekeeping:0x84:0=3600"},
                   {e2e::ChildOutput::one_pipe, run_dir, run_dir + "/payload-sim.out"});
    ASSERT_TRUE(sim.wait_for_output("payload-sim: ready", 30s)) << sim.text();
    const std::string out = run_dir + "/ground";
    e2e::Child ground(e2e::program_path("ground/ground"),
                      {"listen", "-c", config, "--out", out, "--quiet", "--http", "127.0.0.1:0", "--archive",
                       run_dir + "/pass.sqlite", "--telemetry", source + "/config/telemetry.json"},
                      {e2e::ChildOutput::one_pipe, run_dir, run_dir + "/ground.out"});
    ASSERT_TRUE(ground.wait_for_output("ground: quick-look page at http://", 30s)) << ground.text();
    std::smatch found;
    const std::string ground_text = ground.text();
    ASSERT_TRUE(std::regex_search(ground_text, found, std::regex("quick-look page at (http://127\\.0\\.0\\.1:[0-9]+/)")))
        << ground_text;
    const std::string display = std::string(found[1]) + "mct/";
    e2e::Child program(e2e::program_path("formatter-alt"), {"-c", config},
                       {e2e::ChildOutput::one_pipe, run_dir, run_dir + "/formatter.out"});
    // The limits only catch a hang: start-up takes some 20 s, a cycle 2 s.
    ASSERT_TRUE(program.wait_for_output("setup done\n", 150s)) << program.text();
    // Three samples in the red (the limit's persistence) and a few for a line.
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::size_t board_records = 0;
    while (board_records < 5 && std::chrono::steady_clock::now() < until) {
        board_records = 0;
        for (const auto& record : e2e::read_json_lines(out + "/housekeeping.jsonl")) {
            board_records += record.value("system", "") == "housekeeping";
        }
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_GE(board_records, 5u);

    // The held temperature, in the alarm colour.
    const std::regex held_in_red("aria-label=\"Alpha-numeric telemetry value of 100\" class=\"c-telemetry-view__value "
                                 "is-limit--upr is-limit--red\"");
    // The browser's virtual time runs out before the page has its first samples when the machine is
    // heavily loaded (it then shows every value as "---"), so the page is opened again, with more
    // time, a bounded number of times; what it must show is the same each time.
    test_support::ProgramResult dom;
    for (const char* budget : {"10000", "30000", "60000"}) {
        auto dom_args = browser_args(run_dir + "/profile-dom-" + budget);
        dom_args.insert(dom_args.end(), {"--window-size=1600,1000", std::string("--virtual-time-budget=") + budget,
                                         "--dump-dom", display});
        dom = test_support::run_program(browser, dom_args, run_dir, 180s);
        if (dom.status != 0 || std::regex_search(dom.out, held_in_red)) break;
    }
    auto shot_args = browser_args(run_dir + "/profile-shot");
    const std::string screenshot = std::filesystem::absolute("ground-mct.png").string();
    std::filesystem::remove(screenshot);
    shot_args.insert(shot_args.end(),
                     {"--window-size=1600,1000", "--virtual-time-budget=10000", "--screenshot=" + screenshot,
                      display + "#/browse/payload:root/payload:system.housekeeping/payload:housekeeping.rtd1.t0"});
    const auto shot = test_support::run_program(browser, shot_args, run_dir, 120s);

    program.stop(SIGTERM, 20s);
    ground.stop(SIGINT, 20s);
    sim.stop(SIGTERM, 10s);

    ASSERT_EQ(dom.status, 0) << dom.err;
    // The held temperature in the alarm colour; its neighbour live and nominal.
    EXPECT_TRUE(std::regex_search(dom.out, held_in_red)) << dom.out;
    EXPECT_TRUE(std::regex_search(
        dom.out, std::regex("aria-label=\"Alpha-numeric telemetry value of -?[0-9.]+\" class=\"c-telemetry-view__value\"")))
        << dom.out;
    // The plot of it, named with its unit.
    EXPECT_NE(dom.out.find("rtd1.t0 degC"), std::string::npos) << dom.out;
    EXPECT_EQ(dom.out.find("Open MCT is not installed"), std::string::npos);
    EXPECT_EQ(shot.status, 0) << shot.err;
    EXPECT_GT(std::filesystem::exists(screenshot) ? std::filesystem::file_size(screenshot) : 0, 10000u);
    std::cout << "screenshot: " << screenshot << "\n";
    RecordProperty("screenshot", screenshot);
}
