// Tells the service manager how the run goes: each step of start-up, ready
// once the cycle starts, a status line per cycle, and the watchdog fed from the cycle's own work.
//
// The messages are the service manager's notification datagrams ("READY=1",
// "STATUS=...", "WATCHDOG=1", "STOPPING=1"), sent to the Unix datagram
// socket named by NOTIFY_SOCKET; a name beginning with "@" is in the
// abstract namespace. Without NOTIFY_SOCKET every call does nothing. The
// watchdog is fed only from completed slices, never from a timer or thread
// of its own, so a cycle that stops making progress stops feeding it and
// the service manager restarts the program. Sends never block: a manager
// that cannot take a message loses it, and a failure is reported once per
// change (sending failed, sending works again), not per slice.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace service_notify {

// One message, sent as it is; false when it could not be sent (or when
// there is no NOTIFY_SOCKET).
bool send(const std::string& message);

// Step `step` (from 1) of the `steps` of `system`'s start-up is about to
// wait `wait`: "STATUS=start-up: <system> <step> of <steps>, waiting <s> s"
// (s in seconds, one decimal). A wait of more than EXTEND_FOR_WAITS_OVER
// also asks, in the same message, for the start time-out to be extended by
// the wait and EXTEND_MARGIN (EXTEND_TIMEOUT_USEC), so a long start-up is
// not taken for a hung one, however the unit's TimeoutStartSec is set.
inline constexpr std::chrono::milliseconds EXTEND_FOR_WAITS_OVER{5000};
inline constexpr std::chrono::milliseconds EXTEND_MARGIN{30000};
void startup_step(const std::string& system, std::size_t step, std::size_t steps, std::chrono::milliseconds wait);
// The message startup_step sends.
std::string startup_message(const std::string& system, std::size_t step, std::size_t steps,
                            std::chrono::milliseconds wait);

// The cycle has started: READY=1 with a first status line.
void ready();

// The work of slice `slice` of `slices` in the cycle is done: feeds the
// watchdog, and after the cycle's last slice sends the status line
// "STATUS=cycle N, links down: L" (N cycles completed so far; L the names
// in links_down, or "none") and flushes standard output, so a stopped run
// loses at most one cycle of console text.
void slice_done(std::size_t slice, std::size_t slices, const std::string& links_down);

// The run is ending (a signal or an exception): STOPPING=1.
void stopping();

// Cycles completed since start (the number in the status line).
uint64_t cycles_completed();

}  // namespace service_notify
