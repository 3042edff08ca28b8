// The checks of one whole-payload run, shared by the test binaries of both
// build variants. The including file defines `e2e::RunPlan plan()` first.
// Time bounds are generous: they check the schedule, not its precision.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "support/EndToEnd.h"

namespace e2e {

inline const json* first_event_after(const PayloadRun& run, double t, const std::string& system) {
    for (const auto& event : run.transcript) {
        if (event.value("t_ms", 0.0) >= t && event.value("system", "") == system) {
            return &event;
        }
    }
    return nullptr;
}

}  // namespace e2e

namespace {
const bool PLAN_REGISTERED = e2e::register_run(plan());
}  // namespace

class WholePayload : public ::testing::Test {
protected:
    const e2e::PayloadRun& run = e2e::shared_run(plan());

    void SetUp() override {
        ASSERT_TRUE(run.problem.empty()) << run.problem << "\nrun directory: " << run.run_dir;
        ASSERT_FALSE(run.transcript.empty()) << "no transcript in " << run.run_dir;
    }
    std::size_t index_of(const std::string& name) const {
        return static_cast<std::size_t>(std::find(run.order.begin(), run.order.end(), name) - run.order.begin());
    }
};

TEST_F(WholePayload, StartupReachesTheDevicesInOrderWithTheirWaits) {
    std::vector<const e2e::json*> exchanges;
    for (const auto& event : run.transcript) {
        const std::string kind = event.value("event", "");
        if (kind == "rmap_read" || kind == "rmap_write" || kind == "hk_command" || kind == "tpx_command") {
            exchanges.push_back(&event);
        }
    }
    const auto expected = e2e::expected_startup(run.variant);
    ASSERT_GT(exchanges.size(), expected.size()) << "start-up exchanges in " << run.run_dir;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& event = *exchanges[i];
        EXPECT_EQ(event.value("system", ""), expected[i].system) << "exchange " << i << ": " << event.dump();
        EXPECT_TRUE(e2e::has_code(event, expected[i].code)) << "exchange " << i << ": " << event.dump();
        if (i > 0) {
            const double gap = event.value("t_ms", 0.0) - exchanges[i - 1]->value("t_ms", 0.0);
            EXPECT_GE(gap, expected[i].min_gap_ms - 20) << "exchange " << i << ": " << event.dump();
            EXPECT_LE(gap, expected[i].min_gap_ms + 1500) << "exchange " << i << ": " << event.dump();
        }
    }
    // cmos2 answers its status, so the sequence ends with a 2 s wait; the
    // first slice (cdte1's) comes one cycle period after that.
    const double end = exchanges[expected.size() - 1]->value("t_ms", 0.0);
    const double first_slice = exchanges[expected.size()]->value("t_ms", 0.0);
    EXPECT_EQ(exchanges[expected.size()]->value("system", ""), "cdte1");
    EXPECT_GE(first_slice - end, 2000 + 2000 - 20);
    EXPECT_LE(first_slice - end, 2000 + 2000 + 1000);
    EXPECT_GT(run.setup_done_ms, end);
    EXPECT_LT(run.setup_done_ms, first_slice);
}

TEST_F(WholePayload, AbsentCanisterIsAbandonedAndNeverRead) {
    for (const auto& event : run.transcript) {
        EXPECT_NE(event.value("system", ""), run.absent_canister) << event.dump();
    }
    const std::string message = "current system " + run.absent_canister + " was abandoned! Continuing.\n";
    std::size_t visits = 0;
    for (auto at = run.formatter_output.find(message); at != std::string::npos;
         at = run.formatter_output.find(message, at + 1)) {
        ++visits;
    }
    EXPECT_GE(visits, 3u);
    for (const std::string present : {"cdte1", "cdte2", "cdte4"}) {
        EXPECT_GE(e2e::slice_starts(run, present).size(), 3u) << present;
    }
}

TEST_F(WholePayload, EveryReadBufferDeliversGoodFramesAndNoneBad) {
    ASSERT_TRUE(run.summary.is_object()) << run.ground_output;
    const auto& frames = run.summary["frames"];
    for (const std::string key : {"cdte1/pc", "cdte2/pc", "cdte4/pc", "cmos1/pc", "cmos1/ql", "cmos2/pc", "cmos2/ql"}) {
        bool found = false;
        for (auto entry = frames.begin(); entry != frames.end(); ++entry) {
            if (e2e::lower(entry.key()) == key) {
                found = true;
                EXPECT_GE(entry.value().value("good", 0), 1) << key << ": " << entry.value().dump();
            }
        }
        EXPECT_TRUE(found) << key << " missing from " << frames.dump();
    }
    for (auto entry = frames.begin(); entry != frames.end(); ++entry) {
        EXPECT_EQ(entry.value().value("bad", 0), 0) << entry.key();
        EXPECT_LE(entry.value().value("incomplete", 0), 1) << entry.key();
        EXPECT_EQ(e2e::lower(entry.key()).rfind(run.absent_canister, 0), std::string::npos) << entry.key();
    }
    EXPECT_EQ(run.summary.value("datagrams_bad", 0), 0);
}

TEST_F(WholePayload, CamerasReadPcAndQlInTurnStartingWithPc) {
    for (const std::string camera : {"cmos1", "cmos2"}) {
        std::vector<uint32_t> addresses;
        for (const auto& event : e2e::events(run, camera, "rmap_read")) {
            if (event.value("t_ms", 0.0) > run.startup_end_ms && e2e::number_of(event["length"]) == 4) {
                addresses.push_back(e2e::number_of(event["address"]));
            }
        }
        ASSERT_GE(addresses.size(), 4u) << camera;
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            EXPECT_EQ(addresses[i], i % 2 == 0 ? 0x1000u : 0x1004u) << camera << " readout " << i;
        }
    }
}

TEST_F(WholePayload, HousekeepingTimepixAndHkPacketsArriveWithTheirLayouts) {
    LineInterface loaded(run.config_path);
    CommandDeck& deck = loaded.command_deck;
    auto eth = [&](uint8_t code) {
        return deck.get_command_for_sys_for_code(deck.get_sys_code_for_name("housekeeping"), code).eth_reply_length;
    };
    auto spw_read = [&](const std::string& name, uint8_t code) {
        System& system = deck.get_sys_for_name(name);
        return system.spacewire->static_header_size + system.spacewire->static_footer_size +
               deck.get_command_for_sys_for_code(system.hex, code).spw_reply_length;
    };
    auto uart = [&](uint8_t code) {
        return deck.get_command_for_sys_for_code(deck.get_sys_code_for_name("timepix"), code).uart_reply_length;
    };
    const uint8_t timepix_code = deck.get_sys_code_for_name("timepix");
    struct Layout {
        std::string system;
        std::string type;
        std::string prefix;  // first two payload bytes, hex
        uint32_t length;     // after the prefix and time stamp, where there are those
    };
    char timepix_prefix[5];
    std::snprintf(timepix_prefix, sizeof timepix_prefix, "%02x00", timepix_code);
    const std::vector<Layout> layouts = {
        {"housekeeping", "rtd", "0100", eth(0x84)},
        {"housekeeping", "rtd", "0200", eth(0x85)},
        {"housekeeping", "pow", "0400", eth(0xA0)},
        {"housekeeping", "intro", "0700", eth(0x8E) + eth(0xF0) + eth(0x8F)},
        {"timepix", "tpx", timepix_prefix, uart(0x8A) + uart(0x88) + uart(0x81)},
        {"cdte1", "hk", "", spw_read("cdte1", 0xBF)},
        {"cmos1", "hk", "", spw_read("cmos1", 0x88)},
    };
    for (const auto& layout : layouts) {
        std::size_t count = 0;
        for (const auto& record : run.housekeeping) {
            const std::string prefix = e2e::lower(record.value("prefix", ""));
            if (record.value("system", "") != layout.system || e2e::lower(record.value("type", "")) != layout.type ||
                prefix.rfind(layout.prefix, 0) != 0) {
                continue;
            }
            ++count;
            EXPECT_EQ(record.value("length", 0u), layout.length) << record.dump();
            if (!layout.prefix.empty()) {
                // The time stamp is the program's clock when it polled.
                ASSERT_TRUE(record["timestamp"].is_number()) << record.dump();
                EXPECT_NEAR(record["timestamp"].get<double>(), record.value("t", 0.0), 5.0) << record.dump();
            }
        }
        EXPECT_GE(count, 3u) << layout.system << "/" << layout.type << " " << layout.prefix;
    }

    // Each is a message of one packet, index 1. The board's and the Timepix
    // packets carry the count the header derives from a frame size of 0 (the
    // systems have no ring buffers): 0. A detector's reply is counted from
    // its HK ring buffer, whose frame fits one packet here: 1. The
    // program's own reports, where the run has them, are checked apart.
    for (const auto& packet : run.packets) {
        if (packet.value("kind", "") == "report") continue;
        const std::string type = e2e::lower(packet.value("type", ""));
        if (type != "pc" && type != "ql") {
            EXPECT_EQ(packet.value("count", -1), type == "hk" ? 1 : 0) << packet.dump();
            EXPECT_EQ(packet.value("index", 0), 1) << packet.dump();
            EXPECT_NE(packet.value("kind", ""), "frame") << packet.dump();
        }
    }
    EXPECT_EQ(run.formatter_output.find("future exception in DownlinkBufferElement"), std::string::npos);

    // Within each housekeeping slice: RTD 0x01, RTD 0x02, POW, INTRO.
    std::vector<std::string> board;
    for (const auto& record : run.housekeeping) {
        if (record.value("system", "") == "housekeeping") {
            board.push_back(e2e::lower(record.value("prefix", "")).substr(0, 2));
        }
    }
    ASSERT_GE(board.size(), 4u);
    for (std::size_t i = 0; i + 4 <= board.size(); i += 4) {
        EXPECT_EQ(board[i] + board[i + 1] + board[i + 2] + board[i + 3], "01020407") << "slice " << i / 4;
    }
}

TEST_F(WholePayload, PacketsFollowTheVisitingOrder) {
    // Collapsed to one entry per run of packets from the same system, the
    // sequence of sources wraps around once per cycle. The program's own
    // reports come from its slices in turn, not from a slice of their own.
    std::vector<std::size_t> sources;
    for (const auto& packet : run.packets) {
        if (packet.value("kind", "") == "report") continue;
        const std::size_t at = index_of(packet.value("system", ""));
        if (sources.empty() || sources.back() != at) {
            sources.push_back(at);
        }
    }
    ASSERT_GE(sources.size(), 10u);
    std::size_t wraps = 0;
    for (std::size_t i = 1; i < sources.size(); ++i) {
        wraps += sources[i] < sources[i - 1] ? 1 : 0;
    }
    const double cycles = (run.run_ended_ms - run.setup_done_ms) / run.cycle_ms;
    EXPECT_LE(static_cast<double>(wraps), cycles + 1) << "packets out of order";
}

TEST_F(WholePayload, GroundCommandsReachTheirDeviceInTheNextSliceOnePerSlice) {
    ASSERT_GE(run.sent.size(), 6u);
    // Commands sent together with the same code reach the device in the
    // order and number they were sent.
    std::map<std::pair<std::string, uint8_t>, std::size_t> nth;
    // Commands for one system go out one per slice, whatever their codes:
    // the k-th sent for a system may wait k cycles more than the first.
    std::map<std::string, std::size_t> queued_ahead;
    std::map<std::string, std::vector<double>> reached;
    for (const auto& sent : run.sent) {
        if (sent.foreign) {
            continue;
        }
        const auto times = e2e::command_times(run, sent.system, sent.code);
        const std::size_t n = nth[{sent.system, sent.code}]++;
        const std::size_t ahead = queued_ahead[sent.system]++;
        ASSERT_GT(times.size(), n) << sent.system << " " << int(sent.code) << " at " << e2e::describe(times);
        const double t = times[n];
        reached[sent.system].push_back(t);
        // The first slice that can send it starts after the next uplink
        // reception; it goes out within one cycle of that, later only by as
        // much as the schedule itself ran late (a loaded or sanitized build).
        EXPECT_GE(t, sent.t_ms - e2e::SIM_CLOCK_SLACK_MS) << sent.system;
        EXPECT_LE(t, sent.handed_ms + (ahead + 1) * run.cycle_ms + 500 + run.max_slice_lateness_ms())
            << sent.system << " 0x" << std::hex << int(sent.code) << std::dec << ", " << ahead
            << " sent ahead of it for the system" << run.load_note();
        // It is the first exchange of its slice: the slice's own work follows.
        const std::vector<std::string> owners =
            sent.system == "cdtede" ? std::vector<std::string>{"cdte1", "cdte2", "cdte4"}
                                    : std::vector<std::string>{sent.system};
        double following = 1e18;
        for (const auto& owner : owners) {
            for (const double start : e2e::slice_starts(run, owner)) {
                if (start >= t) {
                    following = std::min(following, start);
                    break;
                }
            }
        }
        // (A Timepix command is followed by a 100 ms pause on its line.)
        EXPECT_LE(following - t, 400) << sent.system << " command not followed by its slice's work";
    }
    for (const auto& count : nth) {
        EXPECT_EQ(e2e::command_times(run, count.first.first, count.first.second).size(), count.second)
            << count.first.first << " " << int(count.first.second);
    }
    // Two commands queued at once for cdte2 go out in consecutive slices.
    ASSERT_EQ(reached["cdte2"].size(), 2u);
    EXPECT_NEAR(reached["cdte2"][1] - reached["cdte2"][0], run.cycle_ms, 300);
}

TEST_F(WholePayload, CommandFromForeignAddressNeverArrives) {
    const auto foreign = std::find_if(run.sent.begin(), run.sent.end(), [](const auto& s) { return s.foreign; });
    ASSERT_NE(foreign, run.sent.end());
    EXPECT_TRUE(e2e::command_times(run, foreign->system, foreign->code).empty());
}

TEST_F(WholePayload, SlicesKeepTheNormalisedTimesWithoutDrift) {
    const auto cycle_starts = e2e::slice_starts(run, "cdte1");
    ASSERT_GE(cycle_starts.size(), 4u);
    for (std::size_t i = 1; i < cycle_starts.size(); ++i) {
        EXPECT_NEAR(cycle_starts[i] - cycle_starts[i - 1], run.cycle_ms, 250) << "cycle " << i;
    }
    const double mean = (cycle_starts.back() - cycle_starts.front()) / static_cast<double>(cycle_starts.size() - 1);
    EXPECT_NEAR(mean, run.cycle_ms, 25) << "the cycle drifts";
    // Slices wait command, reply and idle only; the example configuration
    // gives every request part 0, so the slices fill the 2 s cycle (less
    // the truncation of the splits).
    EXPECT_NEAR(mean, 2000, 50);

    // Slices are measured against the cycle's own timeline, not against the
    // first slice of each cycle: that one may itself start late (a loaded or
    // sanitized build), and the slices after it catch up on schedule. A slice
    // is never early, so the earliest phase seen is the timeline.
    double phase = cycle_starts.front();
    for (std::size_t k = 0; k < cycle_starts.size(); ++k) {
        phase = std::min(phase, cycle_starts[k] - static_cast<double>(k) * mean);
    }
    for (const std::string system : {"cdte2", "cdte4", "cmos1", "cmos2", "housekeeping", "timepix"}) {
        const uint32_t offset = run.offset_ms[index_of(system)];
        for (std::size_t k = 0; k + 1 < cycle_starts.size(); ++k) {
            double start = -1;
            for (const double t : e2e::slice_starts(run, system)) {
                if (t > cycle_starts[k] && t < cycle_starts[k + 1]) {
                    start = t;
                    break;
                }
            }
            ASSERT_GE(start, 0) << system << " has no slice in cycle " << k;
            const double lag = start - (phase + static_cast<double>(k) * mean) - offset;
            EXPECT_GE(lag, -100) << system << " cycle " << k;
            EXPECT_LE(lag, 300) << system << " cycle " << k;
        }
    }
}

TEST_F(WholePayload, RunWritesItsTwoLogFiles) {
    ASSERT_EQ(run.log_files.size(), 2u) << run.run_dir;
    std::string logs;
    for (const auto& path : run.log_files) {
        logs += e2e::read_file(path);
    }
    EXPECT_NE(logs.find("main check debug log"), std::string::npos);
    EXPECT_NE(logs.find("main check error log"), std::string::npos);
}

TEST_F(WholePayload, StartupRecordThenTheRunOutlivesThePayloadUntilStopped) {
    const std::vector<std::string> marks = {"Timing for uplink: ", "set frame\n", "endpoints: \n", "uplink: \n",
                                            "uart: \n",            "machine: \n", "loop: \n",     "setup done\n"};
    std::size_t at = 0;
    for (const auto& mark : marks) {
        at = run.formatter_output.find(mark, at);
        ASSERT_NE(at, std::string::npos) << "missing in order: " << mark;
    }
    // The simulator's end takes every link it served; each loss is told
    // once, however many slices met it, and the run goes on until stopped.
    for (const std::string link : {"bridge ", "housekeeping ", "timepix "}) {
        const std::string down = link + e2e::link_endpoint(run, link.substr(0, link.size() - 1));
        EXPECT_EQ(e2e::lines_with(run.formatter_output, {down + ": ", "; link down"}).size(), 1u) << down;
    }
    ASSERT_TRUE(run.formatter_status.has_value());
    EXPECT_EQ(*run.formatter_status, 0);
    const auto stopped = run.formatter_output.rfind("stopped by signal 15\n");
    EXPECT_NE(stopped, std::string::npos);
    const auto exiting = run.formatter_output.rfind("exiting\n");
    ASSERT_NE(exiting, std::string::npos);
    EXPECT_EQ(exiting + 8, run.formatter_output.size()) << "exiting is the last line";
}
