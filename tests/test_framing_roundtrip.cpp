// A frame cut into downlink packets comes back whole from the packets alone,
// as the ground puts it together, and a set of packets that is not one whole
// frame is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>

#include "Buffers.h"
#include "support/TestSupport.h"

namespace {

// Detector is the source a FramePacketizer reads its frame size from and gse the destination it
// sizes packets for. Both hold raw pointers to members of the same Link, so a Link must stay where
// it was built: a copy would still point into the first one.
struct Link {
    SpaceWire spacewire;
    Ethernet ground_link;
    System detector{"cmos1", 0x0E};
    System gse{"gse", 0x05};
    Link(uint32_t frame_size, uint32_t max_packet_size)
        : spacewire({}, {}, 0xFE, 0xFE, 0x02, 'f', 0, 1024, 0, 24, 1),
          ground_link("127.0.0.1", 9999, "udp", 0, max_packet_size, 0, 0, 0) {
        detector.type = COMMAND_TYPE_OPTIONS::SPW;
        detector.spacewire = &spacewire;
        detector.ring_params[RING_BUFFER_TYPE_OPTIONS::QL] =
            RingBufferParameters(frame_size, 0, 4, 0x100, 4, RING_BUFFER_TYPE_OPTIONS::QL);
        gse.type = COMMAND_TYPE_OPTIONS::ETHERNET;
        gse.ethernet = &ground_link;
    }
};

std::vector<uint8_t> random_bytes(std::size_t size, std::mt19937& random) {
    // The distribution draws int because the standard does not define it for 8-bit types; the
    // range 0 to 255 makes the cast below lossless.
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<uint8_t>(byte(random));
    return bytes;
}

// Header fields as the ground sees them: system, count, index, type, spare.
std::vector<uint8_t> packet(uint8_t code, uint16_t count, uint16_t index, uint8_t type,
                            std::vector<uint8_t> payload) {
    // Count and index go high byte first, so a count of 0x0102 is written as 01 02. The casts are
    // required, as a braced list refuses narrowing. The header is 8 bytes long, the same 8 that
    // the round-trip test takes off the packet size.
    std::vector<uint8_t> bytes = {code,
                                  static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count),
                                  static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index),
                                  type, 0x00, 0x00};
    std::copy(payload.begin(), payload.end(), std::back_inserter(bytes));
    return bytes;
}

}  // namespace

TEST(FramingRoundTrip, PacketsPutBackTogetherGiveTheFrame) {
    // The fixed seed makes a failing pair of sizes fail again with the same bytes and the same
    // shuffle.
    std::mt19937 random(20261221);
    // Several sizes sit on a packet boundary: a 1000-byte packet carries 992 bytes, so 991, 992
    // and 993 are one under, exact and one over, and 1984 fills two packets.
    const std::vector<uint32_t> frame_sizes = {1, 2, 7, 8, 63, 64, 65, 991, 992, 993, 1000, 1984, 2048, 4096, 9000, 65536};
    // 9 is the smallest usable size, with one payload byte behind the header; 65507 is the largest
    // UDP payload over IPv4.
    const std::vector<uint32_t> packet_sizes = {9, 10, 16, 17, 100, 512, 1000, 1472, 2000, 65507};
    for (uint32_t frame_size : frame_sizes) {
        for (uint32_t packet_size : packet_sizes) {
            const uint64_t room = packet_size - 8;
            // The division rounds up: 993 bytes at 992 per packet need 2. Only the pair 65536 and
            // 9 is skipped, as it would need 65536 packets and a 16-bit count ends at 65535.
            if ((frame_size + room - 1) / room > 0xFFFF) continue;  // more than the header can count
            SCOPED_TRACE("frame " + std::to_string(frame_size) + ", packet " + std::to_string(packet_size));
            Link link(frame_size, packet_size);
            FramePacketizer packetizer(link.detector, link.gse, RING_BUFFER_TYPE_OPTIONS::QL);
            const auto frame = random_bytes(frame_size, random);
            packetizer.set_frame(frame);

            std::vector<std::vector<uint8_t>> packets;
            while (!packetizer.frame_emptied()) {
                packets.push_back(packetizer.pop_buffer_element().get_packet());
                ASSERT_LE(packets.back().size(), packet_size);
                // A packet with a header and no payload is an error, for example a third one after
                // 1984 bytes have filled two.
                ASSERT_GT(packets.back().size(), 8u);
            }
            EXPECT_EQ(packets.size(), (frame_size + room - 1) / room);
            // Shuffling forces the reassembly to order packets by their index and not by their
            // arrival.
            std::shuffle(packets.begin(), packets.end(), random);

            std::vector<uint8_t> rebuilt;
            std::string problem;
            ASSERT_TRUE(reassemble_frame(packets, rebuilt, &problem)) << problem;
            EXPECT_EQ(rebuilt, frame);
        }
    }
}

TEST(FramingRoundTrip, ReassemblyRefusesAnythingButOneWholeFrame) {
    const uint8_t pc = 0x00;
    const auto a = packet(0x0E, 3, 1, pc, {1, 2});
    const auto b = packet(0x0E, 3, 2, pc, {3, 4});
    const auto c = packet(0x0E, 3, 3, pc, {5});
    std::vector<uint8_t> frame;
    // The good set is accepted first, and out of order, so that a refusal below comes from what
    // its row changed.
    ASSERT_TRUE(reassemble_frame({c, a, b}, frame));
    EXPECT_EQ(frame, (std::vector<uint8_t>{1, 2, 3, 4, 5}));

    // Most rows spoil one thing in the accepted set. The repeated index still has three packets
    // for a count of 3, so comparing the number of packets with the count is not enough. The short
    // packet is cut to 7 bytes, one less than a header.
    const std::vector<std::pair<std::string, std::vector<std::vector<uint8_t>>>> refused = {
        {"no packets", {}},
        {"a packet missing", {a, b}},
        {"an index repeated", {a, b, b}},
        {"index 0", {a, b, packet(0x0E, 3, 0, pc, {5})}},
        {"index past the count", {a, b, packet(0x0E, 3, 4, pc, {5})}},
        {"another system", {a, b, packet(0x0F, 3, 3, pc, {5})}},
        {"another type", {a, b, packet(0x0E, 3, 3, 0x01, {5})}},
        {"another count", {a, b, packet(0x0E, 4, 3, pc, {5})}},
        {"a packet shorter than a header", {a, b, std::vector<uint8_t>(c.begin(), c.begin() + 7)}},
        {"count more than the packets", {packet(0x0E, 2, 1, pc, {1})}},
    };
    for (const auto& [name, packets] : refused) {
        // The marker byte shows that a refused set leaves the caller's frame as it was.
        std::vector<uint8_t> untouched = {0xAB};
        std::string problem;
        EXPECT_FALSE(reassemble_frame(packets, untouched, &problem)) << name;
        EXPECT_FALSE(problem.empty()) << name;
        EXPECT_EQ(untouched, std::vector<uint8_t>{0xAB}) << name;
    }
}

TEST(FramingRoundTrip, RepliesThroughFramerAndPacketizerReachTheGroundUnchanged) {
    std::mt19937 random(7);
    Link link(3000, 1000);
    PacketFramer framer(link.detector, RING_BUFFER_TYPE_OPTIONS::QL);
    FramePacketizer packetizer(link.detector, link.gse, RING_BUFFER_TYPE_OPTIONS::QL);
    const auto data = random_bytes(3 * 1024, random);  // three 1024-byte blocks cover 3000 bytes
    for (std::size_t block = 0; !framer.check_frame_done(); ++block) {
        // Stops the test before a framer that never reports done makes the copy read past the end
        // of data.
        ASSERT_LT(block, 3u);
        // The 24 leading bytes and the single trailing one match the numbers Link gives its
        // SpaceWire. Their fill values would show up in the rebuilt frame if the framer kept them.
        std::vector<uint8_t> reply(24, 0xEE);
        std::copy(data.begin() + block * 1024, data.begin() + (block + 1) * 1024, std::back_inserter(reply));
        reply.push_back(0xCC);
        test_support::CaptureStdout out;  // the last block overruns and is shrunk
        framer.push_to_frame(reply);
    }
    packetizer.set_frame(framer.get_frame());
    // Cleared before the first packet is popped, so the packets have to come from what set_frame
    // took and not from the framer.
    framer.clear_frame();
    std::vector<std::vector<uint8_t>> packets;
    while (!packetizer.frame_emptied()) packets.push_back(packetizer.pop_buffer_element().get_packet());

    std::vector<uint8_t> rebuilt;
    std::string problem;
    ASSERT_TRUE(reassemble_frame(packets, rebuilt, &problem)) << problem;
    EXPECT_EQ(rebuilt, std::vector<uint8_t>(data.begin(), data.begin() + 3000));
    // The packet carries the code of the detector, 0x0E, and not that of gse, 0x05.
    EXPECT_EQ(packets.front().at(0), 0x0E);
    EXPECT_EQ(packets.front().at(5), 0x01);
}
