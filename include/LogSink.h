// The file sink of the two logs, which treats a log it cannot write as a
// fault of its own: records lost are counted, the loss and its end are
// one notice each, and the file is reopened (its directory recreated).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

namespace utilities {

// One change of a log's state, for the main thread to report: the logging
// worker never prints, so nothing of it splices into a console line.
struct LogNotice {
    std::string log_name;  // the logger whose file changed state
    std::string text;      // the whole line, naming the file
    bool written_again = false;
};

// Notices since the last call, oldest first.
std::vector<LogNotice> take_log_notices();
// Queues a notice (the loggers' error handler and the sink use it).
void add_log_notice(LogNotice notice);

// A rotating file (NAME.log, NAME.1.log, ...) that is never a silent hole:
// - a write or flush that fails (a full filesystem) loses the records from
//   then on, counted, and the file is reopened and written again at most
//   once per retry interval, so a lasting fault costs one attempt per
//   interval, never one per record;
// - a file no longer at its path (its directory removed) is noticed within
//   a retry interval and reopened, the directory recreated;
// each start and end of a loss is one notice.
class GuardedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    GuardedFileSink(std::string log_name, std::string path, std::size_t max_bytes, std::size_t max_files,
                    std::chrono::milliseconds retry_interval = std::chrono::seconds(1));

    // Throws as the rotating sink does when the file cannot be opened at
    // all: a log that cannot be made stops the program at set-up.
    void open_now();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;
    void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override;

private:
    using Clock = std::chrono::steady_clock;
    bool file_still_there();
    bool reopen();
    void lose(const std::string& reason);
    void written_again();

    std::string log_name;
    std::string path;
    std::size_t max_bytes;
    std::size_t max_files;
    std::chrono::milliseconds retry_interval;
    std::unique_ptr<spdlog::sinks::rotating_file_sink_st> file;
    bool losing = false;
    std::size_t lost = 0;
    Clock::time_point next_check{};
};

}  // namespace utilities
