// Ground commands from the UDP socket into the per-system queues and out on
// the systems' links, the ground-station sender check, and the downlink send.
#include <gtest/gtest.h>

#include "Utilities.h"
#include "support/TestSupport.h"
#include "support/TransportRig.h"

using namespace transport_test;
using test_support::CaptureStdout;

namespace {

// Datagrams sent by the ground station are already waiting when the call starts.
void send_waiting(TransportRig& rig, UdpEnd& from, const std::vector<Bytes>& datagrams) {
    // The sender is a parameter because the machine judges a datagram by the address it came from
    // as well as by its bytes.
    for (const Bytes& d : datagrams) from.send_to(rig.machine_udp(), d);
    // Gives the last datagram time to reach the machine's socket; otherwise a receive call started
    // at once could miss it.
    std::this_thread::sleep_for(milliseconds(20));
}

// Empties the queue of the system with this code and returns what was in it as pairs of system
// code and command code, oldest first. Looking is destructive: a second call finds only what was
// filed since the first. The queue is looked up by code, so the name can stay empty.
std::vector<std::pair<uint8_t, uint8_t>> queued(TransportRig& rig, uint8_t code) {
    std::vector<std::pair<uint8_t, uint8_t>> out;
    UplinkBufferElement element;
    while (rig.uplink->at(System("", code)).try_dequeue(element)) {
        out.emplace_back(element.get_system()->hex, element.get_command()->hex);
        EXPECT_TRUE(element.get_varargs().empty());
    }
    return out;
}

using Pairs = std::vector<std::pair<uint8_t, uint8_t>>;

// The VERIFY reports a rig's ground link sends, parsed, as "stage detail".
struct VerifyRecorder {
    // `own` and `reports` are declared before `payload` because members are built in that order:
    // `payload` is constructed with `own`, and its callback appends to `reports`.
    System own{"formatter", 0x01};
    std::vector<telemetry::Verify> reports;
    // The settings are the defaults with command reports switched on, made by a lambda that is
    // called on the spot. The callback captures `this`, so a recorder has to stay where it was
    // built and must not be copied or moved.
    PayloadReports payload{[] {
                               TelemetrySettings on;
                               on.command_reports = true;
                               return on;
                           }(),
                           own, 1024, [this](DownlinkBufferElement&& element) {
                               telemetry::Verify verify;
                               // An element whose payload does not parse as a VERIFY report is
                               // skipped, so `reports` holds the verification stages alone.
                               if (telemetry::parse_verify(element.payload, verify)) reports.push_back(verify);
                           }};
    // Turns each report into one short string, in the order sent, so that a test can compare a
    // command's whole history at once. An accepted cdte command reads "accepted 9", for example,
    // where 9 is the code of cdte1.
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const auto& verify : reports) {
            out.push_back(verify_stage_name(static_cast<uint8_t>(verify.stage)) + " " +
                          std::to_string(verify.detail));
        }
        return out;
    }
};


}  // namespace

// ---------------------------------------------------------------- reception

TEST(TransportUplinkReception, WaitingDatagramsAreFiledUnderTheirSystemsInOrder) {
    TransportRig rig;
    // A ground command is two bytes, the system code and then the command code. The housekeeping
    // command is sent between the two for cdte, so the test shows that order is kept within a
    // queue while the systems are separated.
    send_waiting(rig, rig.ground, {{CDTE, 0x10}, {HOUSEKEEPING, 0x01}, {CDTE, 0x11}});
    CaptureStdout out;
    rig.machine->sync_udp_receive_to_uplink_buffer(rig.manager(UPLINK, 1, 50));
    EXPECT_EQ(queued(rig, CDTE), (Pairs{{CDTE, 0x10}, {CDTE, 0x11}}));
    EXPECT_EQ(queued(rig, HOUSEKEEPING), (Pairs{{HOUSEKEEPING, 0x01}}));
    EXPECT_EQ(count_of(out.text(), "\tstored uplink commands\n"), 3u);
}

TEST(TransportUplinkReception, EveryWaitingDatagramIsTakenInOneCall) {
    TransportRig rig;
    send_waiting(rig, rig.ground, std::vector<Bytes>(20, Bytes{CDTE, 0x10}));
    CaptureStdout out;
    // The attempt count of 1 does not limit how many datagrams are taken: all 20 are filed by this
    // single call.
    rig.machine->sync_udp_receive_to_uplink_buffer(rig.manager(UPLINK, 1, 50));
    EXPECT_EQ(queued(rig, CDTE).size(), 20u);
}

TEST(TransportUplinkReception, AFloodIsCutAtTheSliceBoundAndTheRestDiscardedCounted) {
    TransportRig rig;
    const unsigned bound = TransportLayerMachine::UPLINK_MAX_DATAGRAMS_PER_SLICE;
    // Sends 30 datagrams more than one slice may take. They must all fit in the socket's receive
    // buffer at once, because a datagram lost there would be missing from the count of 30 below.
    send_waiting(rig, rig.ground, std::vector<Bytes>(bound + 30, Bytes{CDTE, 0x10}));
    SystemManager& uplink = rig.manager(UPLINK, 1, 50);
    CaptureStdout out;
    rig.machine->sync_udp_receive_to_uplink_buffer(uplink);
    EXPECT_EQ(queued(rig, CDTE).size(), bound);
    // What lies beyond the bound is taken off the socket and counted, not left waiting, and the
    // whole lot is reported in one line.
    EXPECT_EQ(uplink.counters.uplink_dropped, 30u);
    EXPECT_EQ(count_of(out.text(), "dropped 30 uplink datagrams unread"), 1u) << out.text();
    // Nothing of the flood is left for the next slice.
    rig.machine->sync_udp_receive_to_uplink_buffer(uplink);
    EXPECT_TRUE(queued(rig, CDTE).empty());
}

TEST(TransportUplinkReception, RefusedDatagramsAreCountedAndTheCommandBehindThemIsFiled) {
    struct Row {
        const char* name;
        Bytes datagram;
        const char* reason;
    };
    // An oversized datagram that begins with a valid command must not be cut to its first two
    // bytes and accepted. The message has to give the full 3000 bytes.
    Bytes oversized(3000, 0x00);
    oversized[0] = CDTE;
    oversized[1] = 0x10;
    // The messages print codes in decimal: 0x7F appears as 127, the code of GSE as 32, and command
    // 0x99 as 153. The GSE row covers a system that the configuration knows but that has no
    // command queue.
    const std::vector<Row> rows = {
        {"empty", {}, "0 bytes where a ground command has 2"},
        {"one byte", {CDTE}, "1 bytes where a ground command has 2"},
        {"arguments behind a command", {CDTE, 0x10, 0xAA, 0xBB}, "4 bytes where a ground command has 2"},
        {"oversized with a valid start", oversized, "3000 bytes where"},
        {"unknown system code", {0x7F, 0x10}, "no commandable system has code 127"},
        {"configured system without a queue", {GSE, 0x10}, "no commandable system has code 32"},
        {"unknown command code", {CDTE, 0x99}, "system 9 has no command 153"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TransportRig rig;
        // This sender has the ground station's address and a port of its own, so it passes the
        // address check and its datagram is refused for its content.
        UdpEnd garbage_sender(rig.options.ground_address);
        send_waiting(rig, garbage_sender, {row.datagram});
        // The valid command comes from the rig's ground end and is queued behind the refused one,
        // so filing it proves that a refusal does not end the slice.
        send_waiting(rig, rig.ground, {{CDTE, 0x11}});
        SystemManager& uplink = rig.manager(UPLINK, 1, 50);
        CaptureStdout out;
        rig.machine->sync_udp_receive_to_uplink_buffer(uplink);
        EXPECT_EQ(queued(rig, CDTE), (Pairs{{CDTE, 0x11}}));
        EXPECT_EQ(uplink.counters.uplink_rejected, 1u);
        // The report names the sender's port too, which tells the two ends apart although they
        // share an address.
        EXPECT_NE(out.text().find("rejected uplink datagram of " + std::to_string(row.datagram.size()) + " B from " +
                                  rig.options.ground_address + ":" +
                                  std::to_string(garbage_sender.endpoint().port())),
                  std::string::npos)
            << out.text();
        EXPECT_NE(out.text().find(row.reason), std::string::npos) << out.text();
        // The downlink goes to whoever sent the accepted command, never to
        // the sender of the refused one.
        EXPECT_EQ(rig.machine->remote_udp_endpoint, rig.ground.endpoint());
    }
}

// A flood of refusals, of every reason, over several slices: each reason's
// first refusal in full, then one line per reason and interval while they
// go on, and nothing once they stop; a refusal after a quiet interval is a
// first again. Every refusal is counted under its own reason.
TEST(TransportUplinkReception, AFloodOfRefusalsIsReportedOncePerReasonAndIntervalAndCountedByReason) {
    TransportRig rig;
    // The interval is shortened to keep the test quick. The four slices below include at least 160
    // ms of pauses and must all finish within these 300 ms, or summary lines would appear before
    // they are expected.
    rig.machine->ground().refusal_report_every = milliseconds(300);
    UdpEnd intruder("127.0.0.7");
    SystemManager& uplink = rig.manager(UPLINK, 1, 50);
    // One flood is 15 refusals: 10 from a foreign address, 3 of the wrong length (one byte, three
    // bytes and none), 1 for an unknown system and 1 for an unknown command.
    const auto flood = [&] {
        send_waiting(rig, intruder, std::vector<Bytes>(10, Bytes{CDTE, 0x10}));
        send_waiting(rig, rig.ground,
                     {Bytes{CDTE}, Bytes{CDTE, 0x10, 0x00}, Bytes{0x7F, 0x10}, Bytes{CDTE, 0x99}, Bytes{}});
    };
    CaptureStdout out;
    for (int slice = 0; slice < 4; ++slice) {
        flood();
        rig.machine->sync_udp_receive_to_uplink_buffer(uplink);
    }
    // Sixty datagrams have been refused by now, but only the first for each of the four reasons is
    // printed in full.
    EXPECT_EQ(count_of(out.text(), "rejected uplink datagram of "), 4u) << out.text();
    EXPECT_EQ(count_of(out.text(), "more rejected"), 0u) << out.text();

    std::this_thread::sleep_for(milliseconds(350));
    // No datagram is waiting here, so the summaries are printed by a receive call that finds the
    // socket empty. They do not depend on another refusal coming in.
    rig.machine->sync_udp_receive_to_uplink_buffer(uplink);
    // Each summary leaves out the refusal already printed in full: 4 x 10 - 1 = 39, 4 x 3 - 1 =
    // 11, and 4 - 1 = 3 for each of the last two. The text stops after "0." because the exact
    // fraction varies, though the time must stay under a second.
    for (const std::string line : {"(not from the ground station): 39 more rejected in the last 0.",
                                   "(wrong length): 11 more rejected in the last 0.",
                                   "(unknown system): 3 more rejected in the last 0.",
                                   "(unknown command): 3 more rejected in the last 0."}) {
        EXPECT_EQ(count_of(out.text(), line), 1u) << line << "\n" << out.text();
    }
    // A quiet interval closes the runs without a word.
    std::this_thread::sleep_for(milliseconds(350));
    rig.machine->sync_udp_receive_to_uplink_buffer(uplink);
    // The total is still the four lines from before, so the quiet interval added none.
    EXPECT_EQ(count_of(out.text(), "more rejected"), 4u) << out.text();
    send_waiting(rig, rig.ground, {Bytes{CDTE}});
    rig.machine->sync_udp_receive_to_uplink_buffer(uplink);
    // The four first refusals plus this new one make five. Without the quiet interval it would
    // have been counted into a running summary.
    EXPECT_EQ(count_of(out.text(), "rejected uplink datagram of "), 5u) << out.text();

    EXPECT_EQ(uplink.counters.uplink_not_from_ground, 40u);
    EXPECT_EQ(uplink.counters.uplink_wrong_length, 13u);
    EXPECT_EQ(uplink.counters.uplink_unknown_system, 4u);
    EXPECT_EQ(uplink.counters.uplink_unknown_command, 4u);
    // The total is the sum of the four reasons: 40 + 13 + 4 + 4 = 61. The wrong lengths are the 12
    // from the floods and the single one sent last.
    EXPECT_EQ(uplink.counters.uplink_rejected, 61u);
}

// ---------------------------------------------------------------- sender check

TEST(TransportUplinkSenderCheck, DatagramFromAnotherAddressIsRejectedAndLeavesTheDownlinkAlone) {
    TransportRig rig;
    UdpEnd intruder("127.0.0.7");
    // The command itself is valid for cdte, so the sender's address is the one thing it can be
    // refused for.
    send_waiting(rig, intruder, {{CDTE, 0x10}});
    CaptureStdout out;
    rig.machine->sync_udp_receive_to_uplink_buffer(rig.manager(UPLINK, 1, 50));
    EXPECT_TRUE(queued(rig, CDTE).empty());
    const std::string port = std::to_string(intruder.endpoint().port());
    // The refused bytes are printed in hexadecimal behind the sender: system 0x09 and command 0x10
    // give 0x0910.
    EXPECT_NE(out.text().find("rejected uplink datagram of 2 B from 127.0.0.7:" + port + " (0x0910): not the ground "
                              "station 127.0.0.1\n"),
              std::string::npos)
        << out.text();
    EXPECT_EQ(rig.machine->remote_udp_endpoint, rig.ground.endpoint());

    // Downlink still goes to the ground station, not to the intruder.
    System source("cdte1", CDTE);
    DownlinkBufferElement packet(&source, 100);
    packet.set_payload({0xAB});
    rig.downlink->enqueue(packet);
    // False means that the queue was sent to its end without meeting a packet that stops the
    // sending.
    EXPECT_FALSE(rig.machine->sync_udp_send_all_downlink_buffer());
    EXPECT_TRUE(rig.ground.receive().has_value());
    EXPECT_FALSE(intruder.receive(milliseconds(50)).has_value());
}

TEST(TransportUplinkSenderCheck, GroundStationFromAnotherPortBecomesTheDownlinkDestination) {
    TransportRig rig;
    // Same address as the ground station but another port. The sender check compares the address
    // alone, so this end is accepted, and the downlink then follows it to its port.
    UdpEnd ground_tool(rig.options.ground_address);
    UdpEnd intruder("127.0.0.8");
    send_waiting(rig, ground_tool, {{CDTE, 0x10}});
    // The intruder's datagram arrives after the accepted one. If the destination were updated
    // before the check, it would end up pointing at the intruder.
    send_waiting(rig, intruder, {{CDTE, 0x11}});
    CaptureStdout out;
    rig.machine->sync_udp_receive_to_uplink_buffer(rig.manager(UPLINK, 2, 50));
    EXPECT_EQ(queued(rig, CDTE), (Pairs{{CDTE, 0x10}}));
    EXPECT_EQ(rig.machine->remote_udp_endpoint, ground_tool.endpoint());

    System source("cdte1", CDTE);
    DownlinkBufferElement packet(&source, 100);
    packet.set_payload({0xAB});
    rig.downlink->enqueue(packet);
    rig.machine->sync_udp_send_all_downlink_buffer();
    const auto datagram = ground_tool.receive();
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(*datagram, packet.get_packet());
    // The downlink has moved, not been doubled: the rig's own ground end receives nothing any
    // more.
    EXPECT_FALSE(rig.ground.receive(milliseconds(50)).has_value());
}

// ---------------------------------------------------------------- sending queued commands

TEST(TransportUplinkSending, OneCommandPerCallOnTheBridge) {
    TransportRig rig;
    std::vector<Bytes> frames;
    std::mutex guard;
    // The rows answer the frames in turn. The first is empty because command 0x11 asks for no
    // reply; the second is the write reply that command 0x10 waits for.
    rig.bridge.start(reply_table({{}, {rmap_write_reply(0x00)}}, frames, guard));
    send_waiting(rig, rig.ground, {{CDTE, 0x11}, {CDTE, 0x10}, {CDTE, 0x12}});
    CaptureStdout out;
    SystemManager& cdte = rig.manager(CDTE, 1, 50);
    rig.machine->sync_udp_receive_to_uplink_buffer(rig.manager(UPLINK, 1, 50));
    // Three commands are queued and two calls are made, so two frames go out and 0x12 stays behind
    // for a later call.
    rig.machine->sync_send_buffer_commands_to_system(cdte);
    rig.machine->sync_send_buffer_commands_to_system(cdte);
    std::this_thread::sleep_for(milliseconds(30));
    rig.bridge.stop();
    ASSERT_EQ(frames.size(), 2u);
    // Identifiers are also used up by commands that ask for no reply: 0x11 goes out with 1, and
    // 0x10 follows with 2.
    EXPECT_EQ(frames[0], with_transaction(rig.deck->get_command_bytes_for_sys_for_code(CDTE, 0x11), 1));
    EXPECT_EQ(frames[1], with_transaction(rig.deck->get_command_bytes_for_sys_for_code(CDTE, 0x10), 2));
    EXPECT_EQ(queued(rig, CDTE), (Pairs{{CDTE, 0x12}}));
    // The write that asked for a reply had it taken off the link at once.
    EXPECT_EQ(out.text().find("attempt"), std::string::npos);
    EXPECT_NE(out.text().find("took 20 B reply to the ground command off the link"), std::string::npos);
}

// Left on the bridge, the reply to a ground command would be read as the
// reply of the next exchange, here the read the cycle makes next.
TEST(TransportUplinkSending, ReplyToAGroundCommandIsNotTakenForTheNextExchangesReply) {
    TransportRig rig;
    std::vector<Bytes> frames;
    std::mutex guard;
    const Bytes status = rmap_read_reply({0xCA, 0xFE, 0x00, 0x01});
    // Both replies are valid and of the same length, so a mix-up would not show in the size. The
    // data differs, which lets the final comparison tell them apart.
    rig.bridge.start(reply_table({{rmap_read_reply({0x11, 0x22, 0x33, 0x44})}, {status}}, frames, guard));
    send_waiting(rig, rig.ground, {{CDTE, 0x12}});
    CaptureStdout out;
    SystemManager& cdte = rig.manager(CDTE, 1, 200);
    rig.machine->sync_udp_receive_to_uplink_buffer(rig.manager(UPLINK, 1, 50));
    rig.machine->sync_send_buffer_commands_to_system(cdte);
    // The same read command as the one from the ground, now sent directly. Its result must be the
    // second reply, fitted to the second frame.
    const Bytes reply = rig.machine->sync_send_command_to_system(cdte, rig.deck->get_command_for_sys_for_code(CDTE, 0x12));
    rig.bridge.stop();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(reply, answering(frames[1], status));
}

// The board has no header to tell replies apart: the answer to a ground
// command that comes after its exchange gave up is waited for and drained,
// never taken for the next poll's.
TEST(TransportUplinkSending, LateBoardReplyToAGroundCommandIsNotTakenForTheNextPoll) {
    TransportRig rig;
    // The board answers 250 ms after the first request, while the exchange below gives up at 200
    // ms. That order of the two times is what makes the answer late; with a time-out above 250 ms
    // there would be nothing stale to drain.
    rig.housekeeping.start(
        board_answering_first_late(milliseconds(250), {0xAA, 0xAA, 0xAA, 0xAA}, {0x11, 0x22, 0x33, 0x44}));
    send_waiting(rig, rig.ground, {{HOUSEKEEPING, 0x01}});
    CaptureStdout out;
    SystemManager& board = rig.manager(HOUSEKEEPING, 1, 200);
    rig.machine->sync_udp_receive_to_uplink_buffer(rig.manager(UPLINK, 1, 50));
    rig.machine->sync_send_buffer_commands_to_system(board);
    const Command poll = rig.deck->get_command_for_sys_for_code(HOUSEKEEPING, 0x01);
    // The second answer is expected in full, so the late 0xAA bytes must be off the link before
    // this request is sent.
    EXPECT_EQ(rig.machine->sync_send_command_to_system(board, poll), (Bytes{0x11, 0x22, 0x33, 0x44}));
    rig.housekeeping.stop();
    // The four bytes are the whole late answer, drained and counted.
    EXPECT_EQ(board.counters.stale_bytes, 4u) << out.text();
}

TEST(TransportUplinkSending, HousekeepingAndTimepixCommandsGoOnTheirOwnLinks) {
    TransportRig rig;
    Bytes housekeeping_bytes;
    // The handler collects bytes until it is stopped, so `housekeeping_bytes` is compared after
    // `stop()`, and the pause before that lets the command arrive.
    rig.housekeeping.start([&](PeerConnection& peer) { housekeeping_bytes = peer.read_until_stopped(); });
    send_waiting(rig, rig.ground, {{HOUSEKEEPING, 0x02}, {TIMEPIX, 0x02}});
    CaptureStdout out;
    rig.machine->sync_udp_receive_to_uplink_buffer(rig.manager(UPLINK, 1, 50));
    rig.machine->sync_send_buffer_commands_to_system(rig.manager(HOUSEKEEPING));
    rig.machine->sync_send_buffer_commands_to_system(rig.manager(TIMEPIX));
    // Command 0x02 of the timepix is the single byte 0x55. Reading it here shows that it went to
    // the serial line, while the housekeeping peer must see its own three bytes and no others.
    EXPECT_EQ(rig.timepix_tty.read(1), (Bytes{0x55}));
    std::this_thread::sleep_for(milliseconds(30));
    rig.housekeeping.stop();
    EXPECT_EQ(housekeeping_bytes, (Bytes{0x07, 0xF0, 0x01}));
    EXPECT_NE(out.text().find("1 B:\n"), std::string::npos);
}

TEST(TransportUplinkSending, CommandOfTheWrongTypeForTheLinkIsDropped) {
    struct Row {
        uint8_t code;
        const char* message;
    };
    // Reception files only commands of the tables; an element holding the
    // deck's empty command (type NONE) still must not go out on any link.
    const std::vector<Row> rows = {
        {TIMEPIX, "can't send non-uart command to timepix\n"},
        {HOUSEKEEPING, "can't send non-ethernet command to housekeeping\n"},
        {CDTE, "can't send non-spacewire command to cdte1\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        TransportRig rig;
        Bytes housekeeping_bytes;
        std::vector<Bytes> frames;
        std::mutex guard;
        rig.housekeeping.start([&](PeerConnection& peer) { housekeeping_bytes = peer.read_until_stopped(); });
        rig.bridge.start(reply_table({}, frames, guard));
        CaptureStdout out;
        // The element is put into the queue directly, because reception would refuse the unknown
        // code 0x99 and never file it.
        rig.uplink->at(System("", row.code)).enqueue(UplinkBufferElement({row.code, 0x99}, *rig.deck));
        rig.machine->sync_send_buffer_commands_to_system(rig.manager(row.code));
        EXPECT_NE(out.text().find(row.message), std::string::npos) << out.text();
        // The command is taken off the queue although it was not sent, so it cannot block the
        // commands behind it or be refused again on each call.
        EXPECT_TRUE(queued(rig, row.code).empty());
        std::this_thread::sleep_for(milliseconds(30));
        rig.housekeeping.stop();
        rig.bridge.stop();
        // All three links are checked, not just the one under test, so a command sent out on the
        // wrong link would be noticed as well.
        EXPECT_TRUE(housekeeping_bytes.empty());
        EXPECT_TRUE(frames.empty());
        EXPECT_TRUE(rig.timepix_tty.read(1, milliseconds(20)).empty());
    }
}

TEST(TransportUplinkSending, FrameReadCommandIsDroppedUnsent) {
    TransportRig rig;
    VerifyRecorder recorder;
    // The recorder is attached before the datagram is received; otherwise the "accepted" stage
    // would be missing from the history.
    rig.machine->set_reports(&recorder.payload);
    std::vector<Bytes> frames;
    std::mutex guard;
    rig.bridge.start(reply_table({}, frames, guard));
    send_waiting(rig, rig.ground, {{CDTE, 0x8E}});
    CaptureStdout out;
    rig.machine->sync_udp_receive_to_uplink_buffer(rig.manager(UPLINK, 1, 50));
    // Reception accepts 0x8E as a known cdte command. It is at this step that it is recognised as
    // a frame read and dropped.
    rig.machine->sync_send_buffer_commands_to_system(rig.manager(CDTE));
    std::this_thread::sleep_for(milliseconds(30));
    rig.bridge.stop();
    EXPECT_NE(out.text().find("got frame read command. Not implemented yet\n"), std::string::npos);
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(queued(rig, CDTE).empty());
    // Its verification ends there: it cannot be sent on its link.
    EXPECT_EQ(recorder.stages(), (std::vector<std::string>{"accepted 9", "failed 19"}));
}

// The answer depends on the system as well as the code. Systems 0x0E and 0x0F have two frame read
// commands, 0x8E and 0x9F, while 0x09 to 0x0C have 0x8E alone.
TEST(TransportUplinkSending, FrameReadCommandTable) {
    CaptureStdout out;
    for (uint8_t system : {0x0E, 0x0F}) {
        EXPECT_TRUE(TransportLayerMachine::check_frame_read_cmd(system, 0x8E));
        EXPECT_TRUE(TransportLayerMachine::check_frame_read_cmd(system, 0x9F));
        EXPECT_FALSE(TransportLayerMachine::check_frame_read_cmd(system, 0x10));
    }
    for (uint8_t system : {0x09, 0x0A, 0x0B, 0x0C}) {
        EXPECT_TRUE(TransportLayerMachine::check_frame_read_cmd(system, 0x8E));
        EXPECT_FALSE(TransportLayerMachine::check_frame_read_cmd(system, 0x9F));
    }
    // So far the systems were known to the table, and a code that did not match was answered with
    // a silent false. The message is kept for systems outside the table, such as 0x02 and 0x0D
    // below.
    EXPECT_EQ(out.text().find("not for frame read"), std::string::npos);
    EXPECT_FALSE(TransportLayerMachine::check_frame_read_cmd(0x02, 0x8E));
    EXPECT_FALSE(TransportLayerMachine::check_frame_read_cmd(0x0D, 0x8E));
    EXPECT_EQ(count_of(out.text(), "\tcommand is not for frame read\n"), 2u);
}

TEST(TransportUplinkSending, EmptyQueueAndSystemWithoutQueue) {
    TransportRig rig;
    CaptureStdout out;
    // The queue of cdte exists and is empty, while GSE has no queue at all. The two cases return
    // with different messages, and neither is an error that throws.
    rig.machine->sync_send_buffer_commands_to_system(rig.manager(CDTE));
    EXPECT_NE(out.text().find("no commands in queue\n"), std::string::npos);
    rig.machine->sync_send_buffer_commands_to_system(rig.manager(GSE));
    EXPECT_NE(out.text().find("uplink buffer does not contain system, returning\n"), std::string::npos);
}

TEST(TransportUplinkSending, FailedSerialWriteIsReportedAndTheCommandLost) {
    CaptureStdout out;
    TransportRig rig;
    send_waiting(rig, rig.ground, {{TIMEPIX, 0x02}});
    rig.machine->sync_udp_receive_to_uplink_buffer(rig.manager(UPLINK, 1, 50));
    // The port is closed after reception and without the machine knowing, so the link still counts
    // as up when the command is taken from the queue.
    rig.machine->local_serial_port.close();
    EXPECT_NO_THROW(rig.machine->sync_send_buffer_commands_to_system(rig.manager(TIMEPIX)));
    EXPECT_NE(out.text().find("could not execute uplink command\n"), std::string::npos);
    EXPECT_FALSE(rig.machine->link_up(LINK::TIMEPIX));
    // The command had left the queue before the write failed and is not put back. This differs
    // from a link already known to be down, where the command stays queued.
    EXPECT_TRUE(queued(rig, TIMEPIX).empty());
}

TEST(TransportUplinkSending, CommandsForASystemBehindADownLinkStayQueued) {
    RigOptions options;
    // With no such device the timepix link is down from the start, although the rig itself is
    // still built.
    options.timepix_path = "/nonexistent/ttyTPX";
    CaptureStdout out;
    TransportRig rig(options);
    send_waiting(rig, rig.ground, {{TIMEPIX, 0x02}});
    // Reception does not look at the state of the link: the command is accepted and filed even
    // though it cannot be sent yet.
    rig.machine->sync_udp_receive_to_uplink_buffer(rig.manager(UPLINK, 1, 50));
    EXPECT_NO_THROW(rig.machine->sync_send_buffer_commands_to_system(rig.manager(TIMEPIX)));
    // No failure is reported because nothing was tried, and the command is still there for when
    // the link is up.
    EXPECT_EQ(out.text().find("could not execute uplink command"), std::string::npos);
    EXPECT_EQ(queued(rig, TIMEPIX).size(), 1u);
}

// ---------------------------------------------------------------- downlink

TEST(TransportDownlink, SendingStopsAtASystemCodeFivePacketWhichIsDropped) {
    TransportRig rig;
    System first("first", 0x08), stop("stop", 0x05), after("after", 0x09);
    // Builds equal packets from equal arguments, so the expected bytes can be made again below
    // after the queued elements are gone.
    auto packet = [](System& system, uint8_t fill) {
        DownlinkBufferElement element(&system, 100);
        element.set_payload(Bytes(3, fill));
        return element;
    };
    rig.downlink->enqueue(packet(first, 0x11));
    rig.downlink->enqueue(packet(stop, 0x22));
    rig.downlink->enqueue(packet(after, 0x33));
    CaptureStdout out;
    // True tells the caller that sending stopped at the packet with system code 5. That packet is
    // used up without being sent, and the one behind it stays in the queue.
    EXPECT_TRUE(rig.machine->sync_udp_send_all_downlink_buffer());
    EXPECT_EQ(rig.ground.receive(), std::optional<Bytes>(packet(first, 0x11).get_packet()));
    EXPECT_FALSE(rig.ground.receive(milliseconds(50)).has_value());
    // The next call carries on with the packet left behind and returns false, having reached the
    // end of the queue.
    EXPECT_FALSE(rig.machine->sync_udp_send_all_downlink_buffer());
    EXPECT_EQ(rig.ground.receive(), std::optional<Bytes>(packet(after, 0x33).get_packet()));
    EXPECT_FALSE(rig.ground.receive(milliseconds(50)).has_value());
}

TEST(TransportDownlink, QueueIsSentInOrderOneDatagramPerPacket) {
    TransportRig rig;
    System source("cdte1", CDTE);
    std::vector<Bytes> expected;
    for (uint8_t i = 1; i <= 5; ++i) {
        DownlinkBufferElement element(&source, 100);
        element.set_this_packet_index(1);
        // A payload of i bytes, each with the value i. The differing lengths and contents would
        // show packets that were swapped, merged or cut. The parentheses matter, since braces
        // would make a two-byte list.
        element.set_payload(Bytes(i, i));
        expected.push_back(element.get_packet());
        rig.downlink->enqueue(element);
    }
    CaptureStdout out;
    EXPECT_FALSE(rig.machine->sync_udp_send_all_downlink_buffer());
    for (const Bytes& packet : expected) EXPECT_EQ(rig.ground.receive(), std::optional<Bytes>(packet));
    // The queue was emptied by the first call, so a second one sends nothing again.
    EXPECT_FALSE(rig.machine->sync_udp_send_all_downlink_buffer());
    EXPECT_FALSE(rig.ground.receive(milliseconds(50)).has_value());
}

// ---------------------------------------------------------------- verification stages

// Each outcome of a forwarded command is its last stage, tied to the
// acceptance by the command number; a refused datagram gets one stage.
TEST(TransportUplinkVerification, EveryOutcomeIsTheCommandsLastStage) {
    using Strings = std::vector<std::string>;
    {
        SCOPED_TRACE("the bridge answers: completed with its reply");
        TransportRig rig;
        VerifyRecorder recorder;
        rig.machine->set_reports(&recorder.payload);
        std::vector<Bytes> frames;
        std::mutex guard;
        const Bytes reply = rmap_read_reply({0x11, 0x22, 0x33, 0x44});
        rig.bridge.start(reply_table({{reply}}, frames, guard));
        send_waiting(rig, rig.ground, {{CDTE, 0x12}});
        CaptureStdout out;
        rig.machine->sync_udp_receive_to_uplink_buffer(rig.manager(UPLINK, 1, 50));
        rig.machine->sync_send_buffer_commands_to_system(rig.manager(CDTE, 1, 200));
        rig.bridge.stop();
        // The first two stages come from different calls: reception gives "accepted", and sending
        // gives "forwarded" and then "completed" once the reply is in.
        EXPECT_EQ(recorder.stages(), (Strings{"accepted 9", "forwarded 0", "completed 0"})) << out.text();
        ASSERT_EQ(recorder.reports.size(), 3u);
        // The reply as it came: the peer echoes the stamped transaction
        // identifier, so only its data and CRC are the canned bytes.
        ASSERT_EQ(recorder.reports[2].reply_excerpt.size(), reply.size());
        // The last five bytes are the four data bytes and their CRC, which do not depend on the
        // transaction identifier.
        EXPECT_TRUE(std::equal(reply.end() - 5, reply.end(), recorder.reports[2].reply_excerpt.end() - 5));
        EXPECT_EQ(recorder.reports[2].reply_length, reply.size());
        for (const auto& verify : recorder.reports) {
            // The same command number in all three reports is what lets the ground match later
            // stages to the acceptance.
            EXPECT_EQ(verify.command_number, recorder.reports[0].command_number);
            EXPECT_EQ(verify.system_code, CDTE);
            EXPECT_EQ(verify.command_code, 0x12);
        }
    }
    {
        SCOPED_TRACE("the board stays silent: failed, time-out");
        TransportRig rig;
        VerifyRecorder recorder;
        rig.machine->set_reports(&recorder.payload);
        // The peer reads the request and never answers, so the bytes do go out and the exchange
        // then runs into its 50 ms time-out.
        rig.housekeeping.start([](PeerConnection& peer) { peer.read_until_stopped(); });
        send_waiting(rig, rig.ground, {{HOUSEKEEPING, 0x01}});
        CaptureStdout out;
        rig.machine->sync_udp_receive_to_uplink_buffer(rig.manager(UPLINK, 1, 50));
        rig.machine->sync_send_buffer_commands_to_system(rig.manager(HOUSEKEEPING, 1, 50));
        rig.housekeeping.stop();
        // The command did reach its link, so "forwarded" comes before the failure.
        EXPECT_EQ(recorder.stages(), (Strings{"accepted 2", "forwarded 0", "failed 16"})) << out.text();
    }
    {
        SCOPED_TRACE("the serial write fails: failed, link down, never forwarded");
        CaptureStdout out;
        TransportRig rig;
        VerifyRecorder recorder;
        rig.machine->set_reports(&recorder.payload);
        // The second command is not in the deck. It is refused during reception, which is why its
        // single stage stands between the "accepted" and the "failed" of the first one.
        send_waiting(rig, rig.ground, {{TIMEPIX, 0x02}, {TIMEPIX, 0x7E}});
        rig.machine->sync_udp_receive_to_uplink_buffer(rig.manager(UPLINK, 1, 50));
        // Closed after reception and before sending, so the write itself fails. That is why there
        // is no "forwarded" stage, unlike the time-out above.
        rig.machine->local_serial_port.close();
        rig.machine->sync_send_buffer_commands_to_system(rig.manager(TIMEPIX));
        EXPECT_EQ(recorder.stages(), (Strings{"accepted 3", "refused 4", "failed 17"})) << out.text();
    }
}
