// The simulator's record of every exchange: one JSON object per line,
// flushed per line, so that a test can read it while the simulator runs.
#pragma once

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

struct TranscriptEvent {
    std::string device;  // "bridge", "housekeeping", "timepix", "uplink"
    std::string system;
    std::string event;   // "rmap_read", "rmap_write", "hk_command", "tpx_command", "outage", "restored",
                         // "connect", "disconnect", "malformed", "fault"
    std::optional<int> code;
    std::optional<uint32_t> address;
    std::optional<uint32_t> length;
    std::optional<int> status;
    std::size_t reply_length = 0;
    std::string detail;
    nlohmann::json extra = nlohmann::json::object();  // merged into the line
};

class Transcript {
public:
    explicit Transcript(std::chrono::steady_clock::time_point start) : start(start) {}
    // False when the file cannot be opened; an empty path records nothing.
    bool open(const std::string& path);
    double now_ms() const;
    // t_ms is taken now unless given (the arrival of the request).
    void write(const TranscriptEvent& event, std::optional<double> t_ms = std::nullopt);

private:
    std::chrono::steady_clock::time_point start;
    std::mutex mutex;
    std::ofstream out;
};

}  // namespace sim
