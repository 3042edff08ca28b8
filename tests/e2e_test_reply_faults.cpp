// The whole payload against a bridge and a housekeeping board that lose,
// cut, corrupt and delay replies: whatever reaches the ground is right (no
// bad frame, every housekeeping value under the command that read it), the
// streams still deliver, and the program's log counts what was lost. One
// run per fault; a run carries every check of its fault.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "Circle.h"
#include "support/EndToEnd.h"

namespace {

// The second variant has the short start-up. The timeouts of the example
// configuration are 2 x 100 ms on the bridge and 2 x 150 ms on the board.
e2e::RunPlan plan(const std::string& name, const std::string& fault, BUILD_VARIANT variant = BUILD_VARIANT::SECOND,
                  int cycles = 8) {
    return {variant, variant == BUILD_VARIANT::FIRST ? "formatter" : "formatter-alt", cycles, {fault}, name};
}

// Runs whose bridge replies come late get more cycles, so that the floor
// below has frames to stand on for the cameras too.
constexpr int LATE_CYCLES = 12;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Everything the program wrote to its log files.
std::string log_text(const e2e::PayloadRun& run) {
    std::string all;
    for (const auto& path : run.log_files) all += e2e::read_file(path);
    return all;
}

// The simulated board answers command `code` with two-byte readings at a
// level of the command's own, drifting by read (sim/payload/RawDevice.cpp):
// a reply filed under another command cannot match.
bool board_values_of(uint8_t code, const std::vector<uint8_t>& bytes) {
    for (uint32_t n = 0; n < 17; ++n) {
        bool same = true;
        for (std::size_t i = 0; i < bytes.size() && same; ++i) {
            const uint32_t word = static_cast<uint32_t>(i / 2);
            const uint32_t level = 0x0100 + code * 8 + word * 0x40 + (n * 3 + word) % 17;
            same = bytes[i] == static_cast<uint8_t>(i % 2 == 0 ? level >> 8 : level);
        }
        if (same) return true;
    }
    return false;
}

std::vector<uint8_t> from_hex(const std::string& text) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

void expect_no_bad_frame(const e2e::PayloadRun& run) {
    for (const auto& frame : run.frames) {
        EXPECT_NE(frame.value("status", ""), "bad") << frame.dump();
    }
    ASSERT_TRUE(run.summary.is_object()) << run.ground_output;
    const auto& frames = run.summary["frames"];
    for (auto entry = frames.begin(); entry != frames.end(); ++entry) {
        EXPECT_EQ(entry.value().value("bad", 0), 0) << entry.key();
    }
    EXPECT_EQ(run.summary.value("datagrams_bad", 0), 0);
}

std::size_t good_frames(const e2e::PayloadRun& run, const std::string& key) {
    std::size_t good = 0;
    for (const auto& frame : run.frames) {
        const std::string name = e2e::lower(frame.value("system", "") + "/" + frame.value("type", ""));
        good += name == key && frame.value("status", "") == "good" ? 1 : 0;
    }
    return good;
}

// Every part of every board packet holds the readings of its own command.
void expect_board_values_right(const e2e::PayloadRun& run) {
    LineInterface loaded(run.config_path);
    CommandDeck& deck = loaded.command_deck;
    const uint8_t board = deck.get_sys_code_for_name("housekeeping");
    std::map<std::string, uint8_t> code_of;
    for (const auto& [code, command] : deck.commands[board]) code_of[command.name] = code;
    std::size_t parts = 0;
    for (const auto& record : run.housekeeping) {
        if (record.value("system", "") != "housekeeping") continue;
        for (const auto& part : record.value("parts", e2e::json::array())) {
            const std::string name = part.value("name", "");
            ASSERT_TRUE(code_of.count(name)) << record.dump();
            EXPECT_TRUE(board_values_of(code_of[name], from_hex(part.value("bytes", ""))))
                << name << " holds another command's values: " << record.dump();
            ++parts;
        }
    }
    EXPECT_GE(parts, 4u) << "too few board packets to judge";
}

// Cycles the schedule ran from `from_ms` to the end of the run, counted by
// the board's slices (its replies are sound in these runs): one visit of
// every system each.
std::size_t cycles_run(const e2e::PayloadRun& run, double from_ms) {
    std::size_t cycles = 0;
    for (const double t : e2e::slice_starts(run, "housekeeping")) cycles += t >= from_ms ? 1 : 0;
    return cycles;
}

// The frames a stream delivers with sound replies in `cycles` visits of its
// system (the simulator writes a frame per ring buffer each second, more
// often than a cycle): one a visit, and for a camera, which reads PC and QL
// in turn, one every second visit.
std::size_t baseline_frames(const std::string& key, std::size_t cycles) {
    return key.rfind("cmos", 0) == 0 ? cycles / 2 : cycles;
}

std::vector<std::string> streams(const e2e::PayloadRun& run) {
    std::vector<std::string> keys;
    for (const std::string canister : {"cdte1", "cdte2", "cdte3", "cdte4"}) {
        if (canister != run.absent_canister) keys.push_back(canister + "/pc");
    }
    for (const std::string key : {"cmos1/pc", "cmos1/ql", "cmos2/pc", "cmos2/ql"}) keys.push_back(key);
    return keys;
}

// What faulty replies may cost is their own time, never a stream: from
// `from_ms` on the schedule runs at least half the cycles its period gives,
// and every CdTe and CMOS stream delivers at least half of what sound
// replies would have given it in the cycles that ran. A floor of 0 would
// judge nothing.
//
// With `cameras_whole`, a camera's PC and QL streams are judged together:
// when every late reply outlasts all the attempts of its exchange, a camera
// frame (a write-pointer read and four blocks) meets about one such reply a
// readout, and the few readouts one stream gets in a short run can all be
// lost while the camera as a whole still delivers. The floor stays above 0.
void expect_streams_deliver(const e2e::PayloadRun& run, double from_ms, bool cameras_whole = false) {
    const double nominal = (run.run_ended_ms - from_ms) / run.cycle_ms;
    const std::size_t cycles = cycles_run(run, from_ms);
    EXPECT_GE(2.0 * static_cast<double>(cycles), std::floor(nominal)) << "the schedule fell behind";
    for (const std::string& key : streams(run)) {
        const bool camera = key.rfind("cmos", 0) == 0;
        if (camera && cameras_whole) continue;
        const std::size_t floor = baseline_frames(key, cycles) / 2;
        ASSERT_GE(floor, 1u) << key << ": " << cycles << " cycles are too few to judge";
        EXPECT_GE(good_frames(run, key), floor) << key << " in " << cycles << " cycles";
    }
    if (!cameras_whole) return;
    for (const std::string camera : {"cmos1", "cmos2"}) {
        const std::size_t floor = baseline_frames(camera + "/pc", cycles) / 2;
        ASSERT_GE(floor, 1u) << camera << ": " << cycles << " cycles are too few to judge";
        EXPECT_GE(good_frames(run, camera + "/pc") + good_frames(run, camera + "/ql"), floor)
            << camera << " in " << cycles << " cycles";
    }
}

class ReplyFault : public ::testing::Test {
protected:
    virtual e2e::RunPlan the_plan() const = 0;
    const e2e::PayloadRun* run = nullptr;
    std::string log;

    void SetUp() override {
        run = &e2e::shared_run(the_plan());
        ASSERT_TRUE(run->problem.empty()) << run->problem << "\nrun directory: " << run->run_dir;
        ASSERT_FALSE(run->transcript.empty()) << "no transcript in " << run->run_dir;
        log = log_text(*run);
    }
};

#define REPLY_FAULT(fixture, ...)                                                      \
    const bool fixture##_REGISTERED = e2e::register_run(plan(__VA_ARGS__));            \
    class fixture : public ReplyFault {                                                \
        e2e::RunPlan the_plan() const override { return plan(__VA_ARGS__); }           \
    }

REPLY_FAULT(BridgeDropsEveryThirdReply, "drop", "bridge:drop_every=3");
REPLY_FAULT(BridgeCutsReplies, "truncate", "bridge:truncate=3,fault_every=4");
REPLY_FAULT(BridgeCorruptsCrcs, "crc", "bridge:corrupt_crc=1,fault_every=4");
REPLY_FAULT(BoardAnswersTooLate, "board-late", "housekeeping:delay_ms=400,fault_every=3");
// Every bridge reply's CRC bad for the first 30 s: the canister status at
// start-up cannot be read, and is read again until it can.
REPLY_FAULT(BridgeCorruptAtStartUp, "startup-crc", "bridge:corrupt_crc=1,until_s=30", BUILD_VARIANT::SECOND, 34);

// Bridge replies late by more than one time-out and less than two: the read
// sent again is answered twice, and the first answer comes while its second
// send waits. And late by more than a whole exchange, in both variants.
struct LateReplies {
    const char* test;
    const char* name;
    const char* fault;
    BUILD_VARIANT variant;
    // Late by less than two time-outs: the late reply comes while the read
    // sent again waits, and is dropped there; a later one may find the next
    // request's drain first.
    bool within_the_attempts;
};
const LateReplies LATE_REPLIES[] = {
    {"Late150Every4", "late-150", "bridge:delay_ms=150,fault_every=4", BUILD_VARIANT::SECOND, true},
    {"Late150Every4First", "late-150", "bridge:delay_ms=150,fault_every=4", BUILD_VARIANT::FIRST, true},
    {"Late120Every10", "late-120", "bridge:delay_ms=120,fault_every=10", BUILD_VARIANT::SECOND, true},
    {"Late120Every10First", "late-120", "bridge:delay_ms=120,fault_every=10", BUILD_VARIANT::FIRST, true},
    {"Late250Every5", "late", "bridge:delay_ms=250,fault_every=5", BUILD_VARIANT::SECOND, false},
    {"Late250Every5First", "late", "bridge:delay_ms=250,fault_every=5", BUILD_VARIANT::FIRST, false},
};
e2e::RunPlan late_plan(const LateReplies& late) { return plan(late.name, late.fault, late.variant, LATE_CYCLES); }
const bool LATE_REPLIES_REGISTERED = [] {
    for (const LateReplies& late : LATE_REPLIES) e2e::register_run(late_plan(late));
    return true;
}();

class LateBridgeReplies : public ReplyFault, public ::testing::WithParamInterface<LateReplies> {
    e2e::RunPlan the_plan() const override { return late_plan(GetParam()); }
};

}  // namespace

TEST_F(BridgeDropsEveryThirdReply, LostRepliesAreReadAgainAndFramesArriveWhole) {
    expect_no_bad_frame(*run);
    expect_streams_deliver(*run, run->setup_done_ms);
    EXPECT_NE(log.find("TransportLayerMachine::read() attempt 0 failed."), std::string::npos);
}

TEST_F(BridgeCutsReplies, CutRepliesAreNeverFramed) {
    expect_no_bad_frame(*run);
    expect_streams_deliver(*run, run->setup_done_ms);
    // A cut reply never completes its read: the attempt times out, what
    // came of it is thrown away, and the read is sent again.
    EXPECT_NE(log.find("TransportLayerMachine::read() attempt 0 failed."), std::string::npos);
}

// Every late reply is dropped as stale or drained before a request; none is
// filed under another command, and each stream still delivers.
TEST_P(LateBridgeReplies, StaleRepliesAreDroppedAndEveryStreamDelivers) {
    expect_no_bad_frame(*run);
    expect_streams_deliver(*run, run->setup_done_ms, !GetParam().within_the_attempts);
    const bool dropped = log.find("dropped stale reply on bridge ") != std::string::npos;
    EXPECT_TRUE(dropped || (!GetParam().within_the_attempts && log.find(" stale bytes on bridge ") != std::string::npos));
}

INSTANTIATE_TEST_SUITE_P(Bridge, LateBridgeReplies, ::testing::ValuesIn(LATE_REPLIES),
                         [](const ::testing::TestParamInfo<LateReplies>& info) { return std::string(info.param.test); });

TEST_F(BridgeCorruptsCrcs, CorruptedRepliesAreRefusedAndReadAgain) {
    expect_no_bad_frame(*run);
    expect_streams_deliver(*run, run->setup_done_ms);
    EXPECT_NE(log.find("data CRC 0x"), std::string::npos);
}

TEST_F(BoardAnswersTooLate, EveryValueArrivesUnderTheCommandThatReadIt) {
    expect_board_values_right(*run);
    EXPECT_NE(log.find(" stale bytes on housekeeping "), std::string::npos);
}

// A status that could not be read abandons no canister: it is said once,
// read again from the cycle until a verified reply comes, and the canisters
// then start and deliver like the cameras.
TEST_F(BridgeCorruptAtStartUp, CanistersAreRecoveredOnceTheirStatusCanBeRead) {
    const std::string& out = run->formatter_output;
    const std::string unread = "canister status could not be read from cdtede; it is read again in later cdtede slices\n";
    EXPECT_EQ(count_of(out, unread), 1u) << out.substr(0, 4000);
    EXPECT_EQ(count_of(out, "canister status read from cdtede after "), 1u);
    EXPECT_EQ(out.find("Abandoning CdTe"), std::string::npos);
    EXPECT_NE(out.find(run->absent_canister + " is absent by its status; abandoned\n"), std::string::npos);
    for (const std::string present : {"cdte1", "cdte2", "cdte4"}) {
        EXPECT_EQ(out.find(present + " is absent"), std::string::npos) << present;
    }
    expect_no_bad_frame(*run);
    // Sound replies from 30 s; the canisters then run their start-up
    // sequence, one step per cycle at the earliest.
    const double fault_ends_ms = 30000;
    const auto steps = startup::cdte_power_sequence(BUILD_VARIANT::SECOND);
    double startup_ms = startup::cdte_first_wait_ms(BUILD_VARIANT::SECOND);
    for (const auto& step : steps) startup_ms += std::max<double>(step.wait_after_ms, run->cycle_ms);
    expect_streams_deliver(*run, fault_ends_ms + run->cycle_ms + startup_ms);
}
