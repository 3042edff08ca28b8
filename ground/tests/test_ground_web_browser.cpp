// The quick-look page in a real browser during a whole-payload run: the
// simulator, the program (its second variant, whose start-up is short) and
// `ground listen --http --archive`. Headless Chromium loads the page once
// frames and housekeeping have arrived; its DOM must show good frames and a
// plotted housekeeping series, and a screenshot is left beside the test
// (ground-quicklook.png in the test's working directory) for a person to
// look at. After the run the archive must hold the same good frames.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>

#include "support/EndToEnd.h"

using namespace std::chrono_literals;

namespace {

std::string chromium() {
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return "";
}

std::vector<std::string> browser_args(const std::string& profile) {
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
    const std::string config = test_support::derived_config(run_dir);

    e2e::Child sim(e2e::program_path("sim/payload/payload-sim"), {"-c", config},
                   {e2e::ChildOutput::one_pipe, run_dir, run_dir + "/payload-sim.out"});
    ASSERT_TRUE(sim.wait_for_output("payload-sim: ready", 30s)) << sim.text();
    const std::string out = run_dir + "/ground";
    const std::string archive = run_dir + "/pass.sqlite";
    e2e::Child ground(e2e::program_path("ground/ground"),
                      {"listen", "-c", config, "--out", out, "--quiet", "--http", "127.0.0.1:0", "--archive", archive},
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

    auto dom_args = browser_args(run_dir + "/profile-dom");
    dom_args.insert(dom_args.end(), {"--virtual-time-budget=8000", "--dump-dom", url});
    const auto dom = test_support::run_program(browser, dom_args, run_dir, 120s);
    auto shot_args = browser_args(run_dir + "/profile-shot");
    const std::string screenshot = std::filesystem::absolute("ground-quicklook.png").string();
    std::filesystem::remove(screenshot);
    shot_args.insert(shot_args.end(), {"--virtual-time-budget=8000", "--window-size=1280,2400",
                                       "--screenshot=" + screenshot, url});
    const auto shot = test_support::run_program(browser, shot_args, run_dir, 120s);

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
