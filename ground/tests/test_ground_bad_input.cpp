// Hostile downlink streams through the recorder: whatever arrives, it never
// crashes, never holds more than its bound on open frames, and counts and
// reports what it could not use.
#include <gtest/gtest.h>

#include <functional>

#include "Recorder.h"
#include "support/Ground.h"

using ground_test::frame_packets;
using ground_test::packet;
using Packets = std::vector<std::vector<uint8_t>>;

namespace {

constexpr uint8_t CDTE1 = 0x04;
constexpr uint8_t PC = 0;
constexpr uint8_t QL = 1;
constexpr std::size_t CHUNK = 992;

ground::Setup bad_input_setup() {
    ground::Setup setup;
    setup.system_names = {{0x02, "housekeeping"}, {CDTE1, "cdte1"}, {0x0C, "gse"}};
    setup.gse_address = "127.0.0.4";
    setup.gse_port = 9999;
    setup.largest_frame_bytes = 2048;
    setup.layouts = ground::make_layouts(setup.deck);
    return setup;
}

Packets interleaved() {
    const Packets a = frame_packets(CDTE1, PC, 1, 2048, CHUNK);
    const Packets b = frame_packets(CDTE1, PC, 2, 2048, CHUNK);
    return {a[0], b[0], a[1], b[1], a[2], b[2]};
}

// Frames of a count of 65535, packet after packet of a frame that never ends.
Packets endless_frame(uint16_t packets) {
    Packets stream;
    for (uint16_t index = 1; index <= packets; ++index) {
        stream.push_back(packet(CDTE1, 65535, index, PC, std::vector<uint8_t>(CHUNK, 0x5A)));
    }
    return stream;
}

// 20000 packets that each start a frame of three and never finish it.
Packets flood() {
    Packets stream;
    for (int i = 0; i < 20000; ++i) stream.push_back(packet(CDTE1, 3, 1, QL, {1, 2, 3, 4}));
    return stream;
}

}  // namespace

TEST(GroundBadInput, EveryHostileStreamIsCountedAndBounded) {
    const ground::Setup setup = bad_input_setup();
    struct Case {
        const char* what;
        std::function<Packets()> stream;
        const char* dropped;  // the counter that must rise, or "" for none
        uint64_t dropped_count;
        std::string frames;  // "<system>/<type>": good/bad/incomplete expected, or "" to skip
        std::vector<uint64_t> counts;
    };
    const std::vector<Case> cases = {
        {"truncated headers of 0 to 7 bytes",
         [] {
             Packets stream;
             for (std::size_t size = 0; size < 8; ++size) stream.push_back(std::vector<uint8_t>(size, 0x04));
             return stream;
         },
         "short_datagrams", 8, "", {}},
        {"a count of 0 is a frame of one packet",
         [] { return Packets{packet(CDTE1, 0, 1, PC, sim::make_frame(CDTE1, PC, 3, 500))}; }, "", 0, "cdte1/pc",
         {1, 0, 0}},
        {"a count of 0 with index 2", [] { return Packets{packet(CDTE1, 0, 2, PC, {1, 2})}; }, "stray_packets", 1,
         "cdte1/pc", {0, 1, 0}},
        {"indices past the count",
         [] { return Packets{packet(CDTE1, 2, 3, PC, {1}), packet(CDTE1, 2, 65535, PC, {2})}; }, "stray_packets", 2,
         "cdte1/pc", {0, 2, 0}},
        {"a count of 65535 past the bound on an open frame", [] { return endless_frame(2500); }, "over_bound", 2,
         "cdte1/pc", {0, 2, 1}},
        {"interleaved frames", interleaved, "", 0, "cdte1/pc", {0, 1, 2}},
        {"a flood of first packets", flood, "", 0, "cdte1/ql", {0, 0, 20000}},
        {"a system code no system has", [] { return frame_packets(0x7F, PC, 1, 2048, CHUNK); }, "unknown_system", 3,
         "", {}},
        {"a type that is neither frame nor housekeeping", [] { return Packets{packet(CDTE1, 1, 1, 0x42, {1})}; },
         "unknown_type", 1, "", {}},
    };
    for (const Case& c : cases) {
        const std::string dir = test_support::make_temp_dir("ground-bad-input");
        ground::Recorder recorder(setup, dir);
        ASSERT_TRUE(recorder.open(nullptr));
        const Packets stream = c.stream();
        std::size_t held_most = 0;
        for (const auto& datagram : stream) {
            recorder.record_datagram(datagram, 1.0);
            held_most = std::max(held_most, recorder.open_frame_bytes());
        }
        recorder.finish(2.0);
        const nlohmann::json summary = recorder.summary();
        EXPECT_LE(held_most, recorder.open_frame_bound()) << c.what;
        // Only configured systems are tracked, one stream per type at most.
        EXPECT_LE(recorder.streams_tracked(), 3u * setup.system_names.size()) << c.what;
        EXPECT_EQ(ground_test::read_jsonl(dir + "/packets.jsonl").size(), stream.size()) << c.what;
        for (const auto& [name, count] : summary["dropped"].items()) {
            EXPECT_EQ(count.get<uint64_t>(), name == c.dropped ? c.dropped_count : 0) << c.what << ": " << name;
        }
        if (!c.frames.empty()) {
            const nlohmann::json expected = {{"good", c.counts[0]}, {"bad", c.counts[1]}, {"incomplete", c.counts[2]}};
            EXPECT_EQ(summary["frames"][c.frames], expected) << c.what;
        }
        // Reported, with the list of texts bounded however many there are.
        EXPECT_LE(summary["errors"].size(), ground::Recorder::ERRORS_KEPT) << c.what;
        if (c.counts.empty() || c.counts[1] + c.counts[2] > 0) {
            EXPECT_GT(summary["errors_total"], 0) << c.what;
        }
    }
}
