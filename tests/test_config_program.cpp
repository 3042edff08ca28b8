// The configuration as the program meets it: verbose progress, and the
// files that stop it before anything starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Utilities.h"
#include "support/CommandingFixtures.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using commanding_fixtures::config_file;
using commanding_fixtures::table;

namespace {

// Hands the built formatter its arguments, the test's own directory and a limit of 60 seconds. The
// tests then look for "log" under that same directory, so a directory already used by another run
// could fail them with an old log.
test_support::ProgramResult run_formatter(const std::vector<std::string>& args, const fs::path& dir) {
    return test_support::run_program(test_support::built_program("formatter"), args, dir.string(),
                                     std::chrono::seconds(60));
}

// Case-sensitive substring search. An empty part is found in any text, so an empty reason in a
// case table would check nothing.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(ConfigProgram, VerboseProgress) {
    const fs::path dir = test_support::make_temp_dir("progress");
    const std::string path = config_file("progress.json");
    const auto result = run_formatter({"--verbose", "-c", path}, dir);
    // Asserted, not expected: the text of a run that was cut off is not worth comparing.
    ASSERT_FALSE(result.timed_out);
    // The path is spliced in because config_file decides it at run time; the rest is literal, so
    // the order of the systems, the tabs and the line ends all count.
    const std::string expected = "verbose printing on\n"
                                 "running without UART interfaces.\n"
                                 "reading file from " + path + "\n"
                                 "finding systems...\n"
                                 "adding new System:\n"
                                 "\tname:    formatter\n"
                                 "\tid code: 1\n"
                                 "local endpoint: 127.0.0.1\n"
                                 "adding new System:\n"
                                 "\tname:    cdte1\n"
                                 "\tid code: 4\n"
                                 "\tadded an endpoint: (tcp)127.0.0.2:17001\n"
                                 // Plain: standard output is a pipe here, not a terminal.
                                 "found item: pc\n"
                                 "adding new System:\n"
                                 "\tname:    gse\n"
                                 "\tid code: 12\n"
                                 "\tadded an endpoint: (udp)127.0.0.4:17003\n"
                                 "\tno timing info provided for commanded system gse\n";
    // Only the start of the output is compared, so whatever follows the last expected line is free
    // to change. If the output is shorter than expected, substr returns what there is and the
    // comparison fails with both texts shown.
    EXPECT_EQ(result.out.substr(0, expected.size()), expected);
    // A refused file is reported on standard error with these words, as the next test checks, so
    // their absence means this one was accepted.
    EXPECT_FALSE(contains(result.err, "configuration file")) << result.err;
}

TEST(ConfigProgram, UnusableFilesStopTheProgramWithStatusOne) {
    // Each reason is a fragment of the message, which leaves the wording around it open.
    const struct {
        std::string file;
        std::string reason;
    } cases[] = {
        {"no-such-config.json", "cannot be opened"},
        {".", "is a directory"},
        {"empty.json", "the file is empty"},
        {"invalid.json", "parse_error"},
        {"comment.json", "parse_error"},
        {"trailing.json", "expected end of input"},
        {"scalar.json", "the top level must be an array or an object"},
        {"non_object_item.json", "not a system object"},
        {"no_name.json", "key 'name' not found"},
        {"no_hex.json", "type must be string"},
    };
    for (const auto& c : cases) {
        // A directory for each case, so that the check for "log" below speaks of this run alone.
        const fs::path dir = test_support::make_temp_dir("badconfig");
        const std::string path = config_file(c.file);
        const auto result = run_formatter({"-c", path}, dir);
        EXPECT_EQ(result.status, 1) << c.file;
        // The message must quote the path exactly as it was given after -c.
        EXPECT_TRUE(contains(result.err, "configuration file \"" + path + "\"")) << c.file << ": " << result.err;
        EXPECT_TRUE(contains(result.err, c.reason)) << c.file << ": " << result.err;
        EXPECT_FALSE(fs::exists(dir / "log")) << c.file << ": nothing else may start";
    }
}

TEST(ConfigProgram, UnusableCommandTablesStopTheProgramWithStatusOne) {
    // The system text is the tail of a JSON entry and stops at a key without its value; the loop
    // adds the colon, the table path and the closing braces.
    const struct {
        std::string system;
        std::string file;
        std::vector<std::string> reasons;
    } cases[] = {
        {R"("command_type": "uart", "commands")", "invalid.json", {"parse_error"}},
        {R"("command_type": "uart", "commands")", "missing_key.json", {"reply.length [B]"}},
        {R"("command_type": "uart", "commands")", "non_string.json", {"must be a string"}},
        // A table for a system without a command type: a fault, not a success.
        {R"("spi_interface": {"commands")", "uart_table.json",
         {"unknown file for stray found in CommandDeck constructor.\n"}},
    };
    for (const auto& c : cases) {
        const fs::path dir = test_support::make_temp_dir("badtable");
        const std::string path = table(c.file);
        // The spi_interface case opens a nested object in its text, so it needs one brace more
        // than the others.
        const std::string closing = contains(c.system, "spi_interface") ? "}" : "";
        // The first case becomes [{"name": "stray", "hex": "0x21", "command_type": "uart",
        // "commands": "<path>"}]. The stream is a temporary, so the file is flushed and closed at
        // the semicolon, before the program reads it.
        std::ofstream(dir / "config.json")
            << R"([{"name": "stray", "hex": "0x21", )" << c.system << R"(: ")" << path << "\"" << closing << "}]";
        const auto result = run_formatter({"-c", (dir / "config.json").string()}, dir);
        EXPECT_EQ(result.status, 1) << c.file;
        // A refused table is reported on standard output, unlike an unusable configuration file,
        // which is reported on standard error.
        EXPECT_TRUE(contains(result.out, "configuration refused: system stray: command table \"" + path + "\""))
            << c.file << ": " << result.out;
        // The detail may come on either stream, so both are searched.
        for (const auto& reason : c.reasons) {
            EXPECT_TRUE(contains(result.out + result.err, reason)) << c.file << ": " << result.out << result.err;
        }
        EXPECT_FALSE(fs::exists(dir / "log")) << c.file;
    }
}

TEST(ConfigProgram, NoConfigurationIsRefused) {
    const fs::path dir = test_support::make_temp_dir("noconfig");
    // There is no -c among the arguments, so the program has to refuse before it has a path to
    // name.
    const auto result = run_formatter({"-v"}, dir);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, "no configuration file given")) << result.err;
    EXPECT_FALSE(fs::exists(dir / "log"));
}
