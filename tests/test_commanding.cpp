// Command records, command tables and the deck's lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Commanding.h"
#include "support/CommandingFixtures.h"
#include "Utilities.h"
#include "support/TestSupport.h"

using commanding_fixtures::system_of;
using commanding_fixtures::table;
using Bytes = std::vector<uint8_t>;

namespace {

// Checks single Command records, the loading of JSON command tables into a CommandDeck, and the
// deck's lookups by name and code. Table tests mostly build a one-system deck, then read
// deck.commands, keyed by system code and then command code, along with deck.problems and
// deck.warnings. Loading happens while the deck is constructed, so a capture of its console
// messages has to exist before the deck does. Lookup tests instead fill a deck by hand. The
// counting helper moves on one character after each hit, so overlapping matches would count too.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The same System goes into the list and is paired with its table's path. The default code 0x01 is
// the key under which most tests then look in deck.commands. Pass another code when the number
// itself shows up in an expected message.
CommandDeck deck_with_table(COMMAND_TYPE_OPTIONS type, const std::string& file, uint8_t code = 0x01) {
    const System system = system_of("device", code, type);
    return CommandDeck({system}, {{system, table(file)}});
}

}  // namespace

// ---------------------------------------------------------------- command record

TEST(CommandRecord, OnlyCommandableTypesAreSilent) {
    const struct {
        COMMAND_TYPE_OPTIONS type;
        bool reported;
    } cases[] = {
        {COMMAND_TYPE_OPTIONS::SPW, false},     {COMMAND_TYPE_OPTIONS::UART, false},
        {COMMAND_TYPE_OPTIONS::SPI, false},     {COMMAND_TYPE_OPTIONS::ETHERNET, false},
        {COMMAND_TYPE_OPTIONS::NONE, true},     {static_cast<COMMAND_TYPE_OPTIONS>(4), true},
    };
    for (const auto& c : cases) {
        // The message comes from the constructor, so the capture has to be set up before the
        // Command is made.
        test_support::CaptureStderr err;
        const Command command("c", 0x01, true, c.type);
        // A reported type is still stored unchanged; the message does not replace it with NONE.
        EXPECT_EQ(command.type, c.type);
        EXPECT_EQ(err.text(), c.reported ? "switch/case in Command::set_type fell through\n" : "")
            << static_cast<int>(c.type);
    }
}

TEST(CommandRecord, EmptySpaceWireAddressKeepsThePreviousOneButStoresTheRest) {
    Command command("c", 0x01, false, COMMAND_TYPE_OPTIONS::SPW);
    // A valid first call gives the record an address that can be recognised later. The capture
    // starts after it, so only the second call's output is examined.
    command.set_spw_options(0x6D, {0x00, 0x00, 0x08, 0x00}, {0x01}, 8);
    test_support::CaptureStdout out;
    command.set_spw_options(0x7D, {}, {0x02, 0x03}, 9);
    EXPECT_NE(out.text().find("input SpaceWire address field must have nonzero length\n"), std::string::npos);
    EXPECT_EQ(command.get_spw_address(), (Bytes{0x00, 0x00, 0x08, 0x00}));
    EXPECT_EQ(command.get_spw_instruction(), 0x7D);
    EXPECT_EQ(command.get_spw_write_data(), (Bytes{0x02, 0x03}));
    EXPECT_EQ(command.get_spw_reply_length(), 9u);
}

// Mismatched options produce a message, not a refusal: whatever was passed can be read back
// afterwards. A caller therefore can't take a stored value as proof that it suited the command's
// kind.
TEST(CommandRecord, InconsistentOptionsAreReportedAndStored) {
    {
        Command read("r", 0x01, true, COMMAND_TYPE_OPTIONS::SPW);
        test_support::CaptureStdout out;
        read.set_spw_options(0x4D, {0x01}, {0xAA}, 0);
        EXPECT_NE(out.text().find("read-command, but has been given data to write"), std::string::npos);
        EXPECT_NE(out.text().find("read-command, but expects a zero-length reply"), std::string::npos);
        EXPECT_EQ(read.get_spw_write_data(), Bytes{0xAA});
    }
    {
        Command write("w", 0x01, false, COMMAND_TYPE_OPTIONS::SPW);
        test_support::CaptureStdout out;
        write.set_spw_options(0x6D, {0x01}, {}, 8);
        EXPECT_NE(out.text().find("write-command, but has been given no data to write"), std::string::npos);
    }
    {
        // A Command keeps its SpaceWire, UART and Ethernet fields side by side, so the setters of
        // another type fill their own fields even here, on an SPW command.
        Command spw("s", 0x01, true, COMMAND_TYPE_OPTIONS::SPW);
        test_support::CaptureStdout out;
        spw.set_uart_options({0x41}, 3);
        spw.set_eth_options({0x01, 0x02}, 4);
        EXPECT_NE(out.text().find("not initialized as a UART command"), std::string::npos);
        EXPECT_NE(out.text().find("not initialized as an Ethernet command"), std::string::npos);
        EXPECT_EQ(spw.get_uart_instruction(), Bytes{0x41});
        EXPECT_EQ(spw.get_uart_reply_length(), 3u);
        EXPECT_EQ(spw.get_eth_packet(), (Bytes{0x01, 0x02}));
        EXPECT_EQ(spw.get_eth_reply_length(), 4u);
    }
}

TEST(CommandRecord, ReplyBitOfTheInstruction) {
    // The cases turn on bit 3 (0x08). 0x4D is 0100 1101 and has it set, giving 1; 0x44 is 0100
    // 0100 and gives 0. The result is 0 or 1, not the masked value 8.
    const std::pair<uint8_t, uint8_t> cases[] = {{0x4D, 1}, {0x6C, 1}, {0x7D, 1}, {0x44, 0}, {0x60, 0}, {0x65, 0}};
    for (const auto& [instruction, expected] : cases) {
        Command command("c", 0x01, false, COMMAND_TYPE_OPTIONS::SPW);
        // Writing the field directly leaves out set_spw_options and its consistency messages, so
        // any instruction byte can be tried.
        command.spw_instruction = instruction;
        EXPECT_EQ(command.check_spw_replies(), expected) << int{instruction};
    }
}

// ---------------------------------------------------------------- command tables

TEST(CommandTables, SpaceWireEntries) {
    CommandDeck deck = deck_with_table(COMMAND_TYPE_OPTIONS::SPW, "spw_table.json");
    const auto& commands = deck.commands.at(0x01);
    // The codes are 0xA5, 0x02, 0x03 and 0x04; the second entry for 0x03 adds no fifth. The
    // assertion stops the test here because the lookups below rely on those entries.
    ASSERT_EQ(commands.size(), 4u);

    const Command& long_code = commands.at(0xA5);
    EXPECT_EQ(long_code.name, "long code");
    EXPECT_TRUE(long_code.read);
    EXPECT_EQ(long_code.type, COMMAND_TYPE_OPTIONS::SPW);
    EXPECT_EQ(long_code.spw_instruction, 0x4D);
    EXPECT_EQ(long_code.spw_address, (Bytes{0x00, 0x00, 0x08, 0x00}));
    EXPECT_EQ(long_code.spw_reply_length, 16u);  // "10" is base 16

    // The two-byte address is stored as given, without padding to four bytes. This is the entry
    // the warning below is about.
    EXPECT_EQ(commands.at(0x02).spw_address, (Bytes{0x08, 0x00}));
    EXPECT_EQ(commands.at(0x02).spw_reply_length, 16u);  // "0x10"

    const Command& write = commands.at(0x03);  // the later duplicate is dropped
    EXPECT_EQ(write.name, "write");
    EXPECT_FALSE(write.read);
    EXPECT_EQ(write.spw_write_data, (Bytes{0x01, 0x02}));
    EXPECT_EQ(write.spw_reply_length, 8u);

    EXPECT_TRUE(commands.at(0x04).spw_write_data.empty());  // a read keeps no data

    // The shadowed duplicate is refused; the short address loads, with a warning.
    const std::string table_name = "system device: command table \"" + table("spw_table.json") + "\": ";
    // Whole vectors are compared, so one problem and one warning are expected and nothing more. A
    // duplicate is a problem even though the rest of the table stays loaded.
    EXPECT_EQ(deck.problems, (std::vector<std::string>{table_name + "entry 4: command code 0x03 (\"duplicate "
                                                                    "write\") is already taken by \"write\""}));
    EXPECT_EQ(deck.warnings, (std::vector<std::string>{table_name + "entry 1: \"address\" has 2 bytes; RMAP "
                                                                    "addresses here are 4 (8 hex digits)"}));
}

// Silent refers to standard output only: the same duplicate is still recorded in deck.problems, as
// the test above shows. UART tables differ, since there the message is printed.
TEST(CommandTables, SpaceWireDuplicateIsDroppedSilently) {
    test_support::CaptureStdout out;
    deck_with_table(COMMAND_TYPE_OPTIONS::SPW, "spw_table.json");
    EXPECT_EQ(out.text().find("failed to add command!"), std::string::npos);
}

TEST(CommandTables, UartEntriesAndDuplicateMessage) {
    test_support::CaptureStdout out;
    CommandDeck deck = deck_with_table(COMMAND_TYPE_OPTIONS::UART, "uart_table.json");
    EXPECT_EQ(count_of(out.text(), "failed to add command!\n"), 1u);
    const auto& commands = deck.commands.at(0x01);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands.at(0x10).name, "read");
    EXPECT_EQ(commands.at(0x10).uart_instruction, (Bytes{0x41, 0x42}));
    EXPECT_EQ(commands.at(0x10).uart_reply_length, 4u);
    EXPECT_EQ(commands.at(0x11).uart_instruction, (Bytes{0x41, 0x43}));
    EXPECT_EQ(commands.at(0x11).uart_reply_length, 0u);  // a write reads nothing back
}

TEST(CommandTables, EthernetPacketForms) {
    CommandDeck deck = deck_with_table(COMMAND_TYPE_OPTIONS::ETHERNET, "eth_table.json");
    const auto& commands = deck.commands.at(0x01);
    // Codes 0x11 to 0x13 give just the first two bytes of the packets for 0x01 to 0x03, while 0x04
    // and 0x14 differ in their second byte.
    const std::pair<uint8_t, Bytes> cases[] = {
        {0x01, {0x03, 0x10, 0x55}}, {0x02, {0x07, 0xE0, 0x00, 0x00}}, {0x03, {0x07, 0xF0, 0x01}},
        {0x04, {0x07, 0x30}},       {0x11, {0x03, 0x10}},             {0x12, {0x07, 0xE0}},
        {0x13, {0x07, 0xF0}},       {0x14, {0x07, 0x31}},
    };
    for (const auto& [code, packet] : cases) {
        EXPECT_EQ(commands.at(code).eth_packet, packet) << int{code};
        EXPECT_EQ(commands.at(code).type, COMMAND_TYPE_OPTIONS::ETHERNET);
    }
    EXPECT_EQ(commands.at(0x14).eth_reply_length, 16u);
}

// The first entry to claim a code keeps it, so the order of reading decides which one is stored.
// For a table written as a JSON object, that is the order of the keys.
TEST(CommandTables, ObjectMembersAreTakenInKeyOrder) {
    CommandDeck deck = deck_with_table(COMMAND_TYPE_OPTIONS::ETHERNET, "eth_table.json");
    EXPECT_EQ(deck.commands.at(0x01).at(0x20).name, "first by key");
}

TEST(CommandTables, EmptyOrMissingTablesLeaveTheSystemWithoutCommands) {
    for (const char* file : {"empty_array.json", "empty_object.json", "no-such-table.json"}) {
        test_support::CaptureStderr err;
        CommandDeck deck = deck_with_table(COMMAND_TYPE_OPTIONS::SPW, file, 0x07);
        EXPECT_EQ(deck.commands.count(0x07), 0u) << file;
        // Started after the deck is built, so the exact comparison below sees the lookup's message
        // alone.
        test_support::CaptureStdout out;
        const Command& command = deck.get_command_for_sys_for_code(0x07, 0x01);
        // System 7 was handed to the deck, yet the message reports it as not found: without loaded
        // commands it has no entry in deck.commands. The code is printed in decimal. The caller
        // gets a Command of type NONE with code 0x00 instead of an exception.
        EXPECT_EQ(out.text(), "couldn't find 7 in CommandDeck.systems\n") << file;
        EXPECT_EQ(command.type, COMMAND_TYPE_OPTIONS::NONE);
        EXPECT_EQ(command.hex, 0x00);
        if (std::string(file) == "no-such-table.json") {
            EXPECT_EQ(err.text(), "couldn't open file \"" + table(file) + "\" in CommandDeck\n");
        }
    }
}

TEST(CommandTables, UnreadableTableDoesNotStopTheOthers) {
    const System lost = system_of("lost", 0x01, COMMAND_TYPE_OPTIONS::SPW);
    const System kept = system_of("kept", 0x02, COMMAND_TYPE_OPTIONS::UART);
    test_support::CaptureStderr err;
    // The system with the missing table comes first, so the second table is loaded after a failure
    // and not before it.
    CommandDeck deck({lost, kept}, {{lost, table("no-such-table.json")}, {kept, table("uart_table.json")}});
    EXPECT_EQ(deck.commands.count(0x01), 0u);
    EXPECT_EQ(deck.commands.at(0x02).size(), 2u);
}

TEST(CommandTables, SpiTableReportsEveryEntryAndStoresNothing) {
    test_support::CaptureStdout out;
    CommandDeck deck = deck_with_table(COMMAND_TYPE_OPTIONS::SPI, "spi_table.json");
    EXPECT_EQ(count_of(out.text(), "SPI commands are unimplemented!\n"), 2u);
    // The system gets no entry at all, not an empty one, so a lookup for it takes the
    // unknown-system path.
    EXPECT_EQ(deck.commands.count(0x01), 0u);
}

// A table the deck cannot use leaves the start-up sequences without their
// commands: one line names the system, the file and the fault, and the
// program refuses to start (it used to end inside the deck).
TEST(CommandTables, UnusableTablesAreProblemsNamingTheFile) {
    // Each reason is a fragment of the expected problem text. In the last case the file is the one
    // that loads under UART elsewhere, so the NONE type alone causes the refusal.
    const struct {
        COMMAND_TYPE_OPTIONS type;
        const char* file;
        const char* reason;
    } cases[] = {
        {COMMAND_TYPE_OPTIONS::UART, "invalid.json", "parse_error"},
        {COMMAND_TYPE_OPTIONS::UART, "empty.json", "the file is empty"},
        {COMMAND_TYPE_OPTIONS::UART, "missing_key.json", "key \"reply.length [B]\" is missing"},
        {COMMAND_TYPE_OPTIONS::UART, "non_string.json", "must be a string"},
        {COMMAND_TYPE_OPTIONS::SPW, "scalar.json", "object or an array"},
        {COMMAND_TYPE_OPTIONS::SPW, "no-such-table.json", "cannot be opened"},
        {COMMAND_TYPE_OPTIONS::SPW, ".", "is a directory"},
        {COMMAND_TYPE_OPTIONS::NONE, "uart_table.json", "no command type"},
    };
    for (const auto& c : cases) {
        test_support::CaptureStderr err;
        test_support::CaptureStdout out;
        const CommandDeck deck = deck_with_table(c.type, c.file);
        ASSERT_EQ(deck.problems.size(), 1u) << c.file;
        // rfind with position 0 can match only at the very start, so this checks that the line
        // begins with the system and the file.
        EXPECT_EQ(deck.problems[0].rfind("system device: command table \"" + table(c.file) + "\"", 0), 0u)
            << deck.problems[0];
        EXPECT_NE(deck.problems[0].find(c.reason), std::string::npos) << deck.problems[0];
        // An unusable table leaves its system without any commands. A duplicate code is milder: it
        // is listed as a problem too, but costs only its own entry.
        EXPECT_EQ(deck.commands.count(0x01), 0u) << c.file;
    }
}

// ---------------------------------------------------------------- lookups

class DeckLookups : public ::testing::Test {
protected:
    // Two systems share code 0x09 on purpose, for the test of which one wins. The table list is
    // empty, so no file is read and SetUp supplies the only command. GoogleTest builds a new
    // fixture for each test, so changes to the deck don't carry over.
    CommandDeck deck{{system_of("cdte1", 0x04, COMMAND_TYPE_OPTIONS::SPW),
                      system_of("first", 0x09, COMMAND_TYPE_OPTIONS::NONE),
                      system_of("second", 0x09, COMMAND_TYPE_OPTIONS::NONE)},
                     {}};

    void SetUp() override { deck.commands[0x04][0x05] = Command("cmd", 0x05, true, COMMAND_TYPE_OPTIONS::SPW); }
};

TEST_F(DeckLookups, KnownNamesAndCodes) {
    // Comparing addresses shows that the lookups return references into the deck's own containers
    // and not copies. Such a reference becomes invalid if deck.systems reallocates.
    EXPECT_EQ(&deck.get_sys_for_name("cdte1"), &deck.systems[0]);
    EXPECT_EQ(&deck.get_sys_for_code(0x04), &deck.systems[0]);
    EXPECT_EQ(deck.get_sys_code_for_name("cdte1"), 0x04);
    EXPECT_EQ(deck.get_sys_name_for_code(0x04), "cdte1");
    EXPECT_EQ(&deck.get_command_for_sys_for_code(0x04, 0x05), &deck.commands[0x04][0x05]);
}

TEST_F(DeckLookups, FirstOfTwoSystemsWithOneCodeWins) {
    EXPECT_EQ(deck.get_sys_for_code(0x09).name, "first");
}

TEST_F(DeckLookups, NameIsMatchedExactly) {
    test_support::CaptureStdout out;
    // A failed lookup doesn't throw; it returns a System named "null", so callers have to test for
    // that.
    EXPECT_EQ(deck.get_sys_for_name("CDTE1").name, "null");
    EXPECT_NE(out.text().find("found no system with name CDTE1\n"), std::string::npos);
}

TEST_F(DeckLookups, UnknownSystemsGiveTheSentinelAfterAMessage) {
    test_support::CaptureStdout out;
    const System& by_name = deck.get_sys_for_name("housekeeping");
    EXPECT_EQ(by_name.name, "null");
    // 0xFF is the code of the "null" system and also what the lookup of a code by name returns on
    // failure. A real system using 0xFF could not be told apart by its code.
    EXPECT_EQ(by_name.hex, 0xFF);
    EXPECT_EQ(by_name.type, COMMAND_TYPE_OPTIONS::NONE);
    EXPECT_EQ(by_name.spacewire, nullptr);
    EXPECT_NE(out.text().find("found no system with name housekeeping\n"), std::string::npos);
    EXPECT_EQ(deck.get_sys_code_for_name("housekeeping"), 0xFF);

    // The lookup by code falls back to the same sentinel values as the one by name. Its message
    // gives the code in decimal, so 0x7F appears as 127.
    EXPECT_EQ(deck.get_sys_for_code(0x7F).hex, 0xFF);
    EXPECT_NE(out.text().find("found no system with code 127\n"), std::string::npos);
    EXPECT_EQ(deck.get_sys_name_for_code(0x7F), "null");
}

TEST_F(DeckLookups, UnknownCommandsGiveTheEmptyCommand) {
    {
        test_support::CaptureStdout out;
        const Command& missing = deck.get_command_for_sys_for_code(0x04, 0x99);
        // Here the system is known and only the command is missing, so the message names
        // CommandDeck.commands and is wrapped in the error colour. 0x99 is printed as 153.
        EXPECT_EQ(out.text(), utilities::ERROR_COLOUR + "couldn't find 153 in CommandDeck.commands\n" +
                                  utilities::RESET_COLOUR);
        EXPECT_EQ(missing.type, COMMAND_TYPE_OPTIONS::NONE);
        EXPECT_EQ(missing.hex, 0x00);
        EXPECT_TRUE(missing.name.empty());
    }
    {
        test_support::CaptureStdout out;
        EXPECT_EQ(deck.get_command_for_sys_for_code(0x7F, 0x05).type, COMMAND_TYPE_OPTIONS::NONE);
        EXPECT_EQ(out.text(), "couldn't find 127 in CommandDeck.systems\n");  // plain, not an error print
    }
}

TEST_F(DeckLookups, CopiesAreIndependent) {
    // Names are changed in both containers of the copy, then read from the original, which must
    // still hold its own commands and systems.
    CommandDeck copy = deck;
    copy.commands[0x04][0x05].name = "changed";
    copy.systems[0].name = "changed";
    EXPECT_EQ(deck.commands[0x04][0x05].name, "cmd");
    EXPECT_EQ(deck.systems[0].name, "cdte1");
}
