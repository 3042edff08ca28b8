// Reading outside files: the size and nesting limits sit exactly where they
// are stated, and the strict hexadecimal forms accept nothing but hex.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "InputFiles.h"
#include "Utilities.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

TEST(InputFiles, SizeLimitIsInclusive) {
    const fs::path dir = test_support::make_temp_dir("sizes");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(dir / "at.json") << std::string(100, 'x');
    std::ofstream(dir / "past.json") << std::string(101, 'x');
    std::string text;
    std::string error;
    EXPECT_TRUE(input_files::read_regular_file((dir / "at.json").string(), text, error, 100)) << error;
    EXPECT_EQ(text.size(), 100u);
    EXPECT_FALSE(input_files::read_regular_file((dir / "past.json").string(), text, error, 100));
    // The message holds the size and the limit but no path, so a caller has to name the file
    // itself.
    EXPECT_EQ(error, "is 101 bytes, more than the 100 allowed");
    fs::remove_all(dir);
}

TEST(InputFiles, NestingLimitIsInclusive) {
    // Two levels give "[[]]".
    const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    nlohmann::json document;
    std::string error;
    EXPECT_TRUE(input_files::parse_document(nested(input_files::MAX_JSON_DEPTH), document, error)) << error;
    EXPECT_FALSE(input_files::parse_document(nested(input_files::MAX_JSON_DEPTH + 1), document, error));
    // The 32 is spelled out here, so a change of MAX_JSON_DEPTH needs this text changed as well.
    EXPECT_EQ(error, "nesting deeper than 32 levels");
    // Objects count as levels too.
    std::string objects;
    // The <= opens one level more than the limit, matched by the MAX_JSON_DEPTH + 1 closing braces
    // below.
    for (std::size_t i = 0; i <= input_files::MAX_JSON_DEPTH; ++i) objects += "{\"a\":";
    objects += "1" + std::string(input_files::MAX_JSON_DEPTH + 1, '}');
    EXPECT_FALSE(input_files::parse_document(objects, document, error));
}

TEST(InputFiles, ExcerptIsCutAndNeverThrows) {
    EXPECT_EQ(input_files::excerpt(nlohmann::json::parse("[1, 2]")), "[1,2]");
    // The limit counts the opening quote: 10 characters are the quote and nine letters, and the
    // dots come on top.
    EXPECT_EQ(input_files::excerpt(std::string(100, 'a'), 10), "\"aaaaaaaaa...");
    // Not UTF-8: replaced, not thrown.
    EXPECT_EQ(input_files::excerpt(std::string("\xff")), "\"\xef\xbf\xbd\"");
}

TEST(StrictHex, AcceptsOnlyHexadecimalDigitsWithinTheBound) {
    // The bound applies to the value and not to the number of digits: "0X0000000F" passes under
    // 0xFF, while "100" is 256 and fails.
    const struct {
        const char* text;
        uint32_t max;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"0x1F", 0xFF, true, 0x1F},   {"1f", 0xFF, true, 0x1F},         {"0X0000000F", 0xFF, true, 0x0F},
        {"FF", 0xFF, true, 0xFF},     {"100", 0xFF, false, 0},          {"FFFFFFFF", 0xFFFFFFFF, true, 0xFFFFFFFF},
        {"100000000", 0xFFFFFFFF, false, 0},
        {"", 0xFF, false, 0},         {"0x", 0xFF, false, 0},           {" 1", 0xFF, false, 0},
        {"1 ", 0xFF, false, 0},       {"-1", 0xFF, false, 0},           {"+1", 0xFF, false, 0},
        {"1z", 0xFF, false, 0},       {"0x0000G100", 0xFFFFFFFF, false, 0},
    };
    for (const auto& c : cases) {
        // Starts at 0, which is also what the refused rows expect afterwards, so a refusal must
        // not leave a partly read number behind.
        uint32_t value = 0;
        EXPECT_EQ(utilities::parse_hex(c.text, c.max, value), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    }
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(utilities::parse_hex_bytes("0x00000800", bytes));
    // Leading zeros are kept, since each pair of digits is a byte: eight digits give four bytes.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00, 0x00, 0x08, 0x00}));
    EXPECT_TRUE(utilities::parse_hex_bytes("abc", bytes));
    // An odd number of digits is filled up with a zero in front, so "abc" reads as 0A BC. The
    // result also replaces the four bytes from the call before.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x0A, 0xBC}));
    for (const char* text : {"", "0x", "zz12", "12 34", "0x0000G100"}) {
        EXPECT_FALSE(utilities::parse_hex_bytes(text, bytes)) << '"' << text << '"';
    }
}
