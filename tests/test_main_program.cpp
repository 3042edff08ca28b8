// The program as a whole process, without a payload attached: what it
// refuses before opening any link, what it survives (no device answers),
// and how a run that an exception ends is reported to whatever supervises
// it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "support/TestSupport.h"

using nlohmann::json;

namespace {

// The example configuration with ports of its own (nothing listens on
// them) and its command paths made absolute.
json derived_example(const std::string& dir) {
    return test_support::read_json_file(test_support::derived_config(dir));
}

std::string write_config(const std::string& dir, const json& config) {
    const std::string path = dir + "/payload.json";
    std::ofstream(path) << config.dump(2);
    return path;
}

json& system_named(json& config, const std::string& name) {
    for (auto& system : config) {
        if (system["name"] == name) {
            return system;
        }
    }
    throw std::runtime_error("example has no " + name);
}

}  // namespace

TEST(ConfigurationRefusal, NamesEveryFaultAndOpensNothing) {
    const std::string dir = test_support::make_temp_dir("refusal");
    json config = derived_example(dir);
    json pruned = json::array();
    for (const auto& system : config) {
        if (system["name"] != "cmos2") {
            pruned.push_back(system);
        }
    }
    system_named(pruned, "timepix").erase("uart_interface");
    const auto result =
        test_support::run_program(test_support::built_program("formatter"), {"-c", write_config(dir, pruned)}, dir);

    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.out.find("configuration refused: no system named cmos2"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("configuration refused: system timepix has no serial interface"), std::string::npos);
    EXPECT_EQ(result.out.find("machine: "), std::string::npos) << "links were opened";
    EXPECT_FALSE(std::filesystem::exists(dir + "/log"));
}

TEST(ConfigurationRefusal, AllPeriodsZeroIsRefused) {
    const std::string dir = test_support::make_temp_dir("refusal-periods");
    json config = derived_example(dir);
    for (auto& system : config) {
        if (system.contains("timing")) {
            system["timing"]["total_allocation"] = 0;
        }
    }
    const auto result = test_support::run_program(test_support::built_program("formatter-alt"),
                                                  {"-c", write_config(dir, config)}, dir);
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.out.find("period (timing.total_allocation) is 0"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("machine: "), std::string::npos);
}

TEST(RunEnd, AbsentDevicesAreReportedAndTheRunGoesOn) {
    // Nothing listens on the derived ports and no serial device exists:
    // every link is reported down with its endpoint, start-up goes on, and
    // the run lasts until it is stopped.
    const std::string dir = test_support::make_temp_dir("run-absent");
    const json config = derived_example(dir);
    json copy = config;
    const auto& bridge = system_named(copy, "cdte1")["ethernet_interface"];
    const std::string bridge_end =
        bridge["address"].get<std::string>() + ":" + std::to_string(bridge["port"].get<int>());
    for (const std::string program : {"formatter", "formatter-alt"}) {
        const auto result = test_support::run_program_until(test_support::built_program(program),
                                                            {"-c", write_config(dir, config)}, dir, "setup done\n");
        EXPECT_EQ(result.status, 0) << program << result.out;
        const auto machine = result.out.find("machine: \n");
        const auto refused = result.out.find("bridge " + bridge_end + ": Connection refused; link down", machine);
        const auto setup = result.out.find("setup done\n", refused);
        EXPECT_NE(machine, std::string::npos) << result.out;
        EXPECT_NE(refused, std::string::npos) << result.out;
        EXPECT_NE(setup, std::string::npos) << result.out;
        for (const std::string link : {"housekeeping ", "timepix ", "uplink "}) {
            EXPECT_NE(result.out.find("start-up: " + link), std::string::npos) << link << result.out;
        }
        EXPECT_NE(result.out.find("exiting\n", setup), std::string::npos) << result.out;
    }
    // Each run wrote its two log files (the runs may share a second).
    std::size_t logs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir + "/log")) {
        logs += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_GE(logs, 2u);
}

TEST(RunEnd, ExceptionIsPrintedThenExitingWithFailureStatus) {
    // Another process holds the program's own ground port: without it the
    // program cannot run, and the socket layer's error ends it.
    const std::string dir = test_support::make_temp_dir("run-end");
    const json config = derived_example(dir);
    json copy = config;
    const auto& gse = system_named(copy, "gse")["ethernet_interface"];
    std::string local;
    for (const auto& system : copy) {
        if (system["name"] == "formatter") local = system["ethernet_interface"]["address"];
    }
    boost::asio::io_context context;
    boost::asio::ip::udp::socket holder(context, {boost::asio::ip::make_address(local), gse["port"].get<uint16_t>()});
    for (const std::string program : {"formatter", "formatter-alt"}) {
        const auto result =
            test_support::run_program(test_support::built_program(program), {"-c", write_config(dir, config)}, dir);
        EXPECT_EQ(result.status, 1) << program;
        const auto machine = result.out.find("machine: \n");
        const auto in_use = result.out.find("Address already in use\n", machine);
        const auto exiting = result.out.find("exiting\n", in_use);
        EXPECT_NE(machine, std::string::npos) << result.out;
        EXPECT_NE(in_use, std::string::npos) << result.out;
        EXPECT_NE(exiting, std::string::npos) << result.out;
    }
}

TEST(StartupRecord, DownlinkSelfCheckPrecedesTheLinks) {
    const std::string dir = test_support::make_temp_dir("record");
    const auto result = test_support::run_program_until(test_support::built_program("formatter"),
                                                        {"-c", write_config(dir, derived_example(dir))}, dir,
                                                        "setup done\n");
    const std::vector<std::string> marks = {"Timing for uplink: Timing::", "DownlinkBufferElement::", "set frame\n",
                                            "DownlinkBufferElement::",     "endpoints: \n",           "uplink: \n",
                                            "uart: \nmachine: \n"};
    std::size_t at = 0;
    for (const auto& mark : marks) {
        at = result.out.find(mark, at);
        ASSERT_NE(at, std::string::npos) << "missing in order: " << mark << "\n" << result.out;
        at += mark.size();
    }
    // The uplink timing is printed as configured, before normalisation.
    EXPECT_NE(result.out.find("Timing for uplink: Timing::\n\tperiod \t\t\t= 150 ms"), std::string::npos);
}

TEST(StartupRecord, UartSwitchReportsBothSerialLines) {
    const std::string dir = test_support::make_temp_dir("record-uart");
    const auto result = test_support::run_program_until(test_support::built_program("formatter"),
                                                        {"-u", "-c", write_config(dir, derived_example(dir))}, dir,
                                                        "setup done\n");
    const auto uart = result.out.find("uart: \n");
    const auto machine = result.out.find("machine: \n");
    ASSERT_NE(uart, std::string::npos) << result.out;
    ASSERT_NE(machine, std::string::npos) << result.out;
    const std::string between = result.out.substr(uart, machine - uart);
    const auto timepix = between.find("timepix has uart interface\nuart interface: ");
    const auto uplink = between.find("uplink has uart interface\nuart interface: ");
    EXPECT_NE(timepix, std::string::npos) << between;
    EXPECT_NE(uplink, std::string::npos) << between;
    EXPECT_LT(timepix, uplink);
}

namespace {

// Runs the program with its standard output on a file that JOURNAL_STREAM
// names as the journal would (or names something else, when told), and
// stops it once the output holds stop_when. The output as written.
std::string run_into_journal(const std::string& dir, const std::string& config, bool stream_is_stdout,
                             const std::string& stop_when) {
    const std::string out_path = dir + "/journal.out";
    // Not a word of an earlier run may be taken for this one's.
    std::filesystem::remove(out_path);
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(out_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        struct stat status {};
        if (fd < 0 || ::fstat(fd, &status) != 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::chdir(dir.c_str()) != 0) {
            _exit(127);
        }
        const std::string names = std::to_string(status.st_dev) + ":" +
                                  std::to_string(stream_is_stdout ? status.st_ino : status.st_ino + 1);
        ::setenv("JOURNAL_STREAM", names.c_str(), 1);
        ::unsetenv("NO_COLOR");
        auto words = test_support::program_argv(test_support::built_program("formatter"), {"-c", config});
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    // The limit only catches a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (test_support::read_file(out_path).find(stop_when) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    return test_support::read_file(out_path);
}

}  // namespace

TEST(Journal, EveryLineCarriesItsPriorityWhenStandardOutputIsTheJournal) {
    const std::string dir = test_support::make_temp_dir("journal");
    json config = derived_example(dir);
    // One value that is only reported, for a warning line.
    system_named(config, "gse")["spi_interface"] = json::object();
    const std::string path = write_config(dir, config);

    // Stopped at the cycle's first per-slice line.
    const std::string out = run_into_journal(dir, path, true, "<7>");
    std::istringstream lines(out);
    std::string line;
    std::size_t count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_TRUE(std::regex_search(line, std::regex("^<[3467]>"))) << "line " << count << ": " << line;
    }
    EXPECT_GT(count, 20u) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "colour in the journal";
    // Faults at 3, warnings at 4, progress at 6, the cycle's detail at 7.
    EXPECT_TRUE(std::regex_search(out, std::regex("\n<3>[^\n]*Connection refused; link down"))) << out;
    EXPECT_NE(out.find("\n<4>configuration warning: system gse: spi_interface is not implemented\n"),
              std::string::npos)
        << out;
    const auto setup = out.find("\n<6>setup done\n");
    ASSERT_NE(setup, std::string::npos) << out;
    EXPECT_NE(out.find("\n<7>", setup), std::string::npos);
    EXPECT_EQ(out.find("\n<7>"), out.find("\n<7>", setup)) << "per-slice priority before the cycle";
    EXPECT_NE(out.find("\n<6>exiting\n", setup), std::string::npos) << out.substr(setup);

    // Another stream named: plain lines, no priorities.
    const std::string plain = run_into_journal(dir, path, false, "setup done\n");
    EXPECT_NE(plain.find("\nsetup done\n"), std::string::npos) << plain;
    EXPECT_FALSE(std::regex_search(plain, std::regex("(^|\n)<[0-7]>"))) << plain;
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
}
