// Command transactions on the three links, and the parsing of RMAP read
// replies, against scripted peers.
#include <gtest/gtest.h>

#include "Utilities.h"
#include "support/TestSupport.h"
#include "support/TransportRig.h"

using namespace transport_test;
using test_support::CaptureStdout;

namespace {

// Command codes in the rig's deck for cdte. The tests below depend on what each one asks for: 0x10
// expects a 20-byte write reply, 0x11 expects no reply, and 0x12 expects a 29-byte read reply.
constexpr uint8_t WRITE_WITH_REPLY = 0x10;
constexpr uint8_t WRITE_WITHOUT_REPLY = 0x11;
constexpr uint8_t READ_FOUR_BYTES = 0x12;

// What one command left behind. `received` is filled from the bridge's side while the command
// runs, so it is read here after the bridge has stopped.
struct Transaction {
    Bytes result;
    std::vector<Bytes> received;  // frames the bridge read
    std::string text;
};

// Sends one cdte command through a bridge that answers from `rows`.
Transaction run_spw(uint8_t code, std::vector<Reply> rows, uint32_t retries = 1, uint32_t timeout_ms = 50) {
    // Runs a single command on a fresh rig, so transaction identifiers start at 1 again and no
    // link state carries over between tests.
    TransportRig rig;
    std::mutex guard;
    Transaction t;
    // The bridge's handler fills `t.received` under `guard` while the machine is sending. Both are
    // declared before the handler starts and stay alive until `rig.bridge.stop()`.
    rig.bridge.start(reply_table(std::move(rows), t.received, guard));
    SystemManager& manager = rig.manager(CDTE, retries, timeout_ms);
    const Command command = rig.deck->get_command_for_sys_for_code(CDTE, code);
    // The deck's bytes carry no identifier of an actual send yet; the loop below stamps one on
    // before comparing.
    const Bytes expected_frame = rig.deck->get_command_bytes_for_sys_for_code(CDTE, code);
    {
        // The capture lives in its own block so that the text is copied out while it is still
        // active, and stdout is free again before the checks report.
        CaptureStdout out;
        t.result = rig.machine->sync_send_command_to_system(manager, command);
        // Let the bridge read whatever was sent last.
        std::this_thread::sleep_for(milliseconds(30));
        t.text = out.text();
    }
    // The bridge has to be stopped before the loop, because `t.received` is read there without
    // taking `guard`.
    rig.bridge.stop();
    // Each send carries the next identifier of the bridge, from 1.
    for (std::size_t i = 0; i < t.received.size(); ++i) {
        // Frame 0 must carry identifier 1, frame 1 identifier 2, and so on: a resend goes out
        // under a new identifier, not as a copy of the first frame. The check is non-fatal and
        // does nothing when no frame arrived, so tests that expect silence can use this helper
        // too.
        EXPECT_EQ(t.received[i], with_transaction(expected_frame, static_cast<uint16_t>(i + 1))) << "send " << i;
    }
    return t;
}

}  // namespace

// ---------------------------------------------------------------- SpaceWire writes

TEST(TransportSpaceWireWrite, StatusZeroOnTheFirstTryIsOneSendAndOneRead) {
    // The scripted reply is canned, so the expected result is built with `answering`, which fits
    // it to the frame the bridge read. The length of 20 is the 12 bridge bytes plus an 8-byte
    // write reply.
    const Transaction t = run_spw(WRITE_WITH_REPLY, {{rmap_write_reply(0x00)}});
    EXPECT_EQ(t.received.size(), 1u);
    EXPECT_EQ(t.result, answering(t.received.back(), rmap_write_reply(0x00)));
    EXPECT_EQ(t.result.size(), 20u);
    EXPECT_NE(t.text.find("\texpecting reply of length 20 B...\n"), std::string::npos);
    EXPECT_EQ(t.text.find("status not confirmed"), std::string::npos);
}

// A reply with an error status is a well-formed answer, so the write is sent again instead of the
// wait going on. Three replies with status 3 and then one with status 0 make four sends and three
// retry messages.
TEST(TransportSpaceWireWrite, NonZeroStatusIsResentUntilConfirmed) {
    const Transaction t = run_spw(WRITE_WITH_REPLY, {{rmap_write_reply(0x03)},
                                                     {rmap_write_reply(0x03)},
                                                     {rmap_write_reply(0x03)},
                                                     {rmap_write_reply(0x00)}});
    EXPECT_EQ(t.received.size(), 4u);
    EXPECT_EQ(t.result, answering(t.received.back(), rmap_write_reply(0x00)));
    EXPECT_EQ(count_of(t.text, "SpaceWire status not confirmed (status == 3)! Retrying write.\n"), 3u);
}

// The eighth refusal is reported like the seven before it, which gives eight messages for eight
// sends. The result is then the last reply with its status 1, not an empty one, so a non-empty
// result alone does not tell a caller that the write was confirmed.
TEST(TransportSpaceWireWrite, StatusNeverConfirmedGivesUpAfterEightSendsWithTheLastReply) {
    const Transaction t = run_spw(WRITE_WITH_REPLY, std::vector<Reply>(8, Reply{rmap_write_reply(0x01)}));
    EXPECT_EQ(t.received.size(), 8u);
    EXPECT_EQ(t.result, answering(t.received.back(), rmap_write_reply(0x01)));
    EXPECT_EQ(count_of(t.text, "(status == 1)"), 8u);
}

// Silence is handled differently from an error status: the machine goes on reading for eight tries
// but does not send the write again. The 20 ms time-out keeps the eight waits short.
TEST(TransportSpaceWireWrite, NoReplyAtAllIsEightAttemptsButOneSend) {
    const Transaction t = run_spw(WRITE_WITH_REPLY, {}, 1, 20);
    EXPECT_EQ(t.received.size(), 1u);
    EXPECT_TRUE(t.result.empty());
    EXPECT_EQ(count_of(t.text, "got wrong reply size (0 B) on try "), 8u);
    std::size_t at = 0;
    for (int i = 0; i < 8; ++i) {
        // Each search starts where the previous one matched, so the tries must be reported in the
        // order 0 to 7. The assertion ends the test at the first missing try, since `npos` is no
        // use as the next starting point.
        at = t.text.find("got wrong reply size (0 B) on try " + std::to_string(i) + "!\n", at);
        ASSERT_NE(at, std::string::npos) << "try " << i;
    }
}

TEST(TransportSpaceWireWrite, ShortReplyThenEndOfStreamTakesTheBridgeDownWithoutResending) {
    // 12 bytes and then the end of stream: the bridge will answer nothing
    // more on this connection, so the write is not resent into it and the
    // remaining attempts and their pauses are not spent.
    const auto start = std::chrono::steady_clock::now();
    // Twelve bytes are as long as the bridge header alone, so the 20-byte reply cannot be
    // completed once the stream has ended.
    const Transaction t = run_spw(WRITE_WITH_REPLY, {{Bytes(12, 0x00), Reply::HALF_CLOSE}});
    EXPECT_EQ(t.received.size(), 1u);
    EXPECT_NE(t.text.find("got wrong reply size (12 B) on try 0!\n"), std::string::npos);
    EXPECT_EQ(t.text.find("on try 1!"), std::string::npos) << t.text;
    EXPECT_NE(t.text.find("connection closed by the far end; link down"), std::string::npos) << t.text;
    EXPECT_TRUE(t.result.empty());
    // The measured time covers all of `run_spw`, including the rig's set-up and the 30 ms pause,
    // so the limit has to leave room for those as well as for the single try.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
}

// The bridge has a reply ready for this frame, yet the result stays empty. The missing "attempt"
// text shows that no read was started for a command that does not ask for a reply.
TEST(TransportSpaceWireWrite, WriteWithoutReplyBitIsSentOnceAndNothingIsRead) {
    const Transaction t = run_spw(WRITE_WITHOUT_REPLY, {{rmap_write_reply(0x00)}});
    EXPECT_EQ(t.received.size(), 1u);
    EXPECT_TRUE(t.result.empty());
    EXPECT_EQ(t.text.find("expecting reply"), std::string::npos);
    EXPECT_EQ(t.text.find("attempt"), std::string::npos);
}

// ---------------------------------------------------------------- SpaceWire reads

TEST(TransportSpaceWireRead, ReplyOfTheExpectedSizeIsReturnedWhole) {
    // The 29 bytes are 12 from the bridge, a 12-byte reply header ending in its CRC, 4 of data and
    // 1 data CRC.
    const Bytes reply = rmap_read_reply({0xDE, 0xAD, 0xBE, 0xEF});
    ASSERT_EQ(reply.size(), 29u);
    const Transaction t = run_spw(READ_FOUR_BYTES, {{reply}});
    EXPECT_EQ(t.received.size(), 1u);
    EXPECT_EQ(t.result, answering(t.received.back(), reply));
    EXPECT_EQ(t.text.find("wrong reply size"), std::string::npos);
}

// Both rows get two attempts of 30 ms, and the number of requests shows whether the second was
// used. The size message is expected once per command, not once per attempt, so the silent row
// sends twice and still reports once.
TEST(TransportSpaceWireRead, WrongSizeIsReportedAndNothingIsReturned) {
    struct Row {
        const char* name;
        Reply reply;
        std::size_t result_size;
        std::size_t requests;  // a read is sent again while attempts remain and the bridge is up
    };
    // Three data bytes make a 28-byte reply, one short of the 29 expected. The end of stream
    // behind it takes the bridge down, so the second attempt is not sent. The silent row leaves
    // the link up and uses both.
    const std::vector<Row> rows = {
        {"short then closed", {rmap_read_reply({0x01, 0x02, 0x03}), Reply::HALF_CLOSE}, 0, 1},
        {"silent", {{}}, 0, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Transaction t = run_spw(READ_FOUR_BYTES, {row.reply}, 2, 30);
        EXPECT_EQ(t.received.size(), row.requests);
        EXPECT_EQ(t.result.size(), row.result_size);
        EXPECT_EQ(count_of(t.text, "got wrong reply size!\n"), 1u);
    }
}

// The deck has no command 0x99 for cdte. The lookup still hands back a command, and it is the
// machine that refuses it by type before anything reaches the bridge.
TEST(TransportTransaction, UnknownCommandIsUncommandableAndSendsNothing) {
    const Transaction t = run_spw(0x99, {});
    EXPECT_TRUE(t.result.empty());
    EXPECT_TRUE(t.received.empty());
    EXPECT_NE(t.text.find("uncommandable type!\n"), std::string::npos);
}

// ---------------------------------------------------------------- Ethernet and UART

TEST(TransportEthernet, ReadCommandSendsThePacketAndReadsTheReplyLength) {
    TransportRig rig;
    Bytes request;
    // The peer answers after it has read the whole two-byte request. Bytes sent earlier would
    // count as stale and be drained before the request went out.
    rig.housekeeping.start([&](PeerConnection& peer) {
        if (peer.read_exact(2, request)) peer.send({0x11, 0x22, 0x33, 0x44, 0x55});
    });
    CaptureStdout out;
    const Bytes result = rig.machine->sync_send_command_to_system(
        rig.manager(HOUSEKEEPING, 1, 200), rig.deck->get_command_for_sys_for_code(HOUSEKEEPING, 0x01));
    // `request` is written by the peer's handler, so it is compared after the peer has stopped.
    rig.housekeeping.stop();
    EXPECT_EQ(request, (Bytes{0x03, 0x10}));
    // Four bytes were asked for; the fifth stays on the link.
    EXPECT_EQ(result, (Bytes{0x11, 0x22, 0x33, 0x44}));
}

TEST(TransportEthernet, WriteCommandIsSentAndNothingIsRead) {
    TransportRig rig;
    Bytes sent;
    // The handler collects everything that arrives until the peer is stopped, so extra bytes
    // behind the command would show up in the comparison too.
    rig.housekeeping.start([&](PeerConnection& peer) { sent = peer.read_until_stopped(); });
    CaptureStdout out;
    const Bytes result = rig.machine->sync_send_command_to_system(
        rig.manager(HOUSEKEEPING, 1, 200), rig.deck->get_command_for_sys_for_code(HOUSEKEEPING, 0x02));
    // The call returns without waiting for an answer, so this pause gives the bytes time to reach
    // the peer before it is stopped.
    std::this_thread::sleep_for(milliseconds(30));
    rig.housekeeping.stop();
    EXPECT_TRUE(result.empty());
    EXPECT_EQ(sent, (Bytes{0x07, 0xF0, 0x01}));
    EXPECT_EQ(out.text().find("attempt"), std::string::npos);
}

TEST(TransportUart, ReadCommandWritesTheInstructionAndReadsTheReply) {
    TransportRig rig;
    Bytes request;
    // This thread plays the detector: it waits for the two instruction bytes and then answers. It
    // is joined before `request` is read.
    std::thread device([&] {
        request = rig.timepix_tty.read(2);
        rig.timepix_tty.write({0x4F, 0x4B, 0x0D, 0x0A});
    });
    CaptureStdout out;
    const Bytes result = rig.machine->sync_send_command_to_system(
        rig.manager(TIMEPIX, 1, 500), rig.deck->get_command_for_sys_for_code(TIMEPIX, 0x01));
    device.join();
    EXPECT_EQ(result, (Bytes{0x4F, 0x4B, 0x0D, 0x0A}));
    EXPECT_EQ(request, (Bytes{0x41, 0x42}));
    EXPECT_NE(out.text().find("waiting for 4 B response\n"), std::string::npos);
    EXPECT_NE(out.text().find("reply: 0x4f4b0d0a\n"), std::string::npos);
}

// Nothing answers on the line. The count of 2 given to the manager means two attempts in all, so
// two time-outs are reported before the closing failure message, and no "reply: " line is printed.
TEST(TransportUart, ReadWithoutReplyTimesOutToAnEmptyResult) {
    TransportRig rig;
    CaptureStdout out;
    const Bytes result = rig.machine->sync_send_command_to_system(
        rig.manager(TIMEPIX, 2, 30), rig.deck->get_command_for_sys_for_code(TIMEPIX, 0x01));
    EXPECT_TRUE(result.empty());
    const std::string text = out.text();
    EXPECT_EQ(count_of(text, "uart read timed out!\n"), 2u);
    EXPECT_NE(text.find("All TransportLayerMachine::read() attempts failed!\n"), std::string::npos);
    EXPECT_EQ(text.find("reply: "), std::string::npos);
}

TEST(TransportUart, FailedWriteTakesTheLineDownOnceAndLaterCommandsAreNotTried) {
    CaptureStdout out;
    TransportRig rig;
    // Closed behind the machine's back: the next write fails in the serial layer.
    rig.machine->local_serial_port.close();
    const Command command = rig.deck->get_command_for_sys_for_code(TIMEPIX, 0x02);
    // The first call finds the line still marked as up, fails in the write and takes the link
    // down. The second finds it down and does not try, which is why the failure count stays at 1.
    EXPECT_NO_THROW(rig.machine->sync_send_command_to_system(rig.manager(TIMEPIX), command));
    EXPECT_NO_THROW(rig.machine->sync_send_command_to_system(rig.manager(TIMEPIX), command));
    EXPECT_FALSE(rig.machine->link_up(LINK::TIMEPIX));
    EXPECT_EQ(rig.machine->link(LINK::TIMEPIX).failures, 1u);
    const std::string text = out.text();
    const std::string report = "timepix: timepix " + rig.timepix_uart->tty_path + ": Bad file descriptor; link down";
    ASSERT_NE(text.find(report), std::string::npos) << text;
    // The first and last positions of the report are the same, so it was printed exactly once.
    EXPECT_EQ(text.find(report), text.rfind(report));
}

// ---------------------------------------------------------------- read replies

namespace {

// A bridge-framed RMAP read reply carrying two data bytes, written out by hand.
const Bytes READ_REPLY_TWO_BYTES = {
    0x00, 0x00, 0x00, 0x00,  // bridge header: four zero bytes
    0x00, 0x00, 0x00, 0x00,  // bridge header: length of what follows,
    0x00, 0x00, 0x00, 0x0F,  //   8 bytes big-endian (15)
    0xFE, 0x01, 0x0D, 0x00,  // initiator, protocol, instruction, status
    0xFE, 0x00, 0x00, 0x00,  // target, transaction id (2), reserved
    0x00, 0x00, 0x02, 0x5A,  // data length (3) = 2, header CRC (not checked)
    0xCA, 0xFE, 0x77,        // data (2), data CRC (not checked)
};

// Writes the 24-bit data length, high byte first, into bytes 20 to 22: a length of 4 becomes 00 00
// 04. Bits above the lowest 24 are lost, and the reply must have at least 23 bytes. The header CRC
// is left as it was, which `get_reply_data` accepts.
Bytes with_length_field(Bytes reply, uint32_t length) {
    reply[20] = static_cast<uint8_t>(length >> 16);
    reply[21] = static_cast<uint8_t>(length >> 8);
    reply[22] = static_cast<uint8_t>(length);
    return reply;
}

}  // namespace

TEST(TransportReplyData, DataFieldIsTakenByItsLengthField) {
    TransportRig rig;
    CaptureStdout out;
    // The data starts at byte 24, right behind the header, and the length field of 2 selects CA FE
    // and leaves out the trailing 0x77. Passing the system or just its code must give the same
    // result.
    EXPECT_EQ(rig.machine->get_reply_data(READ_REPLY_TWO_BYTES, rig.system(CDTE)), (Bytes{0xCA, 0xFE}));
    EXPECT_EQ(rig.machine->get_reply_data(READ_REPLY_TWO_BYTES, CDTE), (Bytes{0xCA, 0xFE}));
    EXPECT_NE(out.text().find("\tlast header access: 24\n"), std::string::npos);
    EXPECT_NE(out.text().find("\n\tconverted data length field result: "), std::string::npos);
}

TEST(TransportReplyData, EdgesOfTheReplyLength) {
    struct Row {
        const char* name;
        Bytes reply;
        Bytes data;
        const char* message;
    };
    // Cut at 24 bytes the reply has its whole header and nothing behind it; cut at 25 it also has
    // the first data byte, 0xCA. Between them lies the shortest reply that is parsed.
    const Bytes first_24(READ_REPLY_TWO_BYTES.begin(), READ_REPLY_TWO_BYTES.begin() + 24);
    const Bytes first_25(READ_REPLY_TWO_BYTES.begin(), READ_REPLY_TWO_BYTES.begin() + 25);
    // A null message means that no error may be printed. In the last two rows the reply has 27
    // bytes, so 27 - 24 = 3 bytes follow the header. That count includes the data CRC, and a
    // length field asking for more gives an empty result instead of a read past the end.
    const std::vector<Row> rows = {
        {"24 bytes", first_24, {}, "message too short to parse!\n"},
        {"25 bytes, length 0", with_length_field(first_25, 0), {}, nullptr},
        // The data CRC may be missing: it is not checked.
        {"25 bytes, length 1", with_length_field(first_25, 1), {0xCA}, nullptr},
        {"length beyond the reply", with_length_field(READ_REPLY_TWO_BYTES, 4), {}, "but holds only 3!\n"},
        {"length field at its largest", with_length_field(READ_REPLY_TWO_BYTES, 0xFFFFFF), {}, "holds only 3!\n"},
    };
    TransportRig rig;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new capture for each row keeps an earlier row's message from satisfying a later check.
        CaptureStdout out;
        EXPECT_EQ(rig.machine->get_reply_data(row.reply, rig.system(CDTE)), row.data);
        if (row.message != nullptr) {
            EXPECT_NE(out.text().find(row.message), std::string::npos) << out.text();
        } else {
            EXPECT_EQ(out.text().find(utilities::ERROR_COLOUR), std::string::npos) << out.text();
        }
    }
}

TEST(TransportTransaction, SpaceWireCommandForASystemWithoutSpaceWireIsRefusedUnsent) {
    TransportRig rig;
    std::vector<Bytes> frames;
    std::mutex guard;
    rig.bridge.start(reply_table({}, frames, guard));
    CaptureStdout out;
    // The command belongs to cdte but is sent through the manager of housekeeping. The bridge is
    // up and listening, so a frame sent in spite of the mismatch would be recorded in `frames`.
    const Command spw_command = rig.deck->get_command_for_sys_for_code(CDTE, WRITE_WITH_REPLY);
    EXPECT_TRUE(rig.machine->sync_send_command_to_system(rig.manager(HOUSEKEEPING), spw_command).empty());
    std::this_thread::sleep_for(milliseconds(30));
    rig.bridge.stop();
    EXPECT_TRUE(frames.empty());
    EXPECT_NE(out.text().find("require spacewire interface to command housekeeping\n"), std::string::npos);
}
