// With the "telemetry" object present but every report off, the downlink is
// the one of a run without the object: the same datagrams, byte for byte,
// in the same order. The same scripted session runs through the real
// transport on loopback (uplink reception and refusals, a forwarded ground
// command with its reply, a housekeeping poll whose reply goes down, a
// fault on the error print, the cycle's end) once per settings, and the
// ground end's datagrams are compared. Nothing of the session depends on
// time, so the runs are equal exactly when nothing appeared, disappeared or
// moved.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "PayloadReports.h"
#include "StatusReport.h"
#include "Utilities.h"
#include "support/TestSupport.h"
#include "support/TransportRig.h"

using namespace transport_test;
using nlohmann::json;

namespace {

constexpr int CYCLES = 3;
constexpr uint8_t READ_TEMPERATURES = 0x01;  // 4-byte reply

// A board answering every request (a read: instruction and address) with
// the next of its counted replies.
std::function<void(PeerConnection&)> counting_board() {
    return [](PeerConnection& peer) {
        Bytes request;
        for (uint8_t n = 0; peer.read_exact(2, request); ++n) peer.send({0xB0, 0x0A, 0x12, n});
    };
}

// The downlink datagrams of the session under the program entry `entry`,
// each as hex text, so that a difference reads as the packets it is in.
std::vector<std::string> downlink_of(const json& entry) {
    std::vector<std::string> problems;
    const TelemetrySettings settings = telemetry_settings_from(entry, problems);
    EXPECT_TRUE(problems.empty()) << entry.dump();

    TransportRig rig;
    rig.housekeeping.start(counting_board());
    System own("formatter", 0x01);
    const auto reports = attach_payload_reports(settings, own, rig.options.gse_max_payload, *rig.machine,
                                                {"a warning of the configuration"});
    // Before the reports go, no print may reach them.
    struct Unhook {
        ~Unhook() { utilities::set_event_hook(nullptr); }
    } unhook;
    SystemManager& uplink = rig.manager(UPLINK, 1, 50);
    SystemManager& board = rig.manager(HOUSEKEEPING, 1, 500);
    const SliceRecord slices;
    const std::vector<std::shared_ptr<SystemManager>> no_systems;

    test_support::CaptureStdout out;
    for (int cycle = 0; cycle < CYCLES; ++cycle) {
        // A ground command between two datagrams that are none.
        for (const Bytes& d : {Bytes{0x7F, 0x10}, Bytes{HOUSEKEEPING, READ_TEMPERATURES}, Bytes{HOUSEKEEPING}}) {
            rig.ground.send_to(rig.machine_udp(), d);
        }
        std::this_thread::sleep_for(milliseconds(20));
        rig.machine->sync_udp_receive_to_uplink_buffer(uplink);
        rig.machine->sync_send_buffer_commands_to_system(board);

        const Bytes reply = rig.machine->sync_send_command_to_system(
            board, rig.deck->get_command_for_sys_for_code(HOUSEKEEPING, READ_TEMPERATURES));
        DownlinkBufferElement housekeeping(&rig.system(HOUSEKEEPING), rig.options.gse_max_payload);
        housekeeping.type = RING_BUFFER_TYPE_OPTIONS::HK;
        housekeeping.packets_per_frame = 1;
        housekeeping.this_packet_index = 1;
        housekeeping.payload = reply;
        rig.machine->queue_downlink(std::move(housekeeping));

        utilities::error_print("housekeeping 127.0.0.1: a fault of cycle " + std::to_string(cycle) + "\n");

        // The cycle's end, as the scheduler has it when there are reports.
        if (PayloadReports* made = rig.machine->reports()) {
            made->status(status_report::collect({*rig.machine, no_systems, slices, uint64_t(cycle), {}, 30},
                                                std::chrono::steady_clock::now()));
            made->cycle_done();
        }
        rig.machine->sync_udp_send_all_downlink_buffer();
    }
    std::vector<std::string> datagrams;
    while (auto datagram = rig.ground.receive(milliseconds(300))) {
        datagrams.push_back(utilities::bytes_to_string(*datagram));
    }
    return datagrams;
}

// The type byte, the sixth of the header, in "0x" and two digits a byte.
uint8_t type_of(const std::string& packet) {
    return packet.size() >= 14 ? static_cast<uint8_t>(std::stoul(packet.substr(12, 2), nullptr, 16)) : 0xFF;
}
bool is_report(const std::string& packet) { return type_of(packet) >= 0x20 && type_of(packet) <= 0x22; }

}  // namespace

TEST(DownlinkWithReportsOff, IsByteForByteTheDownlinkWithoutTheTelemetryObject) {
    const json without = {{"name", "formatter"}};
    const std::vector<std::string> expected = downlink_of(without);
    // The session's own packets all came, each with its reply: one
    // housekeeping packet a cycle.
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(CYCLES));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(type_of(expected[i]), static_cast<uint8_t>(RING_BUFFER_TYPE_OPTIONS::HK));
        // The poll's reply; the board's replies before it went to the ground commands.
        EXPECT_EQ(expected[i].substr(expected[i].size() - 8), "b00a120" + std::to_string(2 * i + 1)) << expected[i];
    }

    const std::vector<json> off = {
        {{"name", "formatter"}, {"telemetry", json::object()}},
        {{"name", "formatter"},
         {"telemetry", {{"status", false}, {"command_reports", false}, {"events", false}, {"events_per_cycle", 1}}}},
    };
    for (const json& entry : off) {
        EXPECT_EQ(downlink_of(entry), expected) << entry.dump();
    }
}

// The same session with the reports on: they come between the packets,
// which stay as they were, so the comparison above would see one appear.
TEST(DownlinkWithReportsOff, WithReportsOnTheOtherPacketsStayTheSameAndInOrder) {
    const std::vector<std::string> expected = downlink_of({{"name", "formatter"}});
    const json on = {{"name", "formatter"},
                     {"telemetry", {{"status", true}, {"command_reports", true}, {"events", true}}}};
    std::vector<std::string> got = downlink_of(on);
    const auto reports = std::count_if(got.begin(), got.end(), is_report);
    // Per cycle at least: STATUS, the command's three stages, a refusal and an event.
    EXPECT_GE(reports, 6 * CYCLES);
    got.erase(std::remove_if(got.begin(), got.end(), is_report), got.end());
    EXPECT_EQ(got, expected);
}
