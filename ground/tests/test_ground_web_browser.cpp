// The quick-look page in a real browser during a whole-payload run: the
// simulator, the program (its second variant, whose start-up is short, with
// its reports on itself) and `ground listen --http --archive --telemetry`,
// the simulator holding one RTD reading above its red limit. Headless
// Chromium loads the page once frames, housekeeping and the program's STATUS
// have arrived; its DOM must show good frames, a plotted housekeeping
// series, an engineering value with its unit, the pushed reading as a red
// alarm, the payload's link states, and, for a hazardous command, a
// confirmation instead of the command. A screenshot is left beside the test
// (ground-quicklook.png in the test's working directory) for a person to
// look at. After the run the archive must hold the same good frames.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>

#include "support/Browser.h"
#include "support/EndToEnd.h"

using namespace std::chrono_literals;

namespace {

using ground_test::browser_args;
using ground_test::chromium;

// True once the JSON-lines file has a record for which wanted holds.
bool wait_for_record(const std::string& path, const std::function<bool(const nlohmann::json&)>& wanted,
                     std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        for (const auto& record : e2e::read_json_lines(path)) {
            if (wanted(record)) return true;
        }
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// Counts of the housekeeping stream, once it has payloads enough for a line.
bool has_parts(const nlohmann::json& record) { return record.contains("parts") && !record["parts"].empty(); }

}  // namespace

TEST(GroundQuickLook, ShowsGoodFramesAndPlotsInABrowserDuringARun) {
    const std::string browser = chromium();
    ASSERT_FALSE(browser.empty()) << "no chromium: scripts/setup installs it";
    const std::string run_dir = test_support::make_temp_dir("ground-quicklook");
    // With the program's reports on itself, which the page shows too.
    const std::string config = test_support::derived_config(run_dir, true);

    // Reading 3 of RTD bank 1 at 3000 counts: 70 degC, above the red 60.
    e2e::Child sim(e2e::program_path("sim/payload/payload-sim"), {"-c", config, "--push-value", "housekeeping:0x84:3=3000"},
                   {e2e::ChildOutput::one_pipe, run_dir, run_dir + "/payload-sim.out"});
    ASSERT_TRUE(sim.wait_for_output("payload-sim: ready", 30s)) << sim.text();
    const std::string out = run_dir + "/ground";
    const std::string archive = run_dir + "/pass.sqlite";
    e2e::Child ground(e2e::program_path("ground/ground"),
                      {"listen", "-c", config, "--out", out, "--quiet", "--http", "127.0.0.1:0", "--archive", archive,
                       "--expect-sim-content", "--telemetry", std::string(FORMATTER_SOURCE_DIR) + "/config/telemetry.json"},
                      {e2e::ChildOutput::one_pipe, run_dir, run_dir + "/ground.out"});
    ASSERT_TRUE(ground.wait_for_output("ground: quick-look page at http://", 30s)) << ground.text();
    std::smatch found;
    const std::string ground_text = ground.text();
    ASSERT_TRUE(std::regex_search(ground_text, found, std::regex("quick-look page at (http://127\\.0\\.0\\.1:[0-9]+/)")))
        << ground_text;
    const std::string url = found[1];
    e2e::Child program(e2e::program_path("formatter-alt"), {"-c", config},
                       {e2e::ChildOutput::one_pipe, run_dir, run_dir + "/formatter.out"});
    // The limits only catch a hang: start-up takes some 20 s, a cycle 2 s.
    ASSERT_TRUE(program.wait_for_output("setup done\n", 150s)) << program.text();
    ASSERT_TRUE(wait_for_record(out + "/frames.jsonl", [](const auto& r) { return r.value("status", "") == "good"; },
                                60s));
    // Two payloads of one housekeeping stream make a line.
    ASSERT_TRUE(wait_for_record(
        out + "/housekeeping.jsonl",
        [&out](const nlohmann::json& record) {
            if (!has_parts(record)) return false;
            int same = 0;
            for (const auto& other : e2e::read_json_lines(out + "/housekeeping.jsonl")) {
                same += has_parts(other) && other["system"] == record["system"] && other["type"] == record["type"];
            }
            return same >= 2;
        },
        60s));

    // The red limit persists over three samples, one a cycle.
    ASSERT_TRUE(wait_for_record(
        out + "/housekeeping.jsonl",
        [&out](const nlohmann::json&) {
            int rtd1 = 0;
            for (const auto& other : e2e::read_json_lines(out + "/housekeeping.jsonl")) {
                rtd1 += has_parts(other) && other["type"] == "rtd" && other["prefix"] == "0100";
            }
            return rtd1 >= 4;
        },
        60s));

    ASSERT_TRUE(wait_for_record(out + "/reports.jsonl", [](const auto& r) { return r.value("report", "") == "status"; },
                                30s));

    auto dom_args = browser_args(run_dir + "/profile-dom");
    dom_args.insert(dom_args.end(), {"--virtual-time-budget=8000", "--dump-dom", url});
    const auto dom = test_support::run_program(browser, dom_args, run_dir, 120s);
    auto shot_args = browser_args(run_dir + "/profile-shot");
    const std::string screenshot = std::filesystem::absolute("ground-quicklook.png").string();
    std::filesystem::remove(screenshot);
    shot_args.insert(shot_args.end(), {"--virtual-time-budget=8000", "--window-size=1280,2400",
                                       "--screenshot=" + screenshot, url});
    const auto shot = test_support::run_program(browser, shot_args, run_dir, 120s);
    // A link that presses send on a hazardous command: the page must ask.
    auto hazard_args = browser_args(run_dir + "/profile-hazard");
    hazard_args.insert(hazard_args.end(), {"--virtual-time-budget=5000", "--dump-dom", url + "#command=housekeeping/reset%20board"});
    const auto hazard = test_support::run_program(browser, hazard_args, run_dir, 120s);

    program.stop(SIGTERM, 20s);
    ground.stop(SIGINT, 20s);
    sim.stop(SIGTERM, 10s);

    ASSERT_EQ(dom.status, 0) << dom.err;
    // A row of the frame table with a good count above zero.
    std::smatch good;
    EXPECT_TRUE(std::regex_search(dom.out, good, std::regex("<tr data-stream=\"([a-z0-9]+/[a-z]+)\"><td>[a-z0-9]+</td>"
                                                            "<td class=\"text\">[a-z]+</td><td class=\"good\">([1-9][0-9]*)</td>")))
        << dom.out;
    // A plot of a housekeeping part with points drawn.
    EXPECT_TRUE(std::regex_search(dom.out, std::regex("<figure data-series=\"[^\"]+\" data-points=\"[1-9][0-9]*\">")))
        << dom.out;
    EXPECT_NE(dom.out.find("raw counts"), std::string::npos);
    // An engineering value with its unit, and the pushed reading red in the
    // values and in the alarm list.
    EXPECT_TRUE(std::regex_search(
        dom.out, std::regex("<td class=\"value nominal\" data-id=\"housekeeping\\.power\\.v0\"[^>]*>[0-9.]+ V</td>")))
        << dom.out;
    EXPECT_TRUE(std::regex_search(
        dom.out, std::regex("<td class=\"value red\" data-id=\"housekeeping\\.rtd1\\.t3\"[^>]*>70(\\.00)? degC</td>")))
        << dom.out;
    EXPECT_NE(dom.out.find("<tr class=\"red\" data-subject=\"housekeeping.rtd1.t3\">"), std::string::npos) << dom.out;
    EXPECT_EQ(dom.out.find("<td class=\"text state-los\">"), std::string::npos) << dom.out;
    // The payload's own links from its STATUS, in place of the note that none came.
    EXPECT_NE(dom.out.find("<td>bridge</td><td class=\"text state-ok\">up</td>"), std::string::npos) << dom.out;
    EXPECT_NE(dom.out.find("<div id=\"payload-status\">"), std::string::npos) << dom.out;

    ASSERT_EQ(hazard.status, 0) << hazard.err;
    EXPECT_NE(hazard.out.find("<div id=\"confirm\" class=\"confirm\">"), std::string::npos) << hazard.out;
    EXPECT_NE(hazard.out.find("\"reset board\" of housekeeping is marked hazardous"), std::string::npos) << hazard.out;
    for (const auto& sent : e2e::read_json_lines(out + "/commands.jsonl")) {
        EXPECT_NE(sent["command_code"], 0x06) << "a hazardous command went out unconfirmed";
    }
    EXPECT_EQ(dom.out.find("station not reachable"), std::string::npos);
    EXPECT_EQ(shot.status, 0) << shot.err;
    EXPECT_GT(std::filesystem::exists(screenshot) ? std::filesystem::file_size(screenshot) : 0, 10000u);
    std::cout << "screenshot: " << screenshot << "\n";
    RecordProperty("screenshot", screenshot);

    const auto summary = test_support::run_program(e2e::program_path("ground/ground"), {"query", archive, "--json"});
    ASSERT_EQ(summary.status, 0) << summary.err;
    const auto parsed = nlohmann::json::parse(summary.out);
    int64_t good_frames = 0;
    for (const auto& [stream, counts] : parsed["frames"]["streams"].items()) good_frames += counts["good"].get<int64_t>();
    EXPECT_GT(good_frames, 0) << summary.out;
    EXPECT_GT(parsed["housekeeping"]["rows"].get<int64_t>(), 0);
    EXPECT_TRUE(parsed["runs"][0]["ended"].is_number());
}
