// A reply is taken only when it answers the request just sent: RMAP replies
// with a bad CRC, a foreign header or an error status are refused and the
// request is sent again; bytes an earlier exchange left on a stream link are
// drained before the next request, or on a bridge whose last reply answered,
// refused as a reply; a stream reply cut short is no reply.
#include <gtest/gtest.h>

#include "support/TestSupport.h"
#include "support/TransportRig.h"

using namespace transport_test;
using test_support::CaptureStdout;

namespace {

constexpr uint8_t WRITE_WITH_REPLY = 0x10;
constexpr uint8_t READ_FOUR_BYTES = 0x12;

const Bytes DATA = {0xDE, 0xAD, 0xBE, 0xEF};

// Reply offsets, counted here rather than taken from the program: 12 bridge
// bytes, then initiator 12, protocol 13, instruction 14, status 15, target
// 16, transaction id 17-18; a read reply's header CRC is at 23, a write
// reply's at 19.
Bytes with_header_crc(Bytes reply, std::size_t crc_at) {
    reply[crc_at] = config::spw::spw_calculate_crc_uint_F(
        Bytes(reply.begin() + 12, reply.begin() + static_cast<std::ptrdiff_t>(crc_at)));
    return reply;
}

Bytes changed(Bytes reply, std::size_t at, uint8_t value, std::size_t crc_at) {
    reply[at] = value;
    return with_header_crc(reply, crc_at);
}

Bytes flipped(Bytes reply, std::size_t at) {
    reply[at] ^= 0xFF;
    return reply;
}

struct Exchange {
    Bytes result;
    Bytes last_request;  // as it reached the bridge
    std::size_t requests = 0;
    std::string text;
    ExchangeCounters counters;
};

// One cdte command through a bridge that answers its n-th request with
// replies[n], after first putting `stale` on the link unasked.
Exchange run(uint8_t code, std::vector<Bytes> replies, const Bytes& stale = {}, uint32_t retries = 2) {
    TransportRig rig;
    std::mutex guard;
    std::vector<Bytes> received;
    std::atomic<bool> stale_sent{false};
    rig.bridge.start([&](PeerConnection& peer) {
        peer.send(stale);
        stale_sent = true;
        for (std::size_t i = 0;; ++i) {
            Bytes frame;
            if (!peer.read_frame(frame)) return;
            {
                std::lock_guard<std::mutex> lock(guard);
                received.push_back(frame);
            }
            if (i < replies.size()) peer.send(answering(frame, replies[i]));
        }
    });
    while (!stale_sent) std::this_thread::sleep_for(milliseconds(1));
    std::this_thread::sleep_for(milliseconds(20));  // the stale bytes reach the machine's socket
    SystemManager& manager = rig.manager(CDTE, retries, 100);
    Exchange e;
    {
        CaptureStdout out;
        e.result = rig.machine->sync_send_command_to_system(manager, rig.deck->get_command_for_sys_for_code(CDTE, code));
        std::this_thread::sleep_for(milliseconds(30));
        e.text = out.text();
    }
    rig.bridge.stop();
    e.requests = received.size();
    if (!received.empty()) e.last_request = received.back();
    e.counters = manager.counters;
    return e;
}

}  // namespace

TEST(TransportReplyChecks, ReadReplyThatDoesNotAnswerIsRefusedAndTheRequestResent) {
    struct Row {
        const char* name;
        Bytes first;
        const char* problem;
        bool status = false;
    };
    const Bytes good = rmap_read_reply(DATA);
    const std::vector<Row> rows = {
        {"bad header CRC", flipped(good, 23), "header CRC"},
        {"bad data CRC", flipped(good, good.size() - 1), "data CRC"},
        {"wrong initiator", rmap_read_reply(DATA, 0x00, 0x20), "initiator logical address 0x20 where 0xFE"},
        {"wrong target", rmap_read_reply(DATA, 0x00, 0xFE, 0x33), "target logical address 0x33 where 0xFE"},
        {"instruction of a write", changed(good, 14, 0x2C, 23), "instruction 0x2C where 0x0D"},
        {"still a command", changed(good, 14, 0x4D, 23), "instruction 0x4D where 0x0D"},
        {"not RMAP", changed(good, 13, 0x02, 23), "protocol identifier 0x02"},
        {"data length of another read", changed(good, 22, 0x05, 23), "data length 0x000005 where 0x000004"},
        {"bridge length wrong", flipped(good, 11), "bridge header"},
        {"error status", rmap_read_reply(DATA, 0x03), "answered with RMAP status 3", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(row.first.size(), good.size());
        const Exchange e = run(READ_FOUR_BYTES, {row.first, good});
        EXPECT_EQ(e.result, answering(e.last_request, good));
        EXPECT_EQ(e.requests, 2u);
        EXPECT_NE(e.text.find(row.problem), std::string::npos) << e.text;
        EXPECT_EQ(e.counters.bad_replies, row.status ? 0u : 1u);
        EXPECT_EQ(e.counters.status_errors, row.status ? 1u : 0u);
    }
}

TEST(TransportReplyChecks, LostReadReplyIsRecoveredBySendingTheReadAgain) {
    const Bytes good = rmap_read_reply(DATA);
    const Exchange e = run(READ_FOUR_BYTES, {{}, good});
    EXPECT_EQ(e.result, answering(e.last_request, good));
    EXPECT_EQ(e.requests, 2u);
    EXPECT_EQ(e.counters.timeouts, 1u);
}

TEST(TransportReplyChecks, NoValidReplyWithinTheAttemptsGivesNothing) {
    const Bytes bad = flipped(rmap_read_reply(DATA), 28);
    const Exchange e = run(READ_FOUR_BYTES, {bad, bad});
    EXPECT_TRUE(e.result.empty());
    EXPECT_EQ(e.requests, 2u);
    EXPECT_EQ(e.counters.bad_replies, 2u);
    EXPECT_NE(e.text.find("All TransportLayerMachine::read() attempts failed!\n"), std::string::npos);
}

TEST(TransportReplyChecks, WriteReplyThatDoesNotAnswerConfirmsNothing) {
    struct Row {
        const char* name;
        Bytes first;
        const char* problem;
    };
    const Bytes good = rmap_write_reply(0x00);
    const std::vector<Row> rows = {
        {"bad header CRC", flipped(good, 19), "header CRC"},
        {"wrong target", rmap_write_reply(0x00, 0xFE, 0x41), "target logical address 0x41"},
        {"reply to a read", changed(good, 14, 0x0D, 19), "instruction 0x0D where 0x2C"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Exchange e = run(WRITE_WITH_REPLY, {row.first, good});
        EXPECT_EQ(e.result, answering(e.last_request, good));
        EXPECT_EQ(e.requests, 2u);
        EXPECT_NE(e.text.find(row.problem), std::string::npos) << e.text;
        EXPECT_EQ(e.counters.bad_replies, 1u);
    }
}

TEST(TransportReplyChecks, StaleBytesOnTheBridgeAreDrainedBeforeTheRequest) {
    struct Row {
        const char* name;
        Bytes stale;
    };
    // A late reply of the same length is the case a length check alone
    // would take for the answer.
    const std::vector<Row> rows = {
        {"late reply of the same read", rmap_read_reply({0x01, 0x02, 0x03, 0x04})},
        {"rest of a longer reply", Bytes(7, 0xAA)},
    };
    const Bytes good = rmap_read_reply(DATA);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Exchange e = run(READ_FOUR_BYTES, {good}, row.stale);
        EXPECT_EQ(e.result, answering(e.last_request, good));
        EXPECT_EQ(e.requests, 1u);
        EXPECT_EQ(e.counters.stale_drains, 1u);
        EXPECT_EQ(e.counters.stale_bytes, row.stale.size());
        EXPECT_NE(e.text.find("discarded " + std::to_string(row.stale.size()) + " stale bytes on bridge 127.0.0.1:"),
                  std::string::npos)
            << e.text;
        EXPECT_NE(e.text.find("before a request of cdte1\n"), std::string::npos);
    }
}

// After a reply that answered, the next request is sent without looking for
// stale bytes first; bytes the bridge put behind that reply must then be
// refused as a reply, never taken for the next command's answer.
TEST(TransportReplyChecks, BytesBehindAnAnsweringReplyAreNotTakenForTheNextAnswer) {
    TransportRig rig;
    const Bytes first = rmap_read_reply(DATA);
    const Bytes second = rmap_read_reply({0x01, 0x02, 0x03, 0x04});
    std::mutex guard;
    std::vector<Bytes> received;
    rig.bridge.start([&](PeerConnection& peer) {
        for (std::size_t i = 0;; ++i) {
            Bytes frame;
            if (!peer.read_frame(frame)) return;
            {
                std::lock_guard<std::mutex> lock(guard);
                received.push_back(frame);
            }
            Bytes reply = answering(frame, i == 0 ? first : second);
            if (i == 0) reply.insert(reply.end(), 7, 0xAA);  // glued behind the answer
            peer.send(reply);
        }
    });
    SystemManager& manager = rig.manager(CDTE, 2, 100);
    const Command& command = rig.deck->get_command_for_sys_for_code(CDTE, READ_FOUR_BYTES);
    CaptureStdout out;
    const Bytes one = rig.machine->sync_send_command_to_system(manager, command);
    const Bytes two = rig.machine->sync_send_command_to_system(manager, command);
    rig.bridge.stop();
    ASSERT_GE(received.size(), 2u);
    EXPECT_EQ(one, answering(received[0], first));
    EXPECT_EQ(two, answering(received.back(), second)) << out.text();
    // The stray bytes cost the second command one attempt at most.
    EXPECT_LE(received.size(), 3u);
    EXPECT_LE(manager.counters.bad_replies, 1u) << out.text();
}

TEST(TransportReplyChecks, StaleBytesOnTheBoardAndTheTimepixLineAreDrained) {
    TransportRig rig;
    // Board: a late answer to an earlier poll is waiting; the answer to
    // this one comes after the request.
    Bytes board_request;
    rig.housekeeping.start([&](PeerConnection& peer) {
        peer.send({0x99, 0x99, 0x99, 0x99});
        if (peer.read_exact(2, board_request)) peer.send({0x11, 0x22, 0x33, 0x44});
    });
    rig.timepix_tty.write({0x58, 0x58});
    std::thread timepix([&] {
        if (rig.timepix_tty.read(2).size() == 2) rig.timepix_tty.write({0x4F, 0x4B, 0x0D, 0x0A});
    });
    std::this_thread::sleep_for(milliseconds(50));
    CaptureStdout out;
    SystemManager& board = rig.manager(HOUSEKEEPING, 1, 500);
    EXPECT_EQ(rig.machine->sync_send_command_to_system(board, rig.deck->get_command_for_sys_for_code(HOUSEKEEPING, 0x01)),
              (Bytes{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(board.counters.stale_bytes, 4u);
    SystemManager& detector = rig.manager(TIMEPIX, 1, 500);
    EXPECT_EQ(rig.machine->sync_send_command_to_system(detector, rig.deck->get_command_for_sys_for_code(TIMEPIX, 0x01)),
              (Bytes{0x4F, 0x4B, 0x0D, 0x0A}));
    timepix.join();
    rig.housekeeping.stop();
    EXPECT_EQ(detector.counters.stale_bytes, 2u);
    EXPECT_EQ(count_of(out.text(), " stale bytes on "), 2u) << out.text();
}

TEST(TransportReplyChecks, BoardReplyCutShortIsNoReply) {
    TransportRig rig;
    rig.housekeeping.start([&](PeerConnection& peer) {
        Bytes request;
        if (peer.read_exact(2, request)) peer.send({0x11, 0x22});
        peer.shutdown_write();
    });
    CaptureStdout out;
    SystemManager& board = rig.manager(HOUSEKEEPING, 1, 200);
    EXPECT_TRUE(rig.machine
                    ->sync_send_command_to_system(board, rig.deck->get_command_for_sys_for_code(HOUSEKEEPING, 0x01))
                    .empty());
    rig.housekeeping.stop();
    EXPECT_EQ(board.counters.bad_replies, 1u);
    EXPECT_NE(out.text().find("refused reply of 2 B from housekeeping"), std::string::npos) << out.text();
}

TEST(TransportReplyChecks, LateBoardReplyIsWaitedForAndNeverTakenForTheNextPoll) {
    // The board has no header to tell replies apart: its answer to the first
    // poll comes after that exchange gave up, just when the second poll
    // would be waiting.
    TransportRig rig;
    rig.housekeeping.start(
        board_answering_first_late(milliseconds(250), {0xAA, 0xAA, 0xAA, 0xAA}, {0x11, 0x22, 0x33, 0x44}));
    const Command poll = rig.deck->get_command_for_sys_for_code(HOUSEKEEPING, 0x01);
    SystemManager& board = rig.manager(HOUSEKEEPING, 1, 200);
    CaptureStdout out;
    EXPECT_TRUE(rig.machine->sync_send_command_to_system(board, poll).empty());
    EXPECT_EQ(rig.machine->sync_send_command_to_system(board, poll), (Bytes{0x11, 0x22, 0x33, 0x44}));
    rig.housekeeping.stop();
    EXPECT_EQ(board.counters.stale_bytes, 4u);
    EXPECT_NE(out.text().find("discarded 4 stale bytes on housekeeping"), std::string::npos) << out.text();
}

// A reply that carries another transaction identifier answers an earlier
// command (one that timed out, a ground command's): it is dropped and
// counted, and the exchange goes on waiting for its own reply in the same
// attempt, whatever the stale one's length.
TEST(TransportReplyChecks, StaleReplyIsDroppedAndTheWaitGoesOnForItsOwn) {
    struct Row {
        const char* name;
        Bytes stale;           // sent, as written, right after the request
        bool own_follows;      // the request's own reply comes behind it
        std::size_t requests;  // without its own reply the attempt times out and the read is sent again
    };
    const std::vector<Row> rows = {
        {"late reply of the same read", rmap_read_reply({0x01, 0x02, 0x03, 0x04}), true, 1},
        {"late reply of a write", rmap_write_reply(0x00), true, 1},
        {"late reply of a longer read", rmap_read_reply(Bytes(5000, 0x5A)), true, 1},
        {"only the late reply", rmap_read_reply({0x01, 0x02, 0x03, 0x04}), false, 2},
    };
    const Bytes good = rmap_read_reply(DATA);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TransportRig rig;
        std::vector<Bytes> received;
        rig.bridge.start([&](PeerConnection& peer) {
            for (std::size_t i = 0;; ++i) {
                Bytes frame;
                if (!peer.read_frame(frame)) return;
                received.push_back(frame);
                if (i == 0) peer.send(row.stale);
                if (i > 0 || row.own_follows) peer.send(answering(frame, good));
            }
        });
        SystemManager& manager = rig.manager(CDTE, 2, 100);
        Bytes result;
        std::string text;
        {
            CaptureStdout out;
            result = rig.machine->sync_send_command_to_system(manager,
                                                              rig.deck->get_command_for_sys_for_code(CDTE, READ_FOUR_BYTES));
            text = out.text();
        }
        rig.bridge.stop();
        ASSERT_EQ(received.size(), row.requests);
        EXPECT_EQ(result, answering(received.back(), good));
        EXPECT_EQ(manager.counters.stale_replies, 1u);
        EXPECT_EQ(rig.machine->rmap().counters.stale_replies, 1u);
        EXPECT_EQ(manager.counters.bad_replies, 0u);
        EXPECT_EQ(manager.counters.timeouts, row.own_follows ? 0u : 1u);
        EXPECT_EQ(count_of(text, "dropped stale reply on bridge 127.0.0.1:"), 1u) << text;
        EXPECT_NE(text.find("for cdte1: transaction identifier 0 where 1 was awaited\n"), std::string::npos) << text;
    }
}
