// The two per-run log files: names, creation of log/, literal text and
// byte records as hex text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "Utilities.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// The loggers write on their own thread; wait (boundedly) for a record.
std::string read_when_contains(const fs::path& path, const std::string& needle) {
    std::string text;
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(path);
        std::stringstream content;
        content << in.rdbuf();
        text = content.str();
        if (text.find(needle) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return text;
}

}  // namespace

TEST(NowString, AutoPrefixAndUtcLayout) {
    const std::string now = utilities::get_now_string();
    EXPECT_EQ(now.size(), 24u);
    EXPECT_TRUE(std::regex_match(now, std::regex(R"(auto_\d{4}-\d{2}-\d{2}_\d{2}:\d{2}:\d{2})"))) << now;
}

TEST(LogSetup, CreatesDirectoryAndBothFilesAndWritesRecords) {
    const fs::path dir = test_support::make_temp_dir("logs");
    const std::string prefix = (dir / "log").string() + "/";
    ASSERT_FALSE(fs::exists(dir / "log"));

    test_support::CaptureStdout out;
    ASSERT_TRUE(utilities::setup_logs_nowtime(prefix));
    ASSERT_TRUE(utilities::logger);
    ASSERT_TRUE(utilities::prelogger);

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir / "log")) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 2u);
    std::sort(files.begin(), files.end());
    const fs::path main_log = files[0];
    const fs::path pre_log = files[1];
    EXPECT_TRUE(std::regex_match(main_log.filename().string(), std::regex(R"(auto_[0-9_:-]{19}\.log)")));
    EXPECT_EQ(pre_log.filename().string(), main_log.stem().string() + "_pre.log");
    EXPECT_NE(out.text().find("log file: " + prefix + main_log.stem().string() + ".log\n"), std::string::npos);

    utilities::debug_log(std::vector<uint8_t>{0x0A, 0xFF, 0x00});
    utilities::error_log("literal {} braces");
    utilities::trace_prelog("pre record");
    utilities::trace_prelog(std::vector<uint8_t>{0xDE, 0xAD});

    const std::string main_text = read_when_contains(main_log, "braces");
    EXPECT_NE(main_text.find("[debug] 0aff00\n"), std::string::npos) << main_text;
    EXPECT_NE(main_text.find("[error] literal {} braces\n"), std::string::npos) << main_text;
    const std::string pre_text = read_when_contains(pre_log, "dead");
    EXPECT_NE(pre_text.find("[trace] pre record\n"), std::string::npos) << pre_text;
    EXPECT_NE(pre_text.find("[trace] dead\n"), std::string::npos) << pre_text;
    EXPECT_EQ(main_text.find("pre record"), std::string::npos);
}

// A fault shown on the console is also in the main log, time-stamped, as
// one record without a blank line after it.
TEST(LogSetup, ErrorPrintAlsoWritesOneErrorRecord) {
    const fs::path dir = test_support::make_temp_dir("errorprint");
    test_support::CaptureStdout out;
    ASSERT_TRUE(utilities::setup_logs_nowtime((dir / "log").string() + "/"));
    utilities::error_print("bridge link down\n");
    utilities::error_print("no newline");
    fs::path main_log;
    for (const auto& entry : fs::directory_iterator(dir / "log")) {
        if (entry.path().string().find("_pre") == std::string::npos) main_log = entry.path();
    }
    const std::string text = read_when_contains(main_log, "no newline");
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[\d{4}-\d{2}-\d{2} [\d:.]+\] \[[^\]]+\] \[error\] bridge link down\n\[)")))
        << text;
    EXPECT_NE(text.find("[error] no newline\n"), std::string::npos) << text;
    EXPECT_NE(out.text().find(utilities::ERROR_COLOUR + "bridge link down\n" + utilities::RESET_COLOUR), std::string::npos);
}

TEST(LogSetup, UnwritablePlaceIsReportedNotThrown) {
    const fs::path dir = test_support::make_temp_dir("nolog");
    std::ofstream(dir / "log") << "a file where the directory should be";
    test_support::CaptureStderr err;
    test_support::CaptureStdout out;
    EXPECT_FALSE(utilities::setup_logs_nowtime((dir / "log").string() + "/"));
    EXPECT_NE(err.text().find("cannot create the log files"), std::string::npos) << err.text();
}

// A run on the example configuration, from a directory where no device
// answers: it gets as far as creating its logs whatever happens after.
// Its command tables are found through a link, as from the repository root.
test_support::ProgramResult run_in(const fs::path& dir) {
    fs::create_directory_symlink(fs::path(FORMATTER_SOURCE_DIR) / "config", dir / "config");
    return test_support::run_program(test_support::built_program("formatter"),
                                     {"-c", std::string(FORMATTER_SOURCE_DIR) + "/config/payload.json"}, dir.string(),
                                     std::chrono::seconds(60));
}

TEST(ProgramLogs, RunWritesTwoFilesWithMainChecks) {
    const fs::path dir = test_support::make_temp_dir("runlogs");
    const auto result = run_in(dir);
    ASSERT_FALSE(result.timed_out);
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir / "log")) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 2u);
    std::sort(files.begin(), files.end());
    const std::string text = read_when_contains(files[0], "main check error log");
    EXPECT_NE(text.find("[debug] main check debug log"), std::string::npos) << text;
    EXPECT_NE(text.find("[error] main check error log"), std::string::npos) << text;
}

TEST(ProgramLogs, UnwritableLogDirectoryStopsWithMessageAndStatus) {
    const fs::path dir = test_support::make_temp_dir("badlogs");
    std::ofstream(dir / "log") << "not a directory";
    const auto result = run_in(dir);
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find("cannot create the log files"), std::string::npos) << result.err;
}
