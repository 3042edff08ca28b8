// The guarded file sink of the logs and the queue of its notices.
#include "LogSink.h"

#include <unistd.h>

#include <utility>

namespace utilities {

namespace {

std::mutex notices_mutex;
std::vector<LogNotice>& pending_notices() {
    static auto* notices = new std::vector<LogNotice>();
    return *notices;
}

}  // namespace

std::vector<LogNotice> take_log_notices() {
    std::lock_guard<std::mutex> lock(notices_mutex);
    std::vector<LogNotice> taken;
    taken.swap(pending_notices());
    return taken;
}

void add_log_notice(LogNotice notice) {
    std::lock_guard<std::mutex> lock(notices_mutex);
    // Bounded: a log that cannot be reported on for long keeps its first
    // notices, which say what happened.
    if (pending_notices().size() < 64) pending_notices().push_back(std::move(notice));
}

GuardedFileSink::GuardedFileSink(std::string log_name, std::string path, std::size_t max_bytes,
                                 std::size_t max_files, std::chrono::milliseconds retry_interval)
    : log_name(std::move(log_name)),
      path(std::move(path)),
      max_bytes(max_bytes),
      max_files(max_files),
      retry_interval(retry_interval) {}

void GuardedFileSink::open_now() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The rotating sink creates a missing directory and opens for appending.
    file = std::make_unique<spdlog::sinks::rotating_file_sink_st>(path, max_bytes, max_files);
    if (formatter_) file->set_formatter(formatter_->clone());
    next_check = Clock::now() + retry_interval;
}

void GuardedFileSink::set_formatter_(std::unique_ptr<spdlog::formatter> formatter) {
    formatter_ = std::move(formatter);
    if (file) file->set_formatter(formatter_->clone());
}

bool GuardedFileSink::file_still_there() { return ::access(path.c_str(), F_OK) == 0; }

bool GuardedFileSink::reopen() {
    try {
        file = std::make_unique<spdlog::sinks::rotating_file_sink_st>(path, max_bytes, max_files);
        if (formatter_) file->set_formatter(formatter_->clone());
        return true;
    } catch (const std::exception& e) {
        file.reset();
        lose(e.what());
        return false;
    }
}

void GuardedFileSink::lose(const std::string& reason) {
    if (losing) return;
    losing = true;
    add_log_notice({log_name, "log " + path + ": records are being lost: " + reason, false});
}

void GuardedFileSink::written_again() {
    if (!losing) return;
    losing = false;
    add_log_notice({log_name,
                    "log " + path + ": written again; " + std::to_string(lost) + " records lost", true});
    lost = 0;
}

void GuardedFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    const auto now = Clock::now();
    const bool check = now >= next_check;
    if (check) next_check = now + retry_interval;
    if (losing && !check) {
        ++lost;
        return;
    }
    // A file whose directory was removed takes every write and keeps none.
    if (check && file && !file_still_there()) {
        lose("the file is gone (its directory removed?); recreating it");
        file.reset();
    }
    if (!file && !reopen()) {
        ++lost;
        return;
    }
    try {
        file->log(msg);
        // While losing, a record counts as written only once it is on disk.
        if (losing) {
            file->flush();
            written_again();
        }
    } catch (const std::exception& e) {
        ++lost;
        lose(e.what());
        file.reset();
    }
}

void GuardedFileSink::flush_() {
    if (!file) return;
    // The periodic flush notices a removed file of a quiet log too.
    if (!file_still_there()) {
        lose("the file is gone (its directory removed?); recreating it");
        file.reset();
        if (reopen()) written_again();
        return;
    }
    try {
        file->flush();
    } catch (const std::exception& e) {
        // What the buffer held is gone; its records are not counted.
        lose(e.what());
        file.reset();
    }
}

}  // namespace utilities
