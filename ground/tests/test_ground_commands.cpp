// Ground commands: names and codes resolved through the command tables, and
// `ground send` delivering the two-byte uplink message from the gse endpoint.
#include <gtest/gtest.h>

#include "Command.h"
#include "support/Ground.h"

namespace {

ground::Setup command_setup() {
    ground::Setup setup;
    setup.system_names = {{0x08, "cmos1"}, {0x0A, "timepix"}};
    Command gain("set gain", 0x0A, false, COMMAND_TYPE_OPTIONS::SPW);
    Command shutter("open shutter", 0x01, false, COMMAND_TYPE_OPTIONS::UART);
    setup.deck.commands[0x08] = {{0x0A, gain}};
    setup.deck.commands[0x0A] = {{0x01, shutter}};
    return setup;
}

std::string built_ground() {
    return std::string(FORMATTER_BIN_DIR) + "/ground/ground";
}

}  // namespace

TEST(GroundCommandCodes, HexadecimalWithPrefixOrDecimal) {
    const std::pair<const char*, std::optional<uint8_t>> cases[] = {
        {"0x0a", 0x0A}, {"0X0A", 0x0A}, {"10", 10},        {"0", 0},          {"255", 255}, {"0xff", 0xFF},
        {"256", std::nullopt}, {"0x100", std::nullopt}, {"0a", std::nullopt}, {"0x", std::nullopt},
        {"", std::nullopt},   {"-1", std::nullopt},    {"ten", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ground::parse_code(text), expected) << text;
}

TEST(GroundCommandNames, ResolveThroughTheCommandTables) {
    const ground::Setup setup = command_setup();
    struct Case {
        const char* system;
        const char* command;
        bool force;
        std::array<uint8_t, 2> message;
        std::size_t warnings;
        const char* description;
    };
    const Case cases[] = {
        {"cmos1", "set gain", false, {0x08, 0x0A}, 0, "cmos1 (0x08) command \"set gain\" (0x0a)"},
        {"cmos1", "0x0a", false, {0x08, 0x0A}, 0, "cmos1 (0x08) command \"set gain\" (0x0a)"},
        {"8", "10", false, {0x08, 0x0A}, 0, "cmos1 (0x08) command \"set gain\" (0x0a)"},
        {"timepix", "open shutter", false, {0x0A, 0x01}, 0, "timepix (0x0a) command \"open shutter\" (0x01)"},
        // A name is looked up in the table of the system given by code.
        {"0x0a", "open shutter", false, {0x0A, 0x01}, 0, "timepix (0x0a) command \"open shutter\" (0x01)"},
        // Forced: not in the table, sent with a warning; no such system either.
        {"cmos1", "0x99", true, {0x08, 0x99}, 1, "cmos1 (0x08) command (0x99)"},
        {"0x7f", "0x05", true, {0x7F, 0x05}, 2, "0x7f (0x7f) command (0x05)"},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto resolved = ground::resolve_command(setup, c.system, c.command, &error, c.force);
        ASSERT_TRUE(resolved) << c.system << " " << c.command << ": " << error;
        EXPECT_EQ(resolved->message, c.message) << c.system << " " << c.command;
        EXPECT_EQ(resolved->warnings.size(), c.warnings) << c.system << " " << c.command;
        EXPECT_EQ(resolved->description, c.description);
    }
}

TEST(GroundCommandNames, UnknownNamesAreRefusedAndUnknownCodesUnlessForced) {
    const ground::Setup setup = command_setup();
    std::string error;
    EXPECT_FALSE(ground::resolve_command(setup, "cmos1", "0x99", &error));
    EXPECT_NE(error.find("command 0x99 is not in the command table of cmos1 (give --force"), std::string::npos) << error;
    EXPECT_FALSE(ground::resolve_command(setup, "0x7f", "0x05", &error));
    EXPECT_NE(error.find("no configured system has code 0x7f (give --force"), std::string::npos) << error;
    // Force lets codes through, never names that match nothing.
    EXPECT_FALSE(ground::resolve_command(setup, "cmos1", "no such command", &error, true));
    EXPECT_FALSE(ground::resolve_command(setup, "cmos9", "set gain", &error));
    EXPECT_NE(error.find("unknown system \"cmos9\""), std::string::npos) << error;
    EXPECT_FALSE(ground::resolve_command(setup, "timepix", "set gain", &error));
    EXPECT_NE(error.find("timepix has no command named \"set gain\""), std::string::npos) << error;
}

class GroundSend : public ::testing::Test {
protected:
    std::string dir = test_support::make_temp_dir("ground-send");
    nlohmann::json document;
    std::string config = ground_test::write_config(dir, &document);
    std::pair<std::string, uint16_t> gse = ground_test::endpoint_of(document, "gse");
    std::string local_address = ground_test::endpoint_of(document, "formatter").first;
};

TEST_F(GroundSend, DeliversTheTwoByteMessageFromTheGseEndpoint) {
    ASSERT_FALSE(config.empty());
    ground_test::UdpPeer program(local_address, gse.second);
    const auto result = test_support::run_program(built_ground(), {"send", "-c", config, "cmos1", "set gain"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "ground: sent cmos1 (0x08) command \"set gain\" (0x0a): bytes 08 0a to " + local_address +
                              ":" + std::to_string(gse.second) + "\n");
    boost::asio::ip::udp::endpoint from;
    const auto message = program.receive(from);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, (std::vector<uint8_t>{0x08, 0x0A}));
    EXPECT_EQ(from.address().to_string(), gse.first);
    EXPECT_EQ(from.port(), gse.second);
}

TEST_F(GroundSend, FailsClearlyWhenTheGseEndpointIsTaken) {
    ASSERT_FALSE(config.empty());
    ground_test::UdpPeer holder(gse.first, gse.second);
    const auto result = test_support::run_program(built_ground(), {"send", "-c", config, "cmos1", "0x0a"});
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find("cannot bind the gse endpoint"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("--control"), std::string::npos) << result.err;
}

TEST_F(GroundSend, RefusesBadArguments) {
    ASSERT_FALSE(config.empty());
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"send", "-c", config, "cmos1", "no such command"}, "has no command named"},
        {{"send", "-c", config, "cmos1", "0x99"}, "give --force"},
        {{"send", "-c", config, "cmos1"}, "command"},
        {{"send", "cmos1", "0x0a"}, "--config"},
        {{"send", "--control", dir + "/nobody.sock", "cmos1", "0x0a"}, "cannot reach the ground listener"},
        {{"transmit"}, "usage"},
    };
    for (const Case& c : cases) {
        const auto result = test_support::run_program(built_ground(), c.args);
        EXPECT_NE(result.status, 0) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}
