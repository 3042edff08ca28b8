// The log directory removed while the program runs (no device answers; the
// cycle runs regardless): each log's loss and its end are one line each on
// the console, the directory and both files come back, and the run goes on.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/EndToEnd.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

}  // namespace

TEST(LogFaultsInARun, RemovedLogDirectoryIsToldOnceEachWayAndRecreated) {
    const fs::path dir = test_support::make_temp_dir("runlogremoved");
    // The example's command tables are found through a link, as from the
    // repository root.
    fs::create_directory_symlink(fs::path(FORMATTER_SOURCE_DIR) / "config", dir / "config");
    e2e::Child program;
    program.start(test_support::built_program("formatter"),
                  {"-c", std::string(FORMATTER_SOURCE_DIR) + "/config/payload.json"}, dir.string(),
                  (dir / "output.txt").string());
    ASSERT_TRUE(program.wait_for_output("setup done\n", 120s)) << program.text();
    fs::remove_all(dir / "log");
    // Both logs lived there; each is noticed within a second or so.
    const bool told = program.wait_for_output("_pre.log: written again", 60s) &&
                      program.wait_for_output(".log: written again", 60s);
    const std::string out = program.text();
    EXPECT_TRUE(told) << out;
    EXPECT_EQ(count_of(out, ": records are being lost: the file is gone"), 2u) << out;
    EXPECT_EQ(count_of(out, ": written again; "), 2u) << out;
    std::size_t files = 0;
    if (fs::exists(dir / "log")) {
        for (const auto& entry : fs::directory_iterator(dir / "log")) files += entry.path().extension() == ".log";
    }
    EXPECT_EQ(files, 2u);
    EXPECT_TRUE(program.running()) << "a log fault does not end the run";
    EXPECT_EQ(program.stop(SIGTERM, 30s), 0);
}
