// The state of each physical link of the payload (bridge, housekeeping
// board, Timepix line, uplink line, downlink): up, or down since when and
// why, with its counters. A link is a small state machine: it goes down on
// the first failure the transport sees on it, is retried at most once per
// slice of a system behind it, and comes back up on the first attempt or
// send that succeeds. Each change of state is reported once; a link that
// stays down is reported again only every STILL_DOWN_EVERY.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

enum class LINK : uint8_t { BRIDGE = 0, HOUSEKEEPING = 1, TIMEPIX = 2, UPLINK = 3, DOWNLINK = 4 };
inline constexpr std::size_t LINK_COUNT = 5;

struct LinkState {
    using Clock = std::chrono::steady_clock;

    std::string name;      // "bridge", "housekeeping", "timepix", "uplink", "downlink"
    std::string endpoint;  // "127.0.0.2:17001" or the serial device path
    bool up = false;
    Clock::time_point down_since{};
    Clock::time_point up_since{};  // when it last came up (or was first opened)
    std::string reason;  // why it went down; the latest failed attempt's once retried
    Clock::time_point last_report{};

    uint64_t failures = 0;    // times it went down
    uint64_t attempts = 0;    // reconnect or reopen attempts
    uint64_t reconnects = 0;  // attempts that brought it back
    std::chrono::milliseconds time_down{0};  // over the outages that have ended

    // Downlink only: datagrams the socket layer refused, and packets lost
    // to those refusals or pushed out of a full queue.
    uint64_t send_failures = 0;
    uint64_t packets_dropped = 0;

    // The record dump: "LinkState::" and one "\n\t" line per field.
    std::string to_string(Clock::time_point now = Clock::now()) const;
};

namespace links {

inline constexpr std::chrono::minutes STILL_DOWN_EVERY{5};

// "bridge 127.0.0.2:17001"
std::string label(const LinkState& link);
// Seconds with one decimal: "4.4".
std::string seconds_text(LinkState::Clock::duration elapsed);

// Each returns the report of the change, with its "\n", or an empty text
// when the state did not change (or, for still_down, when the last report
// is less than STILL_DOWN_EVERY old). `system` is the system whose work
// met the change; empty leaves it out of the text.
std::string went_down(LinkState& link, const std::string& system, const std::string& reason,
                      LinkState::Clock::time_point now);
std::string came_up(LinkState& link, const std::string& system, LinkState::Clock::time_point now);
// The report of came_up is progress, not a fault: a warning on the console
// and a record in the main log. Nothing for an empty report.
void report_came_up(const std::string& report);
std::string still_down(LinkState& link, LinkState::Clock::time_point now);
// An attempt that did not bring the link back: counted, its reason kept.
void attempt_failed(LinkState& link, const std::string& reason);

// Time down over all outages, the present one included.
std::chrono::milliseconds total_down(const LinkState& link, LinkState::Clock::time_point now);

}  // namespace links
