// The downlink packet: its 8-byte header on the wire, the payload limit, the
// packet counts sized from a destination, and its text dump.
#include <gtest/gtest.h>

#include <concurrentqueue/concurrentqueue.h>

#include <regex>

#include "Buffers.h"
#include "support/TestSupport.h"

namespace {

using test_support::CaptureStdout;

// Removes the colour sequences (escape, bracket, digits and semicolons, m), so that expected texts
// hold with or without colour.
std::string plain(const std::string& text) { return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), ""); }

System make_system(const std::string& name, uint8_t hex) { return System(name, hex); }

// A ground link towards which packets of max_payload bytes are sent.
struct Ground {
    // The system below points at this member, so a Ground has to stay where it was built: a copy's
    // gse would still point at the first object's link.
    Ethernet link;
    System gse{"gse", 0x05};
    explicit Ground(uint32_t max_payload) : link("127.0.0.1", 9999, "udp", 0, max_payload, 0, 0, 0) {
        gse.type = COMMAND_TYPE_OPTIONS::ETHERNET;
        gse.ethernet = &link;
    }
};

// An Ethernet-commanded source whose frames are frame_size bytes.
struct Source {
    // As in Ground, the system keeps a pointer to this member, so the object must outlive its use
    // and not be copied.
    Ethernet link;
    System system{"housekeeping", 0x02};
    // The frame size is the sixth argument. The 1000 before it is this link's own payload limit,
    // which does not enter the packet count; that comes from the destination's limit.
    explicit Source(uint32_t frame_size) : link("127.0.0.1", 7777, "tcp", 0, 1000, frame_size, 0, 0) {
        system.type = COMMAND_TYPE_OPTIONS::ETHERNET;
        system.ethernet = &link;
    }
};

}  // namespace

TEST(DownlinkPacketWire, HeaderThenPayloadBigEndian) {
    System source = make_system("cdte1", 0x08);
    DownlinkBufferElement element(&source, 2000);
    // The count is set before the index, because an index above the current count is reported as
    // an error.
    element.set_packets_per_frame(3);
    element.set_this_packet_index(2);
    element.set_type(RING_BUFFER_TYPE_OPTIONS::PC);
    element.set_payload({0xAA, 0xBB});

    const std::vector<uint8_t> expected = {
        0x08, 0x00, 0x03, 0x00,  // system code, packets_per_frame (2 bytes), index high byte
        0x02, 0x00, 0x00, 0x00,  // index low byte, type PC, two spare zero bytes
        0xAA, 0xBB,              // payload
    };
    EXPECT_EQ(element.get_packet(), expected);
    // The header alone is the same first 8 bytes that the whole packet starts with.
    EXPECT_EQ(element.get_header(), std::vector<uint8_t>(expected.begin(), expected.begin() + 8));
}

TEST(DownlinkPacketWire, ParsesTheHeaderItWrites) {
    const std::vector<uint8_t> packet = {
        0x0E, 0x01, 0x02, 0x01,  // system code 0x0E, packets_per_frame 0x0102, index high byte
        0x01, 0x10, 0x00, 0x00,  // index low byte (0x0101), type HK, spare
        0x55,                    // payload
    };
    DownlinkHeader header;
    ASSERT_TRUE(parse_downlink_header(packet, header));
    EXPECT_EQ(header.system_code, 0x0E);
    // The two bytes differ, so a swapped order would show: 0x01 0x02 must read as 258, not as
    // 0x0201, which is 513.
    EXPECT_EQ(header.packets_per_frame, 0x0102);
    EXPECT_EQ(header.this_packet_index, 0x0101);
    EXPECT_EQ(header.type, 0x10);

    // Seven bytes hold each field that carries a value, but a header is 8 bytes with its spares,
    // so the parse must refuse.
    const std::vector<uint8_t> truncated(packet.begin(), packet.begin() + 7);
    EXPECT_FALSE(parse_downlink_header(truncated, header));
}

TEST(DownlinkPacketWire, TypeByteIsTheEnumerationValue) {
    System source = make_system("cmos1", 0x0E);
    const std::vector<std::pair<RING_BUFFER_TYPE_OPTIONS, uint8_t>> cases = {
        {RING_BUFFER_TYPE_OPTIONS::PC, 0x00},  {RING_BUFFER_TYPE_OPTIONS::QL, 0x01},
        {RING_BUFFER_TYPE_OPTIONS::TPX, 0x02}, {RING_BUFFER_TYPE_OPTIONS::HK, 0x10},
        {RING_BUFFER_TYPE_OPTIONS::POW, 0x11}, {RING_BUFFER_TYPE_OPTIONS::RTD, 0x12},
        {RING_BUFFER_TYPE_OPTIONS::INTRO, 0x13}, {RING_BUFFER_TYPE_OPTIONS::NONE, 0xFF},
    };
    for (const auto& [type, byte] : cases) {
        DownlinkBufferElement element(&source, 100);
        element.set_type(type);
        // Offset 5 follows the system code (1 byte), the packet count (2) and the index (2).
        EXPECT_EQ(element.get_header().at(5), byte) << RING_BUFFER_TYPE_OPTIONS_NAMES.at(type);
    }
}

TEST(DownlinkPacketPayload, RefusedOnceThePacketWouldPassItsLimit) {
    System source = make_system("cdte2", 0x09);
    // The limit covers the whole packet: 10 bytes less the 8 of the header leave room for a
    // payload of 2, so 2 bytes fit and 3 do not.
    DownlinkBufferElement element(&source, 10);
    EXPECT_TRUE(element.check_payload_fits({0x01, 0x02}));
    EXPECT_FALSE(element.check_payload_fits({0x01, 0x02, 0x03}));

    CaptureStdout out;
    element.set_payload({0xAA, 0xBB, 0xCC});
    EXPECT_EQ(plain(out.text()), "DownlinkBufferElement payload 0xaa bb cc \n doesn't fit in 10-sized packet!\n");
    // A payload that is too long is dropped whole, not cut to fit, and the packet stays a bare
    // header of 8 bytes.
    EXPECT_TRUE(element.get_payload().empty());
    EXPECT_EQ(element.get_packet().size(), 8u);

    element.set_payload({0x01, 0x02});
    EXPECT_EQ(element.get_packet().size(), 10u);
    // The same refusal again, now with a payload already in place, since an empty element could
    // not show whether the old bytes survive.
    element.set_payload({0xAA, 0xBB, 0xCC});
    EXPECT_EQ(element.get_payload(), (std::vector<uint8_t>{0x01, 0x02})) << "a refused payload keeps the old one";
}

TEST(DownlinkPacketPayload, SizeBelowTheHeaderFitsNothing) {
    System source = make_system("cdte3", 0x0A);
    std::string construction;
    std::unique_ptr<DownlinkBufferElement> element;
    {
        // The capture has its own scope so that what the constructor prints stays apart from what
        // get_packet prints further down.
        CaptureStdout out;
        element = std::make_unique<DownlinkBufferElement>(&source, 7);
        construction = plain(out.text());
    }
    EXPECT_NE(construction.find("doesn't fit in 7-sized packet!"), std::string::npos) << construction;

    CaptureStdout out;
    // Even the header is one byte too long for a limit of 7, so the packet comes back empty
    // instead of breaking the limit.
    EXPECT_TRUE(element->get_packet().empty());
    EXPECT_EQ(out.text(), "DownlinkBufferElement packet size too big.\n");
}

TEST(DownlinkPacketIndex, IndexBeyondTheCountIsReportedAndKept) {
    System source = make_system("cdte4", 0x0B);
    DownlinkBufferElement element(&source, 100);
    element.set_packets_per_frame(4);
    CaptureStdout out;
    element.set_this_packet_index(5);
    const std::string text = plain(out.text());
    // Searching backwards from position 0 can match there and nowhere else, so this checks how the
    // text begins and leaves the rest of the state dump open.
    EXPECT_EQ(text.rfind("future exception in DownlinkBufferElement::set_this_packet_index for desired index 5. "
                         "State: DownlinkBufferElement::",
                         0),
              0u)
        << text;
    EXPECT_EQ(element.get_this_packet_index(), 5);
    // The index is stored despite the report and goes on the wire: offset 4 is its low byte.
    EXPECT_EQ(element.get_header().at(4), 5);
}

// Counts for a source of the given frame size sent towards a ground link.
struct CountCase {
    uint32_t frame_size;
    uint32_t max_payload;
    uint16_t packets;
    // What is left over after the full packets, so 0 when the frame divides evenly.
    uint32_t last_packet_size;
};

TEST(DownlinkPacketSizing, PacketCountIsACeilingOverTheWholePacketSize) {
    // The division is by the full 1000 bytes, header included: 4000 gives 4 with nothing left,
    // 4001 gives 5 with 1 left, and 999 gives 1. An empty frame needs 0 packets. Dividing by the
    // 992 bytes of payload room would make 5 out of 4000.
    const std::vector<CountCase> cases = {
        {4000, 1000, 4, 0}, {4001, 1000, 5, 1}, {999, 1000, 1, 999}, {0, 1000, 0, 0},
        // The header's count is 16 bits; a frame of 70000 bytes must not be counted as 4464.
        {70000, 1000, 70, 0},
    };
    for (const auto& c : cases) {
        Source source(c.frame_size);
        Ground ground(c.max_payload);
        CaptureStdout out;
        DownlinkBufferElement element(&source.system, &ground.gse, RING_BUFFER_TYPE_OPTIONS::HK);
        EXPECT_EQ(element.get_packets_per_frame(), c.packets) << c.frame_size;
        EXPECT_EQ(element.get_max_packet_size(), c.max_payload);
        // Packet indices start at 1, so the last index equals the count.
        EXPECT_EQ(element.get_this_packet_index(), 1);
        EXPECT_EQ(element.get_type(), RING_BUFFER_TYPE_OPTIONS::HK);
        // The remainder is checked through the constructor's print, with the line end included so
        // that a 1 cannot match the start of a longer number.
        EXPECT_NE(plain(out.text()).find("\n\tlast_packet_size:\t" + std::to_string(c.last_packet_size) + "\n"),
                  std::string::npos);
    }
}

TEST(DownlinkPacketSizing, ReportsItsSizingInFivePrints) {
    Source source(4001);
    Ground ground(1000);
    CaptureStdout out;
    DownlinkBufferElement element(&source.system, &ground.gse, RING_BUFFER_TYPE_OPTIONS::HK);
    // The comparison takes in the whole output, so the order of the fields, their tabs and the
    // absence of other prints are fixed as well.
    EXPECT_EQ(plain(out.text()),
              "creating DBE:\n\tlast_packet_size:\t1\n\tsource_frame_size:\t4001\n\tmax_packet_size:\t1000"
              "\n\tpackets_per_frame:\t5\n");
}

TEST(DownlinkPacketSizing, CountThatWouldPassTheHeaderFieldIsCappedAndReported) {
    // 600000 bytes in packets of 9 would need 66667 packets.
    Source source(600000);
    Ground ground(9);
    CaptureStdout out;
    DownlinkBufferElement element(&source.system, &ground.gse, RING_BUFFER_TYPE_OPTIONS::HK);
    // The cap is the largest value of the 16-bit field. Cutting 66667 down to 16 bits would give
    // 1131 instead, a count that looks plausible and is wrong.
    EXPECT_EQ(element.get_packets_per_frame(), 65535);
    EXPECT_NE(plain(out.text()).find("needs more packets than a header can count"), std::string::npos);
}

TEST(DownlinkPacketSizing, SpaceWireSourceUsesTheFrameOfItsBufferType) {
    SpaceWire link({}, {}, 0xFE, 0xFE, 0x02, 'f', 0, 1000, 0, 24, 1);
    System source("cdte1", 0x08);
    source.type = COMMAND_TYPE_OPTIONS::SPW;
    source.spacewire = &link;
    // A SpaceWire source takes its frame size from the ring buffer of the requested type: 2048
    // bytes in packets of 1000 make 3.
    source.ring_params[RING_BUFFER_TYPE_OPTIONS::PC] = RingBufferParameters(2048, 0, 4, 0x100, 4, RING_BUFFER_TYPE_OPTIONS::PC);
    Ground ground(1000);
    CaptureStdout out;
    DownlinkBufferElement with_buffer(&source, &ground.gse, RING_BUFFER_TYPE_OPTIONS::PC);
    EXPECT_EQ(with_buffer.get_packets_per_frame(), 3);

    // The source has no QL buffer, so the frame size counts as 0 and so does the number of
    // packets; the element is built all the same.
    DownlinkBufferElement without_buffer(&source, &ground.gse, RING_BUFFER_TYPE_OPTIONS::QL);
    EXPECT_EQ(without_buffer.get_packets_per_frame(), 0);
    EXPECT_NE(plain(out.text()).find("System does not contain requested buffer type: ql!\n"), std::string::npos);
}

TEST(DownlinkPacketSizing, DestinationWithoutUsableEthernetIsReportedAndCarriesNothing) {
    Source source(4000);
    // No Ethernet link is set here, which leaves the packet size at 0.
    System no_link("gse", 0x05);
    // Eight bytes hold the header and no payload, the largest size that is still of no use.
    Ground tiny(8);
    for (System* destination : {&no_link, &tiny.gse}) {
        // With a size of 0 the header does not fit either and the packet is empty; with 8 the bare
        // header is sent.
        const std::size_t packet_size = destination == &no_link ? 0 : 8;
        std::string text;
        std::unique_ptr<DownlinkBufferElement> element;
        {
            CaptureStdout out;
            element = std::make_unique<DownlinkBufferElement>(&source.system, destination, RING_BUFFER_TYPE_OPTIONS::HK);
            text = plain(out.text());
        }
        EXPECT_NE(text.find("needs a max_packet_size above 8 bytes"), std::string::npos) << text;
        CaptureStdout out;
        element->set_payload({0x01});
        EXPECT_TRUE(element->get_payload().empty());
        EXPECT_EQ(element->get_packet().size(), packet_size) << "the header alone, if even that fits";
    }
    CaptureStdout out;
    DownlinkBufferElement element(&source.system, &no_link, RING_BUFFER_TYPE_OPTIONS::HK);
    EXPECT_NE(plain(out.text()).find("DownlinkBufferElement must use non-null System::ethernet interface\n"),
              std::string::npos);
    // The 4000 bytes cannot be divided by a packet size of 0; the count is 1 in that case.
    EXPECT_EQ(element.get_packets_per_frame(), 1);
}

TEST(DownlinkPacketText, DumpLayout) {
    System source = make_system("cdte1", 0x08);
    DownlinkBufferElement element(&source, 1000);
    element.set_packets_per_frame(3);
    element.set_this_packet_index(2);
    element.set_type(RING_BUFFER_TYPE_OPTIONS::QL);
    element.set_payload({1, 2, 3, 4});
    // The payload appears by its size and not its bytes, and the system code 0x08 is printed in
    // hex without a prefix or leading zero.
    EXPECT_EQ(element.to_string(),
              "DownlinkBufferElement::"
              "\n\tmax_packet_size \t= 1000"
              "\n\tpackets_per_frame \t= 3"
              "\n\tthis_packet_index \t= 2"
              "\n\ttype \t\t\t= ql"
              "\n\tpayload.size() \t\t= 4"
              "\n\tsystem.name, .hex \t= cdte1, 8\n");
}

TEST(DownlinkPacketCopies, CopiesAndQueueTransitKeepThePacket) {
    System source = make_system("cmos2", 0x0F);
    DownlinkBufferElement element(&source, 100);
    element.set_packets_per_frame(7);
    element.set_this_packet_index(6);
    element.set_type(RING_BUFFER_TYPE_OPTIONS::QL);
    element.set_payload({9, 8, 7});

    const DownlinkBufferElement copy(element);
    EXPECT_EQ(copy.get_packet(), element.get_packet());

    moodycamel::ConcurrentQueue<DownlinkBufferElement> queue;
    queue.enqueue(element);
    System uplink("uplink", 0x04);
    // Dequeuing assigns into an existing element, so this one starts with another system and a
    // larger limit. If the assignment left out a field, the old value would show, such as 2000 in
    // place of 100.
    DownlinkBufferElement received(&uplink, 2000);
    ASSERT_TRUE(queue.try_dequeue(received));
    EXPECT_EQ(received.get_packet(), element.get_packet());
    EXPECT_EQ(received.get_max_packet_size(), 100u);
    EXPECT_EQ(received.get_system().name, "cmos2");

    // An element built without a system still has one to return, with the code 0xFF, so get_system
    // can be called before anything is assigned.
    DownlinkBufferElement placeholder;
    EXPECT_EQ(placeholder.get_system().hex, 0xFF);
    // The source is const, so this is a copy assignment, where the dequeue above may move.
    placeholder = copy;
    EXPECT_EQ(placeholder.get_packet(), element.get_packet());
}
