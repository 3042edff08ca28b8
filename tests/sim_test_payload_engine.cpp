// The whole simulator started on the example configuration (with ports
// and run directory of its own), spoken to the way the program speaks to
// it: RMAP over the bridge, table packets to the housekeeping board, byte
// strings on the Timepix pty; and the program payload-sim around it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "ConfigGen.h"
#include "FrameContent.h"
#include "PayloadSim.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using boost::asio::ip::tcp;


// Bytes enter at the low end and shift right, so 0xE0 is the polynomial with its bits reversed.
// The start value is 0 and nothing is inverted at the end, so an empty input gives 0. Worked by
// hand, the single byte 01 becomes E0 on the first bit, shifts down to 07 by the sixth, then E3,
// and ends as 91. It is written out bit by bit here so that the expected checksum does not come
// from the simulator's own code.
uint8_t bitwise_crc(const Bytes& bytes) {
    uint8_t crc = 0;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0xE0) : crc >> 1;
    }
    return crc;
}

// Appends the low width bytes of value, most significant first; higher bytes are dropped. 0x1000
// in width 4 becomes 00 00 10 00.
void put_be(Bytes& out, uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// An RMAP command in a bridge frame, built by hand: path, then target LA,
// protocol 01, instruction, key, reply address 00 00 00 01, initiator FE,
// transaction 00 00, extended address 00, address, length, header CRC,
// and for a write the data and its CRC.
Bytes hand_command(uint8_t path, uint8_t logical, uint8_t instruction, uint8_t key, uint32_t address,
                   uint32_t length, const Bytes& data = {}) {
    // Twelve fixed bytes here, then four of address, three of length and one CRC make the 20-byte
    // header. The path byte is added afterwards because the header CRC must not cover it.
    Bytes header = {logical, 0x01, instruction, key, 0x00, 0x00, 0x00, 0x01, 0xFE, 0x00, 0x00, 0x00};
    put_be(header, address, 4);
    // With data the length argument is ignored and the real size goes into the header, so a write
    // cannot announce a wrong length; a read passes the number of bytes it wants back.
    put_be(header, data.empty() ? length : data.size(), 3);
    header.push_back(bitwise_crc(header));
    Bytes packet = {path};
    packet.insert(packet.end(), header.begin(), header.end());
    if (!data.empty()) {
        packet.insert(packet.end(), data.begin(), data.end());
        packet.push_back(bitwise_crc(data));
    }
    // The bridge prefix is four zero bytes and an eight-byte count of what follows, path byte
    // included. A read carries 1 + 20 = 21 bytes, so its whole frame has 33; a write of four bytes
    // carries 26 and has 38.
    Bytes frame = {0x00, 0x00, 0x00, 0x00};
    put_be(frame, packet.size(), 8);
    frame.insert(frame.end(), packet.begin(), packet.end());
    return frame;
}

// Each transcript line must be a whole JSON value, as parse throws on a blank or half-written one.
// The tests therefore call this after simulator.stop(). A file that cannot be opened gives an
// empty list.
std::vector<nlohmann::json> read_lines(const std::string& path) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// A blocking TCP connection to one of the simulated devices. The constructor throws
// boost::system::system_error when the connection is refused, which the outage and refusal tests
// rely on.
class Client {
public:
    Client(const std::string& address, uint16_t port) : socket(io) {
        socket.connect({boost::asio::ip::make_address(address), port});
        timeval limit{5, 0};  // only catches a hang
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    void send(const Bytes& bytes) { boost::asio::write(socket, boost::asio::buffer(bytes)); }
    // Collects up to n bytes over as many reads as TCP needs. End of stream, an error and the
    // receive limit all end the loop early and give a shorter result, so callers check the size.
    Bytes receive(std::size_t n) {
        Bytes out(n);
        std::size_t have = 0;
        while (have < n) {
            const ssize_t got = ::recv(socket.native_handle(), out.data() + have, n - have, 0);
            if (got <= 0) break;
            have += static_cast<std::size_t>(got);
        }
        out.resize(have);
        return out;
    }
    // True when nothing more arrives within wait.
    bool quiet(std::chrono::milliseconds wait) {
        // The whole wait goes into the microseconds field, so it must stay below one second; 100
        // ms becomes 100000. Zero would mean no limit at all. The new limit stays on the socket
        // and also bounds later receive calls.
        timeval limit{0, static_cast<suseconds_t>(wait.count() * 1000)};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        uint8_t byte;
        // End of stream counts as quiet too, and a byte that does arrive is consumed.
        return ::recv(socket.native_handle(), &byte, 1, 0) <= 0;
    }

private:
    boost::asio::io_context io;
    tcp::socket socket;
};

// What a reply's data field holds (25 + L bytes, data from offset 24).
Bytes data_of(const Bytes& reply) {
    // In front of the data stand 12 bridge bytes and the 12-byte RMAP reply header, and behind it
    // one CRC byte: a 29-byte reply holds 4 data bytes. A reply that is too short gives an empty
    // result, which then fails the comparison with the expected bytes.
    if (reply.size() < 25) return {};
    return Bytes(reply.begin() + 24, reply.end() - 1);
}

// Gives every test a run directory, a derived configuration and default options. The tests start
// their own simulators, since each needs different faults or timing. dir must stay declared before
// config_path, which is built from it.
class Simulated : public ::testing::Test {
protected:
    std::string dir = test_support::make_temp_dir("sim-engine");
    std::string config_path = dir + "/payload.json";
    nlohmann::json config;

    void SetUp() override {
        // options() and the child program use config_path, so the derived file has to be exactly
        // there.
        ASSERT_EQ(test_support::derived_config(dir), config_path);
        config = test_support::read_json_file(config_path);
    }

    // The reference points into config and holds only while config is left unchanged. An unknown
    // name throws, which fails the test.
    const nlohmann::json& system(const std::string& name) {
        for (const auto& s : config) {
            if (s["name"] == name) return s;
        }
        throw std::runtime_error("no system " + name);
    }
    uint16_t port(const std::string& name) { return system(name)["ethernet_interface"]["port"].get<uint16_t>(); }

    sim::SimulatorOptions options() {
        sim::SimulatorOptions o;
        o.config_path = config_path;
        o.transcript_path = dir + "/transcript.jsonl";
        // A minute is far longer than these tests take, so pointers and frame counters stand still
        // unless a test calls write_next_frame or sets a shorter period.
        o.frame_period_ms = 60000;  // frames are written by the test
        o.quiet_load = true;
        return o;
    }
};

// One connection serves several detectors: the path and logical address in each command choose
// which one answers, so cmos2 is read over the socket opened on cdte1's port.
TEST_F(Simulated, BridgeAnswersWritePointerAndFrameReads) {
    sim::PayloadSimulator simulator(options());
    std::string error;
    ASSERT_TRUE(simulator.start(&error)) << error;
    Client bridge("127.0.0.2", port("cdte1"));

    // cdte1: path 02, logical address 41, key 02; pointer at 0x1000.
    bridge.send(hand_command(0x02, 0x41, 0x4D, 0x02, 0x1000, 4));
    const Bytes pointer_reply = bridge.receive(29);
    ASSERT_EQ(pointer_reply.size(), 29u);
    // Offset 15 is the RMAP status byte: 12 bridge bytes, then the fourth byte of the reply
    // header. Zero means success.
    EXPECT_EQ(pointer_reply[15], 0x00);
    EXPECT_EQ(data_of(pointer_reply), (Bytes{0x00, 0x10, 0x00, 0x00}));  // frame 0 at the ring's start

    // The frame, as the program reads it: four blocks of 1024.
    Bytes frame;
    // The reads start at 0x100000, 0x100400, 0x100800 and 0x100C00. Together they cover 4096
    // bytes, or 0x1000, which is the step the pointer makes below.
    for (uint32_t block = 0; block < 4; ++block) {
        bridge.send(hand_command(0x02, 0x41, 0x4D, 0x02, 0x100000 + block * 1024, 1024));
        const Bytes reply = bridge.receive(25 + 1024);
        ASSERT_EQ(reply.size(), 25u + 1024);
        const Bytes data = data_of(reply);
        frame.insert(frame.end(), data.begin(), data.end());
    }
    const sim::FrameCheck check = sim::check_frame(frame, 0x09, 0);
    EXPECT_TRUE(check.ok) << check.problem;
    EXPECT_EQ(check.counter, 0u);

    // The next frame moves the pointer one slot on.
    EXPECT_EQ(simulator.write_next_frame("cdte1", RING_BUFFER_TYPE_OPTIONS::PC), 1);
    bridge.send(hand_command(0x02, 0x41, 0x4D, 0x02, 0x1000, 4));
    EXPECT_EQ(data_of(bridge.receive(29)), (Bytes{0x00, 0x10, 0x10, 0x00}));

    // cmos2 keeps its pointer least significant byte first: 0x00201000.
    simulator.write_next_frame("cmos2", RING_BUFFER_TYPE_OPTIONS::QL);
    // Byte order matters here: read most significant byte first, the same answer would be
    // 0x00102000, an address in the wrong place.
    bridge.send(hand_command(0x07, 0x51, 0x4D, 0x03, 0x1004, 4));
    EXPECT_EQ(data_of(bridge.receive(29)), (Bytes{0x00, 0x10, 0x20, 0x00}));

    simulator.stop();
    const auto lines = read_lines(dir + "/transcript.jsonl");
    const auto first_read =
        std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l["event"] == "rmap_read"; });
    ASSERT_NE(first_read, lines.end());
    EXPECT_EQ((*first_read)["system"], "cdte1");
    // A read of the write pointer belongs to no command code, so the transcript has null here,
    // while the register reads of the next test are logged with theirs.
    EXPECT_TRUE((*first_read)["code"].is_null());
    EXPECT_EQ((*first_read)["address"], 0x1000);
    EXPECT_EQ((*first_read)["reply_length"], 29);
}

TEST_F(Simulated, RegistersBehindCommandsAnswerAndWritesLand) {
    sim::SimulatorOptions o = options();
    o.absent_canisters = {2};
    sim::PayloadSimulator simulator(o);
    std::string error;
    ASSERT_TRUE(simulator.start(&error)) << error;
    Client bridge("127.0.0.2", port("cdte1"));

    // cdtede 0x8A: canister status at 0x100, four bytes.
    bridge.send(hand_command(0x01, 0x40, 0x4D, 0x02, 0x100, 4));
    // One byte per canister, 1 to 4 from the left, 01 for present. Canister 2 was absent from the
    // start; the two calls below bring it back and take out 4, and the next read must show both at
    // once.
    EXPECT_EQ(data_of(bridge.receive(29)), (Bytes{0x01, 0x00, 0x01, 0x01}));
    ASSERT_TRUE(simulator.set_canister_present(2, true));
    ASSERT_TRUE(simulator.set_canister_present(4, false));
    bridge.send(hand_command(0x01, 0x40, 0x4D, 0x02, 0x100, 4));
    EXPECT_EQ(data_of(bridge.receive(29)), (Bytes{0x01, 0x01, 0x01, 0x00}));

    // cmos1 0xA0 line time and cdte1 0xBF housekeeping: something non-zero.
    for (auto [path, logical, key, address, length] :
         {std::tuple{0x06, 0x50, 0x03, 0x100u, 4u}, std::tuple{0x02, 0x41, 0x02, 0x400u, 32u}}) {
        bridge.send(hand_command(path, logical, 0x4D, key, address, length));
        const Bytes data = data_of(bridge.receive(25 + length));
        // The size has to be asserted first, because an empty answer would also differ from a row
        // of zeros.
        ASSERT_EQ(data.size(), length);
        EXPECT_NE(data, Bytes(length, 0x00));
    }

    // cdtede 0x09, a start-up write: answered in 20 bytes, status 0, and in memory.
    bridge.send(hand_command(0x01, 0x40, 0x6D, 0x02, 0x200, 0, {0x00, 0x00, 0x00, 0x01}));
    const Bytes reply = bridge.receive(20);
    ASSERT_EQ(reply.size(), 20u);
    // Fifth from the end of 20 bytes is offset 15, the same place the status has in a read reply.
    EXPECT_EQ(reply[reply.size() - 5], 0x00);
    EXPECT_EQ(simulator.read_memory("cdtede", 0x200, 4), (Bytes{0x00, 0x00, 0x00, 0x01}));
    simulator.stop();

    const auto lines = read_lines(dir + "/transcript.jsonl");
    std::vector<int> codes;
    for (const auto& l : lines) {
        // Only cdtede's coded exchanges are kept, so the cmos1 and cdte1 reads in between do not
        // disturb the expected order.
        if (l["system"] == "cdtede" && !l["code"].is_null()) codes.push_back(l["code"]);
    }
    EXPECT_EQ(codes, (std::vector<int>{0x8A, 0x8A, 0x09}));
}

TEST_F(Simulated, FramesAndLiveRegistersMoveWithTheFramePeriod) {
    sim::SimulatorOptions o = options();
    o.frame_period_ms = 20;
    sim::PayloadSimulator simulator(o);
    std::string error;
    ASSERT_TRUE(simulator.start(&error)) << error;
    Client bridge("127.0.0.2", port("cdte1"));
    auto read = [&bridge](uint32_t address, uint32_t length) {
        bridge.send(hand_command(0x06, 0x50, 0x4D, 0x03, address, length));  // cmos1
        return data_of(bridge.receive(25 + length));
    };
    const Bytes pointer = read(0x1000, 4);
    const Bytes housekeeping = read(0x400, 32);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);  // only catches a hang
    // The count is taken after the two reference reads, so the frames waited for are written later
    // than the values they are compared with. Running into the deadline only ends the loop; the
    // comparisons below decide the result.
    const uint32_t start = simulator.frames_written("cmos1", RING_BUFFER_TYPE_OPTIONS::PC);
    while (simulator.frames_written("cmos1", RING_BUFFER_TYPE_OPTIONS::PC) < start + 2 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(read(0x1000, 4), pointer);
    EXPECT_NE(read(0x400, 32), housekeeping);
    simulator.stop();
}

TEST_F(Simulated, CloseAfterFaultEndsTheBridgeConnection) {
    sim::SimulatorOptions o = options();
    o.fault_options = {"bridge:close_after=2"};
    sim::PayloadSimulator simulator(o);
    std::string error;
    ASSERT_TRUE(simulator.start(&error)) << error;
    Client bridge("127.0.0.2", port("cdte1"));
    // Both packets must be answered in full: close_after=2 ends the connection after the second
    // reply, not instead of it.
    for (int i = 0; i < 2; ++i) {
        bridge.send(hand_command(0x02, 0x41, 0x4D, 0x02, 0x1000, 4));
        EXPECT_EQ(bridge.receive(29).size(), 29u) << i;
    }
    EXPECT_TRUE(bridge.receive(1).empty());  // end of stream
    simulator.stop();
    const auto lines = read_lines(dir + "/transcript.jsonl");
    // An empty receive can also mean that the limit ran out, so the transcript has to confirm that
    // the fault closed the connection.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& l) {
        return l["event"] == "disconnect" && l["detail"] == "closed by fault";
    }));
}

// Waits up to a generous limit for the condition; false when it never held.
template <typename Condition>
bool eventually(Condition condition) {
    // The condition is tried before the clock is looked at, so it runs at least once and a
    // condition that already holds returns without a sleep.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(Simulated, OutageRefusesConnectionsForItsTimeThenTheBridgeServesAgain) {
    sim::SimulatorOptions o = options();
    o.fault_options = {"bridge:close_after=1,back_after_s=1,outages=1"};
    sim::PayloadSimulator simulator(o);
    std::string error;
    ASSERT_TRUE(simulator.start(&error)) << error;
    const auto read_pointer = hand_command(0x02, 0x41, 0x4D, 0x02, 0x1000, 4);
    {
        Client bridge("127.0.0.2", port("cdte1"));
        bridge.send(read_pointer);
        EXPECT_EQ(bridge.receive(29).size(), 29u);
        EXPECT_TRUE(bridge.receive(1).empty());  // closed by the fault
    }
    // This must run within the one second of outage that follows the close; the constructor's
    // connect then throws.
    EXPECT_THROW(Client("127.0.0.2", port("cdte1")), boost::system::system_error) << "refused during the outage";
    // Held by pointer because the Client can only be built once a connect succeeds, and it must
    // outlive the lambda that retries.
    std::unique_ptr<Client> again;
    ASSERT_TRUE(eventually([&] {
        try {
            again = std::make_unique<Client>("127.0.0.2", port("cdte1"));
            return true;
        } catch (const boost::system::system_error&) {
            return false;
        }
    }));
    // One outage only: the new connection is not closed after its packet.
    for (int i = 0; i < 3; ++i) {
        // Three packets on one connection are more than close_after=1 would allow, so they show
        // that the single outage is used up.
        again->send(read_pointer);
        EXPECT_EQ(again->receive(29).size(), 29u) << i;
    }
    simulator.stop();
    std::vector<std::string> events;
    for (const auto& l : read_lines(dir + "/transcript.jsonl")) {
        // Reads are logged under the detector's name, so asking for bridge in both fields leaves
        // only the connection's own history.
        if (l["device"] == "bridge" && l["system"] == "bridge") events.push_back(l["event"]);
    }
    // Attempts refused during the outage leave no event here. The last disconnect comes from
    // stop(), as the second client is still open then.
    EXPECT_EQ(events, (std::vector<std::string>{"connect", "fault", "outage", "disconnect", "restored", "connect",
                                                "disconnect"}));
}

TEST_F(Simulated, TimepixLineGoesAndComesBackAtItsTimes) {
    sim::SimulatorOptions o = options();
    o.fault_options = {"timepix:gone_after_s=1,back_after_s=0.5"};
    sim::PayloadSimulator simulator(o);
    std::string error;
    ASSERT_TRUE(simulator.start(&error)) << error;
    const std::string path = system("timepix")["uart_interface"]["tty_path"];
    ASSERT_TRUE(fs::exists(path));
    // The program's line, open while the device goes, fails then.
    const int line = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(line, 0);
    // symlink_status looks at the link itself, so this waits until the link is removed and not
    // merely until it points nowhere.
    ASSERT_TRUE(eventually([&] { return !fs::is_symlink(fs::symlink_status(path)); }));
    char byte = 0;
    EXPECT_LE(::read(line, &byte, 1), 0);
    ::close(line);
    // exists follows the link, so both the link and the terminal behind it have to be back.
    ASSERT_TRUE(eventually([&] { return fs::exists(path); }));
    simulator.stop();
    std::vector<std::string> events;
    for (const auto& l : read_lines(dir + "/transcript.jsonl")) {
        if (l["device"] == "timepix") events.push_back(l["event"]);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"outage", "restored"}));
}

TEST_F(Simulated, HousekeepingBoardAnswersItsTable) {
    sim::PayloadSimulator simulator(options());
    std::string error;
    ASSERT_TRUE(simulator.start(&error)) << error;
    Client board("127.0.0.3", port("housekeeping"));
    // 0x84 read (32 bytes), 0x04 write (03 50 01, no answer), 0xF0 read (2 bytes),
    // sent in one piece and split in the middle of a packet.
    board.send({0x01, 0x10, 0x03, 0x50});
    board.send({0x01, 0x01, 0x40});
    const Bytes first = board.receive(32);
    EXPECT_EQ(first.size(), 32u);
    // These two bytes come directly after the 32 of the first read, which shows that the write
    // between them got no answer.
    EXPECT_EQ(board.receive(2).size(), 2u);
    EXPECT_TRUE(board.quiet(std::chrono::milliseconds(100)));
    // Values change from one read to the next.
    board.send({0x01, 0x10});
    EXPECT_NE(board.receive(32), first);
    simulator.stop();

    std::vector<int> codes;
    std::vector<std::string> packets;
    for (const auto& l : read_lines(dir + "/transcript.jsonl")) {
        if (l["event"] != "hk_command") continue;
        codes.push_back(l["code"]);
        packets.push_back(l["bytes"]);
    }
    EXPECT_EQ(codes, (std::vector<int>{0x84, 0x04, 0xF0, 0x84}));
    EXPECT_EQ(packets[1], "03 50 01");
    // The count includes the write, although it is never answered.
    EXPECT_EQ(simulator.exchange_count("housekeeping"), 4u);
}

TEST_F(Simulated, TimepixAnswersOnItsPtyAndLinksGoAtStop) {
    sim::PayloadSimulator simulator(options());
    std::string error;
    ASSERT_TRUE(simulator.start(&error)) << error;
    const std::string link = simulator.tty_link("timepix");
    ASSERT_EQ(link, dir + "/tty/timepix");
    ASSERT_TRUE(fs::is_symlink(dir + "/tty/uplink"));

    const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios raw{};
    tcgetattr(fd, &raw);
    // Raw mode is needed because a terminal in its usual mode would hold input back until a line
    // end, echo it to the simulator and translate some bytes.
    cfmakeraw(&raw);
    // With VMIN 0 a read returns as soon as any byte is there, or with 0 once VTIME, counted in
    // tenths of a second, has passed; the loop below takes that 0 as the end.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 50;  // 5 s, only catches a hang
    tcsetattr(fd, TCSANOW, &raw);
    auto receive = [fd](std::size_t n) {
        Bytes out(n);
        std::size_t have = 0;
        while (have < n) {
            const ssize_t got = ::read(fd, out.data() + have, n - have);
            if (got <= 0) break;
            have += static_cast<std::size_t>(got);
        }
        out.resize(have);
        return out;
    };
    // ping (4 bytes back), open shutter (nothing), temperature (2 bytes back).
    const Bytes sent = {0x50, 0x0D, 0x53, 0x0D, 0x54, 0x0D};
    ASSERT_EQ(::write(fd, sent.data(), sent.size()), 6);
    EXPECT_EQ(receive(4).size(), 4u);
    EXPECT_EQ(receive(2).size(), 2u);
    ::close(fd);
    simulator.stop();
    // Checked through symlink_status, since a link left dangling would already look absent to a
    // plain exists.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/tty/uplink")));

    std::vector<int> codes;
    for (const auto& l : read_lines(dir + "/transcript.jsonl")) {
        if (l["event"] == "tpx_command") codes.push_back(l["code"]);
    }
    EXPECT_EQ(codes, (std::vector<int>{0x80, 0x01, 0x81}));
}

TEST_F(Simulated, FaultPlanDelaysAndRefuses) {
    const std::string plan = dir + "/faults.json";
    // The same kinds of fault as in fault_options, but read from a plan file: one object per
    // system, here a delay for cdte1 and a refused connection for the housekeeping board.
    std::ofstream(plan) << R"({"cdte1": {"delay_ms": 300}, "housekeeping": {"refuse": true}})";
    sim::SimulatorOptions o = options();
    o.fault_plan_path = plan;
    sim::PayloadSimulator simulator(o);
    std::string error;
    ASSERT_TRUE(simulator.start(&error)) << error;
    EXPECT_THROW(Client("127.0.0.3", port("housekeeping")), boost::system::system_error);

    Client bridge("127.0.0.2", port("cdte1"));
    // The clock starts before the send, so the measured time includes the whole delay. Only the
    // lower bound is checked, which a loaded machine cannot break.
    const auto sent = std::chrono::steady_clock::now();
    bridge.send(hand_command(0x02, 0x41, 0x4D, 0x02, 0x1000, 4));
    EXPECT_EQ(bridge.receive(29).size(), 29u);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(300));
    simulator.stop();
}

TEST_F(Simulated, PortAlreadyTakenOrBadPlanFailsToStart) {
    {
        sim::PayloadSimulator first(options());
        std::string error;
        ASSERT_TRUE(first.start(&error)) << error;
        sim::SimulatorOptions o = options();
        // The second simulator shares the run directory, so it gets no transcript and leaves the
        // first one's file alone.
        o.transcript_path.clear();
        sim::PayloadSimulator second(o);
        EXPECT_FALSE(second.start(&error));
        EXPECT_NE(error.find(std::to_string(port("cdte1"))), std::string::npos) << error;
    }
    sim::SimulatorOptions o = options();
    o.fault_options = {"cdte1:no_such_fault=1"};
    sim::PayloadSimulator simulator(o);
    std::string error;
    EXPECT_FALSE(simulator.start(&error));
    // The message must name the unknown key, so a failure for another reason, such as a port still
    // in use, would not pass.
    EXPECT_NE(error.find("no_such_fault"), std::string::npos) << error;
}

// payload-sim as a child: ready line on stdout, clean stop on SIGTERM.
TEST_F(Simulated, ProgramPrintsReadyAndStopsCleanlyOnSigterm) {
    test_support::Child child(std::string(FORMATTER_BIN_DIR) + "/sim/payload/payload-sim",
                              {"-c", config_path, "--transcript", dir + "/t.jsonl", "--absent-canister", "3",
                               "--absent-canister", "cdte1", "--fault", "cmos1:delay_ms=5"});
    ASSERT_TRUE(child.wait_for_output("payload-sim: ready\n", std::chrono::seconds(20))) << child.text();
    EXPECT_TRUE(fs::is_symlink(dir + "/tty/timepix"));
    {
        Client bridge("127.0.0.2", port("cdte1"));
        bridge.send(hand_command(0x01, 0x40, 0x4D, 0x02, 0x100, 4));
        // Canisters 1 and 3 read as absent: the option was given once as a number and once as a
        // name, and cdte1 is the first canister.
        EXPECT_EQ(data_of(bridge.receive(29)), (Bytes{0x00, 0x01, 0x00, 0x01}));
    }
    // The client above is closed at the end of its block, so the program is stopped with no
    // connection from this test still open.
    EXPECT_EQ(child.stop(SIGTERM, std::chrono::seconds(20)), 0) << "exit status, or minus the signal";
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/tty/timepix")));
}

TEST_F(Simulated, ProgramRejectsAnUnusableConfiguration) {
    const std::string bad = dir + "/bad.json";
    // Valid JSON with a known system name but none of its settings, so the refusal comes from the
    // content and not from the parser.
    std::ofstream(bad) << "[{\"name\": \"cdte1\"}]";
    const std::string program = std::string(FORMATTER_BIN_DIR) + "/sim/payload/payload-sim";
    const auto result = test_support::run_program(program, {"-c", bad}, dir, std::chrono::seconds(20));
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find("payload-sim:"), std::string::npos) << result.err;
    // Whoever starts the program takes the ready line as the sign that it serves, so it must not
    // appear before a failed start.
    EXPECT_EQ(result.out.find("ready"), std::string::npos);
}

}  // namespace
