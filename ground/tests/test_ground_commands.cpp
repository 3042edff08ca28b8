// Ground commands: names and codes resolved through the command tables, and
// `ground send` delivering the two-byte uplink message from the gse endpoint
// and, where the payload reports them, following its verification stages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "Command.h"
#include "PayloadTelemetry.h"
#include "support/Ground.h"

using ground_test::built_ground;
using ground_test::last_json_line;

namespace {

// Builds a two-system setup in memory, so the name tests need no configuration file. The value
// 0x0A is used twice, as the code of timepix and as a command of cmos1, so a lookup that mixed up
// the two kinds of code would give a wrong message.
ground::Setup command_setup() {
    ground::Setup setup;
    setup.system_names = {{0x08, "cmos1"}, {0x0A, "timepix"}};
    Command gain("set gain", 0x0A, false, COMMAND_TYPE_OPTIONS::SPW);
    Command shutter("open shutter", 0x01, false, COMMAND_TYPE_OPTIONS::UART);
    // The outer key is the system code and the inner key repeats the code held by the Command;
    // keep both equal when adding an entry.
    setup.deck.commands[0x08] = {{0x0A, gain}};
    setup.deck.commands[0x0A] = {{0x01, shutter}};
    return setup;
}

}  // namespace

// The cases sit on the edges of one byte: 255 and 0xff are taken, while 256 and 0x100 give no
// value instead of wrapping to 0. Hexadecimal needs its prefix, so "0a" is refused and not read as
// 10, and a prefix without digits is refused too.
TEST(GroundCommandCodes, HexadecimalWithPrefixOrDecimal) {
    const std::pair<const char*, std::optional<uint8_t>> cases[] = {
        {"0x0a", 0x0A}, {"0X0A", 0x0A}, {"10", 10},        {"0", 0},          {"255", 255}, {"0xff", 0xFF},
        {"256", std::nullopt}, {"0x100", std::nullopt}, {"0a", std::nullopt}, {"0x", std::nullopt},
        {"", std::nullopt},   {"-1", std::nullopt},    {"ten", std::nullopt},
    };
    // The optionals are compared as a whole, so the 0 parsed from "0" stays distinct from a
    // refused text.
    for (const auto& [text, expected] : cases) EXPECT_EQ(ground::parse_code(text), expected) << text;
}

TEST(GroundCommandNames, ResolveThroughTheCommandTables) {
    const ground::Setup setup = command_setup();
    // The message holds the system code first and the command code second, in the order the bytes
    // go out.
    struct Case {
        const char* system;
        const char* command;
        bool force;
        std::array<uint8_t, 2> message;
        std::size_t warnings;
        const char* description;
    };
    // The third row gives both codes in decimal: 8 and 10 become 0x08 and 0x0A, with the same
    // description as the names. The forced rows count one warning for each thing not found: 0x99
    // is missing from a known table, which makes one, while for 0x7f both system and command are
    // unknown, which makes two. A system without a name is described by its code.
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
        // Stops the test here on a refusal, since the lines below dereference the result.
        ASSERT_TRUE(resolved) << c.system << " " << c.command << ": " << error;
        EXPECT_EQ(resolved->message, c.message) << c.system << " " << c.command;
        EXPECT_EQ(resolved->warnings.size(), c.warnings) << c.system << " " << c.command;
        EXPECT_EQ(resolved->description, c.description);
    }
}

// One error string serves all the calls, so each search looks for words that belong to the call
// just before it.
TEST(GroundCommandNames, UnknownNamesAreRefusedAndUnknownCodesUnlessForced) {
    const ground::Setup setup = command_setup();
    std::string error;
    // The force argument is left out here and the code is refused, so leaving it out has to mean
    // unforced.
    EXPECT_FALSE(ground::resolve_command(setup, "cmos1", "0x99", &error));
    EXPECT_NE(error.find("command 0x99 is not in the command table of cmos1 (give --force"), std::string::npos) << error;
    EXPECT_FALSE(ground::resolve_command(setup, "0x7f", "0x05", &error));
    EXPECT_NE(error.find("no configured system has code 0x7f (give --force"), std::string::npos) << error;
    // Force lets codes through, never names that match nothing.
    EXPECT_FALSE(ground::resolve_command(setup, "cmos1", "no such command", &error, true));
    EXPECT_FALSE(ground::resolve_command(setup, "cmos9", "set gain", &error));
    EXPECT_NE(error.find("unknown system \"cmos9\""), std::string::npos) << error;
    // "set gain" does exist, but in the table of cmos1: a command name is not searched for across
    // systems.
    EXPECT_FALSE(ground::resolve_command(setup, "timepix", "set gain", &error));
    EXPECT_NE(error.find("timepix has no command named \"set gain\""), std::string::npos) << error;
}

// Gives each test its own directory and configuration file. The members initialise in the order
// they are declared, and that order matters: the directory must exist before the configuration is
// written, and writing it fills the document from which the two endpoints are then read.
class GroundSend : public ::testing::Test {
protected:
    std::string dir = test_support::make_temp_dir("ground-send");
    // Filled through the pointer given to write_config, so it has to stay declared above config.
    nlohmann::json document;
    // Empty when the file could not be set up, which is why the tests assert on it first.
    std::string config = ground_test::write_config(dir, &document);
    std::pair<std::string, uint16_t> gse = ground_test::endpoint_of(document, "gse");
    // Only the address of the formatter is kept. The tests pair it with the gse port, because the
    // tool sends to the port number it also sends from.
    std::string local_address = ground_test::endpoint_of(document, "formatter").first;
};

TEST_F(GroundSend, DeliversTheTwoByteMessageFromTheGseEndpoint) {
    ASSERT_FALSE(config.empty());
    // Bound before the tool runs, because a datagram sent to a port that nobody holds is lost.
    // Afterwards it waits in this socket until receive is called, even though the tool has already
    // ended.
    ground_test::UdpPeer program(local_address, gse.second);
    const auto result = test_support::run_program(built_ground(), {"send", "-c", config, "cmos1", "set gain"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The complete output is compared, so one extra line, such as a verification stage, would fail
    // the test.
    EXPECT_EQ(result.out, "ground: sent cmos1 (0x08) command \"set gain\" (0x0a): bytes 08 0a to " + local_address +
                              ":" + std::to_string(gse.second) + "\n");
    boost::asio::ip::udp::endpoint from;
    const auto message = program.receive(from);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, (std::vector<uint8_t>{0x08, 0x0A}));
    // The source is checked as well as the bytes. A sender that did not bind would come from a
    // port picked by the system, so this shows that the gse endpoint was really used.
    EXPECT_EQ(from.address().to_string(), gse.first);
    EXPECT_EQ(from.port(), gse.second);
}

TEST_F(GroundSend, AHazardousCommandGoesOutOnlyConfirmed) {
    ASSERT_FALSE(config.empty());
    ground_test::UdpPeer program(local_address, gse.second);
    // The fixture's board table marks "reset watchdog" (0x04) hazardous.
    const auto refused = test_support::run_program(built_ground(), {"send", "-c", config, "housekeeping", "0x04"});
    EXPECT_EQ(refused.status, 1);
    // The command was given by its code, yet the refusal gives its name: the hazard is judged on
    // the entry found in the table, not on the text typed.
    EXPECT_NE(refused.err.find("command \"reset watchdog\" (0x04) is hazardous: give --confirm"), std::string::npos)
        << refused.err;
    // The name arrives as two separate arguments here, so the tool has to join them with a space
    // before it looks up "reset watchdog".
    const auto confirmed =
        test_support::run_program(built_ground(), {"send", "-c", config, "--confirm", "housekeeping", "reset", "watchdog"});
    ASSERT_EQ(confirmed.status, 0) << confirmed.err;
    boost::asio::ip::udp::endpoint from;
    const auto message = program.receive(from);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, (std::vector<uint8_t>{0x02, 0x04})) << "only the confirmed one went out";
}

TEST_F(GroundSend, FailsClearlyWhenTheGseEndpointIsTaken) {
    ASSERT_FALSE(config.empty());
    // Takes the very address and port the tool must bind, as a running listener would, so that its
    // bind fails.
    ground_test::UdpPeer holder(gse.first, gse.second);
    const auto result = test_support::run_program(built_ground(), {"send", "-c", config, "cmos1", "0x0a"});
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find("cannot bind the gse endpoint"), std::string::npos) << result.err;
    // The message must also point to --control, the way to send through a process that already
    // holds the endpoint.
    EXPECT_NE(result.err.find("--control"), std::string::npos) << result.err;
}

TEST_F(GroundSend, RefusesBadArguments) {
    ASSERT_FALSE(config.empty());
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // The rows fail at different depths. The first two are understood and then refused by the
    // command table, the third lacks the command, the fourth names no configuration, the fifth
    // names a socket path where nobody listens, and the last is no known subcommand.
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
        // The text is looked for in the error output alone, so a message printed to standard
        // output would not count.
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

namespace {

// A VERIFY packet of the program (system 0x01) about command 08 0a, or
// another command's bytes.
std::vector<uint8_t> verify_packet(VERIFY_STAGE stage, uint16_t number, uint8_t detail = 0,
                                   std::vector<uint8_t> reply = {}, uint8_t command = 0x0A) {
    telemetry::Verify verify;
    verify.stage = stage;
    verify.system_code = 0x08;
    verify.command_code = command;
    // The number tells two sendings of the same command apart, since their system and command
    // codes are equal.
    verify.command_number = number;
    // What the detail means depends on the stage. In the tests below 0x04 with REFUSED is printed
    // as an unknown command, and with FAILED 0x10 is printed as a time-out and 0x11 as a link that
    // is down.
    verify.detail = detail;
    // Taken from the excerpt itself, so a packet built here announces exactly as many reply bytes
    // as it carries: {0x0A, 0x1B, 0x2C} gives 3.
    verify.reply_length = static_cast<uint32_t>(reply.size());
    verify.reply_excerpt = reply;
    return telemetry::report_packet(0x01, REPORT_TYPE::VERIFY, telemetry::verify_payload(verify));
}

}  // namespace

// The program's side of a command's verification: whatever it answers, in
// order, to the sender of the command it receives.
class GroundSendVerified : public GroundSend {
protected:
    // Marks the formatter as reporting on commands and writes the configuration again, because the
    // tool reads the file and not the document in memory. This has to happen before any program is
    // started on it.
    void SetUp() override {
        ASSERT_FALSE(config.empty());
        // Taken by reference, since a copy would leave the document as it was.
        for (auto& system : document) {
            if (system["name"] == "formatter") system["telemetry"] = {{"command_reports", true}};
        }
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a program can open it.
        std::ofstream(config) << document.dump(2);
    }

    // Sends directly from the configuration. The derived fixture has a function of the same name
    // that goes through a listener instead.
    test_support::ProgramResult send_answered(const std::vector<std::vector<uint8_t>>& answers,
                                              const std::vector<std::string>& options = {}) {
        return send_through({"send", "-c", config}, answers, options);
    }

    // Plays the program: takes the command and answers its sender.
    test_support::ProgramResult send_through(std::vector<std::string> args,
                                             const std::vector<std::vector<uint8_t>>& answers,
                                             const std::vector<std::string>& options) {
        // Bound before the thread and the tool start, so the command cannot arrive too early.
        ground_test::UdpPeer program(local_address, gse.second);
        // The answers need a thread of their own: run_program returns only when the tool has
        // ended, and the tool may be waiting for these very answers.
        std::thread answering([&] {
            boost::asio::ip::udp::endpoint from;
            // Nothing received means nobody to answer. Returning lets the join below finish, and
            // the test then fails on the tool's own result.
            if (!program.receive(from)) return;
            // The answers go to the address the command came from, one datagram each and in the
            // order given.
            for (const auto& answer : answers) program.send_to(answer, from.address().to_string(), from.port());
        });
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"cmos1", "set gain"});
        const auto result = test_support::run_program(built_ground(), args);
        // Must come before the function returns: the thread uses the local socket and the answers
        // by reference, and destroying a thread that was not joined ends the whole test program.
        answering.join();
        return result;
    }

    // Ends with the newline, so a test appends the expected stage lines directly. It is not
    // virtual: the derived fixture hides it, and the tests of each fixture get their own version.
    std::string sent_line() const {
        return "ground: sent cmos1 (0x08) command \"set gain\" (0x0a): bytes 08 0a to " + local_address + ":" +
               std::to_string(gse.second) + "\n";
    }
};

TEST_F(GroundSendVerified, PrintsEachStageOfItsOwnCommandAndSucceedsOnlyWhenCompleted) {
    // Eight header bytes and one payload byte from system 0x04. Ordinary data arrives on the same
    // endpoint, and it must neither be printed nor end the wait.
    const std::vector<uint8_t> data_packet = {0x04, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0xAA};
    // The sender does not know its command number beforehand. The COMPLETED with number 6 has the
    // right codes but comes before any acceptance, so it is passed over. The acceptance with
    // number 7 is for command 0x0B. The acceptance of 08 0a with number 8 settles the number, and
    // from there only reports numbered 8 are printed, so the reply 0xEE never shows.
    const auto result = send_answered({
        data_packet,
        verify_packet(VERIFY_STAGE::COMPLETED, 6, 0, {0xFF}),                  // an earlier command's late stage
        verify_packet(VERIFY_STAGE::ACCEPTED, 7, 0x08, {}, 0x0B),              // another command
        verify_packet(VERIFY_STAGE::ACCEPTED, 7 + 1, 0x08),                    // ours: number 8
        verify_packet(VERIFY_STAGE::FORWARDED, 8),
        verify_packet(VERIFY_STAGE::COMPLETED, 7, 0, {0xEE}, 0x0B),            // the other one's
        verify_packet(VERIFY_STAGE::COMPLETED, 8, 0, {0x0A, 0x1B, 0x2C}),
    });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, sent_line() + "ground: accepted\nground: forwarded\nground: completed: reply 3 bytes 0a 1b 2c\n");
}

// REFUSED and FAILED end the wait by themselves, while in the last two cases no final stage comes
// and the time limit ends it.
TEST_F(GroundSendVerified, RefusedFailedOrUnansweredIsAFailure) {
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> answers;
        std::string out;
        const char* err;
    };
    const std::vector<Case> cases = {
        {"refused", {verify_packet(VERIFY_STAGE::REFUSED, 3, 0x04)}, "ground: refused: unknown command\n", ""},
        {"failed",
         {verify_packet(VERIFY_STAGE::ACCEPTED, 3, 0x08), verify_packet(VERIFY_STAGE::FORWARDED, 3),
          verify_packet(VERIFY_STAGE::FAILED, 3, 0x10)},
         "ground: accepted\nground: forwarded\nground: failed: time-out\n", ""},
        {"accepted, then nothing", {verify_packet(VERIFY_STAGE::ACCEPTED, 3, 0x08)}, "ground: accepted\n",
         "no verification of the command completed within 1 s"},
        {"nothing", {}, "", "no verification of the command completed within 1 s"},
    };
    for (const Case& c : cases) {
        // One second keeps the cases without a final stage short, and it is also the figure their
        // error text must name.
        const auto result = send_answered(c.answers, {"--wait", "1"});
        EXPECT_NE(result.status, 0) << c.what;
        // Stages that did arrive stay printed even when the command as a whole fails, so the
        // operator sees how far it got.
        EXPECT_EQ(result.out, sent_line() + c.out) << c.what;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << c.what << ": " << result.err;
    }
}

// The configuration still says that the payload reports on commands, so it is the option alone
// that ends the tool early. Status 0 then means that the command was sent, not that it was carried
// out.
TEST_F(GroundSendVerified, NoWaitSendsAndEndsAtOnce) {
    const auto result = send_answered({}, {"--no-wait"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, sent_line());
}

// The same, handed to a running listener over its control socket: the
// listener sends the command, sees the program's reports and hands each
// stage of this command back to the waiting sender.
class GroundControlVerified : public GroundSendVerified {
protected:
    std::string control = dir + "/c.sock";
    // A pointer, because the listener can start only in SetUp, after the configuration has been
    // rewritten. It stays null when SetUp stops before that.
    std::unique_ptr<ground_test::Child> listener;
    uint16_t number = 20;  // the program numbers its commands on

    void SetUp() override {
        // The base must run first: it writes the setting for command reports into the file that
        // the listener then reads.
        GroundSendVerified::SetUp();
        listener = std::make_unique<ground_test::Child>(
            built_ground(), std::vector<std::string>{"listen", "-c", config, "--out", dir + "/out", "--quiet",
                                                     "--control", control});
        // Waits until the listener says it is listening. Without this a sender could look for the
        // control socket before it exists.
        ASSERT_TRUE(listener->wait_for_line("ground: listening on")) << listener->out;
    }
    void TearDown() override {
        // TearDown also runs after a SetUp that failed, when there may be no listener to stop.
        if (listener) {
            EXPECT_EQ(listener->stop(), 0) << listener->out;
        }
    }

    // The listener sends the command from the gse endpoint, where the
    // answers go; answers(its command number) makes them.
    test_support::ProgramResult send_answered(
        const std::function<std::vector<std::vector<uint8_t>>(uint16_t)>& answers,
        const std::vector<std::string>& options = {}) {
        // One listener serves all the cases of a test, so every send takes a fresh number. The
        // step of ten leaves room for the neighbours used in the answers: the first send uses 19
        // to 21 and the next 29 to 31, so a report from one case cannot pass for one of the next.
        const uint16_t ours = number;
        number = static_cast<uint16_t>(number + 10);
        // The answers are built before the command is sent. No configuration is given to the
        // sender, since the listener has its own.
        return send_through({"send", "--control", control}, answers(ours), options);
    }

    // Takes off the final newline of the base's line, adds which listener did the sending, and
    // puts the newline back.
    std::string sent_line() const {
        std::string line = GroundSendVerified::sent_line();
        return line.substr(0, line.size() - 1) + " (by the listener at " + control + ")\n";
    }
};

TEST_F(GroundControlVerified, EachStageIsPrintedAndOnlyCompletedSucceeds) {
    using Answers = std::function<std::vector<std::vector<uint8_t>>(uint16_t)>;
    struct Case {
        const char* what;
        Answers answers;
        int status;
        std::string out;
        const char* err;
    };
    // The answers are functions, because the command number is known only once send_answered has
    // picked it. The first case surrounds the command's own reports with those of its neighbours n
    // - 1 and n + 1, and the listener must pass on only the ones numbered n.
    const std::vector<Case> cases = {
        {"completed, among other commands' reports",
         [](uint16_t n) {
             return std::vector<std::vector<uint8_t>>{
                 verify_packet(VERIFY_STAGE::COMPLETED, n - 1, 0, {0xFF}),           // an earlier command's
                 verify_packet(VERIFY_STAGE::ACCEPTED, n + 1, 0x08, {}, 0x0B),       // another command
                 verify_packet(VERIFY_STAGE::ACCEPTED, n, 0x08),
                 verify_packet(VERIFY_STAGE::FORWARDED, n),
                 verify_packet(VERIFY_STAGE::COMPLETED, n + 1, 0, {0xEE}, 0x0B),
                 verify_packet(VERIFY_STAGE::COMPLETED, n, 0, {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71})};
         },
         0, "ground: accepted\nground: forwarded\nground: completed: reply 8 bytes 0a 1b 2c 3d 4e 5f 60 71\n", ""},
        {"refused",
         [](uint16_t n) { return std::vector<std::vector<uint8_t>>{verify_packet(VERIFY_STAGE::REFUSED, n, 0x04)}; }, 1,
         "ground: refused: unknown command\n", ""},
        {"failed",
         [](uint16_t n) {
             return std::vector<std::vector<uint8_t>>{verify_packet(VERIFY_STAGE::ACCEPTED, n, 0x08),
                                                      verify_packet(VERIFY_STAGE::FORWARDED, n),
                                                      verify_packet(VERIFY_STAGE::FAILED, n, 0x11)};
         },
         1, "ground: accepted\nground: forwarded\nground: failed: link down\n", ""},
        {"accepted, then nothing",
         [](uint16_t n) { return std::vector<std::vector<uint8_t>>{verify_packet(VERIFY_STAGE::ACCEPTED, n, 0x08)}; },
         1, "ground: accepted\n", "no verification of the command completed within 1 s"},
    };
    for (const Case& c : cases) {
        const auto result = send_answered(c.answers, {"--wait", "1"});
        // The exact status is compared here: 0 for a completed command and 1 for one that was
        // refused, failed or ran out of time.
        EXPECT_EQ(result.status, c.status) << c.what << ": " << result.err;
        EXPECT_EQ(result.out, sent_line() + c.out) << c.what;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << c.what << ": " << result.err;
    }
    // --no-wait: sent, and nothing waited for.
    const auto started = std::chrono::steady_clock::now();
    const auto result = send_answered([](uint16_t) { return std::vector<std::vector<uint8_t>>{}; }, {"--no-wait"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, sent_line());
    // A wide bound that leaves room for a slow machine. The steady clock is used because setting
    // the system time does not move it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// A listener that never answers, or answers and then never tells a stage,
// costs the sender a bounded wait and a failure.
TEST_F(GroundSend, AControlSenderWaitsBoundedOnASilentListener) {
    using unix_datagram = boost::asio::local::datagram_protocol;
    struct Case {
        const char* what;
        std::string answer;  // empty: none
        const char* err;
    };
    // The second row answers in the listener's own form: the two message bytes, the text of what
    // was sent and a line about waiting. The sender therefore gets past the first answer and runs
    // into the limit for the stages instead.
    const Case cases[] = {
        {"no answer", "", "did not answer"},
        {"no stage", "ok 080a\nsent: cmos1 command\nwaiting: 1", "no verification of the command completed within 1 s"},
    };
    for (const Case& c : cases) {
        // Both rounds use the same path, which works only because it is removed at the end of
        // each.
        const std::string path = dir + "/silent.sock";
        boost::asio::io_context context;
        // Opens and binds in one step, so the path exists before the sender is started.
        unix_datagram::socket listener(context, unix_datagram::endpoint(path));
        std::thread answering([&] {
            std::array<char, 1024> request{};
            unix_datagram::endpoint sender;
            // Fills in the sender's own socket path. A datagram socket has no connection, so this
            // is the only way to answer.
            listener.receive_from(boost::asio::buffer(request), sender);
            if (!c.answer.empty()) listener.send_to(boost::asio::buffer(c.answer), sender);
        });
        const auto started = std::chrono::steady_clock::now();
        const auto result =
            test_support::run_program(built_ground(), {"send", "--control", path, "--wait", "1", "cmos1", "set gain"});
        // Joined before the socket, the context and the row used by the thread go out of scope.
        answering.join();
        EXPECT_NE(result.status, 0) << c.what;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << c.what << ": " << result.err;
        // Far above the one second asked for, so it catches a sender that hangs and not one that
        // is merely slow.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << c.what;
        // Closing a local socket leaves its path in the file system, and binding to a path that
        // exists fails.
        std::filesystem::remove(path);
    }
}
