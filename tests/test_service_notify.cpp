// Notifications to the service manager, against a datagram socket the test
// binds where NOTIFY_SOCKET points: what is sent when, and nothing at all
// without the variable.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ServiceNotify.h"
#include "support/FakeManager.h"
#include "support/TestSupport.h"

// Runs the same sequence over both kinds of socket name: a path in the file system, and a name
// with a leading @, which stands for Linux's abstract namespace. An abstract name lies in no
// directory, so the process number keeps parallel runs apart.
TEST(ServiceNotify, ReadyThenWatchdogPerSliceAndStatusPerCycle) {
    for (const bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract socket" : "socket file");
        const std::string dir = test_support::make_temp_dir("notify");
        const std::string path =
            abstract ? "@formatter-notify-test-" + std::to_string(::getpid()) : dir + "/notify.sock";
        // Bound before the first notification, since a datagram sent to a name nobody has bound is
        // lost.
        test_support::FakeManager manager(path);
        ASSERT_TRUE(manager.bound) << std::strerror(errno);
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
        // The cycle count belongs to the process and carries on from earlier slices, the first
        // round of this loop included, so the expected texts are built relative to it.
        const uint64_t cycles_before = service_notify::cycles_completed();

        service_notify::ready();
        for (const std::string links_down : {"", "bridge, timepix"}) {
            for (std::size_t slice = 0; slice < 3; ++slice) {
                // Slices count from 0, so slice 2 of 3 ends the cycle.
                service_notify::slice_done(slice, 3, links_down);
            }
        }
        service_notify::stopping();

        const std::string first = "STATUS=cycle " + std::to_string(cycles_before + 1) + ", links down: none";
        const std::string second =
            "STATUS=cycle " + std::to_string(cycles_before + 2) + ", links down: bridge, timepix";
        // Each slice gives one WATCHDOG=1, and a cycle's STATUS follows that of its last slice. An
        // empty list of links reads as "none". The start message says cycle 0 in both rounds,
        // whatever the running count.
        const std::vector<std::string> expected = {"READY=1\nSTATUS=cycle 0", "WATCHDOG=1", "WATCHDOG=1", "WATCHDOG=1",
                                                   first, "WATCHDOG=1", "WATCHDOG=1", "WATCHDOG=1", second,
                                                   "STOPPING=1"};
        EXPECT_EQ(manager.received(), expected);
        ::unsetenv("NOTIFY_SOCKET");
    }
}

// A wait of up to 5 s sends only the status; a longer one also asks for the wait plus 30 s, in
// microseconds. So 5000 ms asks for nothing, 5001 ms for 35001000 and 40 s for 70000000. Both
// assignments share one datagram, separated by a line end.
TEST(ServiceNotify, StartUpStepsAndTheTimeOutExtendedBeforeALongWait) {
    const std::string dir = test_support::make_temp_dir("notify-startup");
    const std::string path = dir + "/notify.sock";
    test_support::FakeManager manager(path);
    ASSERT_TRUE(manager.bound) << std::strerror(errno);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    // 0.25 s lies exactly between two tenths and is expected as 0.2, not 0.3.
    service_notify::startup_step("cdte1", 1, 12, std::chrono::milliseconds(250));
    service_notify::startup_step("cdte1", 2, 12, std::chrono::milliseconds(5000));
    service_notify::startup_step("cmos2", 3, 4, std::chrono::milliseconds(5001));
    service_notify::startup_step("cdte3", 12, 12, std::chrono::seconds(40));
    const std::vector<std::string> expected = {
        "STATUS=start-up: cdte1 1 of 12, waiting 0.2 s",
        "STATUS=start-up: cdte1 2 of 12, waiting 5.0 s",
        "STATUS=start-up: cmos2 3 of 4, waiting 5.0 s\nEXTEND_TIMEOUT_USEC=35001000",
        "STATUS=start-up: cdte3 12 of 12, waiting 40.0 s\nEXTEND_TIMEOUT_USEC=70000000",
    };
    EXPECT_EQ(manager.received(), expected);
    ::unsetenv("NOTIFY_SOCKET");
}

TEST(ServiceNotify, WithoutTheVariableNothingIsSentAndNothingFails) {
    ::unsetenv("NOTIFY_SOCKET");
    test_support::CaptureStdout out;
    EXPECT_FALSE(service_notify::send("WATCHDOG=1"));
    // Slice 0 of 1 is also the last of its cycle, so both the watchdog and the status message are
    // attempted here.
    service_notify::slice_done(0, 1, "");
    EXPECT_EQ(out.text(), "");
}

// A manager that has gone away costs one report, not one per slice; an
// unusable name is refused without a socket.
TEST(ServiceNotify, FailuresAreReportedOncePerChange) {
    const std::string dir = test_support::make_temp_dir("notify-gone");
    {
        test_support::CaptureStdout out;
        ::setenv("NOTIFY_SOCKET", (dir + "/nobody.sock").c_str(), 1);
        // The directory exists but nothing is bound at that name, so each send fails and returns
        // false, though the text is printed once.
        for (int i = 0; i < 5; ++i) {
            EXPECT_FALSE(service_notify::send("WATCHDOG=1"));
        }
        const std::string text = out.text();
        const std::string report = "service notification to " + dir + "/nobody.sock failed";
        const auto first = text.find(report);
        EXPECT_NE(first, std::string::npos) << text;
        // The search resumes one character after the first match, so a second report anywhere
        // later would be found.
        EXPECT_EQ(text.find(report, first + 1), std::string::npos) << "reported more than once: " << text;
    }
    {
        // A new capture, so the text checked below comes from this failure alone. It differs from
        // the one before and is reported although no send succeeded in between.
        test_support::CaptureStdout out;
        ::setenv("NOTIFY_SOCKET", "relative.sock", 1);
        EXPECT_FALSE(service_notify::send("WATCHDOG=1"));
        EXPECT_NE(out.text().find("not a usable socket name"), std::string::npos) << out.text();
    }
    ::unsetenv("NOTIFY_SOCKET");
}
