// The simulated bridge and its RMAP targets, pinned with hand-written
// commands and replies: the worked read and write, the standard's error
// behaviour, write pointers in both byte orders, and a real loopback
// exchange.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "Bridge.h"
#include "Detectors.h"
#include "FrameContent.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::RmapTarget;

constexpr uint8_t KEY = 0x02;

// The RMAP CRC worked bit by bit, independent of any table.
uint8_t bitwise_crc(const Bytes& bytes, std::size_t from = 0, std::size_t to = std::string::npos) {
    uint8_t crc = 0;
    for (std::size_t i = from; i < std::min(to, bytes.size()); ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0xE0) : crc >> 1;
    }
    return crc;
}

// The worked example: path 03, reply path 00 00 00 02, logical addresses
// FE, key 02. Addressed read of 4 bytes at 0x800: 33 bytes.
const Bytes READ_COMMAND = {
    0x00, 0x00, 0x00, 0x00,  // bridge marker
    0x00, 0x00, 0x00, 0x00,  // bridge length, high word
    0x00, 0x00, 0x00, 0x15,  // bridge length 21
    0x03,                    // target path address
    0xFE, 0x01, 0x4D, KEY,   // target LA, protocol, instruction (read, reply, increment, 4-byte reply address), key
    0x00, 0x00, 0x00, 0x02,  // reply address
    0xFE, 0x00, 0x00, 0x00,  // initiator LA, transaction id, extended address
    0x00, 0x00, 0x08, 0x00,  // address 0x800
    0x00, 0x00, 0x04,        // data length 4
    0x38,                    // header CRC
};

// Write of 01 02 at 0x800 with instruction 7D (verified, reply,
// increment): 36 bytes.
const Bytes WRITE_COMMAND = {
    0x00, 0x00, 0x00, 0x00,  // bridge marker
    0x00, 0x00, 0x00, 0x00,  // bridge length, high word
    0x00, 0x00, 0x00, 0x18,  // bridge length 24
    0x03,                    // target path address
    0xFE, 0x01, 0x7D, KEY,   // target LA, protocol, instruction, key
    0x00, 0x00, 0x00, 0x02,  // reply address
    0xFE, 0x00, 0x00, 0x00,  // initiator LA, transaction id, extended address
    0x00, 0x00, 0x08, 0x00,  // address 0x800
    0x00, 0x00, 0x02,        // data length 2
    0xCE,                    // header CRC
    0x01, 0x02,              // data
    0x8E,                    // data CRC
};

// What the bridge answers the read when memory holds DE AD BE EF: 25 + 4.
const Bytes READ_REPLY = {
    0x00, 0x00, 0x00, 0x00,  // bridge marker
    0x00, 0x00, 0x00, 0x00,  // bridge length, high word
    0x00, 0x00, 0x00, 0x11,  // bridge length 17
    0xFE, 0x01, 0x0D, 0x00,  // initiator LA, protocol, reply instruction, status 0
    0xFE, 0x00, 0x00, 0x00,  // target LA, transaction id, reserved
    0x00, 0x00, 0x04,        // data length 4
    0x0E,                    // header CRC
    0xDE, 0xAD, 0xBE, 0xEF,  // data
    0x48,                    // data CRC
};

// The write's reply: 20 bytes, status at the fifth byte from the end.
const Bytes WRITE_REPLY = {
    0x00, 0x00, 0x00, 0x00,  // bridge marker
    0x00, 0x00, 0x00, 0x00,  // bridge length, high word
    0x00, 0x00, 0x00, 0x08,  // bridge length 8
    0xFE, 0x01, 0x3D, 0x00,  // initiator LA, protocol, reply instruction, status 0
    0xFE, 0x00, 0x00,        // target LA, transaction id
    0xAA,                    // header CRC
};

Bytes packet_of(const Bytes& frame) { return Bytes(frame.begin() + 12, frame.end()); }

std::vector<nlohmann::json> read_lines(const std::string& path) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

class BridgeTest : public ::testing::Test {
protected:
    std::string dir = test_support::make_temp_dir("sim-rmap");
    std::string transcript_path = dir + "/transcript.jsonl";
    boost::asio::io_context io;
    sim::SimContext context{std::chrono::steady_clock::now()};
    RmapTarget electronics;
    RmapTarget other;
    std::unique_ptr<sim::Bridge> bridge;

    void SetUp() override {
        ASSERT_TRUE(context.transcript.open(transcript_path));
        electronics.name = "cdtede";
        electronics.code = 0x02;
        electronics.path = {0x03};
        electronics.logical_address = 0xFE;
        electronics.key = KEY;
        electronics.table = {{0x8A, 0x4D, 0x800, true, 4}, {0x09, 0x7D, 0x900, false, 8}};
        other.name = "cmos1";
        other.path = {0x05};
        other.logical_address = 0xFE;
        other.key = 0x77;
        make_bridge();
    }
    void make_bridge() {
        bridge = std::make_unique<sim::Bridge>(io, context, std::vector<RmapTarget*>{&electronics, &other});
    }

    Bytes answer(const Bytes& frame) { return bridge->process(packet_of(frame), 0.0).frame; }
    nlohmann::json last_line() { return read_lines(transcript_path).back(); }
};

TEST_F(BridgeTest, HandBytesOfTheWorkedExampleAreThemselvesConsistent) {
    ASSERT_EQ(READ_COMMAND.size(), 33u);
    ASSERT_EQ(WRITE_COMMAND.size(), 36u);
    EXPECT_EQ(bitwise_crc(READ_COMMAND, 13, 32), READ_COMMAND[32]);
    EXPECT_EQ(bitwise_crc(WRITE_COMMAND, 13, 32), WRITE_COMMAND[32]);
    EXPECT_EQ(bitwise_crc({0x01, 0x02}), 0x8E);
    EXPECT_EQ(bitwise_crc(READ_REPLY, 12, 23), READ_REPLY[23]);
    EXPECT_EQ(bitwise_crc(WRITE_REPLY, 12, 19), WRITE_REPLY[19]);
    EXPECT_EQ(sim::rmap::crc(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x20);
}

TEST_F(BridgeTest, AddressedReadReturnsMemoryInA25PlusLReply) {
    electronics.memory.write(0x800, {0xDE, 0xAD, 0xBE, 0xEF});
    EXPECT_EQ(answer(READ_COMMAND), READ_REPLY);
    const auto line = last_line();
    EXPECT_EQ(line["event"], "rmap_read");
    EXPECT_EQ(line["device"], "bridge");
    EXPECT_EQ(line["system"], "cdtede");
    EXPECT_EQ(line["code"], 0x8A);
    EXPECT_EQ(line["address"], 0x800);
    EXPECT_EQ(line["length"], 4);
    EXPECT_EQ(line["status"], 0);
    EXPECT_EQ(line["reply_length"], 29);
}

TEST_F(BridgeTest, VerifiedIncrementingWriteWithReplyIsAnOrdinaryWrite) {
    EXPECT_EQ(answer(WRITE_COMMAND), WRITE_REPLY);
    EXPECT_EQ(electronics.memory.read(0x800, 2), (Bytes{0x01, 0x02}));
    const auto line = last_line();
    EXPECT_EQ(line["event"], "rmap_write");
    // 0x800 holds the status read, not a write of the table: matched by address.
    EXPECT_EQ(line["code"], 0x8A);
    EXPECT_EQ(line["reply_length"], 20);
}

TEST_F(BridgeTest, BadHeaderCrcIsDiscardedWithoutReply) {
    for (Bytes frame : {READ_COMMAND, WRITE_COMMAND}) {
        frame[32] ^= 0x01;
        EXPECT_TRUE(answer(frame).empty());
        EXPECT_EQ(last_line()["event"], "malformed");
        EXPECT_EQ(last_line()["detail"], "bad header CRC");
    }
    EXPECT_EQ(electronics.memory.read(0x800, 2), (Bytes{0x00, 0x00}));
}

// Packet types 0x80 and 0xC0 are reserved: such a packet is no command,
// and an answer would carry a reserved type (0x8D) itself.
TEST_F(BridgeTest, ReservedPacketTypeIsDiscardedWithoutReply) {
    for (const uint8_t instruction : {0xCD, 0x8D, 0xED}) {
        for (Bytes frame : {READ_COMMAND, WRITE_COMMAND}) {
            frame[15] = instruction;
            frame[32] = bitwise_crc(frame, 13, 32);
            EXPECT_TRUE(answer(frame).empty()) << int{instruction};
            EXPECT_EQ(last_line()["event"], "malformed");
            EXPECT_EQ(last_line()["detail"], "packet type is not a command (a reply or reserved)");
        }
    }
    EXPECT_EQ(electronics.memory.read(0x800, 2), (Bytes{0x00, 0x00}));
}

TEST_F(BridgeTest, BadKeyIsAnsweredWithStatus3AndNothingIsDone) {
    Bytes read = READ_COMMAND;
    read[16] = 0x55;
    read[32] = bitwise_crc(read, 13, 32);
    const Bytes read_error = {
        0x00, 0x00, 0x00, 0x00,  // bridge marker
        0x00, 0x00, 0x00, 0x00,  // bridge length, high word
        0x00, 0x00, 0x00, 0x0D,  // bridge length 13
        0xFE, 0x01, 0x0D, 0x03,  // initiator LA, protocol, instruction, status 3 invalid key
        0xFE, 0x00, 0x00, 0x00,  // target LA, transaction id, reserved
        0x00, 0x00, 0x00,        // data length 0
        0xCF,                    // header CRC
        0x00,                    // data CRC of no data
    };
    EXPECT_EQ(answer(read), read_error);

    Bytes write = WRITE_COMMAND;
    write[16] = 0x55;
    write[32] = bitwise_crc(write, 13, 32);
    const Bytes reply = answer(write);
    ASSERT_EQ(reply.size(), 20u);
    EXPECT_EQ(reply[reply.size() - 5], 0x03);
    EXPECT_EQ(reply[19], 0xFF);  // header CRC of the error reply
    EXPECT_EQ(electronics.memory.read(0x800, 2), (Bytes{0x00, 0x00}));
    EXPECT_EQ(last_line()["status"], 3);
}

TEST_F(BridgeTest, BadDataCrcIsAnsweredWithStatus4AndNotWritten) {
    Bytes write = WRITE_COMMAND;
    write[35] = 0x8F;
    const Bytes reply = answer(write);
    ASSERT_EQ(reply.size(), 20u);
    EXPECT_EQ(reply[15], 0x04);
    EXPECT_EQ(reply[19], 0xD9);
    EXPECT_EQ(electronics.memory.read(0x800, 2), (Bytes{0x00, 0x00}));
}

// Rows: what is changed in the worked write, and the status it must earn.
TEST_F(BridgeTest, OtherFaultsOfACommandEarnTheirStatus) {
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        uint8_t status;
    };
    const std::vector<Case> cases = {
        {"data shorter than its length", [](Bytes& f) { f.erase(f.begin() + 33); }, 5},
        {"more data than its length", [](Bytes& f) { f.insert(f.begin() + 34, 0x00); }, 6},
        {"read-modify-write", [](Bytes& f) { f[15] = 0x5D; }, 10},
        {"wrong logical address on a known path", [](Bytes& f) { f[13] = 0xFD; }, 12},
    };
    for (const Case& c : cases) {
        Bytes frame = WRITE_COMMAND;
        c.change(frame);
        frame[32] = bitwise_crc(frame, 13, 32);
        const Bytes reply = answer(frame);
        ASSERT_GE(reply.size(), 20u) << c.what;
        EXPECT_EQ(reply[15], c.status) << c.what;
        EXPECT_EQ(electronics.memory.read(0x800, 2), (Bytes{0x00, 0x00})) << c.what;
    }
}

TEST_F(BridgeTest, WriteWithoutReplyIsDoneSilently) {
    Bytes write = WRITE_COMMAND;
    write[15] = 0x65;  // write, increment, no verify, no reply
    write[32] = bitwise_crc(write, 13, 32);
    EXPECT_TRUE(answer(write).empty());
    EXPECT_EQ(electronics.memory.read(0x800, 2), (Bytes{0x01, 0x02}));
    EXPECT_TRUE(last_line()["status"].is_null());
}

TEST_F(BridgeTest, PacketsAreRoutedByPathAndLogicalAddress) {
    Bytes read = READ_COMMAND;
    read[12] = 0x05;  // the cmos1 path, its own key
    read[16] = 0x77;
    read[32] = bitwise_crc(read, 13, 32);
    other.memory.write(0x800, {0x11, 0x22, 0x33, 0x44});
    const Bytes reply = answer(read);
    ASSERT_EQ(reply.size(), 29u);
    EXPECT_EQ(Bytes(reply.begin() + 24, reply.begin() + 28), (Bytes{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(last_line()["system"], "cmos1");

    read[12] = 0x09;  // no such path
    EXPECT_TRUE(answer(read).empty());
    EXPECT_EQ(last_line()["event"], "malformed");
}

TEST_F(BridgeTest, ErrorWritesFaultAnswersTheFirstWritesWithItsStatus) {
    ASSERT_TRUE(context.plan.add_option("cdtede:error_writes=2,error_status=3", nullptr));
    EXPECT_EQ(answer(WRITE_COMMAND)[15], 3);
    EXPECT_EQ(answer(WRITE_COMMAND)[15], 3);
    EXPECT_EQ(electronics.memory.read(0x800, 2), (Bytes{0x00, 0x00}));
    EXPECT_EQ(answer(WRITE_COMMAND), WRITE_REPLY);
    EXPECT_EQ(electronics.memory.read(0x800, 2), (Bytes{0x01, 0x02}));
}

TEST_F(BridgeTest, ReplyFaultsShapeTheFrame) {
    ASSERT_TRUE(context.plan.add_option("cdtede:truncate=3", nullptr));
    ASSERT_TRUE(context.plan.add_option("bridge:corrupt_crc=1,drop_every=3", nullptr));
    electronics.memory.write(0x800, {0xDE, 0xAD, 0xBE, 0xEF});
    Bytes corrupted = READ_REPLY;
    corrupted[28] = 0xB7;  // data CRC 0x48 inverted
    corrupted.resize(corrupted.size() - 3);
    EXPECT_EQ(answer(READ_COMMAND), corrupted);
    EXPECT_EQ(answer(READ_COMMAND), corrupted);
    EXPECT_TRUE(answer(READ_COMMAND).empty());  // every third dropped
    const auto lines = read_lines(transcript_path);
    const auto dropped =
        std::find_if(lines.rbegin(), lines.rend(), [](const auto& l) { return l["event"] == "rmap_read"; });
    EXPECT_TRUE((*dropped)["status"].is_null());
    EXPECT_EQ(lines.back()["event"], "fault");
    EXPECT_EQ(lines.back()["detail"], "drop");
}

TEST(WritePointer, CmosKeepsItLeastSignificantFirstOthersMostSignificantFirst) {
    RmapTarget cmos;
    cmos.name = "cmos1";
    cmos.code = 0x0A;
    RmapTarget cdte;
    cdte.name = "cdte1";
    cdte.code = 0x03;
    // frame size 0x1000, ring at 0x120000 with 4 frames, pointer at 0x20
    const RingBufferParameters params(0x1000, 0x120000, 4, 0x20, 4, RING_BUFFER_TYPE_OPTIONS::PC);
    sim::RingWriter little(cmos, params, true);
    sim::RingWriter big(cdte, params, false);
    for (int i = 0; i < 2; ++i) {
        little.write_next();
        big.write_next();
    }
    // Second frame: slot 1 at 0x121000.
    EXPECT_EQ(cmos.memory.read(0x20, 4), (Bytes{0x00, 0x10, 0x12, 0x00}));
    EXPECT_EQ(cdte.memory.read(0x20, 4), (Bytes{0x00, 0x12, 0x10, 0x00}));
    const Bytes head = cmos.memory.read(0x121000, 10);
    EXPECT_EQ(head, (Bytes{'S', 'I', 'M', 'F', 0x0A, 0x00, 0x00, 0x00, 0x00, 0x01}));
    // Wrapping: frame 4 goes back to slot 0.
    little.write_next();
    little.write_next();
    little.write_next();
    EXPECT_EQ(cmos.memory.read(0x20, 4), (Bytes{0x00, 0x00, 0x12, 0x00}));
    EXPECT_TRUE(sim::check_frame(cmos.memory.read(0x120000, 0x1000), 0x0A, 0).ok);
}

TEST(WritePointer, AsymmetricAddressShowsTheByteOrder) {
    RmapTarget cmos;
    const RingBufferParameters params(0x10, 0x01020304, 1, 0x0, 4, RING_BUFFER_TYPE_OPTIONS::QL);
    sim::RingWriter little(cmos, params, true);
    sim::RingWriter big(cmos, params, false);
    EXPECT_EQ(little.pointer_bytes(0x01020304), (Bytes{0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(big.pointer_bytes(0x01020304), (Bytes{0x01, 0x02, 0x03, 0x04}));
}

// Reads exactly n bytes or gives up after the socket's receive time-out.
Bytes read_exactly(int fd, std::size_t n) {
    Bytes out(n);
    std::size_t have = 0;
    while (have < n) {
        const ssize_t got = ::recv(fd, out.data() + have, n - have, 0);
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    out.resize(have);
    return out;
}

TEST_F(BridgeTest, AnswersBackToBackFramesOverLoopback) {
    std::string error;
    ASSERT_TRUE(bridge->open("127.0.0.1", 0, &error)) << error;
    std::thread runner([this] { io.run(); });
    electronics.memory.write(0x800, {0xDE, 0xAD, 0xBE, 0xEF});

    boost::asio::io_context client_io;
    boost::asio::ip::tcp::socket client(client_io);
    client.connect({boost::asio::ip::make_address("127.0.0.1"), bridge->server.port()});
    timeval limit{5, 0};  // only catches a hang
    setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Bytes both = READ_COMMAND;
    both.insert(both.end(), WRITE_COMMAND.begin(), WRITE_COMMAND.end());
    boost::asio::write(client, boost::asio::buffer(both));
    EXPECT_EQ(read_exactly(client.native_handle(), READ_REPLY.size()), READ_REPLY);
    EXPECT_EQ(read_exactly(client.native_handle(), WRITE_REPLY.size()), WRITE_REPLY);
    client.close();

    io.stop();
    runner.join();
    const auto lines = read_lines(transcript_path);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0]["event"], "connect");
    EXPECT_EQ(lines[1]["event"], "rmap_read");
    EXPECT_EQ(lines[2]["event"], "rmap_write");
}

}  // namespace
