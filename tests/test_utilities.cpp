// Byte and text conversions, the cyclic counters, the name maps and the
// console prints.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Parameters.h"
#include "Utilities.h"
#include "support/TestSupport.h"

using Bytes = std::vector<uint8_t>;
using test_support::CaptureStdout;

namespace {
const std::string BLUE = "\x1b[1;34m";
const std::string RED = "\x1b[1;31m";
const std::string RESET = "\x1b[0m";
}  // namespace

// The count n fixes the output length whatever the value. With n=2, 0x12345 loses its top digit
// and gives 23 45; with n=3, 5 is padded in front to 00 00 05; n=0 gives no bytes.
TEST(Splat, KeepsLowBitsMostSignificantFirst) {
    struct Case {
        unsigned n;
        unsigned long long value;
        Bytes expected;
    };
    const Case cases[] = {
        {2, 0x12345, {0x23, 0x45}},
        {3, 5, {0x00, 0x00, 0x05}},
        {4, 0x00000800, {0x00, 0x00, 0x08, 0x00}},
        {8, 0x0102030405060708ULL, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
        {1, 0x1FF, {0xFF}},
        {0, 0xFFFF, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utilities::splat_to_nbytes(c.n, c.value), c.expected) << "n=" << c.n << " value=" << c.value;
    }
}

// Bytes after the fourth are ignored, so 0x9A leaves the result unchanged. The all-ones case
// covers a set top bit.
TEST(Unsplat, ReadsFirstFourBytesBigEndian) {
    EXPECT_EQ(utilities::unsplat_from_4bytes({0x12, 0x34, 0x56, 0x78, 0x9A}), 0x12345678u);
    EXPECT_EQ(utilities::unsplat_from_4bytes({0xFF, 0xFF, 0xFF, 0xFF}), 0xFFFFFFFFu);
}

// Short input does not throw here. The returned 0 equals what four zero bytes would give, so the
// printed message is what tells the two apart. The newline comes before the reset sequence.
TEST(Unsplat, TooShortReportsAndGivesZero) {
    CaptureStdout out;
    EXPECT_EQ(utilities::unsplat_from_4bytes({0x01, 0x02, 0x03}), 0u);
    EXPECT_EQ(out.text(), RED + "data too short to unsplat 4 bytes!\n" + RESET);
}

// Short input throws here, whereas unsplat_from_4bytes reports it and returns 0. Longer input is
// cut, so the result has four bytes and the fifth is dropped.
TEST(SwapEndian, ReversesFirstFourAndRefusesShortInput) {
    EXPECT_EQ(utilities::swap_endian4({0x01, 0x02, 0x03, 0x04}), (Bytes{0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(utilities::swap_endian4({0x01, 0x02, 0x03, 0x04, 0x05}), (Bytes{0x04, 0x03, 0x02, 0x01}));
    EXPECT_THROW(utilities::swap_endian4({0x01, 0x02, 0x03}), std::out_of_range);
}

TEST(StringToByte, ReadsLikeBase16Strtol) {
    struct Case {
        const char* text;
        uint8_t expected;
    };
    // Parsing accepts leading blanks, a sign and an optional 0x, and stops at the first non-hex
    // character, so "1z" gives 1 and "zz" gives 0. The result is then narrowed to its low byte:
    // "11F" is 0x11F and becomes 0x1F, "100" becomes 0x00, and "-1" becomes 0xFF.
    const Case cases[] = {
        {"0x1f", 0x1F}, {"1F", 0x1F}, {"11F", 0x1F}, {"0X0F", 0x0F}, {"  0f", 0x0F}, {"-1", 0xFF},
        {"zz", 0x00},   {"100", 0x00}, {"", 0x00},    {"1z", 0x01},   {"0x", 0x00},  {"+a", 0x0A},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utilities::string_to_byte(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(StringToChars, ParsesDigitPairs) {
    struct Case {
        const char* text;
        Bytes expected;
    };
    // After an optional 0x prefix, digits are paired from the right end, so an odd count leaves
    // the first digit alone: "abc" gives 0A BC and "800" gives 08 00. Leading zeros still produce
    // bytes, which is why "00000800" gives four. A pair is read up to its first bad character, so
    // "1z" gives 01 and "zz" gives 00.
    const Case cases[] = {
        {"0x0102ff", {0x01, 0x02, 0xFF}},
        {"abc", {0x0A, 0xBC}},
        {"0X7", {0x07}},
        {"00000800", {0x00, 0x00, 0x08, 0x00}},
        {"800", {0x08, 0x00}},
        {"", {}},
        {"0x", {}},
        {"1z", {0x01}},
        {"zz12", {0x00, 0x12}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utilities::string_to_chars(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(BytesToString, TwoLowercaseDigitsPerByte) {
    EXPECT_EQ(utilities::bytes_to_string({0x01, 0xAB}), "0x01ab");
    EXPECT_EQ(utilities::bytes_to_string({0x0A}), "0x0a");
    EXPECT_EQ(utilities::bytes_to_string({}), "0x");
}

// Each byte is followed by a space and the call ends with a newline; empty input still prints the
// prefix.
TEST(HexPrint, WritesSpacedDigitsUncolouredAndLeavesStreamDecimal) {
    const bool debug = DEBUG;
    DEBUG = false;  // hex_print does not depend on it
    CaptureStdout out;
    utilities::hex_print({0x01, 0xAB});
    utilities::hex_print({0x0A});
    utilities::hex_print({});
    // Printing 10 detects a leftover hex flag on std::cout, which would turn it into "a".
    std::cout << 10;
    // DEBUG is a global shared with the other tests, so it is put back before the check.
    DEBUG = debug;
    EXPECT_EQ(out.text(), "0x01 ab \n0x0a \n0x\n10");
}

// Expects DEBUG and console_colour to be on at entry. Each call wraps its own text in a colour and
// a reset, so nothing carries over into the next print.
TEST(ConsolePrints, DebugIsBlueErrorIsRedBothOnStdoutWithoutNewline) {
    test_support::CaptureStderr err;
    CaptureStdout out;
    utilities::debug_print("x");
    utilities::error_print("y");
    EXPECT_EQ(out.text(), BLUE + "x" + RESET + RED + "y" + RESET);
    EXPECT_EQ(err.text(), "");
}

// The switch silences debug_print completely, colour sequences included, while error_print ignores
// it.
TEST(ConsolePrints, DebugFollowsTheDebugSwitch) {
    const bool debug = DEBUG;
    DEBUG = false;
    CaptureStdout out;
    utilities::debug_print("hidden");
    utilities::error_print("shown");
    DEBUG = debug;
    EXPECT_EQ(out.text(), RED + "shown" + RESET);
}

// Off when standard output is not a terminal: the same text, no sequences.
TEST(ConsolePrints, PlainTextWhenColourIsOff) {
    CaptureStdout out;
    utilities::console_colour = false;
    utilities::debug_print("x\n");
    utilities::error_print("y\n");
    // The flag is global too, so it must be on again before the test ends; printing "z" confirms
    // that colour returns at once.
    utilities::console_colour = true;
    utilities::debug_print("z");
    EXPECT_EQ(out.text(), "x\ny\n" + BLUE + "z" + RESET);
}

// The cycle is IDLE, COMMAND, REPLY, then IDLE again. Postfix returns the old value, so state++
// yields COMMAND while state moves on to REPLY.
TEST(CyclicCounters, StateWrapsAfterTwo) {
    STATE_ORDER state = STATE_ORDER::IDLE;
    EXPECT_EQ(++state, STATE_ORDER::COMMAND);
    EXPECT_EQ(state++, STATE_ORDER::COMMAND);
    EXPECT_EQ(state, STATE_ORDER::REPLY);
    ++state;
    EXPECT_EQ(state, STATE_ORDER::IDLE);
}

TEST(CyclicCounters, SubsystemWrapsAfterSeven) {
    SUBSYSTEM_ORDER order = static_cast<SUBSYSTEM_ORDER>(7);
    EXPECT_EQ(static_cast<uint16_t>(order++), 7);
    EXPECT_EQ(static_cast<uint16_t>(order), 0);
    // Seven steps from 0 must reach 7 without wrapping early; the eighth returns to 0.
    for (int i = 0; i < 7; ++i) ++order;
    EXPECT_EQ(static_cast<uint16_t>(order), 7);
    EXPECT_EQ(static_cast<uint16_t>(++order), 0);
}

TEST(NameMaps, EightPairsBothWaysWithWireValues) {
    const std::pair<const char*, uint8_t> pairs[] = {{"pc", 0},   {"ql", 1},   {"tpx", 2},    {"hk", 16},
                                                     {"pow", 17}, {"rtd", 18}, {"intro", 19}, {"none", 255}};
    // The size checks, together with the eight distinct lookups below, rule out extra entries in
    // either map. The values have gaps, so they cannot serve as consecutive indexes.
    EXPECT_EQ(RING_BUFFER_TYPE_OPTIONS_NAMES.size(), 8u);
    EXPECT_EQ(RING_BUFFER_TYPE_OPTIONS_INV_NAMES.size(), 8u);
    for (const auto& [name, value] : pairs) {
        const auto type = static_cast<RING_BUFFER_TYPE_OPTIONS>(value);
        EXPECT_EQ(RING_BUFFER_TYPE_OPTIONS_NAMES.at(type), name);
        EXPECT_EQ(static_cast<uint8_t>(RING_BUFFER_TYPE_OPTIONS_INV_NAMES.at(name)), value);
    }
}

// Names match with case and trailing blanks significant. Value 3 lies in the gap between tpx (2)
// and hk (16), so the cast compiles but the lookup throws.
TEST(NameMaps, LookupsAreExactAndThrow) {
    EXPECT_THROW(RING_BUFFER_TYPE_OPTIONS_INV_NAMES.at("tpx "), std::out_of_range);
    EXPECT_THROW(RING_BUFFER_TYPE_OPTIONS_INV_NAMES.at("PC"), std::out_of_range);
    EXPECT_THROW(RING_BUFFER_TYPE_OPTIONS_INV_NAMES.at("HK"), std::out_of_range);
    EXPECT_THROW(RING_BUFFER_TYPE_OPTIONS_NAMES.at(static_cast<RING_BUFFER_TYPE_OPTIONS>(3)), std::out_of_range);
}

// The numbering skips from 3 to 5, so inserting or reordering enumerators without explicit values
// could shift ETHERNET.
TEST(CommandTypes, WireValues) {
    EXPECT_EQ(static_cast<uint8_t>(COMMAND_TYPE_OPTIONS::NONE), 0);
    EXPECT_EQ(static_cast<uint8_t>(COMMAND_TYPE_OPTIONS::SPW), 1);
    EXPECT_EQ(static_cast<uint8_t>(COMMAND_TYPE_OPTIONS::UART), 2);
    EXPECT_EQ(static_cast<uint8_t>(COMMAND_TYPE_OPTIONS::SPI), 3);
    EXPECT_EQ(static_cast<uint8_t>(COMMAND_TYPE_OPTIONS::ETHERNET), 5);
}
