// System identity, frame-size fall-backs, the link descriptors and the
// RMAP CRC.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "DataLinkLayer.h"
#include "Parameters.h"
#include "Systems.h"
#include "Utilities.h"
#include "support/TestSupport.h"

using test_support::CaptureStdout;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds a link with fixed addresses; tests vary only the CRC variant and the frame size. The
// default 'f' is the variant for which a CRC is computed.
SpaceWire make_spacewire(char crc_draft = 'f', uint32_t frame_size = 0) {
    return SpaceWire({0x03}, {0x00, 0x00, 0x00, 0x02}, 0xFE, 0xFE, 0x02, crc_draft, 0, 1024, frame_size, 24, 1);
}

// Bitwise CRC-8 (x^8 + x^2 + x + 1, reflected), independent of the table.
uint8_t reference_crc(const Bytes& bytes) {
    // Starting from zero makes the CRC of an empty input zero, which the known values below also
    // expect.
    uint8_t crc = 0;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        // 0xE0 is the polynomial's low byte 0x07 with its bits reversed, since this form shifts to
        // the right. For the byte 0x01 the first step gives 0xE0, five plain shifts bring it to
        // 0x07, and the last two steps give 0xE3 and then 0x91, which is entry 1 of the table.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0xE0) : crc >> 1;
    }
    return crc;
}

}  // namespace

TEST(SystemIdentity, EqualityAndHashByCodeOnly) {
    System a("cdte1", 0x09);
    // Differs from a in name and, below, in type, but shares its code, so it must count as the
    // same system. c is the reverse: same name, other code.
    System b("renamed", 0x09);
    b.type = COMMAND_TYPE_OPTIONS::SPW;
    System c("cdte1", 0x0A);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(std::hash<System>{}(a), std::hash<System>{}(b));
    // The hash is the code itself, which keeps it in step with equality: equal systems must hash
    // alike for the map below to work.
    EXPECT_EQ(std::hash<System>{}(a), 0x09u);

    std::unordered_map<System, std::string> by_system;
    by_system[a] = "first";
    // insert leaves an existing entry alone, so "second" is dropped, and a nameless System with
    // code 0x09 still finds "first".
    by_system.insert({b, "second"});  // same code: not a new entry
    EXPECT_EQ(by_system.size(), 1u);
    EXPECT_EQ(by_system.at(System("", 0x09)), "first");
}

TEST(SystemIdentity, DefaultIsUnnamedCode255WithoutLinks) {
    const System system;
    EXPECT_EQ(system.name, "");
    // A default system has code 0xFF, and since identity is the code alone, any two default
    // systems compare equal.
    EXPECT_EQ(system.hex, 0xFF);
    EXPECT_EQ(system.type, COMMAND_TYPE_OPTIONS::NONE);
    EXPECT_EQ(system.uart, nullptr);
    EXPECT_EQ(system.spacewire, nullptr);
    EXPECT_EQ(system.ethernet, nullptr);
    EXPECT_TRUE(system.ring_params.empty());
}

TEST(SystemIdentity, CopySharesDescriptorsAndCopiesRingBuffers) {
    SpaceWire link = make_spacewire();
    System original("cdte2", 0x0A);
    original.spacewire = &link;
    original.ring_params[RING_BUFFER_TYPE_OPTIONS::PC] = RingBufferParameters(2048, 0, 4, 0x100, 4, RING_BUFFER_TYPE_OPTIONS::PC);
    System copy = original;
    // Clearing the original after the copy shows that the copy has ring parameters of its own. The
    // link descriptor is only pointed to by both, so it must outlive both.
    original.ring_params.clear();
    EXPECT_EQ(copy.spacewire, &link);
    ASSERT_EQ(copy.ring_params.count(RING_BUFFER_TYPE_OPTIONS::PC), 1u);
    EXPECT_EQ(copy.ring_params.at(RING_BUFFER_TYPE_OPTIONS::PC).frame_size_bytes, 2048u);
}

// The type chooses where the search starts in the order Ethernet, SpaceWire, UART, and a null
// descriptor passes it on to the next. It never goes back up: an SPW system with only an Ethernet
// descriptor gets 0, not 300. NONE and SPI start nowhere and get 0 even with all three links
// present.
TEST(FrameSize, FallsBackAlongTheLinkOrder) {
    // The three sizes 300, 512 and 77 are all different, so the result tells which descriptor
    // answered.
    Ethernet ethernet("127.0.0.2", 17001, "tcp", 0, 1000, 300, 0, 0);
    SpaceWire spacewire = make_spacewire('f', 512);
    UART uart("run/tty/timepix", 115200, 0, 1, 8, 0, 100, 77, 0, 0);
    struct Case {
        COMMAND_TYPE_OPTIONS type;
        bool with_ethernet, with_spacewire, with_uart;
        uint32_t expected;
    };
    const Case cases[] = {
        {COMMAND_TYPE_OPTIONS::ETHERNET, true, true, true, 300},
        {COMMAND_TYPE_OPTIONS::ETHERNET, false, true, true, 512},
        {COMMAND_TYPE_OPTIONS::ETHERNET, false, false, true, 77},
        {COMMAND_TYPE_OPTIONS::ETHERNET, false, false, false, 0},
        {COMMAND_TYPE_OPTIONS::SPW, true, true, true, 512},
        {COMMAND_TYPE_OPTIONS::SPW, true, false, true, 77},
        {COMMAND_TYPE_OPTIONS::SPW, true, false, false, 0},
        {COMMAND_TYPE_OPTIONS::UART, true, true, true, 77},
        {COMMAND_TYPE_OPTIONS::UART, true, true, false, 0},
        {COMMAND_TYPE_OPTIONS::NONE, true, true, true, 0},
        {COMMAND_TYPE_OPTIONS::SPI, true, true, true, 0},
    };
    for (const auto& c : cases) {
        System system("s", 1);
        system.type = c.type;
        system.ethernet = c.with_ethernet ? &ethernet : nullptr;
        system.spacewire = c.with_spacewire ? &spacewire : nullptr;
        system.uart = c.with_uart ? &uart : nullptr;
        EXPECT_EQ(system.get_frame_size(), c.expected)
            << "type " << static_cast<int>(c.type) << " e" << c.with_ethernet << " s" << c.with_spacewire << " u"
            << c.with_uart;
    }
}

TEST(FrameSize, OfARingBufferOrZeroWithMessage) {
    System system("cmos1", 0x0E);
    system.type = COMMAND_TYPE_OPTIONS::SPW;
    system.ring_params[RING_BUFFER_TYPE_OPTIONS::PC] = RingBufferParameters(2048, 0, 8, 0, 4, RING_BUFFER_TYPE_OPTIONS::PC);
    // The capture begins before the successful lookup, so the empty text proves that a known type
    // prints nothing, and the later comparison sees the HK message alone.
    CaptureStdout out;
    EXPECT_EQ(system.get_frame_size(RING_BUFFER_TYPE_OPTIONS::PC), 2048u);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(system.get_frame_size(RING_BUFFER_TYPE_OPTIONS::HK), 0u);
    EXPECT_EQ(out.text(), "\x1b[1;31mSystem does not contain requested buffer type: hk!\n\x1b[0m");
    // Unlike HK, which gives zero and a message, this raw value ends in an exception, so a caller
    // that casts numbers to the type must expect one.
    EXPECT_THROW(system.get_frame_size(static_cast<RING_BUFFER_TYPE_OPTIONS>(3)), std::out_of_range);
}

// The protocol text is matched without regard to case. Unknown or empty text does not stop
// construction: the descriptor is made with protocol NONE, prints empty brackets before the
// address, and a message is the only other sign.
TEST(EthernetDescriptor, ProtocolTextAndPrintedForm) {
    struct Case {
        const char* protocol;
        TransportLayerProtocol expected;
        const char* printed;
        bool message;
    };
    const Case cases[] = {
        {"UDP", TransportLayerProtocol::UDP, "(udp)127.0.0.4:9999", false},
        {"tcp", TransportLayerProtocol::TCP, "(tcp)127.0.0.4:9999", false},
        {"Tcp", TransportLayerProtocol::TCP, "(tcp)127.0.0.4:9999", false},
        {"sctp", TransportLayerProtocol::NONE, "()127.0.0.4:9999", true},
        {"", TransportLayerProtocol::NONE, "()127.0.0.4:9999", true},
    };
    for (const auto& c : cases) {
        // Capturing starts before the descriptor is built because the message comes from its
        // constructor.
        CaptureStdout out;
        const Ethernet ethernet("127.0.0.4", 9999, std::string(c.protocol), 1, 2000, 3, 4, 5);
        EXPECT_EQ(ethernet.protocol, c.expected) << c.protocol;
        EXPECT_EQ(ethernet.to_string(), c.printed) << c.protocol;
        EXPECT_EQ(out.text(), c.message ? "Future error in Ethernet constructor\n" : "") << c.protocol;
        EXPECT_EQ(ethernet.max_payload_bytes, 2000u);
        EXPECT_EQ(ethernet.static_footer_size, 5u);
        // Every number passed to the constructor is non-zero, so this zero is not one of the
        // arguments in the wrong place.
        EXPECT_EQ(ethernet.initial_header_size, 0u);
    }
}

TEST(UartDescriptor, PrintedForm) {
    // Parity is printed as its number, 2, and the 64 passed here does not appear in the text at
    // all. The comparison is exact, tabs included.
    const UART uart("run/tty/timepix", 115200, 2, 1, 8, 0, 64, 0, 0, 0);
    EXPECT_EQ(uart.to_string(),
              "UART::\n\ttty_path \t= run/tty/timepix\n\tbaud_rate \t= 115200\n\tparity \t\t= 2\n"
              "\tstop_bits \t= 1\n\tdata_bits \t= 8\n");
}

TEST(RmapCrc, TableMatchesTheGenerator) {
    // These entries are written out so that the table is also held against values that do not come
    // from reference_crc.
    const uint8_t first[8] = {0x00, 0x91, 0xE3, 0x72, 0x07, 0x96, 0xE4, 0x75};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(config::spw::RMAPCRCTable[i], first[i]) << i;
    for (int i = 0; i < 256; ++i) {
        // With a start value of zero, entry i of the table is simply the CRC of the single byte i.
        EXPECT_EQ(config::spw::RMAPCRCTable[i], reference_crc({static_cast<uint8_t>(i)})) << i;
    }
}

TEST(RmapCrc, KnownValuesFromBothImplementations) {
    // The descriptor's method and the free function must agree on each input. For {0x01, 0x02},
    // the first byte gives 0x91; 0x91 ^ 0x02 is 0x93, and the table's entry for 0x93 is 0x8E.
    const SpaceWire link = make_spacewire();
    const std::string digits = "123456789";
    const std::vector<std::pair<Bytes, uint8_t>> cases = {
        {Bytes(digits.begin(), digits.end()), 0x20},
        {{0x01, 0x02}, 0x8E},
        {{0x01}, 0x91},
        {{}, 0x00},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(link.crc(bytes), expected) << utilities::bytes_to_string(bytes);
        EXPECT_EQ(config::spw::spw_calculate_crc_uint_F(bytes), expected) << utilities::bytes_to_string(bytes);
    }
}

// Long inputs are folded eight bytes at a time: every length around the
// fold, at every alignment, must still give the bitwise definition's CRC.
TEST(RmapCrc, LongAndMisalignedInputsMatchTheBitwiseDefinition) {
    // The furthest byte read is at offset 7 plus length 4097, that is 4104 bytes in, so the pool
    // of 4200 covers each combination.
    Bytes pool(4200);
    // i * 131 alone would repeat every 256 bytes once cut to a byte; adding i >> 5 shifts each
    // repetition by 8, so blocks read from the wrong place are more likely to show.
    for (std::size_t i = 0; i < pool.size(); ++i) pool[i] = static_cast<uint8_t>(i * 131 + (i >> 5));
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000, 4097}) {
            const Bytes bytes(pool.begin() + offset, pool.begin() + offset + length);
            // The pointer form reads inside the pool and so meets each alignment. The vector form
            // below reads a fresh copy with its own start, so there only the length matters.
            EXPECT_EQ(config::spw::spw_calculate_crc_uint_F(pool.data() + offset, length), reference_crc(bytes))
                << "offset " << offset << " length " << length;
            EXPECT_EQ(config::spw::spw_calculate_crc_uint_F(bytes), reference_crc(bytes)) << length;
        }
    }
}

TEST(RmapCrc, OnlyVariantFIsComputed) {
    const SpaceWire link = make_spacewire('e');
    CaptureStdout out;
    // Variant F would give 0x8E for these bytes; any other variant gives 0x00 and a message, which
    // shows the variant as a character code: 'e' is 101.
    EXPECT_EQ(link.crc({0x01, 0x02}), 0x00);
    EXPECT_EQ(out.text(), "\x1b[1;31mgot bad SpaceWire CRC version!: 101\n\x1b[0m");
}

TEST(RmapCrc, CopiesCarryTheirOwnTable) {
    SpaceWire original = make_spacewire();
    original.crc_table.fill(0);  // a damaged table must not travel with a copy
    // Copy construction and copy assignment are separate paths, so each is tried from the zeroed
    // original. Lookups in a table of zeros could not give 0x8E, while the addresses and the
    // header size must still come across.
    const SpaceWire copy(original);
    SpaceWire assigned = make_spacewire();
    assigned = original;
    EXPECT_EQ(copy.crc({0x01, 0x02}), 0x8E);
    EXPECT_EQ(assigned.crc({0x01, 0x02}), 0x8E);
    EXPECT_EQ(copy.target_path_address, Bytes{0x03});
    EXPECT_EQ(copy.reply_path_address, (Bytes{0x00, 0x00, 0x00, 0x02}));
    EXPECT_EQ(copy.static_header_size, 24u);
}

TEST(RingBufferParameters, EqualityComparesAllSixFields) {
    const RingBufferParameters base(4096, 0x1000, 8, 0x20, 4, RING_BUFFER_TYPE_OPTIONS::PC);
    EXPECT_EQ(base, RingBufferParameters(4096, 0x1000, 8, 0x20, 4, RING_BUFFER_TYPE_OPTIONS::PC));
    // Each unequal case changes a single argument of base, here the type and next 0x20 to 0x24, so
    // that field alone must decide.
    EXPECT_NE(base, RingBufferParameters(4096, 0x1000, 8, 0x20, 4, RING_BUFFER_TYPE_OPTIONS::QL));
    EXPECT_NE(base, RingBufferParameters(4096, 0x1000, 8, 0x24, 4, RING_BUFFER_TYPE_OPTIONS::PC));
    EXPECT_EQ(RingBufferParameters(), RingBufferParameters(0, 0, 0, 0, 0, RING_BUFFER_TYPE_OPTIONS::NONE));
}
