// The ground tool's decoding of housekeeping payloads, from bytes written by
// hand, and the layouts it takes from the command tables.
#include <gtest/gtest.h>

#include "Decode.h"

using ground::HousekeepingLayouts;
using ground::HousekeepingRecord;
using ground::ReplyPart;
using ground::StampedLayout;

namespace {

// The first four are packet types, by which the stamped layouts are found, and the last two are
// system codes. Keep the kinds apart: timepix packets have type 2 but come from system 0x0A.
constexpr uint8_t RTD = 18;
constexpr uint8_t POW = 17;
constexpr uint8_t INTRO = 19;
constexpr uint8_t TPX = 2;
constexpr uint8_t TIMEPIX = 0x0A;
constexpr uint8_t CDTE1 = 0x04;

// Puts the reply length only into the field that belongs to the command's type and leaves 0 in the
// other two, so a layout that read the wrong field would come out with length 0.
Command table_command(const std::string& name, uint8_t code, COMMAND_TYPE_OPTIONS type, uint32_t reply_length) {
    Command command(name, code, true, type);
    command.uart_reply_length = type == COMMAND_TYPE_OPTIONS::UART ? reply_length : 0;
    command.eth_reply_length = type == COMMAND_TYPE_OPTIONS::ETHERNET ? reply_length : 0;
    command.spw_reply_length = type == COMMAND_TYPE_OPTIONS::SPW ? reply_length : 0;
    return command;
}

// Housekeeping board 0x02 (RTD 2+2, ADC 3, clock 4, status 1, errors 1),
// timepix 0x0A (4, 2, 1), cdte1 0x04 (HK reply 3).
CommandDeck small_deck() {
    CommandDeck deck;
    // The systems are listed apart from their command tables, and both must use the same codes to
    // belong together.
    deck.systems = {System("housekeeping", 0x02), System("timepix", TIMEPIX), System("cdte1", CDTE1)};
    const auto eth = COMMAND_TYPE_OPTIONS::ETHERNET;
    deck.commands[0x02] = {{0x84, table_command("rtd 1", 0x84, eth, 2)}, {0x85, table_command("rtd 2", 0x85, eth, 2)},
                           {0xA0, table_command("adc", 0xA0, eth, 3)},   {0x8E, table_command("clock", 0x8E, eth, 4)},
                           {0xF0, table_command("status", 0xF0, eth, 1)}, {0x8F, table_command("errors", 0x8F, eth, 1)}};
    const auto uart = COMMAND_TYPE_OPTIONS::UART;
    // The three lengths differ, so parts taken in the wrong order cannot pass. Together they make
    // the 7 reply bytes that the tests below count on.
    deck.commands[TIMEPIX] = {{0x8A, table_command("counters", 0x8A, uart, 4)},
                              {0x88, table_command("rates", 0x88, uart, 2)},
                              {0x81, table_command("temperature", 0x81, uart, 1)}};
    deck.commands[CDTE1] = {{0xBF, table_command("hk", 0xBF, COMMAND_TYPE_OPTIONS::SPW, 3)}};
    return deck;
}

using Parts = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

}  // namespace

TEST(GroundLayouts, TakeReplyLengthsAndNamesFromTheCommandTables) {
    const HousekeepingLayouts layouts = ground::make_layouts(small_deck());
    // The layouts are found by packet type first. The intro type has its only expected prefix, 07
    // 00, at index 0.
    const StampedLayout& intro = layouts.stamped.at(INTRO).at(0);
    EXPECT_EQ(intro.prefix, (std::vector<uint8_t>{0x07, 0x00}));
    // The parts follow the order of the replies in the packet, not that of the codes: clock 0x8E,
    // status 0xF0, errors 0x8F.
    ASSERT_EQ(intro.parts.size(), 3u);
    EXPECT_EQ(intro.parts[0].name, "clock");
    EXPECT_EQ(intro.parts[0].length, 4u);
    EXPECT_EQ(intro.parts[1].command_code, 0xF0);
    EXPECT_EQ(intro.parts[2].length, 1u);
    const StampedLayout& tpx = layouts.stamped.at(TPX).at(0);
    // For timepix the prefix begins with the system code, where the board's packets have a number
    // for the bank or group.
    EXPECT_EQ(tpx.prefix, (std::vector<uint8_t>{TIMEPIX, 0x00}));
    EXPECT_TRUE(tpx.fixed_length);
    EXPECT_EQ(tpx.parts[1].length, 2u);
    // Detector layouts are keyed by system code, not by packet type.
    EXPECT_EQ(layouts.detector_hk.at(CDTE1).length, 3u);
    EXPECT_EQ(layouts.detector_hk.count(0x08), 0u);  // no cmos1 configured
}

// A command missing from the table still leaves its part in the layout, with "?" as its name and
// length 0, so the index stays valid and the gap can be seen.
TEST(GroundLayouts, MissingCommandsGiveUnknownLengths) {
    CommandDeck deck;
    deck.systems = {System("timepix", TIMEPIX)};
    const HousekeepingLayouts layouts = ground::make_layouts(deck);
    EXPECT_EQ(layouts.stamped.at(TPX).at(0).parts.at(0).name, "?");
    EXPECT_EQ(layouts.stamped.at(TPX).at(0).parts.at(0).length, 0u);
}

TEST(GroundHousekeeping, DecodesPrefixTimeStampAndReplies) {
    const HousekeepingLayouts layouts = ground::make_layouts(small_deck());
    const std::vector<uint8_t> rtd2 = {
        0x02, 0x00,              // prefix of the second RTD bank
        0x65, 0x4A, 0x3B, 0x2C,  // time stamp 0x654A3B2C
        0xAA, 0xBB,              // reply to 0x85
    };
    // The prefix picks the layout among those of the type: 02 00 leads to the second RTD bank, and
    // so to the name "rtd 2".
    HousekeepingRecord record = ground::decode_stamped(layouts, RTD, rtd2);
    EXPECT_EQ(record.problem, "");
    EXPECT_EQ(record.prefix, (std::vector<uint8_t>{0x02, 0x00}));
    // The most significant byte comes first, so 65 4A 3B 2C reads as 0x654A3B2C.
    EXPECT_EQ(record.timestamp, 0x654A3B2Cu);
    // The reply is everything after the two prefix bytes and four time stamp bytes, here the last
    // two of eight.
    EXPECT_EQ(record.reply, (std::vector<uint8_t>{0xAA, 0xBB}));
    EXPECT_EQ(record.parts, (Parts{{"rtd 2", {0xAA, 0xBB}}}));

    const std::vector<uint8_t> intro = {
        0x07, 0x00,              // prefix
        0x00, 0x00, 0x01, 0x00,  // time stamp 256
        0x01, 0x02, 0x03, 0x04,  // clock (0x8E)
        0x05,                    // status (0xF0)
        0x06,                    // errors (0x8F)
    };
    record = ground::decode_stamped(layouts, INTRO, intro);
    EXPECT_EQ(record.problem, "");
    EXPECT_EQ(record.timestamp, 256u);
    // The six reply bytes are cut by the table lengths 4, 1 and 1, which uses them up exactly.
    EXPECT_EQ(record.parts, (Parts{{"clock", {1, 2, 3, 4}}, {"status", {5}}, {"errors", {6}}}));

    const std::vector<uint8_t> tpx = {
        0x0A, 0x00,              // timepix code, 00
        0x00, 0x00, 0x00, 0x2A,  // time stamp 42
        0x10, 0x11, 0x12, 0x13,  // 0x8A, 4 bytes
        0x20, 0x21,              // 0x88, 2 bytes
        0x30,                    // 0x81, 1 byte
    };
    record = ground::decode_stamped(layouts, TPX, tpx);
    EXPECT_EQ(record.problem, "");
    EXPECT_EQ(record.timestamp, 42u);
    EXPECT_EQ(record.parts, (Parts{{"counters", {0x10, 0x11, 0x12, 0x13}}, {"rates", {0x20, 0x21}}, {"temperature", {0x30}}}));
}

TEST(GroundHousekeeping, ReportsPayloadsThatBreakTheirLayout) {
    const HousekeepingLayouts layouts = ground::make_layouts(small_deck());
    struct Case {
        const char* what;
        uint8_t type;
        std::vector<uint8_t> payload;
        const char* problem_part;
    };
    // The lengths in the messages count the reply alone, without the six bytes of prefix and time
    // stamp. The short timepix payload has 12 bytes, so 6 are left where 4 + 2 + 1 = 7 are due.
    // The first case has five bytes, too few even for prefix and stamp.
    const Case cases[] = {
        {"shorter than prefix and stamp", RTD, {0x01, 0x00, 0x00, 0x00, 0x01}, "shorter than prefix"},
        {"prefix of another type", POW, {0x01, 0x00, 0, 0, 0, 1, 0xAA, 0xBB, 0xCC}, "unexpected prefix 0100"},
        {"timepix reply one byte short", TPX, {0x0A, 0x00, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6}, "6 bytes, the table gives 7"},
        {"timepix prefix of another system", TPX, {0x0B, 0x00, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7}, "unexpected prefix"},
        {"board reply missing", POW, {0x04, 0x00, 0, 0, 0, 1}, "0 bytes, the table gives 3"},
    };
    for (const Case& c : cases) {
        const HousekeepingRecord record = ground::decode_stamped(layouts, c.type, c.payload);
        EXPECT_NE(record.problem.find(c.problem_part), std::string::npos) << c.what << ": " << record.problem;
        // A payload that breaks its layout is not split in part: no bytes are given a name they
        // may not deserve.
        EXPECT_TRUE(record.parts.empty()) << c.what;
    }
}

TEST(GroundHousekeeping, DetectorReplyIsTheWholePayload) {
    const HousekeepingLayouts layouts = ground::make_layouts(small_deck());
    // Detector replies carry neither prefix nor time stamp, so all three bytes belong to the
    // reply.
    HousekeepingRecord record = ground::decode_detector_hk(layouts, CDTE1, {0x01, 0x02, 0x03});
    EXPECT_EQ(record.problem, "");
    // The time stamp has to be absent, which is not the same as being 0.
    EXPECT_FALSE(record.timestamp.has_value());
    EXPECT_TRUE(record.prefix.empty());
    EXPECT_EQ(record.parts, (Parts{{"hk", {1, 2, 3}}}));

    // A reply of another length is kept whole, not cut.
    record = ground::decode_detector_hk(layouts, CDTE1, {0x01, 0x02});
    EXPECT_EQ(record.reply, (std::vector<uint8_t>{1, 2}));
    // Two bytes cannot be matched to the three of the table, so no named part is made of them.
    EXPECT_TRUE(record.parts.empty());

    // An empty payload is reported as a problem and not passed off as an empty reply.
    EXPECT_NE(ground::decode_detector_hk(layouts, CDTE1, {}).problem, "");
}

TEST(GroundHousekeeping, HexTextIsLowercaseWithoutSeparators) {
    // Each byte gives two digits and leading zeros are kept, so the text is twice as long as the
    // data: 40 bytes become 80 characters in the last check.
    EXPECT_EQ(ground::to_hex_string({0x00, 0xAB, 0x10}), "00ab10");
    EXPECT_EQ(ground::to_hex_string({}), "");
    EXPECT_EQ(ground::to_hex_string(std::vector<uint8_t>(40, 0x11)), std::string(80, '1'));
}
