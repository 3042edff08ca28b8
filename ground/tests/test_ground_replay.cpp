// `ground replay`: a recorded run sent again reproduces it (the same
// datagrams, frames and values, from the --out directory and from the
// archive alike, spaced as recorded), and frames whose content is not the
// simulator's are judged by their structure unless the simulator's content
// is asked for: all good without --expect-sim-content, all bad with it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "support/Ground.h"

using ground_test::built_ground;
using ground_test::last_json_line;

using ground_test::frame_packets;
using ground_test::packet;

namespace {

// Records small made-up runs with a listening ground program, sends them again with the replay
// command and compares what a second listener writes. The fixture's listen() runs an action
// between a listener's start and stop and returns its summary: record() uses it to make the
// source, and the tests then run replay() inside it, or alone where it has to fail.
constexpr uint8_t CDTE1 = 0x04;
constexpr uint8_t PC = 0;
// A 2048-byte frame becomes three packets, 992 + 992 + 64. Four frames make 12 datagrams, and four
// of housekeeping bring the run to the 16 that the replay must report.
constexpr std::size_t CHUNK = 992;

std::vector<std::string> field_of(const std::string& path, const char* key) {
    std::vector<std::string> values;
    for (const auto& record : ground_test::read_jsonl(path)) values.push_back(record[key].dump());
    return values;
}

}  // namespace

// The members depend on one another in the order they stand: config fills document, gse is read
// from it, and to and listening are made from gse. Moving one up would use a member not yet built.
class GroundReplay : public ::testing::Test {
protected:
    std::string dir = test_support::make_temp_dir("ground-replay");
    nlohmann::json document;
    std::string config = ground_test::write_config(dir, &document);
    std::pair<std::string, uint16_t> gse = ground_test::endpoint_of(document, "gse");
    std::string to = gse.first + ":" + std::to_string(gse.second);
    std::string listening = "ground: listening on " + to;

    // Listens into out while act() runs; the summary at the end.
    template <typename Act>
    nlohmann::json listen(const std::string& out, std::vector<std::string> extra, Act act) {
        std::vector<std::string> args = {"listen", "-c", config, "--out", out, "--json", "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        ground_test::Child listener(built_ground(), args);
        // UDP keeps nothing for a socket that is not bound yet, so act() may send only after this
        // line has appeared.
        EXPECT_TRUE(listener.wait_for_line(listening)) << listener.out;
        act();
        EXPECT_EQ(listener.stop(), 0) << listener.out;
        return last_json_line(listener.out);
    }

    // Returns when the program has ended, so a listener around it is stopped only after the replay
    // is over.
    test_support::ProgramResult replay(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"replay"};
        all.insert(all.end(), args.begin(), args.end());
        return test_support::run_program(built_ground(), all);
    }

    // Frames of cdte1 and a housekeeping payload, the frames spread over span.
    void record(const std::string& out, std::chrono::milliseconds span, std::vector<std::string> extra = {}) {
        listen(out, extra, [&] {
            ground_test::UdpPeer program(gse.first);
            for (uint32_t counter = 1; counter <= 4; ++counter) {
                for (const auto& datagram : frame_packets(CDTE1, PC, counter, 2048, CHUNK)) {
                    program.send_to(datagram, gse.first, gse.second);
                }
                // The last byte is the counter, so the four payloads differ and a lost or swapped
                // one shows when they are compared.
                program.send_to(packet(0x02, 0, 1, 17, {0x04, 0x00, 0, 0, 0, 6, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5,
                                                        static_cast<uint8_t>(counter)}),
                                gse.first, gse.second);
                // With a span of 600 ms each pause is 200 ms. Three pauses lie between the first
                // and the last burst, hence 0.6 s; the fourth follows the last burst and adds
                // nothing to the spacing.
                std::this_thread::sleep_for(span / 3);
            }
        });
    }
};

TEST_F(GroundReplay, AReplayedRunRecordedAgainIsTheSameRun) {
    ASSERT_FALSE(config.empty());
    const std::string first = dir + "/first";
    record(first, std::chrono::milliseconds(600), {"--archive", dir + "/first.sqlite", "--expect-sim-content"});
    ASSERT_EQ(ground_test::read_jsonl(first + "/frames.jsonl").size(), 4u);

    for (const std::string& source : {first, dir + "/first.sqlite"}) {
        // The two source paths differ in length by the 7 characters of ".sqlite", so each gets its
        // own output directory.
        const std::string again = dir + "/again-" + std::to_string(source.size());
        std::chrono::duration<double> took{};
        const auto summary = listen(again, {"--expect-sim-content"}, [&] {
            // Times the replay alone, without the listener's start and stop.
            const auto start = std::chrono::steady_clock::now();
            const auto result = replay({source, "--to", to});
            took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_NE(result.out.find("ground: replayed 16 datagrams of 16 to " + to), std::string::npos) << result.out;
        });
        EXPECT_EQ(summary["frames"]["cdte1/pc"]["good"], 4) << source;
        // The same bytes, frames and values; and spaced as they were.
        EXPECT_EQ(ground_test::read_file(again + "/datagrams.bin"), ground_test::read_file(first + "/datagrams.bin"))
            << source;
        EXPECT_EQ(ground_test::read_file(again + "/cdte1/pc/frames.bin"),
                  ground_test::read_file(first + "/cdte1/pc/frames.bin"));
        for (const char* key : {"counter", "status", "size"}) {
            EXPECT_EQ(field_of(again + "/frames.jsonl", key), field_of(first + "/frames.jsonl", key)) << key;
        }
        EXPECT_EQ(field_of(again + "/housekeeping.jsonl", "bytes"), field_of(first + "/housekeeping.jsonl", "bytes"));
        // Asking for half of the 0.6 s tells kept spacing from none without depending on exact
        // timing.
        EXPECT_GE(took.count(), 0.3) << "the recorded spacing (some 0.6 s) was not kept";
    }
}

TEST_F(GroundReplay, FramesOfAnotherPayloadAreJudgedByStructureUnlessTheSimulatorsContentIsAsked) {
    ASSERT_FALSE(config.empty());
    const std::string recorded = dir + "/recorded";
    record(recorded, std::chrono::milliseconds(0));
    // Every frame packet's payload altered: a real detector's bytes, not the simulator's.
    std::vector<uint8_t> capture = ground_test::read_file(recorded + "/datagrams.bin");
    for (const auto& record : ground_test::read_jsonl(recorded + "/packets.jsonl")) {
        if (record["kind"] != "frame") continue;
        const std::size_t payload = record["offset"].get<std::size_t>() + 4 + 8;
        // XOR with a nonzero value is certain to change each of the 16 bytes, and even a frame's
        // shortest packet, with 64 bytes, holds that many.
        for (std::size_t i = payload; i < payload + 16; ++i) capture[i] ^= 0x5A;
    }
    // The size stays the same, so the offsets in packets.jsonl still fit. The temporary stream
    // closes at the end of the statement, before the replay reads the file.
    std::ofstream(recorded + "/datagrams.bin", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(capture.data()), static_cast<std::streamsize>(capture.size()));

    const auto judged = [&](const std::string& out, std::vector<std::string> extra) {
        return listen(out, extra, [&] {
            const auto result = replay({recorded, "--to", to, "--speed", "0"});
            EXPECT_EQ(result.status, 0) << result.err;
        })["frames"]["cdte1/pc"];
    };
    EXPECT_EQ(judged(dir + "/structure", {}), (nlohmann::json{{"good", 4}, {"bad", 0}, {"incomplete", 0}}));
    // The frames are still whole, so they count as bad and not as incomplete.
    EXPECT_EQ(judged(dir + "/content", {"--expect-sim-content"}),
              (nlohmann::json{{"good", 0}, {"bad", 4}, {"incomplete", 0}}));
}

TEST_F(GroundReplay, RefusesARecordingItCannotVouchFor) {
    ASSERT_FALSE(config.empty());
    const std::string recorded = dir + "/recorded";
    record(recorded, std::chrono::milliseconds(0));
    // The capture cut short: the replay stops there, naming the place.
    const auto capture = ground_test::read_file(recorded + "/datagrams.bin");
    // packets.jsonl still lists all 16 datagrams, so it promises more than the halved capture
    // holds.
    std::ofstream(recorded + "/datagrams.bin", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(capture.data()), static_cast<std::streamsize>(capture.size() / 2));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // Status 1 stands for a recording that cannot be used, 2 for a malformed argument. The third
    // case names a file that exists, the configuration, but is no archive.
    const Case cases[] = {
        {{recorded, "--to", to, "--speed", "0"}, 1, "no datagram of"},
        {{dir + "/nothing", "--to", to}, 1, "no recording at"},
        {{config, "--to", to}, 1, "is not a ground archive"},
        {{recorded, "--to", "somewhere"}, 2, "--to takes ADDRESS:PORT"},
        {{recorded, "--to", to, "--speed", "-1"}, 2, "--speed takes 0 or more"},
    };
    for (const Case& c : cases) {
        const auto result = replay(c.args);
        EXPECT_EQ(result.status, c.status) << c.message << ": " << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}
