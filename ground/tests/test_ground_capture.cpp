// The ground tool's capture of the downlink: the IPv4/UDP headers it builds
// around each datagram, the pcap file layout, what tshark reads from a real
// listener's capture, and that a burst stopped at once loses nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "PcapWriter.h"
#include "support/Ground.h"

using ground_test::built_ground;
using ground_test::last_json_line;

namespace fs = std::filesystem;
using ground_test::frame_packets;
using ground_test::packet;

namespace {

constexpr uint8_t CDTE1 = 0x04;
constexpr uint8_t PC = 0;
constexpr std::size_t CHUNK = 992;

uint32_t le32(const std::vector<uint8_t>& bytes, std::size_t at) {
    return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
           uint32_t{bytes[at + 3]} << 24;
}

// Standard output of a shell command, or nothing when it fails.
std::optional<std::string> shell(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char chunk[4096];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    return pclose(pipe) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

}  // namespace

TEST(GroundCapture, HeadersCarryAddressesPortsAndChecksums) {
    // A downlink packet of 11 bytes from 127.0.0.2:40000 to 127.0.0.4:17013.
    const std::vector<uint8_t> data = {0x04, 0x00, 0x01, 0x00, 0x01, 0x10, 0x00, 0x00, 0xDE, 0xAD, 0xBE};
    const ground::UdpEndpoints endpoints{0x7F000002, 40000, 0x7F000004, 17013};
    const auto header = ground::ipv4_udp_header(endpoints, 7, data.data(), data.size());
    const std::vector<uint8_t> expected = {
        0x45, 0x00, 0x00, 0x27,  // version 4, 5 words; total length 39
        0x00, 0x07, 0x40, 0x00,  // identification 7; don't fragment
        0x40, 0x11, 0x3C, 0xB9,  // time to live 64, UDP; header checksum
        0x7F, 0x00, 0x00, 0x02,  // source 127.0.0.2
        0x7F, 0x00, 0x00, 0x04,  // destination 127.0.0.4
        0x9C, 0x40, 0x42, 0x75,  // ports 40000, 17013
        0x00, 0x13, 0x80, 0x4D,  // UDP length 19; checksum over pseudo-header, header and data
    };
    EXPECT_EQ(std::vector<uint8_t>(header.begin(), header.end()), expected);
    // A changed data byte changes the UDP checksum, not the IPv4 one.
    std::vector<uint8_t> changed = data;
    changed[10] ^= 0x01;
    const auto other = ground::ipv4_udp_header(endpoints, 7, changed.data(), changed.size());
    EXPECT_EQ(std::vector<uint8_t>(other.begin(), other.begin() + 20), std::vector<uint8_t>(expected.begin(), expected.begin() + 20));
    EXPECT_NE(std::vector<uint8_t>(other.begin() + 26, other.end()), std::vector<uint8_t>(expected.begin() + 26, expected.end()));
}

TEST(GroundCapture, FileHeaderThenOneRecordPerDatagram) {
    const std::string dir = test_support::make_temp_dir("ground-pcap");
    ground::PcapWriter writer;
    std::string error;
    ASSERT_TRUE(writer.open(dir + "/c.pcap", &error)) << error;
    const std::vector<uint8_t> data = {1, 2, 3};
    writer.write({0x7F000002, 40000, 0x7F000004, 17013}, data.data(), data.size(), 1700000000.25);
    writer.close();
    const auto file = ground_test::read_file(dir + "/c.pcap");
    ASSERT_EQ(file.size(), 24u + 16 + 28 + 3);
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 8),
              (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1, 0x02, 0x00, 0x04, 0x00}));  // magic, version 2.4
    EXPECT_EQ(le32(file, 16), 65535u);  // snapshot length
    EXPECT_EQ(le32(file, 20), 228u);    // raw IPv4
    EXPECT_EQ(le32(file, 24), 1700000000u);
    EXPECT_EQ(le32(file, 28), 250000u);
    EXPECT_EQ(le32(file, 32), 31u);  // stored and original length: headers and data
    EXPECT_EQ(le32(file, 36), 31u);
    EXPECT_EQ(std::vector<uint8_t>(file.end() - 3, file.end()), data);
}

class GroundCaptureListen : public ::testing::Test {
protected:
    std::string dir = test_support::make_temp_dir("ground-capture");
    std::string out = dir + "/out";
    nlohmann::json document;
    std::string config = ground_test::write_config(dir, &document);
    std::pair<std::string, uint16_t> gse = ground_test::endpoint_of(document, "gse");
    std::string local_address = ground_test::endpoint_of(document, "formatter").first;
    std::string listening = "ground: listening on " + gse.first + ":" + std::to_string(gse.second);
};

TEST_F(GroundCaptureListen, TsharkReadsEveryDatagramWithItsAddressesAndGoodChecksums) {
    ASSERT_FALSE(config.empty());
    if (!shell("command -v tshark >/dev/null 2>&1 && echo yes")) {
        GTEST_SKIP() << "tshark is not installed (scripts/setup installs the Debian package tshark)";
    }
    ground_test::Child listener(built_ground(),
                                {"listen", "-c", config, "--out", out, "--json", "--quiet", "--pcap", dir + "/d.pcap"});
    ASSERT_TRUE(listener.wait_for_line(listening)) << listener.out;
    ground_test::UdpPeer program(local_address);
    std::vector<std::vector<uint8_t>> stream = frame_packets(CDTE1, PC, 1, 2048, CHUNK);
    stream.push_back(packet(CDTE1, 1, 1, 16, {1, 2, 3, 4}));
    stream.push_back({0x01, 0x02, 0x03});  // shorter than a header: still captured
    for (const auto& datagram : stream) program.send_to(datagram, gse.first, gse.second);
    // Loopback delivers within send_to: all of it is queued before the stop.
    ASSERT_EQ(listener.stop(), 0);

    const auto fields = shell("tshark -r " + dir + "/d.pcap -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE " +
                              "-T fields -E separator=, -e ip.src -e ip.dst -e udp.srcport -e udp.dstport " +
                              "-e udp.length -e ip.checksum.status -e udp.checksum.status 2>/dev/null");
    ASSERT_TRUE(fields);
    const auto records = lines_of(*fields);
    ASSERT_EQ(records.size(), stream.size()) << *fields;
    const std::string from = local_address + "," + gse.first + "," +
                             std::to_string(program.socket.local_endpoint().port()) + "," +
                             std::to_string(gse.second) + ",";
    for (std::size_t i = 0; i < records.size(); ++i) {
        // 1 is wireshark's "good" for a checked checksum.
        EXPECT_EQ(records[i], from + std::to_string(8 + stream[i].size()) + ",1,1") << i;
    }
}

TEST_F(GroundCaptureListen, BurstStoppedAtOnceLosesNothing) {
    ASSERT_FALSE(config.empty());
    ground_test::Child listener(built_ground(),
                                {"listen", "-c", config, "--out", out, "--json", "--quiet", "--pcap", dir + "/d.pcap"});
    ASSERT_TRUE(listener.wait_for_line(listening)) << listener.out;
    ground_test::UdpPeer program(local_address);
    constexpr uint32_t FRAMES = 2000;
    for (uint32_t counter = 1; counter <= FRAMES; ++counter) {
        for (const auto& datagram : frame_packets(CDTE1, PC, counter, 2048, CHUNK)) {
            program.send_to(datagram, gse.first, gse.second);
        }
    }
    // SIGTERM right behind the burst: what the socket holds is still taken,
    // and every buffered record reaches its file.
    ASSERT_EQ(listener.stop(), 0);
    std::string text = listener.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const auto summary = nlohmann::json::parse(text.substr(text.rfind('\n') + 1));
    EXPECT_EQ(summary["packets"], 3 * FRAMES);
    EXPECT_EQ(summary["frames"]["cdte1/pc"]["good"], FRAMES);
    EXPECT_EQ(summary["dropped"]["kernel"], 0);
    EXPECT_EQ(ground_test::read_jsonl(out + "/packets.jsonl").size(), 3 * FRAMES);
    EXPECT_EQ(ground_test::read_jsonl(out + "/frames.jsonl").size(), FRAMES);
    EXPECT_EQ(fs::file_size(out + "/cdte1/pc/frames.bin"), std::uintmax_t{FRAMES} * 2048);
    EXPECT_EQ(fs::file_size(out + "/datagrams.bin"), std::uintmax_t{FRAMES} * (3 * 4 + 2048 + 3 * 8));
    EXPECT_EQ(fs::file_size(dir + "/d.pcap"), 24 + std::uintmax_t{FRAMES} * (3 * (16 + 28 + 8) + 2048));
}
