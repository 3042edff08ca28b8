// The timing record: the split of a slice and the truncation of seconds.
#include <gtest/gtest.h>

#include "Timing.h"

TEST(TimingSplit, ProportionalAndTruncated) {
    struct Case {
        uint32_t period, command, request, reply, idle;
        uint32_t e_command, e_request, e_reply, e_idle;
    };
    const Case cases[] = {
        {667, 1, 0, 1, 1, 222, 0, 222, 222},
        {1000, 300, 0, 500, 200, 300, 0, 500, 200},
        {200, 1, 1, 1, 1, 50, 50, 50, 50},
        {100, 1, 2, 0, 0, 33, 66, 0, 0},
        {0, 5, 5, 5, 5, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Timing t;
        t.period = c.period;
        t.command = c.command;
        t.request = c.request;
        t.reply = c.reply;
        t.idle = c.idle;
        t.resolve_times();
        EXPECT_EQ(t.command, c.e_command) << "period " << c.period;
        EXPECT_EQ(t.request, c.e_request) << "period " << c.period;
        EXPECT_EQ(t.reply, c.e_reply) << "period " << c.period;
        EXPECT_EQ(t.idle, c.e_idle) << "period " << c.period;
        EXPECT_EQ(t.period, c.period);
    }
}

TEST(TimingSplit, PartsAddingUpToZeroStayZero) {
    Timing t;
    t.period = 500;
    t.resolve_times();  // must not divide by zero
    EXPECT_EQ(t.command + t.request + t.reply + t.idle, 0u);
    EXPECT_EQ(t.period, 500u);
}

TEST(TimingSeconds, TruncatedToWholeMilliseconds) {
    Timing t;
    t.add_times_seconds(1.001, 1.001, 0.0, 0.0, 0.0);
    // 1.001 * 1000.0 is just below 1001 in double precision.
    EXPECT_EQ(t.period, 1000u);
    EXPECT_EQ(t.command, 1000u);

    Timing split;
    split.add_times_seconds(0.667, 0.001, 0.0, 0.001, 0.001);
    EXPECT_EQ(split.period, 667u);
    EXPECT_EQ(split.command, 222u);
    EXPECT_EQ(split.reply, 222u);
    EXPECT_EQ(split.idle, 222u);
}

TEST(TimingText, DefaultRecordIsFullyDefined) {
    const Timing t;
    EXPECT_EQ(t.to_string(),
              "Timing::\n\tperiod \t\t\t= 0 ms\n\tcommand \t\t= 0 ms\n\trequest \t\t= 0 ms\n\treply \t\t\t= 0 ms\n"
              "\tidle \t\t\t= 0 ms\n\tretry_max_count \t= 1\n\ttimeout \t\t= 100 ms\n"
              "\tintercommand_space \t= 0 ms\n");
}
