// The ground program on loopback: a test plays the payload, sends downlink
// datagrams to the gse endpoint, and finds them counted in the summary and
// saved in the output directory; a command handed to the running listener
// leaves from the listening socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/Ground.h"

using ground_test::built_ground;
using ground_test::last_json_line;

namespace fs = std::filesystem;
using ground_test::frame_packets;
using ground_test::packet;

namespace {

constexpr uint8_t CDTE1 = 0x04;
constexpr uint8_t CMOS1 = 0x08;
constexpr uint8_t TIMEPIX = 0x0A;
constexpr uint8_t PC = 0;
constexpr uint8_t QL = 1;
constexpr uint8_t HK = 16;
constexpr std::size_t CHUNK = 992;  // the fixture's gse takes 1000-byte datagrams

}  // namespace

// Each test gets a new instance, and so its own directory and config. The members are initialized
// in the order they are declared and build on one another, so that order must be kept.
class GroundListen : public ::testing::Test {
protected:
    std::string dir = test_support::make_temp_dir("ground-listen");
    std::string out = dir + "/out";
    nlohmann::json document;
    // Fills document as well, which must already be constructed by then; the endpoints below are
    // read from it.
    std::string config = ground_test::write_config(dir, &document);
    std::pair<std::string, uint16_t> gse = ground_test::endpoint_of(document, "gse");
    std::string local_address = ground_test::endpoint_of(document, "formatter").first;
    // The line the listener prints once its socket is bound. Tests wait for it before they send,
    // because a UDP datagram sent to an unbound port is lost.
    std::string listening = "ground: listening on " + gse.first + ":" + std::to_string(gse.second);
};

// Runs the real program as a child process and follows both directions: datagrams in, a command
// out, and then the files left behind.
TEST_F(GroundListen, CountsSavesAndCommandsWhileListening) {
    ASSERT_FALSE(config.empty());
    ground_test::Child listener(built_ground(), {"listen", "-c", config, "--out", out, "--json", "--quiet"});
    ASSERT_TRUE(listener.wait_for_line(listening)) << listener.out;

    // The test stands where the program would: on local_address, the gse port.
    ground_test::UdpPeer program(local_address, gse.second);
    std::vector<std::vector<uint8_t>> stream;
    for (uint32_t counter : {1u, 2u}) {
        for (const auto& datagram : frame_packets(CDTE1, PC, counter, 2048, CHUNK)) stream.push_back(datagram);
    }
    // 1024 bytes make two packets, 992 and 32. One is sent, so the frame has to end incomplete.
    auto lossy = frame_packets(CMOS1, QL, 9, 1024, CHUNK);
    stream.push_back(lossy[0]);  // its second packet is lost
    stream.push_back(packet(CDTE1, 1, 1, HK, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
    // Six bytes of prefix and time stamp come before the 14 data bytes; the summary is expected to
    // show just the data.
    stream.push_back(packet(TIMEPIX, 1, 1, 2, {TIMEPIX, 0x00, 0x00, 0x00, 0x00, 0x05,  // prefix, time stamp 5
                                               1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
    stream.push_back(packet(0x02, 1, 1, 17, {0x04, 0x00, 0, 0, 0, 6, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}));
    // Three bytes cannot hold the 8-byte header, so this counts as a bad datagram.
    stream.push_back({0x01, 0x02, 0x03});
    for (const auto& datagram : stream) program.send_to(datagram, gse.first, gse.second);

    // A second process hands the command over through the control socket, and the listener does
    // the sending. The call returns when that process has ended, so its reply can be checked at
    // once.
    const auto sent = test_support::run_program(
        built_ground(), {"send", "-c", config, "--control", out + "/control.sock", "timepix", "open shutter"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_NE(sent.out.find("ground: sent timepix (0x0a) command \"open shutter\" (0x01): bytes 0a 01 to " +
                            local_address + ":" + std::to_string(gse.second)),
              std::string::npos)
        << sent.out;
    boost::asio::ip::udp::endpoint from;
    const auto command = program.receive(from);
    // Stops the test if nothing arrived, as the next line reads the value.
    ASSERT_TRUE(command);
    // A command is two bytes on the wire, the system code and then the command code.
    EXPECT_EQ(*command, (std::vector<uint8_t>{TIMEPIX, 0x01}));
    // The sender's address and port are those of the listening socket, which proves that the
    // sending process opened no socket of its own for the command.
    EXPECT_EQ(from.address().to_string(), gse.first);
    EXPECT_EQ(from.port(), gse.second);

    // The summary is the last thing the listener prints, so it is read after the process has
    // ended.
    ASSERT_EQ(listener.stop(), 0) << listener.out;
    const nlohmann::json summary = last_json_line(listener.out);
    // 11 datagrams were sent: six of the two frames, the lone packet, three housekeeping packets
    // and the short one. That leaves 10 packets.
    EXPECT_EQ(summary["packets"], stream.size() - 1);
    EXPECT_EQ(summary["datagrams_bad"], 1);
    EXPECT_EQ(summary["frames"]["cdte1/pc"], (nlohmann::json{{"good", 2}, {"bad", 0}, {"incomplete", 0}}));
    EXPECT_EQ(summary["frames"]["cmos1/ql"]["incomplete"], 1);
    EXPECT_EQ(summary["housekeeping"]["cdte1/hk"]["last"], "0102030405060708");
    EXPECT_EQ(summary["housekeeping"]["timepix/tpx"]["last"], "0102030405060708090a0b0c0d0e");
    EXPECT_EQ(summary["housekeeping"]["housekeeping/pow"]["last"], "a1a2a3a4a5a6");
    EXPECT_EQ(summary["commands_sent"], 1);
    // The short datagram and the lost packet, nothing else.
    EXPECT_EQ(summary["errors"].size(), 2u) << summary.dump();

    EXPECT_EQ(nlohmann::json::parse(std::ifstream(out + "/summary.json")), summary);
    EXPECT_EQ(ground_test::read_jsonl(out + "/packets.jsonl").size(), stream.size());
    // Two good frames and the incomplete one; single housekeeping packets are not frames.
    EXPECT_EQ(ground_test::read_jsonl(out + "/frames.jsonl").size(), 3u);
    EXPECT_EQ(ground_test::read_jsonl(out + "/housekeeping.jsonl").size(), 3u);
    const auto frames = ground_test::read_file(out + "/cdte1/pc/frames.bin");
    ASSERT_EQ(frames.size(), 2u * 2048);
    // Frames follow each other without a gap, so the second begins at byte 2048.
    EXPECT_EQ(std::vector<uint8_t>(frames.begin() + 2048, frames.end()), sim::make_frame(CDTE1, PC, 2, 2048));
    // The listener removes its control socket when it ends, so no stale path stays in the run's
    // directory.
    EXPECT_FALSE(fs::exists(out + "/control.sock"));
}

// The station lets the socket gather for a moment after each round, and
// waits for the socket again once a round finds it empty. What arrives in
// either must be taken then, not when a later datagram happens to come:
// two bursts, a pause between them, and then nothing; every packet has to
// reach the run's files while the listener still runs.
TEST_F(GroundListen, TakesEveryBurstToItsLastPacketWithoutWaitingForMore) {
    ASSERT_FALSE(config.empty());
    ground_test::Child listener(built_ground(), {"listen", "-c", config, "--out", out, "--json", "--quiet"});
    ASSERT_TRUE(listener.wait_for_line(listening)) << listener.out;
    ground_test::UdpPeer program(local_address, gse.second);
    constexpr std::size_t BURST = 40;
    for (int burst = 0; burst < 2; ++burst) {
        for (std::size_t k = 0; k < BURST; ++k) {
            // Each datagram is a complete reply and gives one line in packets.jsonl. The last byte
            // differs within a burst, which tells the packets apart.
            program.send_to(packet(CDTE1, 1, 1, HK, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, uint8_t(k)}),
                            gse.first, gse.second);
            // Spreads a burst over at least 40 * 150 microseconds = 6 ms, so that it does not land
            // in the socket all at once.
            std::this_thread::sleep_for(std::chrono::microseconds(150));
        }
        // Long enough for the listener to empty the socket and go back to waiting. After the
        // second burst nothing more comes that could wake it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Opens the file anew for each count, so it sees what has reached the file by then; a file
    // that does not exist yet counts as 0 lines.
    const auto lines_written = [&] {
        std::ifstream file(out + "/packets.jsonl");
        std::size_t lines = 0;
        for (std::string line; std::getline(file, line);) ++lines;
        return lines;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ends as soon as all 80 lines are there; the 10 seconds are just the limit for a failing run.
    while (lines_written() < 2 * BURST && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Checked before the listener is stopped, since packets picked up during shutdown would hide
    // that they had been waiting.
    EXPECT_EQ(lines_written(), 2 * BURST) << "a burst's last packets waited in the socket";
    ASSERT_EQ(listener.stop(), 0) << listener.out;
    EXPECT_EQ(last_json_line(listener.out)["packets"], 2 * BURST);
}

// Nothing stops the child here: it has to end by itself after half a second, and without --json
// the summary is plain text.
TEST_F(GroundListen, EndsAfterItsDurationWithATextSummary) {
    ASSERT_FALSE(config.empty());
    ground_test::Child listener(built_ground(), {"listen", "-c", config, "--out", out, "--duration", "0.5"});
    ASSERT_TRUE(listener.wait_for_line(listening)) << listener.out;
    EXPECT_EQ(listener.wait(), 0);
    EXPECT_NE(listener.out.find("ground: 0 packets"), std::string::npos) << listener.out;
    EXPECT_TRUE(fs::exists(out + "/summary.json"));
}

TEST_F(GroundListen, RefusesAnEndpointThatIsTaken) {
    ASSERT_FALSE(config.empty());
    // Binds the endpoint first and holds it until the test ends, so the program finds it in use.
    ground_test::UdpPeer holder(gse.first, gse.second);
    const auto result = test_support::run_program(built_ground(), {"listen", "-c", config, "--out", out});
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find("cannot listen on " + gse.first), std::string::npos) << result.err;
}

// Makes three attempts over the control socket: an unknown name, an unknown code, and the same
// code with --force.
TEST_F(GroundListen, ControlSocketRefusesWhatItCannotSend) {
    ASSERT_FALSE(config.empty());
    // The control path is given explicitly and lies outside the output directory.
    ground_test::Child listener(built_ground(), {"listen", "-c", config, "--out", out, "--json", "--quiet",
                                                 "--control", dir + "/c.sock"});
    ASSERT_TRUE(listener.wait_for_line(listening)) << listener.out;
    const auto result = test_support::run_program(built_ground(),
                                                  {"send", "--control", dir + "/c.sock", "cmos1", "no such command"});
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find("has no command named"), std::string::npos) << result.err;
    // A code of no table is refused by the listener too, unless forced.
    const auto unknown = test_support::run_program(built_ground(), {"send", "--control", dir + "/c.sock", "cmos1", "0x99"});
    EXPECT_NE(unknown.status, 0);
    EXPECT_NE(unknown.err.find("give --force"), std::string::npos) << unknown.err;
    const auto forced = test_support::run_program(built_ground(),
                                                  {"send", "--control", dir + "/c.sock", "--force", "cmos1", "0x99"});
    // Forcing turns the refusal into a warning: the text still goes to the error stream, but the
    // exit status is 0.
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.err.find("ground: warning: command 0x99 is not in the command table of cmos1; sent anyway"),
              std::string::npos)
        << forced.err;
    ASSERT_EQ(listener.stop(), 0);
    // The two refused attempts are not counted as sent.
    EXPECT_EQ(last_json_line(listener.out)["commands_sent"], 1);
}
