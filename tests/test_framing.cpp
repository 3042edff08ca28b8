// Frame assembly from ring-buffer replies and the cutting of a frame into
// downlink packets.
#include <gtest/gtest.h>

#include <numeric>
#include <regex>

#include "Buffers.h"
#include "support/TestSupport.h"

namespace {

using test_support::CaptureStdout;

// Takes out colour sequences, so that the expected messages do not depend on whether the console
// is coloured.
std::string plain(const std::string& text) { return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), ""); }

// Bytes first, first + 1, ... so a misplaced slice shows.
std::vector<uint8_t> counting(std::size_t size, uint8_t first = 0) {
    // The values wrap after 255, so the pattern repeats every 256 bytes. A slice misplaced by 992
    // bytes still shows, since 992 is 3 times 256 and 224 more.
    std::vector<uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// A reply as the bridge returns it: header bytes of 0xEE, data, footer bytes of 0xFF.
std::vector<uint8_t> reply(std::size_t header, const std::vector<uint8_t>& data, std::size_t footer) {
    // The marker bytes make a strip of the wrong length visible: too short a cut leaves an 0xEE or
    // 0xFF in the frame, too long a cut loses data.
    std::vector<uint8_t> bytes(header, 0xEE);
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.insert(bytes.end(), footer, 0xFF);
    return bytes;
}

// A SpaceWire detector with one PC ring buffer, read through replies of
// 24 header bytes and 1 footer byte.
struct Detector {
    // The system points at this member, so a test can change the link's strip sizes before it
    // builds a framer, and a Detector must not be copied while its system is in use.
    SpaceWire link;
    System system{"cdte1", 0x08};
    Detector(uint32_t frame_size, uint32_t max_payload = 1000)
        : link({}, {}, 0xFE, 0xFE, 0x02, 'f', 0, max_payload, 0, 24, 1) {
        system.type = COMMAND_TYPE_OPTIONS::SPW;
        system.spacewire = &link;
        // The first argument is the frame size. It is kept per buffer type, and PC is the one type
        // this system has.
        system.ring_params[RING_BUFFER_TYPE_OPTIONS::PC] =
            RingBufferParameters(frame_size, 0, 4, 0x100, 4, RING_BUFFER_TYPE_OPTIONS::PC);
    }
};

// The destination of the packets. Its payload limit, not the detector's, sets how a frame is cut;
// gse points at the member link, so the object stays in place.
struct Ground {
    Ethernet link;
    System gse{"gse", 0x05};
    explicit Ground(uint32_t max_payload) : link("127.0.0.1", 9999, "udp", 0, max_payload, 0, 0, 0) {
        gse.type = COMMAND_TYPE_OPTIONS::ETHERNET;
        gse.ethernet = &link;
    }
};

// Pops until the packetizer reports itself empty. A refused frame leaves it empty and gives no
// elements, so the loop ends in that case too.
std::vector<DownlinkBufferElement> drain(FramePacketizer& packetizer) {
    std::vector<DownlinkBufferElement> elements;
    while (!packetizer.frame_emptied()) elements.push_back(packetizer.pop_buffer_element());
    return elements;
}

}  // namespace

// ---------------------------------------------------------------- frame assembly

TEST(FrameAssembly, StripsEachReplyAndCompletesAtTheFrameSize) {
    Detector detector(1000);
    PacketFramer framer(detector.system, RING_BUFFER_TYPE_OPTIONS::PC);
    const auto first = counting(500, 0);
    // Carrying on the first pattern would start at 244 (500 less 256); starting at 100 makes the
    // seam between the replies visible.
    const auto second = counting(500, 100);

    framer.push_to_frame(reply(24, first, 1));
    EXPECT_EQ(framer.get_frame(), first);
    // Half of the 1000 bytes are in: each reply is 525 bytes long, of which 25 are protocol and
    // 500 count towards the frame.
    EXPECT_FALSE(framer.check_frame_done());
    framer.push_to_frame(reply(24, second, 1));
    EXPECT_TRUE(framer.check_frame_done());
    EXPECT_TRUE(framer.frame_done);

    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(framer.get_frame(), expected);

    CaptureStdout out;
    // A reply after completion changes nothing: the frame keeps its bytes and the counter stays at
    // 2.
    framer.push_to_frame(reply(24, counting(500), 1));
    EXPECT_EQ(plain(out.text()), "adding packet to full FramePacketizer::frame! refusing.\n");
    EXPECT_EQ(framer.get_frame(), expected);
    EXPECT_EQ(framer.packet_counter, 2u);
}

TEST(FrameAssembly, LaterReplyThatOverrunsIsShrunk) {
    Detector detector(1000);
    PacketFramer framer(detector.system, RING_BUFFER_TYPE_OPTIONS::PC);
    framer.push_to_frame(reply(24, counting(600), 1));
    CaptureStdout out;
    framer.push_to_frame(reply(24, counting(600, 7), 1));
    // The sizes in the message are of two kinds: 625 is the reply with its 25 protocol bytes,
    // while 600 is frame data already stripped.
    EXPECT_EQ(plain(out.text()), "\tgot packet of size 625 for frame with size 600 and max size 1000. shrinking. \n");
    ASSERT_EQ(framer.frame.size(), 1000u);
    // There is room for 1000 - 600 = 400 bytes, and they come from the front of the second reply's
    // data; its last 200 are lost.
    EXPECT_EQ(std::vector<uint8_t>(framer.frame.begin() + 600, framer.frame.end()), counting(400, 7));
    EXPECT_TRUE(framer.check_frame_done());
}

TEST(FrameAssembly, OversizedFirstReplyIsCutToTheFrameSize) {
    Detector detector(1000);
    PacketFramer framer(detector.system, RING_BUFFER_TYPE_OPTIONS::PC);
    // 100 bytes more than the frame holds, in the very first reply. This case has a message of its
    // own, but the data is cut at the end like that of a later reply.
    const auto data = counting(1100);
    CaptureStdout out;
    framer.push_to_frame(reply(24, data, 1));
    EXPECT_EQ(out.text(), "future exception in PacketFramer::push_to_frame()\n");
    EXPECT_EQ(framer.get_frame(), std::vector<uint8_t>(data.begin(), data.begin() + 1000));
    EXPECT_TRUE(framer.check_frame_done()) << "a readout waiting for exactly frame_size must end";
}

TEST(FrameAssembly, ReplyShorterThanItsProtocolBytesIsDropped) {
    Detector detector(1000);
    PacketFramer framer(detector.system, RING_BUFFER_TYPE_OPTIONS::PC);
    // Stripping takes 24 + 1 = 25 bytes, so 24 is the longest reply that is too short. A plain
    // unsigned difference of the sizes would wrap to a huge length here.
    for (std::size_t size : {0u, 1u, 24u}) {
        CaptureStdout out;
        framer.push_to_frame(std::vector<uint8_t>(size, 0x11));
        EXPECT_EQ(plain(out.text()), "\tgot packet of size " + std::to_string(size) +
                                         ", shorter than the 25 bytes to strip. dropping.\n");
    }
    EXPECT_TRUE(framer.frame.empty());
    // A dropped reply is not counted as a packet.
    EXPECT_EQ(framer.packet_counter, 0u);

    // One good reply first, so that the short one after it takes the path of later replies, which
    // strip by their own sizes.
    framer.push_to_frame(reply(24, counting(10), 1));
    CaptureStdout out;
    framer.push_to_frame(std::vector<uint8_t>(3, 0x11));
    EXPECT_NE(out.text().find("shorter than the 25 bytes"), std::string::npos) << "also for a later reply";
    EXPECT_EQ(framer.get_frame(), counting(10));
}

TEST(FrameAssembly, FirstAndLaterRepliesStripTheirOwnSizes) {
    Detector detector(12);
    // The sizes are set before the framer is built. Each strip is the static size plus that of the
    // reply's place: 2 + 1 header and 1 + 1 footer bytes for the first reply, 3 + 1 and 2 + 1 for
    // later ones.
    detector.link.initial_header_size = 2;
    detector.link.initial_footer_size = 1;
    detector.link.subsequent_header_size = 3;
    detector.link.subsequent_footer_size = 2;
    detector.link.static_header_size = 1;
    detector.link.static_footer_size = 1;
    PacketFramer framer(detector.system, RING_BUFFER_TYPE_OPTIONS::PC);

    // 3 + 6 + 2 bytes here and 4 + 6 + 3 in the next reply both leave 6 bytes of data, which
    // together fill the frame of 12.
    framer.push_to_frame(reply(3, counting(6, 0), 2));
    framer.push_to_frame(reply(4, counting(6, 50), 3));
    std::vector<uint8_t> expected = counting(6, 0);
    const auto later = counting(6, 50);
    expected.insert(expected.end(), later.begin(), later.end());
    EXPECT_EQ(framer.get_frame(), expected);
    EXPECT_TRUE(framer.frame_done);

    framer.clear_frame();
    // With the sizes of a later reply, 4 header and 3 footer bytes, this one would keep 2 data
    // bytes instead of 4.
    framer.push_to_frame(reply(3, counting(4, 90), 2));
    EXPECT_EQ(framer.get_frame(), counting(4, 90)) << "after clear_frame the next reply is a first one again";
}

TEST(FrameAssembly, ClearFrameEmptiesAndResets) {
    Detector detector(1000);
    PacketFramer framer(detector.system, RING_BUFFER_TYPE_OPTIONS::PC);
    framer.push_to_frame(reply(24, counting(500), 1));
    framer.push_to_frame(reply(24, counting(500), 1));
    // Noted while the frame is full, to show below that clearing keeps the memory and the next
    // readout can fill it again without allocating.
    const std::size_t capacity = framer.frame.capacity();
    framer.clear_frame();
    // Clearing resets the frame, the done flag and the counter. The frame size, the packet count
    // (1000 / 1000 = 1) and the strip sizes describe the system and stay.
    EXPECT_EQ(framer.to_string(),
              "PacketFramer::"
              "\n\tframe_size \t\t\t= 1000"
              "\n\tframe.size() \t\t\t= 0"
              "\n\tframe_done \t\t\t= 0"
              "\n\tpackets_per_frame \t\t= 1"
              "\n\tpacket_counter \t\t\t= 0"
              "\n\tsystem.name, system.hex \t= cdte1, 8"
              "\n\ttype \t\t\t\t= pc"
              "\n\tstatic_strip_header_size \t= 24"
              "\n\tstatic_strip_footer_size \t= 1"
              "\n\tinitial_strip_header_size \t= 0"
              "\n\tinitial_strip_footer_size \t= 0"
              "\n\tsubsequent_strip_header_size \t= 0"
              "\n\tsubsequent_strip_footer_size \t= 0\n");
    EXPECT_GE(framer.frame.capacity(), capacity);
    framer.push_to_frame(reply(24, counting(500), 1));
    EXPECT_EQ(framer.frame.size(), 500u);
}

TEST(FrameAssembly, PacketsPerFrameCoversTheFrameWithLinkPayloads) {
    // The framer rounds up over the detector link's full payload limit: 2048 bytes need 3 packets
    // of 1000, 2 of 1024 or 1 of 2048. A limit of 0 gives 0 instead of a division by zero.
    const std::vector<std::pair<uint32_t, uint32_t>> payload_and_count = {{1000, 3}, {1024, 2}, {2048, 1}, {0, 0}};
    for (const auto& [payload, count] : payload_and_count) {
        Detector detector(2048, payload);
        PacketFramer framer(detector.system, RING_BUFFER_TYPE_OPTIONS::PC);
        EXPECT_EQ(framer.frame_size, 2048u);
        EXPECT_EQ(framer.packets_per_frame, count) << payload;
    }
}

TEST(FrameAssembly, SystemWithoutItsLinkDescriptorStripsNothing) {
    UART serial("/dev/null", 9600, 0, 1, 8, 0, 100, 64, 5, 5);
    System timepix("timepix", 0x0D);
    // The type says Ethernet but no Ethernet link is set, so there is nothing to read strip sizes
    // or a payload limit from, and both count as zero.
    timepix.type = COMMAND_TYPE_OPTIONS::ETHERNET;
    timepix.uart = &serial;  // frame size falls back to the serial link's
    CaptureStdout out;
    PacketFramer framer(timepix, RING_BUFFER_TYPE_OPTIONS::TPX);
    EXPECT_EQ(plain(out.text()), "Found nullptr to system interface in PacketFramer. Initializing fields as zero.\n");
    EXPECT_EQ(framer.frame_size, 64u);
    EXPECT_EQ(framer.packets_per_frame, 0u);
    // Without strip sizes the reply goes into the frame whole, first and last byte included.
    framer.push_to_frame(counting(10));
    EXPECT_EQ(framer.get_frame(), counting(10));
}

TEST(FrameAssembly, BufferTypeTheSystemLacksRefusesEveryReply) {
    Detector detector(1000);
    CaptureStdout out;
    PacketFramer framer(detector.system, RING_BUFFER_TYPE_OPTIONS::QL);
    EXPECT_EQ(framer.frame_size, 0u);
    // A frame of size 0 is complete from the start, so a readout that waits for completion ends at
    // once, and each reply meets the refusal of a full frame.
    EXPECT_TRUE(framer.check_frame_done());
    framer.push_to_frame(reply(24, counting(10), 1));
    EXPECT_EQ(plain(out.text()),
              "System does not contain requested buffer type: ql!\n"
              "adding packet to full FramePacketizer::frame! refusing.\n");
    EXPECT_TRUE(framer.frame.empty());
}

// ---------------------------------------------------------------- frame packetization

// Payload sizes for frames of exactly, below and above the configured size.
TEST(FramePacketization, CutsIntoPayloadsOfPacketSizeLessHeader) {
    // The packet count follows from the configured size, the payloads from the frame that is
    // really given, and the two can disagree.
    struct Case {
        uint32_t configured;
        std::size_t given;
        uint32_t packets_per_frame;
        std::vector<std::size_t> payloads;
    };
    // Each packet carries 1000 - 8 = 992 bytes: 2048 is cut into 992, 992 and 64, and 1984 into
    // two full ones with no empty third. The last two cases give 1000 bytes where 2048 are
    // configured, and 2000 where 1000 are; the latter needs a third packet although the count says
    // 2.
    const std::vector<Case> cases = {
        {2048, 2048, 3, {992, 992, 64}},
        {1984, 1984, 2, {992, 992}},
        {2048, 1000, 3, {992, 8}},
        {1000, 2000, 2, {992, 992, 16}},
    };
    Ground ground(1000);
    for (const auto& c : cases) {
        Detector detector(c.configured);
        FramePacketizer packetizer(detector.system, ground.gse, RING_BUFFER_TYPE_OPTIONS::PC);
        EXPECT_EQ(packetizer.packets_per_frame, c.packets_per_frame);
        const auto frame = counting(c.given);
        packetizer.set_frame(frame);

        CaptureStdout out;  // an index past the count is reported
        const auto elements = drain(packetizer);
        ASSERT_EQ(elements.size(), c.payloads.size()) << c.given;
        // Moves through the frame by the sizes found, so the payloads must follow on from each
        // other without a gap or an overlap.
        std::size_t offset = 0;
        for (std::size_t i = 0; i < elements.size(); ++i) {
            const auto& element = elements[i];
            const auto payload = element.get_payload();
            ASSERT_EQ(payload.size(), c.payloads[i]);
            EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame.begin() + offset));
            offset += payload.size();
            EXPECT_EQ(element.get_this_packet_index(), i + 1);
            // The count is not corrected to the frame given: with 1000 bytes of 2048, two packets
            // go out and both say 3.
            EXPECT_EQ(element.get_packets_per_frame(), c.packets_per_frame);
            EXPECT_EQ(element.get_type(), RING_BUFFER_TYPE_OPTIONS::PC);
            EXPECT_EQ(element.get_system().hex, 0x08);
            EXPECT_EQ(element.get_max_packet_size(), 1000u);
        }
    }
}

TEST(FramePacketization, EmptiedStatesAndReplacement) {
    Detector detector(2048);
    Ground ground(1000);
    FramePacketizer packetizer(detector.system, ground.gse, RING_BUFFER_TYPE_OPTIONS::PC);
    EXPECT_TRUE(packetizer.frame_emptied());
    // Popping with nothing loaded is allowed and gives an element without a payload.
    EXPECT_TRUE(packetizer.pop_buffer_element().get_payload().empty());

    packetizer.set_frame(counting(2048));
    packetizer.pop_buffer_element();
    // The first frame still has 2048 - 992 = 1056 bytes waiting, which must not come out ahead of
    // the new frame.
    packetizer.set_frame(counting(100, 3));
    // The counter starts again from the configured 3, though 100 bytes fit in one packet.
    EXPECT_EQ(packetizer.packets_remaining_in_frame, 3u);
    const auto element = packetizer.pop_buffer_element();
    EXPECT_EQ(element.get_payload(), counting(100, 3)) << "the rest of the earlier frame is gone";
    EXPECT_EQ(element.get_this_packet_index(), 1);
    // One pop is enough: the end is reached when the bytes run out, not when the counter gets to
    // 0, which still has packets left here.
    EXPECT_TRUE(packetizer.frame_emptied());
}

// The readout hands its frame over by trading buffers: the packets must be
// those of a copied frame, a half-cut earlier frame must not leak into the
// next one, and a refused frame must stay with the caller.
TEST(FramePacketization, TakenFrameIsCutLikeACopiedOneAndTradesBuffers) {
    Detector detector(2048);
    Ground ground(1000);
    FramePacketizer copied(detector.system, ground.gse, RING_BUFFER_TYPE_OPTIONS::PC);
    FramePacketizer taken(detector.system, ground.gse, RING_BUFFER_TYPE_OPTIONS::PC);
    taken.set_frame(counting(2048, 9));
    taken.pop_buffer_element();  // half cut when the next frame comes

    std::vector<uint8_t> handed = counting(2048, 1);
    // The address is noted before the handover, because afterwards the vector holds a different
    // buffer.
    const uint8_t* const storage = handed.data();
    // The copy has to come first, since take_frame leaves handed empty.
    copied.set_frame(handed);
    taken.take_frame(handed);
    EXPECT_TRUE(handed.empty()) << "the caller gets the old buffer back, emptied";
    EXPECT_EQ(taken.frame.data(), storage) << "the frame was not copied";
    CaptureStdout out;
    const auto from_copy = drain(copied);
    const auto from_take = drain(taken);
    ASSERT_EQ(from_take.size(), from_copy.size());
    for (std::size_t i = 0; i < from_take.size(); ++i) {
        EXPECT_EQ(from_take[i].get_packet(), from_copy[i].get_packet()) << i;
    }

    Ground tiny(8);
    // With a limit of 8 there is no payload room, so the frame is refused. The buffers are not
    // traded then, and the caller still has its 100 bytes.
    FramePacketizer refusing(detector.system, tiny.gse, RING_BUFFER_TYPE_OPTIONS::PC);
    std::vector<uint8_t> kept = counting(100);
    refusing.take_frame(kept);
    EXPECT_EQ(kept, counting(100));
    EXPECT_TRUE(refusing.frame_emptied());
}

TEST(FramePacketization, DestinationWithoutRoomForPayloadRefusesFrames) {
    Detector detector(2048);
    System no_link("gse", 0x05);
    Ground tiny(8);
    {
        CaptureStdout out;
        FramePacketizer packetizer(detector.system, no_link, RING_BUFFER_TYPE_OPTIONS::PC);
        // A missing link is reported twice: once for itself and once for the packet size of 0 that
        // follows from it.
        EXPECT_EQ(plain(out.text()),
                  "FramePacketizer must use non-null System::ethernet interface\n"
                  "FramePacketizer needs a max_packet_size above 8 bytes, has 0. refusing every frame.\n");
    }
    for (System* destination : {&no_link, &tiny.gse}) {
        // This capture also takes in what the constructor prints, so the text is searched for the
        // dropped frame and not compared whole.
        CaptureStdout out;
        FramePacketizer packetizer(detector.system, *destination, RING_BUFFER_TYPE_OPTIONS::PC);
        EXPECT_EQ(packetizer.packets_per_frame, 0u);
        packetizer.set_frame(counting(100));
        EXPECT_NE(plain(out.text()).find("dropping frame.\n"), std::string::npos);
        EXPECT_TRUE(packetizer.frame_emptied()) << "a readout draining it must not loop forever";
    }
}

TEST(FramePacketization, FrameNeedingMorePacketsThanTheHeaderCountsIsRefused) {
    // The configured size is small, so the limit tested here is that of the frame given and not of
    // the count taken from the configuration.
    Detector detector(100);
    Ground ground(9);  // one payload byte per packet
    FramePacketizer packetizer(detector.system, ground.gse, RING_BUFFER_TYPE_OPTIONS::PC);
    // One byte per packet makes 65535 packets, the highest index the 16-bit header field can hold.
    // One more would wrap to 0.
    packetizer.set_frame(counting(65535));
    EXPECT_FALSE(packetizer.frame_emptied());
    CaptureStdout out;
    packetizer.set_frame(std::vector<uint8_t>(65536));
    EXPECT_EQ(plain(out.text()),
              "FramePacketizer frame of 65536 bytes needs more packets than a header can count. dropping frame.\n");
    // The earlier frame of 65535 bytes was never drained, and it is gone too: a refusal leaves
    // nothing of the old frame to send.
    EXPECT_TRUE(packetizer.frame_emptied());
}

TEST(FramePacketization, DumpLayout) {
    Detector detector(2048);
    Ground ground(1000);
    FramePacketizer packetizer(detector.system, ground.gse, RING_BUFFER_TYPE_OPTIONS::PC);
    packetizer.set_frame(counting(2048));
    packetizer.pop_buffer_element();
    // After one pop the frame is down to 2048 - 992 = 1056 bytes and the remaining packets to 3 -
    // 1 = 2, while packets_per_frame keeps its 3.
    EXPECT_EQ(packetizer.to_string(),
              "FramePacketizer::"
              "\n\theader_size \t\t\t= 8"
              "\n\tframe.size() \t\t\t= 1056"
              "\n\tmax_packet_size \t\t= 1000"
              "\n\tpackets_per_frame \t\t= 3"
              "\n\tpackets_remaining_in_frame \t= 2"
              "\n\tsystem.name, system.hex \t= cdte1, 8"
              "\n\ttype \t\t\t\t= pc\n");
}
