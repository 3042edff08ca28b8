// The whole payload against a bridge and a housekeeping board that lose,
// cut, corrupt and delay replies: whatever reaches the ground is right (no
// bad frame, every housekeeping value under the command that read it), and
// the program's log counts what was lost. One run per fault.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/EndToEnd.h"

namespace {

// The second variant has the short start-up. The timeouts of the example
// configuration are 2 x 100 ms on the bridge and 2 x 150 ms on the board,
// so the delays outlast a whole exchange.
e2e::RunPlan plan(const std::string& name, const std::string& fault) {
    return {BUILD_VARIANT::SECOND, "formatter-alt", 8, {fault}, name};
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

#define REPLY_FAULT(fixture, name, fault)                                              \
    const bool fixture##_REGISTERED = e2e::register_run(plan(name, fault));            \
    class fixture : public ReplyFault {                                                \
        e2e::RunPlan the_plan() const override { return plan(name, fault); }           \
    }

REPLY_FAULT(BridgeDropsEveryThirdReply, "drop", "bridge:drop_every=3");
REPLY_FAULT(BridgeCutsReplies, "truncate", "bridge:truncate=3,fault_every=4");
REPLY_FAULT(BridgeAnswersTooLate, "late", "bridge:delay_ms=250,fault_every=5");
REPLY_FAULT(BridgeCorruptsCrcs, "crc", "bridge:corrupt_crc=1,fault_every=4");
REPLY_FAULT(BoardAnswersTooLate, "board-late", "housekeeping:delay_ms=400,fault_every=3");

}  // namespace

TEST_F(BridgeDropsEveryThirdReply, LostRepliesAreReadAgainAndFramesArriveWhole) {
    expect_no_bad_frame(*run);
    for (const std::string key : {"cdte1/pc", "cmos1/pc"}) {
        EXPECT_GE(good_frames(*run, key), 2u) << key;
    }
    EXPECT_NE(log.find("TransportLayerMachine::read() attempt 0 failed."), std::string::npos);
}

TEST_F(BridgeCutsReplies, CutRepliesAreNeverFramed) {
    expect_no_bad_frame(*run);
    EXPECT_GE(good_frames(*run, "cdte1/pc"), 1u);
    // A cut reply never completes its read: the attempt times out, what
    // came of it is thrown away, and the read is sent again.
    EXPECT_NE(log.find("TransportLayerMachine::read() attempt 0 failed."), std::string::npos);
}

TEST_F(BridgeAnswersTooLate, LateRepliesAreDrainedOrRefusedNeverTakenForAnother) {
    expect_no_bad_frame(*run);
    EXPECT_NE(log.find(" stale bytes on bridge "), std::string::npos);
}

TEST_F(BridgeCorruptsCrcs, CorruptedRepliesAreRefusedAndReadAgain) {
    expect_no_bad_frame(*run);
    EXPECT_GE(good_frames(*run, "cdte1/pc"), 1u);
    EXPECT_NE(log.find("data CRC 0x"), std::string::npos);
}

TEST_F(BoardAnswersTooLate, EveryValueArrivesUnderTheCommandThatReadIt) {
    expect_board_values_right(*run);
    EXPECT_NE(log.find(" stale bytes on housekeeping "), std::string::npos);
}
