// Recognising table packets in an unframed byte stream, and the fault plan
// that shapes what the devices answer.
#include <gtest/gtest.h>

#include "Faults.h"
#include "StreamMatcher.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Housekeeping-like table: two-byte reads, three- and four-byte writes.
sim::StreamMatcher table() {
    sim::StreamMatcher m;
    // Each entry pairs a packet's bytes with its code. The three first bytes differ, so the first
    // byte alone settles which entry a packet can be.
    m.entries = {{{0x01, 0x10}, 0x84}, {{0x03, 0x50, 0x01}, 0x04}, {{0x07, 0xE0, 0x00, 0x00}, 0x06}};
    return m;
}

// Codes come out in decimal, so 0x84 reads "132", and a garbage stretch shows its byte count. The
// matcher is taken by reference so that the caller can still ask it what is pending.
std::string parse(sim::StreamMatcher& m, const std::vector<Bytes>& chunks) {
    std::string out;
    for (const Bytes& chunk : chunks) {
        m.feed(chunk.data(), chunk.size());
        // Drained after every chunk, so a packet split over chunks appears only once its last byte
        // has been fed.
        while (auto item = m.next()) {
            out += item->garbage ? "garbage" + std::to_string(item->bytes.size()) : std::to_string(item->code);
            out += " ";
        }
    }
    return out;
}

TEST(StreamMatcher, RecognisesTablePacketsHoweverTheyArrive) {
    struct Case {
        const char* what;
        std::vector<Bytes> chunks;
        std::string expected;
        std::size_t left;
    };
    // In the split row the third chunk, 00 01, both finishes the four-byte write (6) and starts
    // the read that 10 completes (132). In the last row 51 breaks the packet begun by 03, so both
    // bytes are garbage and matching resumes at the next 03.
    const std::vector<Case> cases = {
        {"one per chunk", {{0x01, 0x10}, {0x03, 0x50, 0x01}}, "132 4 ", 0},
        {"all in one chunk", {{0x01, 0x10, 0x07, 0xE0, 0x00, 0x00, 0x01, 0x10}}, "132 6 132 ", 0},
        {"split inside packets", {{0x07}, {0xE0, 0x00}, {0x00, 0x01}, {0x10}}, "6 132 ", 0},
        {"garbage in front is one stretch", {{0xFF, 0xEE, 0x01, 0x10}}, "garbage2 132 ", 0},
        {"a started packet waits", {{0x03, 0x50}}, "", 2},
        {"a wrong continuation is garbage up to the next start",
         {{0x03, 0x51, 0x03, 0x50, 0x01}}, "garbage2 4 ", 0},
    };
    for (const Case& c : cases) {
        // A fresh matcher for each row, or the 03 50 left waiting by one row would run into the
        // next.
        sim::StreamMatcher m = table();
        EXPECT_EQ(parse(m, c.chunks), c.expected) << c.what;
        EXPECT_EQ(m.pending(), c.left) << c.what;
    }
}

TEST(StreamMatcher, TimepixStringsEndingInCarriageReturn) {
    sim::StreamMatcher m;
    m.entries = {{{0x50, 0x0D}, 0x80}, {{0x46, 0x0D}, 0x8A}, {{0x52, 0x0D}, 0x88}};
    // The second 0D in a row starts no entry, so it is one byte of garbage between 46 0D and 52
    // 0D.
    EXPECT_EQ(parse(m, {{0x50, 0x0D, 0x46}, {0x0D, 0x0D, 0x52, 0x0D}}), "128 138 garbage1 136 ");
}

TEST(FaultPlan, OptionsAndJsonFillTheSameFields) {
    sim::FaultPlan plan;
    std::string error;
    ASSERT_TRUE(plan.add_option("cmos1:delay_ms=50,drop_every=3", &error)) << error;
    ASSERT_TRUE(plan.add_json(nlohmann::json::parse(R"({"bridge": {"close_after": 4, "corrupt_crc": true,
        "delay_ms": 10}, "cmos1": {"silent_after_s": 1.5}})"), &error)) << error;
    // The two names are merged field by field: delay_ms is 50 from cmos1 although bridge says 10,
    // while close_after and corrupt_crc, set only for bridge, still come through.
    const sim::FaultSpec cmos = plan.resolve("bridge", "cmos1");
    EXPECT_EQ(cmos.delay_ms, 50);  // the system's own entry wins
    EXPECT_EQ(cmos.drop_every, 3);
    EXPECT_EQ(cmos.close_after, 4);
    EXPECT_EQ(cmos.corrupt_crc, true);
    EXPECT_EQ(cmos.silent_after_s, 1.5);
    const sim::FaultSpec cdte = plan.resolve("bridge", "cdte1");
    EXPECT_EQ(cdte.delay_ms, 10);
    EXPECT_FALSE(cdte.drop_every.has_value());
    EXPECT_TRUE(plan.resolve("timepix", "timepix").empty());
}

TEST(FaultPlan, RejectsWhatItCannotUse) {
    // In order: no system name, no fault after the colon, not a number, an unknown field, a
    // negative delay, and a quoted string as value.
    for (const std::string option : {"delay_ms=5", "cmos1:", "cmos1:delay_ms=abc", "cmos1:nothing=1",
                                     "cmos1:delay_ms=-4", "cmos1:refuse=\"yes\""}) {
        sim::FaultPlan plan;
        std::string error;
        EXPECT_FALSE(plan.add_option(option, &error)) << option;
        EXPECT_FALSE(error.empty()) << option;
    }
    sim::FaultPlan plan;
    std::string error;
    // The JSON must be an object whose values are objects too; a list or a bare number is refused.
    EXPECT_FALSE(plan.add_json(nlohmann::json::parse(R"(["cmos1"])"), &error));
    EXPECT_FALSE(plan.add_json(nlohmann::json::parse(R"({"cmos1": 5})"), &error));
}

TEST(FaultState, ShapesRepliesInTurn) {
    sim::FaultSpec spec;
    spec.drop_every = 2;
    spec.truncate = 2;
    spec.error_writes = 1;
    spec.error_status = 3;
    sim::FaultState state(spec, std::chrono::steady_clock::now());
    Bytes first = {1, 2, 3, 4};
    // shape() edits the bytes in place, so the cut shows in the argument and the drop in the
    // result.
    EXPECT_FALSE(state.shape(first).drop);
    EXPECT_EQ(first, (Bytes{1, 2}));
    Bytes second = {1, 2, 3, 4};
    EXPECT_TRUE(state.shape(second).drop);
    // Writes are counted apart from replies: two replies have gone by, yet the single error status
    // is still there for the first write.
    EXPECT_EQ(state.next_write_status(), 3);
    EXPECT_FALSE(state.next_write_status().has_value());

    sim::FaultPlan transient;
    ASSERT_TRUE(transient.add_option("bridge:corrupt_crc=1,drop_every=2,truncate=1,delay_ms=7,until_s=30", nullptr));
    const sim::FaultSpec until = transient.resolve("bridge", "cdte1");
    EXPECT_EQ(until.until_s, 30.0);
    // Started 29 s ago: the faults still apply, to every kind of reply fault.
    sim::FaultState young(until, std::chrono::steady_clock::now() - std::chrono::seconds(29));
    Bytes hit = {1, 2, 3};
    const auto shaped = young.shape(hit);
    // The order matters: cutting first would invert the 2 instead and leave 1, 0xFD.
    EXPECT_EQ(hit, (Bytes{1, 2}));  // CRC inverted, then cut
    EXPECT_EQ(shaped.applied, (std::vector<std::string>{"corrupt_crc", "truncate 1", "delay 7 ms"}));
    Bytes dropped = {1, 2, 3};
    EXPECT_TRUE(young.shape(dropped).drop);
    // Started 31 s ago: every reply goes out as it is, at once.
    sim::FaultState old(until, std::chrono::steady_clock::now() - std::chrono::seconds(31));
    // Four rounds, because drop_every=2 would show by the second reply if it still applied.
    for (int i = 0; i < 4; ++i) {
        Bytes sound = {1, 2, 3};
        const auto passed = old.shape(sound);
        EXPECT_FALSE(passed.drop);
        EXPECT_EQ(passed.delay_ms, 0);
        EXPECT_EQ(sound, (Bytes{1, 2, 3}));
        EXPECT_TRUE(passed.applied.empty());
    }

    sim::FaultSpec quiet;
    // Zero means silent from the start, so even the first reply is dropped.
    quiet.silent_after_s = 0;
    sim::FaultState silent(quiet, std::chrono::steady_clock::now());
    Bytes reply = {1};
    EXPECT_TRUE(silent.shape(reply).drop);
}

}  // namespace
