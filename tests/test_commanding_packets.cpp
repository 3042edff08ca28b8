// Wire bytes of commands: bridge-framed RMAP reads and writes, template and
// addressed reads, housekeeping and Timepix packets, and the packet dump.
// Expected frames are written out by hand, four bytes a row.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Commanding.h"
#include "DataLinkLayer.h"
#include "RmapReply.h"
#include "Utilities.h"
#include "support/CommandingFixtures.h"
#include "support/TestSupport.h"

using commanding_fixtures::system_of;
using commanding_fixtures::worked_example_link;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t K = 0x20;  // the worked example's key
constexpr uint8_t SPW_SYS = 0x04;

class Packets : public ::testing::Test {
protected:
    CommandDeck deck{{system_of("cdte1", SPW_SYS, COMMAND_TYPE_OPTIONS::SPW, worked_example_link()),
                      system_of("housekeeping", 0x02, COMMAND_TYPE_OPTIONS::ETHERNET),
                      system_of("timepix", 0x0A, COMMAND_TYPE_OPTIONS::UART),
                      system_of("bare", 0x05, COMMAND_TYPE_OPTIONS::SPW)},
                     {}};

    void SetUp() override {
        Command read("read", 0x10, true, COMMAND_TYPE_OPTIONS::SPW);
        read.set_spw_options(0x4D, {0x00, 0x00, 0x08, 0x00}, {}, 4);
        Command write("write", 0x11, false, COMMAND_TYPE_OPTIONS::SPW);
        write.set_spw_options(0x7D, {0x00, 0x00, 0x08, 0x00}, {0x01, 0x02}, 8);
        Command huge("huge", 0x12, true, COMMAND_TYPE_OPTIONS::SPW);
        huge.set_spw_options(0x4D, {0x00, 0x00, 0x08, 0x00}, {}, (1ul << 24) + 5);
        Command spi("spi", 0x13, true, COMMAND_TYPE_OPTIONS::SPI);
        deck.commands[SPW_SYS] = {{0x10, read}, {0x11, write}, {0x12, huge}, {0x13, spi}};

        Command hk("hk", 0x06, false, COMMAND_TYPE_OPTIONS::ETHERNET);
        hk.set_eth_options({0x07, 0xE0, 0x00, 0x00}, 0);
        deck.commands[0x02] = {{0x06, hk}};
        Command ping("ping", 0x80, true, COMMAND_TYPE_OPTIONS::UART);
        ping.set_uart_options({0x50, 0x0D}, 4);
        deck.commands[0x0A] = {{0x80, ping}};
    }
};

}  // namespace

TEST(RmapCrc, KnownValues) {
    const std::pair<Bytes, uint8_t> cases[] = {
        {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x20},
        {{0x01}, 0x91},
        {{}, 0x00},
        {{0x01, 0x02}, 0x8E},
    };
    for (const auto& [bytes, crc] : cases) {
        EXPECT_EQ(worked_example_link()->crc(bytes), crc) << bytes.size();
        EXPECT_EQ(config::spw::spw_calculate_crc_uint_F(bytes), crc) << bytes.size();
    }
}

TEST_F(Packets, AddressedReadIsThe33ByteWorkedExample) {
    const Bytes expected = {
        0x00, 0x00, 0x00, 0x00,  // bridge: zero
        0x00, 0x00, 0x00, 0x00,  // bridge: length, high word
        0x00, 0x00, 0x00, 0x15,  // bridge: length 21
        0x03,                    // target path
        0xFE, 0x01, 0x4D, K,     // target logical, protocol, instruction, key
        0x00, 0x00, 0x00, 0x02,  // reply path
        0xFE, 0x00, 0x00, 0x00,  // initiator logical, transaction id, extended address
        0x00, 0x00, 0x08, 0x00,  // address
        0x00, 0x00, 0x04,        // data length
        0x29,                    // header CRC over FE .. 04
    };
    EXPECT_EQ(deck.get_read_command_for_sys_at_address(SPW_SYS, {0x00, 0x00, 0x08, 0x00}, 4), expected);
}

TEST_F(Packets, StoredReadMatchesTheAddressedRead) {
    EXPECT_EQ(deck.get_command_bytes_for_sys_for_code(SPW_SYS, 0x10),
              deck.get_read_command_for_sys_at_address(SPW_SYS, {0x00, 0x00, 0x08, 0x00}, 4));
}

TEST_F(Packets, WriteIsThe36ByteWorkedExample) {
    const Bytes expected = {
        0x00, 0x00, 0x00, 0x00,  // bridge: zero
        0x00, 0x00, 0x00, 0x00,  // bridge: length, high word
        0x00, 0x00, 0x00, 0x18,  // bridge: length 24
        0x03,                    // target path
        0xFE, 0x01, 0x7D, K,     // target logical, protocol, instruction, key
        0x00, 0x00, 0x00, 0x02,  // reply path
        0xFE, 0x00, 0x00, 0x00,  // initiator logical, transaction id, extended address
        0x00, 0x00, 0x08, 0x00,  // address
        0x00, 0x00, 0x02,        // data length: the write data's size
        0xDF,                    // header CRC
        0x01, 0x02,              // data
        0x8E,                    // data CRC
    };
    EXPECT_EQ(deck.get_command_bytes_for_sys_for_code(SPW_SYS, 0x11), expected);
}

// The deck builds commands with transaction identifier 0; the bridge's
// exchange stamps each one as it sends it. The worked examples with
// identifier 0x1234, their header CRCs worked out bit by bit (CRC-8,
// x^8 + x^2 + x + 1, least significant bit first) over FE .. data length.
TEST_F(Packets, TransactionIdentifierIsStampedWithTheHeaderCrcMadeAgain) {
    const Bytes read = {
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x15,  // bridge header
        0x03,                                                                    // target path
        0xFE, 0x01, 0x4D, K,     // target logical, protocol, instruction, key
        0x00, 0x00, 0x00, 0x02,  // reply path
        0xFE, 0x12, 0x34, 0x00,  // initiator logical, transaction id 0x1234, extended address
        0x00, 0x00, 0x08, 0x00,  // address
        0x00, 0x00, 0x04,        // data length
        0x2D,                    // header CRC (0x29 with identifier 0)
    };
    const Bytes write = {
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18,  // bridge header
        0x03,                                                                    // target path
        0xFE, 0x01, 0x7D, K,     // target logical, protocol, instruction, key
        0x00, 0x00, 0x00, 0x02,  // reply path
        0xFE, 0x12, 0x34, 0x00,  // initiator logical, transaction id 0x1234, extended address
        0x00, 0x00, 0x08, 0x00,  // address
        0x00, 0x00, 0x02,        // data length
        0xDB,                    // header CRC (0xDF with identifier 0)
        0x01, 0x02,              // data, unchanged
        0x8E,                    // data CRC, unchanged
    };
    const std::size_t path = 1, reply_path = 4;
    for (const auto& [code, expected] : {std::pair{uint8_t{0x10}, read}, std::pair{uint8_t{0x11}, write}}) {
        Bytes frame = deck.get_command_bytes_for_sys_for_code(SPW_SYS, code);
        ASSERT_TRUE(rmap::stamp_transaction(frame, path, reply_path, 0x1234)) << int(code);
        EXPECT_EQ(frame, expected) << int(code);
    }
    // A frame whose header CRC does not hold is no command the deck built:
    // it is not stamped, and left as it was.
    Bytes spoilt = deck.get_command_bytes_for_sys_for_code(SPW_SYS, 0x11);
    spoilt[20] ^= 0x01;
    const Bytes before = spoilt;
    EXPECT_FALSE(rmap::stamp_transaction(spoilt, path, reply_path, 0x1234));
    EXPECT_EQ(spoilt, before);
}

TEST_F(Packets, DataLengthKeepsTheLow24Bits) {
    const Bytes frame = deck.get_command_bytes_for_sys_for_code(SPW_SYS, 0x12);
    ASSERT_EQ(frame.size(), 33u);
    EXPECT_EQ(Bytes(frame.begin() + 29, frame.end()), (Bytes{0x00, 0x00, 0x05, 0xB8}));
}

TEST_F(Packets, TemplateReadChangesOnlyAddressLengthAndCrc) {
    const Bytes stored = deck.get_command_bytes_for_sys_for_code(SPW_SYS, 0x10);
    ASSERT_EQ(stored.size(), 33u);
    Bytes expected(stored.begin(), stored.begin() + 24);  // bridge header .. transaction id, unchanged
    const Bytes rewritten = {
        0x00,                    // extended address
        0x00, 0x00, 0x10, 0x00,  // address
        0x00, 0x04, 0x00,        // data length 0x400
        0x8F,                    // header CRC
    };
    expected.insert(expected.end(), rewritten.begin(), rewritten.end());
    EXPECT_EQ(deck.get_read_command_from_template(SPW_SYS, 0x10, {0x00, 0x00, 0x10, 0x00}, 0x400), expected);
}

TEST_F(Packets, TemplateReadRefusesWhatItCannotRewrite) {
    test_support::CaptureStdout out;
    EXPECT_THROW(deck.get_read_command_from_template(SPW_SYS, 0x10, {0x10, 0x00}, 4), std::out_of_range);
    // An unknown command's frame is the single byte 0x00.
    EXPECT_THROW(deck.get_read_command_from_template(SPW_SYS, 0x77, {0x00, 0x00, 0x10, 0x00}, 4), std::out_of_range);
}

TEST_F(Packets, EmptyTargetPathStartsWithTheLogicalAddress) {
    static SpaceWire direct({}, {0x00, 0x00, 0x00, 0x02}, 0xFE, 0xFE, K, 'f', 0, 1024, 0, 24, 1);
    deck.systems[3].spacewire = &direct;
    const Bytes frame = deck.get_read_command_for_sys_at_address(0x05, {0x00, 0x00, 0x08, 0x00}, 4);
    ASSERT_EQ(frame.size(), 32u);
    EXPECT_EQ(frame[11], 20);    // bridge length counts the RMAP bytes only
    EXPECT_EQ(frame[12], 0xFE);  // target logical address right after the bridge header
    EXPECT_EQ(frame[31], 0x29);  // same header, same CRC as with a path
}

TEST_F(Packets, NoSpaceWireDescriptorGivesNothing) {
    test_support::CaptureStdout out;
    EXPECT_TRUE(deck.get_read_command_for_sys_at_address(0x05, {0x00, 0x00, 0x08, 0x00}, 4).empty());
    EXPECT_NE(out.text().find("CommandDeck requires non-null System::spacewire interface for commanding.\n"),
              std::string::npos);
    EXPECT_NE(out.text().find("for system bare with code key 5\n"), std::string::npos);
    Command read("read", 0x10, true, COMMAND_TYPE_OPTIONS::SPW);
    EXPECT_TRUE(deck.make_spw_packet_for_sys_for_command(deck.systems[3], read).empty());
}

TEST_F(Packets, BridgeHeaderCountsThePacket) {
    EXPECT_EQ(deck.get_spw_ether_header(Bytes(0x1234, 0xAA)),
              (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34}));
}

TEST_F(Packets, RawPacketsOnlyForTheirOwnSystem) {
    EXPECT_EQ(deck.get_command_bytes_for_sys_for_code(0x02, 0x06), (Bytes{0x07, 0xE0, 0x00, 0x00}));
    EXPECT_EQ(deck.get_command_bytes_for_sys_for_code(0x0A, 0x80), (Bytes{0x50, 0x0D}));

    const Command hk = deck.commands[0x02][0x06];
    const Command ping = deck.commands[0x0A][0x80];
    test_support::CaptureStdout out;
    EXPECT_EQ(deck.make_eth_packet_for_sys_for_command(deck.systems[0], hk), Bytes{0x00});
    EXPECT_EQ(deck.make_uart_packet_for_sys_for_command(deck.systems[0], ping), Bytes{0x00});
    EXPECT_EQ(out.text(), utilities::ERROR_COLOUR + "Ethernet commanding only implemented for housekeeping system!" +
                              utilities::RESET_COLOUR + utilities::ERROR_COLOUR +
                              "UART commanding only implemented for timepix system!" + utilities::RESET_COLOUR);
}

TEST_F(Packets, UncommandableTypesGiveTheZeroByte) {
    {
        test_support::CaptureStdout out;
        EXPECT_EQ(deck.get_command_bytes_for_sys_for_code(SPW_SYS, 0x77), Bytes{0x00});
        EXPECT_NE(out.text().find("couldn't find 119 in CommandDeck.commands\n"), std::string::npos);
        EXPECT_NE(out.text().find("NONE COMMAND TYPE NOT IMPLEMENTED\n"), std::string::npos);
    }
    {
        test_support::CaptureStdout out;
        EXPECT_EQ(deck.get_command_bytes_for_sys_for_code(SPW_SYS, 0x13), Bytes{0x00});
        EXPECT_EQ(out.text(), "SPI COMMAND TYPE NOT IMPLEMENTED\n");
    }
}

// ---------------------------------------------------------------- packet dump

namespace {

const std::string BLUE = "\x1b[37;44m";
const std::string RED = "\x1b[37;41m";
const std::string YELLOW = "\x1b[37;43m";
const std::string PLAIN = "\x1b[0m";

// One group as the dump writes it: each byte in its colour, then a space.
std::string group(const std::string& colour, const std::vector<std::string>& bytes) {
    std::string text;
    for (const auto& byte : bytes) text += colour + byte + PLAIN;
    return text + " ";
}

std::string bridge(const std::string& length) {
    return group(PLAIN, {"00", "00", "00", "00", "00", "00", "00", "00", "00", "00", "00", length});
}

std::string dump(const Bytes& bytes, SpaceWire* link) {
    test_support::CaptureStdout out;
    utilities::spw_print(bytes, link);
    return out.text();
}

}  // namespace

TEST_F(Packets, DumpOfAReadCommand) {
    const Bytes frame = deck.get_command_bytes_for_sys_for_code(SPW_SYS, 0x10);
    const std::string expected = bridge("15") + group(BLUE, {"03"}) + group(RED, {"fe"}) + group(YELLOW, {"01"}) +
                                 group(PLAIN, {"4d"}) + group(PLAIN, {"20"}) +
                                 group(BLUE, {"00", "00", "00", "02"}) + group(RED, {"fe"}) +
                                 group(PLAIN, {"00", "00"}) + group(PLAIN, {"00"}) +
                                 group(PLAIN, {"00", "00", "08", "00"}) + group(PLAIN, {"00", "00", "04"}) +
                                 group(PLAIN, {"29"}) + PLAIN + "\n";
    EXPECT_EQ(dump(frame, worked_example_link()), expected);
}

TEST_F(Packets, DumpOfAWriteCommand) {
    const Bytes frame = deck.get_command_bytes_for_sys_for_code(SPW_SYS, 0x11);
    const std::string expected = bridge("18") + group(BLUE, {"03"}) + group(RED, {"fe"}) + group(YELLOW, {"01"}) +
                                 group(PLAIN, {"7d"}) + group(PLAIN, {"20"}) +
                                 group(BLUE, {"00", "00", "00", "02"}) + group(RED, {"fe"}) +
                                 group(PLAIN, {"00", "00"}) + group(PLAIN, {"00"}) +
                                 group(PLAIN, {"00", "00", "08", "00"}) + group(PLAIN, {"00", "00", "02"}) +
                                 group(PLAIN, {"df"}) + group(BLUE, {"01", "02"}) + group(PLAIN, {"8e"}) + PLAIN +
                                 "\n";
    EXPECT_EQ(dump(frame, worked_example_link()), expected);
}

TEST_F(Packets, DumpOfAReadReply) {
    const Bytes reply = {
        0x00, 0x00, 0x00, 0x00,  // bridge
        0x00, 0x00, 0x00, 0x00,  //
        0x00, 0x00, 0x00, 0x0E,  // bridge length 14
        0xFE, 0x01, 0x0D, 0x00,  // initiator, protocol, instruction, status
        0x41, 0x00, 0x00, 0x00,  // target logical, transaction id, reserved
        0x00, 0x00, 0x01, 0x5C,  // data length 1, header CRC
        0xAB, 0x7E,              // data, data CRC
    };
    const std::string expected = bridge("0e") + group(RED, {"fe"}) + group(YELLOW, {"01"}) + group(PLAIN, {"0d"}) +
                                 group(PLAIN, {"00"}) + group(RED, {"41"}) + group(PLAIN, {"00", "00"}) +
                                 group(PLAIN, {"00"}) + group(PLAIN, {"00", "00", "01"}) + group(PLAIN, {"5c"}) +
                                 group(BLUE, {"ab"}) + group(PLAIN, {"7e"}) + PLAIN + "\n";
    EXPECT_EQ(dump(reply, nullptr), expected);
}

TEST_F(Packets, DumpRefusesMalformedAndShortPackets) {
    const std::string short_message = utilities::ERROR_COLOUR + "SpaceWire message is impossibly short!\n" +
                                      utilities::RESET_COLOUR;
    const std::string bad_header = utilities::ERROR_COLOUR + "got malformed SpaceWire Ethernet header!\n" +
                                   utilities::RESET_COLOUR;
    Bytes malformed(30, 0x00);
    malformed[0] = 0x01;
    const Bytes read = deck.get_command_bytes_for_sys_for_code(SPW_SYS, 0x10);
    static SpaceWire long_paths({1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 0, 2}, 0xFE, 0xFE, K, 'f', 0, 1024, 0, 24, 1);
    const struct {
        Bytes bytes;
        SpaceWire* link;
        std::string message;
    } cases[] = {
        {Bytes(25, 0x00), nullptr, short_message},
        {Bytes(25, 0x00), worked_example_link(), short_message},
        {read, &long_paths, short_message},  // paths longer than the packet holds
        {malformed, nullptr, bad_header},
    };
    for (const auto& c : cases) {
        test_support::CaptureStdout plain;
        utilities::hex_print(c.bytes);
        EXPECT_EQ(dump(c.bytes, c.link), c.message + plain.text()) << c.bytes.size();
    }
}
