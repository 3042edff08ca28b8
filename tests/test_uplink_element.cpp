// Decoding of ground command messages into uplink elements.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Buffers.h"
#include "support/CommandingFixtures.h"
#include "support/TestSupport.h"

using commanding_fixtures::system_of;
using Bytes = std::vector<uint8_t>;

// GoogleTest builds a new fixture for each test, so every test starts with its own deck: one
// system, code 0x01, holding one command, code 0x05.
class UplinkElement : public ::testing::Test {
protected:
    CommandDeck deck{{system_of("cdte1", 0x01, COMMAND_TYPE_OPTIONS::SPW)}, {}};

    // The deck is constructed with no commands, so this entry has to be added before any element
    // is decoded. The outer key is the system code and the inner key the command code.
    void SetUp() override { deck.commands[0x01][0x05] = Command("start", 0x05, false, COMMAND_TYPE_OPTIONS::SPW); }
};

TEST_F(UplinkElement, DecodesSystemCommandAndArguments) {
    const struct {
        Bytes message;
        Bytes varargs;
    } cases[] = {
        {{0x01, 0x05}, {}},
        {{0x01, 0x05, 0xAA, 0xBB}, {0xAA, 0xBB}},
    };
    // Byte 0 selects the system, byte 1 the command, and the rest become the arguments. The
    // two-byte message is the shortest valid one and yields empty arguments. Comparing addresses
    // shows that the element points into the deck, so the deck must outlive it.
    for (const auto& c : cases) {
        const UplinkBufferElement element(c.message, deck);
        EXPECT_EQ(element.get_system(), &deck.systems[0]);
        EXPECT_EQ(element.get_command(), &deck.commands[0x01][0x05]);
        EXPECT_EQ(element.get_varargs(), c.varargs);
    }
}

TEST_F(UplinkElement, MessageWithoutCommandCodeIsRefused) {
    // Both codes are required: a lone 0x01 throws even though it names a known system.
    for (const Bytes& message : {Bytes{}, Bytes{0x01}}) {
        test_support::CaptureStdout out;
        EXPECT_THROW(UplinkBufferElement(message, deck), std::out_of_range) << message.size();
        EXPECT_EQ(out.text(), "") << "nothing is looked up before the check";
    }
}

// An unknown system also loses its command: 0x05 exists under system 0x01, but not under 0x7F.
// Construction still succeeds, with non-null pointers to placeholder objects, and the reports
// print the code in decimal, 0x7F as 127.
TEST_F(UplinkElement, UnknownSystemPointsAtTheSentinels) {
    test_support::CaptureStdout out;
    const UplinkBufferElement element({0x7F, 0x05}, deck);
    EXPECT_EQ(element.get_system()->name, "null");
    EXPECT_EQ(element.get_system()->hex, 0xFF);
    EXPECT_EQ(element.get_command()->type, COMMAND_TYPE_OPTIONS::NONE);
    EXPECT_EQ(element.get_command()->hex, 0x00);
    EXPECT_NE(out.text().find("found no system with code 127\n"), std::string::npos);
    EXPECT_NE(out.text().find("couldn't find 127 in CommandDeck.systems\n"), std::string::npos);
}

// The system is resolved independently of the command, so it stays valid here while the unknown
// 0x99, reported as 153, falls back to a command of type NONE.
TEST_F(UplinkElement, UnknownCommandPointsAtTheEmptyCommand) {
    test_support::CaptureStdout out;
    const UplinkBufferElement element({0x01, 0x99}, deck);
    EXPECT_EQ(element.get_system(), &deck.systems[0]);
    EXPECT_EQ(element.get_command()->type, COMMAND_TYPE_OPTIONS::NONE);
    EXPECT_NE(out.text().find("couldn't find 153 in CommandDeck.commands\n"), std::string::npos);
}

TEST_F(UplinkElement, CopiesShareTheDeckObjects) {
    const UplinkBufferElement element({0x01, 0x05, 0x42}, deck);
    // A default-constructed element has null pointers, unlike one decoded from unknown codes, so
    // callers must check before dereferencing.
    UplinkBufferElement assigned;
    EXPECT_EQ(assigned.get_system(), nullptr);
    EXPECT_EQ(assigned.get_command(), nullptr);
    assigned = element;
    const UplinkBufferElement copied(element);
    for (const UplinkBufferElement* copy : std::vector<const UplinkBufferElement*>{&assigned, &copied}) {
        EXPECT_EQ(copy->get_system(), element.get_system());
        EXPECT_EQ(copy->get_command(), element.get_command());
        EXPECT_EQ(copy->get_varargs(), Bytes{0x42});
    }
}
