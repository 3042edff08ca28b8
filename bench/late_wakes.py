#!/usr/bin/env python3
"""Why the cycle thread's slices started late: reads a scheduler trace of the
one CPU the program was pinned to (`perf script -F time,event,trace` of
timer, scheduler and interrupt events, clock CLOCK_MONOTONIC) and, for every
expiry of the event loop's timerfd, how long after the expiry the cycle
thread got that CPU, and for every one later than the limit what held it:

- another task ran on the CPU in between (named, with its pid): the guest's
  own scheduling, which pinning and priorities can change;
- nothing else ran: the CPU sat idle or in the kernel's own path with no
  event for most of that time, or the timer interrupt itself came late. On
  a virtual machine that is the host running something else on the
  physical CPU; nothing inside the machine can take it back.

    late_wakes.py TRACE.txt CYCLE_TID [LIMIT_MS]
"""
import re
import sys

START = re.compile(r"hrtimer=(\S+) function=timerfd_tmrproc expires=(\d+)")
EXPIRE = re.compile(r"hrtimer=(\S+) function=timerfd_tmrproc now=(\d+)")
SWITCH = re.compile(r"next_comm=(\S+) next_pid=(\d+)")


def expiries(lines, cycle_tid):
    """(expiry, timer interrupt, switch-in, largest event-free gap, other tasks) per expiry."""
    armed = {}
    pending = None
    current = None  # the task on the CPU, from the latest switch
    for line in lines:
        stamp, _, rest = line.partition(":")
        try:
            at = float(stamp)
        except ValueError:
            continue
        start = START.search(rest)
        # Only the cycle thread's own timer: other programs' event loops run on this CPU too.
        if start and "hrtimer_start" in rest:
            if current == cycle_tid:
                armed[start.group(1)] = int(start.group(2)) / 1e9
            else:
                armed.pop(start.group(1), None)
            continue
        expire = EXPIRE.search(rest)
        # An expiry while the cycle thread is on the CPU is not a wake-up.
        if expire and "hrtimer_expire_entry" in rest and expire.group(1) in armed and current != cycle_tid:
            pending = {"expiry": armed[expire.group(1)], "irq": int(expire.group(2)) / 1e9,
                       "last": armed[expire.group(1)], "gap": 0.0, "others": set()}
            continue
        switch = SWITCH.search(rest) if "sched_switch" in rest else None
        if switch:
            current = switch.group(2)
        if pending is None:
            continue
        pending["gap"] = max(pending["gap"], at - pending["last"])
        pending["last"] = at
        if not switch:
            continue
        comm, pid = switch.groups()
        if pid == cycle_tid:
            yield pending["expiry"], pending["irq"], at, pending["gap"], pending["others"]
            pending = None
        elif not comm.startswith("swapper"):
            pending["others"].add(f"{comm} ({pid})")


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    limit_ms = float(sys.argv[3]) if len(sys.argv) == 4 else 1.0
    with open(sys.argv[1], errors="replace") as trace:
        rows = list(expiries(trace, sys.argv[2]))
    if not rows:
        print("trace: no expiry of the cycle's timer followed by the cycle thread on the traced CPU")
        return
    lateness = sorted((switch_in - expiry) * 1000 for expiry, _, switch_in, _, _ in rows)
    late = [row for row in rows if (row[2] - row[0]) * 1000 > limit_ms]
    by_task = [row for row in late if row[4]]
    # The guest's own path from interrupt to switch takes tens of microseconds.
    interrupt_late = [row for row in late if not row[4] and (row[1] - row[0]) * 1000 > limit_ms / 2]
    print(f"trace of the cycle's CPU: {len(rows)} expiries of the cycle's timer (slice starts and the "
          f"waits within slices), expiry to the cycle thread running p50 {lateness[len(lateness) // 2]:.3f} ms, "
          f"max {lateness[-1]:.3f} ms, {len(late)} later than {limit_ms:.3f} ms: {len(by_task)} behind another "
          f"task, {len(late) - len(by_task)} with no other task on the CPU (in {len(interrupt_late)} of them the "
          f"timer interrupt itself came over {limit_ms / 2:.3f} ms late)")
    for expiry, irq, switch_in, gap, others in late:
        held = ("behind " + ", ".join(sorted(others))) if others else "no other task on the CPU"
        print(f"\texpiry {expiry:.6f}: {1000 * (switch_in - expiry):.3f} ms late, timer interrupt "
              f"{1000 * (irq - expiry):.3f} ms after the expiry, longest stretch without an event "
              f"{1000 * gap:.3f} ms, {held}")


if __name__ == "__main__":
    main()
