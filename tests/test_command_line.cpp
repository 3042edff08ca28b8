// The command line, answered by the built programs run as child processes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace fs = std::filesystem;
using test_support::built_program;
using test_support::run_program;

namespace {

// Runs the built programs as child processes and checks exit status, standard output and standard
// error, and in two tests also that no "log" entry was left behind. The parameterized suite
// receives a program name and puts both variants through the same expectations, while the switch
// messages at the end are checked on "formatter" alone. The help text is compared with the whole
// of standard output, so every space counts, including those on the otherwise blank lines.
const std::string USAGE =
    "usage: formatter [options]\n"
    "    \n"
    "    Launch Formatter with set global options.\n"
    "    \n"
    "    General options:\n"
    "        --help,         -h                  Display help message.\n"
    "        --version,                          Check software version.\n"
    "        --verbose,      -v                  Verbose output.\n"
    "        --uart,         -u                  Do not use UART interfaces.\n"
    "        --config,       -c                  Provide a systems configuration JSON file.\n"
    "    \n";

}  // namespace

class CommandLine : public ::testing::TestWithParam<std::string> {
protected:
    std::string program() const { return built_program(GetParam()); }
};

TEST_P(CommandLine, HelpPrintsExactlyTheUsageWhateverElseIsGiven) {
    // The last line places -h after --version and names a missing configuration. Help must still
    // win, with status 0 and nothing on standard error, so neither the order nor the file may
    // matter.
    const std::vector<std::vector<std::string>> lines = {
        {"--help"}, {"-h"}, {"-h", "--version"}, {"--version", "-h", "-v", "-c", "missing.json"}};
    for (const auto& args : lines) {
        const fs::path dir = test_support::make_temp_dir("help");
        const auto result = run_program(program(), args, dir.string());
        EXPECT_EQ(result.status, 0) << args[0];
        EXPECT_EQ(result.out, USAGE) << args[0];
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(fs::exists(dir / "log")) << "an answer to --help leaves no log files";
    }
}

TEST_P(CommandLine, VersionIsBuiltFromTheThreeNumbers) {
    const auto result = run_program(program(), {"--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "version: 0.0.4\n");
}

TEST_P(CommandLine, RejectedLinesStopWithMessageAndNonZeroStatus) {
    // Covers an unknown long and short option, options lacking their value, a stray positional
    // argument, and a value given to a flag that takes none.
    const std::vector<std::vector<std::string>> lines = {
        {"--bogus"}, {"-c"}, {"--system"}, {"positional"}, {"-x"}, {"--help=yes"}};
    for (const auto& args : lines) {
        const fs::path dir = test_support::make_temp_dir("reject");
        const auto result = run_program(program(), args, dir.string());
        EXPECT_EQ(result.status, 2) << args[0];
        EXPECT_EQ(result.out, "") << args[0];
        EXPECT_NE(result.err.find("formatter: "), std::string::npos) << args[0] << ": " << result.err;
        EXPECT_FALSE(fs::exists(dir / "log")) << args[0];
    }
}

// Each TEST_P above runs once per name, so three tests give six runs. A further variant only needs
// its name added here.
INSTANTIATE_TEST_SUITE_P(BothVariants, CommandLine, ::testing::Values("formatter", "formatter-alt"));

// The switches' own messages come before any configuration is read, so an
// unreadable configuration shows them and then stops the program.
TEST(CommandLineSwitches, UartSystemAndVerboseMessages) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::string config = "does-not-exist.json";
    // The last case is the counterpart of the -v one: without -v the "reading file from" line must
    // not appear.
    const Case cases[] = {
        {{"-c", config}, {"running without UART interfaces.\n"}, {"UART interfaces are enabled.", "verbose printing on"}},
        {{"-u", "-c", config}, {"UART interfaces are enabled.\n"}, {"running without UART"}},
        {{"--uart", "--system", "cdte1", "-c", config}, {"testing system cdte1\n", "UART interfaces are enabled.\n"}, {}},
        {{"-v", "-c", config}, {"verbose printing on\n", "reading file from does-not-exist.json\n"}, {}},
        {{"-c", config}, {}, {"reading file from"}},
    };
    for (const auto& c : cases) {
        const fs::path dir = test_support::make_temp_dir("switches");
        const auto result = run_program(built_program("formatter"), c.args, dir.string());
        // On failure the fragment is printed first, then the child's full output.
        for (const auto& text : c.present) EXPECT_NE(result.out.find(text), std::string::npos) << text << result.out;
        for (const auto& text : c.absent) EXPECT_EQ(result.out.find(text), std::string::npos) << text << result.out;
    }
}
