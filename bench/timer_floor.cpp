// A bare timer beside the program: how late this machine itself wakes a
// thread that sleeps to absolute deadlines of the steady clock, doing no
// work. Run at the same time as the program, it tells the lateness the
// machine puts on every timer (a virtual CPU descheduled by its host, a
// wake-up from idle) apart from the lateness the program adds.
//
//   timer-floor SECONDS PERIOD_MS [FIFO_PRIORITY]
//
// With a priority it runs as the program's cycle thread does with its
// real-time settings: SCHED_FIFO at that priority, memory locked.
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void sleep_until(Clock::time_point deadline) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    timespec at{};
    at.tv_sec = static_cast<time_t>(ns / 1000000000);
    at.tv_nsec = static_cast<long>(ns % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: timer-floor SECONDS PERIOD_MS [FIFO_PRIORITY]\n");
        return 2;
    }
    const long seconds = std::atol(argv[1]);
    const long period_ms = std::max(1L, std::atol(argv[2]));
    const int fifo_priority = argc == 4 ? std::atoi(argv[3]) : 0;
    // The same slack as the program's cycle thread.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const char* scheduling = "normal scheduling";
    if (fifo_priority > 0) {
        sched_param param{};
        param.sched_priority = fifo_priority;
        if (sched_setscheduler(0, SCHED_FIFO, &param) != 0 || mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
            std::fprintf(stderr, "timer-floor: SCHED_FIFO %d with locked memory not permitted: %s\n", fifo_priority,
                         std::strerror(errno));
            return 1;
        }
        scheduling = "SCHED_FIFO";
    }

    const std::size_t wakes = static_cast<std::size_t>(seconds * 1000 / period_ms);
    std::vector<double> late_ms;
    late_ms.reserve(wakes);
    auto deadline = Clock::now() + std::chrono::milliseconds(period_ms);
    for (std::size_t i = 0; i < wakes; ++i) {
        sleep_until(deadline);
        late_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - deadline).count());
        deadline += std::chrono::milliseconds(period_ms);
    }
    if (late_ms.empty()) return 0;
    std::sort(late_ms.begin(), late_ms.end());
    const auto over = std::count_if(late_ms.begin(), late_ms.end(), [](double ms) { return ms > 1.0; });
    std::printf("bare timer beside it (%s): %zu wakes every %ld ms, lateness p50 %.3f ms, p99 %.3f ms, max %.3f ms, %ld later than 1.000 ms\n",
                scheduling, late_ms.size(), period_ms, late_ms[late_ms.size() / 2], late_ms[late_ms.size() * 99 / 100],
                late_ms.back(), static_cast<long>(over));
    return 0;
}
