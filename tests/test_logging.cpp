// The two per-run log files: names, creation of log/, literal text and
// byte records as hex text.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "LogSink.h"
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

TEST(LogCaps, OptionalKeysOfTheProgramEntry) {
    using nlohmann::json;
    using Caps = utilities::LogCaps;
    const struct {
        json entry;
        std::size_t bytes;
        std::size_t files;
        std::string problem;  // empty: accepted
    } cases[] = {
        {json{{"name", "formatter"}}, Caps::DEFAULT_MAX_BYTES_PER_FILE, Caps::DEFAULT_FILES_PER_LOG, ""},
        {json(nullptr), Caps::DEFAULT_MAX_BYTES_PER_FILE, Caps::DEFAULT_FILES_PER_LOG, ""},
        {json{{"log_files", {{"max_bytes_per_file", 1048576}, {"files_per_log", 3}}}}, 1048576, 3, ""},
        {json{{"log_files", {{"files_per_log", 1}}}}, Caps::DEFAULT_MAX_BYTES_PER_FILE, 1, ""},
        {json{{"log_files", {{"max_bytes_per_file", 0}}}}, Caps::DEFAULT_MAX_BYTES_PER_FILE, 8, "max_bytes_per_file"},
        {json{{"log_files", {{"max_bytes_per_file", 100}}}}, Caps::DEFAULT_MAX_BYTES_PER_FILE, 8, "from 4096"},
        {json{{"log_files", {{"max_bytes_per_file", -5}}}}, Caps::DEFAULT_MAX_BYTES_PER_FILE, 8, "not -5"},
        {json{{"log_files", {{"max_bytes_per_file", "64M"}}}}, Caps::DEFAULT_MAX_BYTES_PER_FILE, 8, "\"64M\""},
        {json{{"log_files", {{"max_bytes_per_file", 8192.5}}}}, Caps::DEFAULT_MAX_BYTES_PER_FILE, 8, "8192.5"},
        {json{{"log_files", {{"files_per_log", 0}}}}, Caps::DEFAULT_MAX_BYTES_PER_FILE, 8, "files_per_log"},
        {json{{"log_files", {{"files_per_log", 10001}}}}, Caps::DEFAULT_MAX_BYTES_PER_FILE, 8, "to 10000"},
        {json{{"log_files", 5}}, Caps::DEFAULT_MAX_BYTES_PER_FILE, 8, "must be an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.dump());
        std::vector<std::string> problems;
        const Caps caps = utilities::log_caps_from(c.entry, problems);
        EXPECT_EQ(caps.max_bytes_per_file, c.bytes);
        EXPECT_EQ(caps.files_per_log, c.files);
        if (c.problem.empty()) {
            EXPECT_TRUE(problems.empty()) << problems.front();
        } else {
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
        }
    }
}

// Each log rotates on its own within files_per_log files of at most
// max_bytes_per_file; up to the cap every record is kept, in order.
TEST(LogRotation, KeepsEveryRecordUpToTheCapThenDropsTheOldest) {
    const fs::path dir = test_support::make_temp_dir("rotation");
    const utilities::LogCaps caps{4096, 3};
    test_support::CaptureStdout out;
    ASSERT_TRUE(utilities::setup_logs_nowtime((dir / "log").string() + "/", caps));
    // About 100 bytes a record with the time stamp: 60 fill two files.
    const std::string filler(40, 'x');
    auto write_records = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            utilities::trace_log("record " + std::to_string(i) + " " + filler);
            utilities::trace_prelog(std::vector<uint8_t>(20, static_cast<uint8_t>(i)));
        }
        utilities::error_log("mark " + std::to_string(to));  // an error record is flushed at once
    };
    auto snapshot = [&] {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(dir / "log")) {
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            files[entry.path().filename().string()] = text.str();
        }
        return files;
    };
    auto read_all = [&](const std::string& mark) {
        std::map<std::string, std::string> files;
        for (int attempt = 0; attempt < 200; ++attempt) {
            files = snapshot();
            bool found = false;
            for (const auto& [name, text] : files) found = found || text.find(mark + "\n") != std::string::npos;
            if (found) {
                // The snapshot that saw the mark may have straddled the last
                // rotation; with the mark written nothing moves any more.
                return snapshot();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return files;
    };

    write_records(0, 60);
    auto files = read_all("mark 60");
    std::string base;
    for (const auto& [name, text] : files) {
        if (std::regex_match(name, std::regex(R"(auto_[0-9_:-]{19}\.log)"))) base = name.substr(0, name.size() - 4);
    }
    ASSERT_FALSE(base.empty());
    // Oldest first: NAME.2.log (if rotation got that far), NAME.1.log, NAME.log.
    const std::string main_text = files[base + ".2.log"] + files[base + ".1.log"] + files[base + ".log"];
    std::size_t at = 0;
    for (int i = 0; i < 60; ++i) {
        at = main_text.find("[trace] record " + std::to_string(i) + " ", at);
        ASSERT_NE(at, std::string::npos) << "record " << i << " lost or out of order";
    }

    write_records(60, 400);
    files = read_all("mark 400");
    std::size_t main_files = 0, pre_files = 0, main_bytes = 0, pre_bytes = 0;
    for (const auto& [name, text] : files) {
        EXPECT_LE(text.size(), caps.max_bytes_per_file) << name;
        const bool pre = name.find("_pre") != std::string::npos;
        (pre ? pre_files : main_files) += 1;
        (pre ? pre_bytes : main_bytes) += text.size();
    }
    EXPECT_EQ(main_files, 3u);
    EXPECT_EQ(pre_files, 3u);
    EXPECT_LE(main_bytes, caps.max_bytes_per_file * caps.files_per_log);
    EXPECT_LE(pre_bytes, caps.max_bytes_per_file * caps.files_per_log);
    std::string all;
    for (const auto& [name, text] : files) all += text;
    EXPECT_EQ(all.find("record 0 "), std::string::npos) << "the oldest records should be gone";
    EXPECT_NE(all.find("record 399 "), std::string::npos);
}

// A run on the example configuration with ports of its own (the example's
// own ports would collide with any other run on them), from a directory
// where no device answers: it gets as far as creating its logs whatever
// happens after, and is stopped once its cycle is about to start.
test_support::ProgramResult run_in(const fs::path& dir) {
    const std::string config = test_support::derived_config(dir.string());
    return test_support::run_program_until(test_support::built_program("formatter"), {"-c", config}, dir.string(),
                                           "setup done\n", std::chrono::seconds(60));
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

namespace {

// A log on a guarded file, written synchronously, with a short retry
// interval so that a test waits milliseconds, not seconds.
struct GuardedLog {
    static constexpr std::chrono::milliseconds RETRY{50};
    std::shared_ptr<utilities::GuardedFileSink> sink;
    std::shared_ptr<spdlog::logger> log;

    explicit GuardedLog(const fs::path& path)
        : sink(std::make_shared<utilities::GuardedFileSink>("guarded", path.string(), 1 << 20, 2, RETRY)) {
        sink->open_now();
        log = std::make_shared<spdlog::logger>("guarded", sink);
        log->set_pattern("%v");
        (void)utilities::take_log_notices();
    }
    void write(const std::string& text) {
        log->info(text);
        log->flush();
    }
    static void wait_retry() { std::this_thread::sleep_for(RETRY * 3); }
};

std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> notice_texts() {
    std::vector<std::string> texts;
    for (const auto& notice : utilities::take_log_notices()) texts.push_back(notice.text);
    return texts;
}

}  // namespace

TEST(LogFaults, RemovedDirectoryIsRecreatedWithOneNoticeEachWay) {
    const fs::path dir = test_support::make_temp_dir("logremoved");
    const fs::path path = dir / "log" / "run.log";
    GuardedLog log(path);
    log.write("before");
    fs::remove_all(dir / "log");
    GuardedLog::wait_retry();
    log.write("after");
    log.write("later");
    EXPECT_EQ(read_all(path), "after\nlater\n");
    const auto notices = notice_texts();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_NE(notices[0].find("log " + path.string() + ": records are being lost: the file is gone"),
              std::string::npos)
        << notices[0];
    EXPECT_EQ(notices[1], "log " + path.string() + ": written again; 0 records lost");

    // A quiet log: the periodic flush alone notices and recreates it.
    fs::remove_all(dir / "log");
    log.log->flush();
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(notice_texts().size(), 2u);
}

// /dev/full takes the file's opening and fails every write with ENOSPC:
// the log of a full filesystem. Once the path leads to a real file again,
// the next attempt writes, and the records lost meanwhile are counted.
TEST(LogFaults, FullFilesystemLosesCountedRecordsAndIsRetriedPaced) {
    const fs::path dir = test_support::make_temp_dir("logfull");
    const fs::path path = dir / "run.log";
    fs::create_symlink("/dev/full", path);
    GuardedLog log(path);
    log.write("first");
    for (int i = 0; i < 100; ++i) log.write("lost " + std::to_string(i));
    auto notices = notice_texts();
    ASSERT_EQ(notices.size(), 1u) << "one notice however many records are lost";
    EXPECT_NE(notices[0].find("records are being lost"), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find("No space left on device"), std::string::npos) << notices[0];

    fs::remove(path);
    GuardedLog::wait_retry();
    log.write("back");
    EXPECT_EQ(read_all(path), "back\n");
    notices = notice_texts();
    ASSERT_EQ(notices.size(), 1u);
    // Every record after the failing flush was lost (the first went with it).
    EXPECT_EQ(notices[0], "log " + path.string() + ": written again; 100 records lost");
}

// The logging worker never prints: its notices wait for the next console
// print that starts a line, so none splices into a line.
TEST(LogFaults, NoticesReachTheConsoleOnlyAtTheStartOfALine) {
    utilities::add_log_notice({"elsewhere", "log x.log: records are being lost: test", false});
    test_support::CaptureStdout out;
    const bool colour = utilities::console_colour;
    utilities::console_colour = false;
    utilities::error_print("half a line, ");
    utilities::add_log_notice({"elsewhere", "log y.log: written again; 3 records lost", true});
    utilities::error_print("the rest\n");
    utilities::error_print("next\n");
    EXPECT_EQ(out.text(),
              "log x.log: records are being lost: test\nhalf a line, the rest\n"
              "log y.log: written again; 3 records lost\nnext\n");
    utilities::console_colour = colour;
}

// The log directory removed while the program runs (no device answers; the
// cycle runs regardless): each log's loss and its end are one line each on
// the console, the directory and both files come back, and the run goes on.
TEST(ProgramLogs, RemovedLogDirectoryIsToldOnceEachWayAndRecreated) {
    const fs::path dir = test_support::make_temp_dir("runlogremoved");
    const std::string config = test_support::derived_config(dir.string());
    test_support::ChildOptions options;
    options.output = test_support::ChildOutput::one_pipe;
    options.cwd = dir.string();
    test_support::Child program(test_support::built_program("formatter"), {"-c", config}, options);
    ASSERT_TRUE(program.wait_for_output("setup done\n", std::chrono::seconds(120))) << program.text();
    fs::remove_all(dir / "log");
    std::string out;
    const auto count_of = [&](const std::string& part) {
        std::size_t count = 0;
        for (auto at = out.find(part); at != std::string::npos; at = out.find(part, at + 1)) ++count;
        return count;
    };
    // Both logs lived there; each is noticed within a second or so.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        out = program.text();
    } while (count_of(": written again; ") < 2 && std::chrono::steady_clock::now() < deadline);
    // A little longer: a second notice of either would show now.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    out = program.text();
    EXPECT_EQ(count_of(": records are being lost: the file is gone"), 2u) << out;
    EXPECT_EQ(count_of(": written again; "), 2u) << out;
    std::size_t files = 0;
    if (fs::exists(dir / "log")) {
        for (const auto& entry : fs::directory_iterator(dir / "log")) files += entry.path().extension() == ".log";
    }
    EXPECT_EQ(files, 2u);
    EXPECT_TRUE(program.running()) << "a log fault does not end the run";
    EXPECT_EQ(program.stop(SIGTERM, std::chrono::seconds(30)), 0);
}
