// The formatter entry's optional real-time settings: read when valid, off
// without them, and every bad value refused with its key named.
#include <gtest/gtest.h>

#include <string>

#include "LineInterface.h"
#include "support/TestSupport.h"

namespace {

// Copies of what a load left behind, so that the tests can look at it after the LineInterface is
// gone.
struct Loaded {
    RealtimeSettings realtime;
    std::string problems;
};

// The members are pasted straight after the "hex" value, so they must be empty or begin with a
// comma. Empty gives [{"name": "formatter", "hex": "00"}].
Loaded load_formatter_entry(const std::string& members) {
    LineInterface line;
    test_support::CaptureStdout out;
    line.load_configuration_text(R"([{"name": "formatter", "hex": "00")" + members + "}]");
    Loaded loaded{line.realtime, ""};
    // Joined into one text, so that a test can search all the problems at once.
    for (const std::string& problem : line.problems) loaded.problems += problem + "\n";
    return loaded;
}

}  // namespace

TEST(RealtimeSettings, ReadFromTheFormatterEntryOnly) {
    const Loaded off = load_formatter_entry("");
    // Priority 0 and false are the values that mean "off".
    EXPECT_EQ(off.realtime.sched_fifo_priority, 0);
    EXPECT_FALSE(off.realtime.lock_memory);

    const Loaded on = load_formatter_entry(R"(, "realtime": {"sched_fifo_priority": 40, "lock_memory": true})");
    EXPECT_EQ(on.problems, "");
    EXPECT_EQ(on.realtime.sched_fifo_priority, 40);
    EXPECT_TRUE(on.realtime.lock_memory);

    // Loaded by hand because the helper above can only write a formatter entry.
    LineInterface line;
    test_support::CaptureStdout out;
    line.load_configuration_text(R"([{"name": "cdte1", "hex": "09", "realtime": {"sched_fifo_priority": 40}}])");
    EXPECT_EQ(line.realtime.sched_fifo_priority, 0) << "another system's entry does not set the program's scheduling";
}

TEST(RealtimeSettings, BadValuesAreRefusedNamingTheKey) {
    struct Case {
        const char* realtime;
        const char* named;
    };
    // Priorities 0 and 100 are refused as numbers and "10" for being text. For a mistyped key the
    // message must name the key as it was typed; the last case has no inner key, so "realtime"
    // itself is named.
    const Case cases[] = {
        {R"({"sched_fifo_priority": 0})", "sched_fifo_priority"},
        {R"({"sched_fifo_priority": 100})", "sched_fifo_priority"},
        {R"({"sched_fifo_priority": "10"})", "sched_fifo_priority"},
        {R"({"lock_memory": "yes"})", "lock_memory"},
        {R"({"sched_fifo_prority": 10})", "sched_fifo_prority"},
        {R"(true)", "realtime"},
    };
    for (const Case& c : cases) {
        // The std::string is needed: two character pointers cannot be joined with +.
        const Loaded loaded = load_formatter_entry(std::string(R"(, "realtime": )") + c.realtime);
        EXPECT_NE(loaded.problems.find("realtime"), std::string::npos) << c.realtime << ": " << loaded.problems;
        EXPECT_NE(loaded.problems.find(c.named), std::string::npos) << c.realtime << ": " << loaded.problems;
        // A refused value must leave the settings off, not partly applied.
        EXPECT_EQ(loaded.realtime.sched_fifo_priority, 0) << c.realtime;
        EXPECT_FALSE(loaded.realtime.lock_memory) << c.realtime;
    }
}
