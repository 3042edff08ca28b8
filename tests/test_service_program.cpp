// The program as a service sees it, without a payload attached: console
// colour only on a terminal, and the log caps of the configuration checked
// before anything starts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities.h"
#include "support/TestSupport.h"

using nlohmann::json;

namespace {

// The example with ports of its own; nothing listens on them.
json derived_example(const std::string& dir) {
    return test_support::read_json_file(test_support::derived_config(dir));
}

std::string with_log_files(const std::string& dir, json config, const json& log_files) {
    for (auto& system : config) {
        if (system["name"] == "formatter") {
            system["log_files"] = log_files;
        }
    }
    const std::string path = dir + "/payload.json";
    std::ofstream(path) << config.dump(2);
    return path;
}

// Runs program with its standard output and error on a pseudo-terminal;
// what it wrote there (with the terminal's "\r\n" line ends).
std::string run_on_terminal(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
    test_support::Child child(program, args, {test_support::ChildOutput::terminal, cwd});
    EXPECT_TRUE(child.wait_exit(std::chrono::seconds(60))) << "still running: " << child.text();
    return child.text();
}

}  // namespace

// The same refusal, once on a terminal and once into a pipe.
TEST(ConsoleColour, OnlyWhenStandardOutputIsATerminal) {
    const std::string dir = test_support::make_temp_dir("colour");
    const std::string config = with_log_files(dir, derived_example(dir), {{"files_per_log", 0}});
    const std::string program = test_support::built_program("formatter");
    const std::string refusal = "configuration refused: \"log_files\": \"files_per_log\" must be a whole number";

    const std::string terminal = run_on_terminal(program, {"-c", config}, dir);
    EXPECT_NE(terminal.find(utilities::ERROR_COLOUR + refusal), std::string::npos) << terminal;

    const auto piped = test_support::run_program(program, {"-c", config}, dir);
    EXPECT_EQ(piped.status, 1);
    EXPECT_NE(piped.out.find(refusal), std::string::npos) << piped.out;
    EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << piped.out;
    EXPECT_FALSE(std::filesystem::exists(dir + "/log")) << "refused after the logs were made";
}
