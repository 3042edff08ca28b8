// The operator display in a real browser during a whole-payload run: the
// simulator holding one temperature past its red limit, the program (its
// second variant, sending its own reports) and `ground listen --http
// --archive --telemetry`. Once housekeeping has arrived and a command sent
// through the ground's command path has completed, headless Chromium opens
// /mct/ (the default layout): it must show that temperature in the alarm
// colour, every link's state, and the command's stages in the command view
// (read back from the archive, as it was sent before the page opened); the
// temperature's own plot must carry its unit and draw its red limit line.
// A screenshot of that plot is left beside the test (ground-mct.png in the
// test's working directory).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "support/Browser.h"
#include "support/Ground.h"

using namespace std::chrono_literals;

namespace {

using ground_test::browser_args;
using ground_test::chromium;

// The page's DOM after Chromium ran it. The browser's virtual time runs out
// before the page has its first samples when the machine is heavily loaded
// (it then shows every value as "---"), so the page is opened again, with
// more time, a bounded number of times until all of wanted is found.
test_support::ProgramResult dump_dom(const std::string& browser, const std::string& run_dir, const std::string& url,
                                     const std::vector<std::regex>& wanted) {
    test_support::ProgramResult dom;
    for (const char* budget : {"10000", "30000", "60000"}) {
        auto args = browser_args(run_dir + "/profile-dom-" + std::to_string(std::hash<std::string>{}(url)) + budget);
        // The page's console on standard error, for the policy's refusals.
        args.insert(args.end(), {"--enable-logging=stderr", "--v=0", "--window-size=1600,1000",
                                 std::string("--virtual-time-budget=") + budget, "--dump-dom", url});
        dom = test_support::run_program(browser, args, run_dir, 180s);
        if (dom.status != 0 ||
            std::all_of(wanted.begin(), wanted.end(), [&](const std::regex& one) { return std::regex_search(dom.out, one); })) {
            break;
        }
    }
    return dom;
}

}  // namespace

TEST(GroundMctDisplay, ShowsLiveHousekeepingLinksAndCommandStagesWithLimitsInTheAlarmColour) {
    const std::string browser = chromium();
    ASSERT_FALSE(browser.empty()) << "no chromium: scripts/setup installs it";
    const std::string source = FORMATTER_SOURCE_DIR;
    ASSERT_TRUE(std::filesystem::exists(source + "/ground/openmct/node_modules/openmct/dist/openmct.js"))
        << "Open MCT is not installed: scripts/setup installs it (npm ci in ground/openmct)";
    // Reading 0 of RTD bank 1 held at 3600 counts: 100 degC, past the red limit of 60.
    ground_test::PayloadRun run("ground-mct-browser", "housekeeping:0x84:0=3600", {}, true);
    ASSERT_TRUE(run.problem.empty()) << run.problem;
    const std::string display = run.url + "mct/";
    // Three samples in the red (the limit's persistence) and a few for a line.
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::size_t board_records = 0;
    while (board_records < 5 && std::chrono::steady_clock::now() < until) {
        board_records = 0;
        for (const auto& record : e2e::read_json_lines(run.out + "/housekeeping.jsonl")) {
            board_records += record.value("system", "") == "housekeeping";
        }
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_GE(board_records, 5u);
    // A command through the page's path, and its completion back from the payload.
    const uint16_t port = static_cast<uint16_t>(std::stoi(run.url.substr(run.url.rfind(':') + 1)));
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string body = R"({"system": "housekeeping", "command": "read clock"})";
    const auto sent = ground_test::http_exchange(
        port, "POST /command HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body);
    ASSERT_EQ(sent.status, 200) << sent.body;
    bool completed = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         !completed && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
        for (const auto& record : e2e::read_json_lines(run.out + "/reports.jsonl")) {
            completed |= record.value("stage", "") == "completed" && record.value("system", "") == "housekeeping";
        }
    }
    ASSERT_TRUE(completed) << "the payload never reported the command completed";

    // The held temperature, in the alarm colour.
    const std::regex held_in_red("aria-label=\"Alpha-numeric telemetry value of 100\" class=\"c-telemetry-view__value "
                                 "is-limit--upr is-limit--red\"");
    // The command's stages, in order, as the payload reported them.
    const std::regex stages("<tr class=\"\" data-outcome=\"completed\"><td>[^<]+</td><td>housekeeping read clock</td>"
                            "<td>[0-9]+</td><td class=\"stages\">accepted \u2192 forwarded \u2192 completed: reply "
                            "[0-9]+ bytes [0-9a-f ]+");
    const std::regex links_up("aria-label=\"Alpha-numeric telemetry value of up\" class=\"c-telemetry-view__value\"");
    const auto layout = dump_dom(browser, run.run_dir, display, {held_in_red, stages, links_up});
    const std::string plot_url =
        display + "#/browse/payload:root/payload:system.housekeeping/payload:housekeeping.rtd1.t0";
    const std::regex red_line(
        "class=\"c-plot-limit-line js-limit-line +c-plot-limit-line--red c-plot-limit-line--upr[^\"]*\" style=\"top: ([0-9.]+)px");
    const auto plot = dump_dom(browser, run.run_dir, plot_url, {red_line});
    auto shot_args = browser_args(run.run_dir + "/profile-shot");
    const std::string screenshot = std::filesystem::absolute("ground-mct.png").string();
    std::filesystem::remove(screenshot);
    shot_args.insert(shot_args.end(), {"--window-size=1600,1000", "--virtual-time-budget=10000",
                                       "--screenshot=" + screenshot, plot_url});
    const auto shot = test_support::run_program(browser, shot_args, run.run_dir, 120s);
    run.stop();

    ASSERT_EQ(layout.status, 0) << layout.err;
    // The held temperature in the alarm colour; its neighbour live and nominal.
    EXPECT_TRUE(std::regex_search(layout.out, held_in_red)) << layout.out;
    EXPECT_TRUE(std::regex_search(
        layout.out, std::regex("aria-label=\"Alpha-numeric telemetry value of -?[0-9.]+\" class=\"c-telemetry-view__value\"")))
        << layout.out;
    // Every link's state, each its own object; all of them up in this run.
    for (const char* link : {"bridge", "housekeeping", "timepix", "uplink", "downlink"}) {
        EXPECT_TRUE(std::regex_search(layout.out, std::regex(std::string(">") + link + "</div>")))
            << link << " not in the layout";
    }
    EXPECT_TRUE(std::regex_search(layout.out, links_up)) << layout.out;
    EXPECT_TRUE(std::regex_search(layout.out, stages)) << layout.out << "\nconsole:\n" << layout.err;
    EXPECT_EQ(layout.out.find("Open MCT is not installed"), std::string::npos);
    // The display runs whole under its Content-Security-Policy: nothing refused.
    for (const auto* page : {&layout, &plot}) {
        EXPECT_EQ(page->err.find("Content Security Policy"), std::string::npos) << page->err;
        EXPECT_EQ(page->err.find("EvalError"), std::string::npos) << page->err;
    }
    // The plot of it, named with its unit, with its red limit line drawn.
    ASSERT_EQ(plot.status, 0) << plot.err;
    EXPECT_NE(plot.out.find("rtd1.t0 degC"), std::string::npos) << plot.out;
    // Open MCT 4.2 draws a point past a limit as a larger marker in the
    // series' colour; what shows the band is the limit line in its colour.
    // Here the red upper line lies below all the plot shows: every tick of
    // the value axis is past the red limit of 60 degC, the line under the
    // plot's bottom edge.
    std::smatch line;
    ASSERT_TRUE(std::regex_search(plot.out, line, red_line)) << plot.out;
    EXPECT_GT(std::stod(line[1]), 1000.0) << "the red line is not below the plotted values";
    const std::regex tick("gl-plot-y-tick-label\" aria-label=\"(-?[0-9.]+)\"");
    std::size_t ticks = 0;
    for (auto it = std::sregex_iterator(plot.out.begin(), plot.out.end(), tick); it != std::sregex_iterator(); ++it) {
        ++ticks;
        EXPECT_GT(std::stod((*it)[1]), 60.0) << "the plot shows values inside the limits";
    }
    EXPECT_GT(ticks, 0u) << plot.out;
    EXPECT_EQ(shot.status, 0) << shot.err;
    EXPECT_GT(std::filesystem::exists(screenshot) ? std::filesystem::file_size(screenshot) : 0, 10000u);
    std::cout << "screenshot: " << screenshot << "\n";
    RecordProperty("screenshot", screenshot);
}
