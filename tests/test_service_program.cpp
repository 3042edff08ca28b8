// The program as a service sees it, without a payload attached: console
// colour only on a terminal, and the log caps of the configuration checked
// before anything starts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The example with ports of its own; nothing listens on them.
json derived_example(const std::string& dir) {
    const std::string source = FORMATTER_SOURCE_DIR;
    const auto result = test_support::run_program(
        std::string(FORMATTER_BIN_DIR) + "/sim/sim-config",
        {"--example", source + "/config/payload.json", "--repo", source, "--run-dir", dir, "--out",
         dir + "/derived.json", "--port-offset", "auto"},
        dir);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    return json::parse(read_file(dir + "/derived.json"));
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
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return "";
    }
    const std::string slave_name = ::ptsname(master);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int slave = ::open(slave_name.c_str(), O_RDWR);
        if (slave < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::dup2(slave, STDOUT_FILENO);
        ::dup2(slave, STDERR_FILENO);
        ::close(master);
        // Through the target's emulator in a cross-built suite, like every other program run.
        auto words = test_support::program_argv(program, args);
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, 200) != 1) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n <= 0) break;  // EIO once the child has closed the terminal
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    return text;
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
