// payload-sim: every device of the payload network on loopback, until
// SIGINT or SIGTERM.
#include <csignal>
#include <iostream>

#include <boost/program_options.hpp>

#include "PayloadSim.h"

namespace po = boost::program_options;

namespace {

// The process exits with 2 for bad options, 1 when the simulator cannot start, and 0 after --help
// or a stop signal.
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_START_FAILED = 1;

// A canister by number (1..4) or by system name (cdte1..cdte4).
bool canister_number(const std::string& text, int& number) {
    // rfind with position 0 matches only at the very start. "cdte3" leaves "3" and gives 3; a bare
    // "cdte" leaves nothing and "12" has two digits, so both are refused with number untouched.
    const std::string digits = text.rfind("cdte", 0) == 0 ? text.substr(4) : text;
    if (digits.size() != 1 || digits[0] < '1' || digits[0] > '4') return false;
    number = digits[0] - '0';
    return true;
}

// True means the options are filled in and the program goes on. False means it should exit with
// status, which is 0 after the help text and EXIT_USAGE after an error.
bool parse(int argc, char** argv, sim::SimulatorOptions& options, int& status) {
    std::vector<std::string> absent;
    int64_t clock_origin_ns = -1;
    po::options_description described("payload-sim options");
    described.add_options()
        ("help,h", "show this text")
        ("config,c", po::value<std::string>(&options.config_path)->required(), "configuration file")
        ("transcript", po::value<std::string>(&options.transcript_path), "JSON-lines record of every exchange")
        ("faults", po::value<std::string>(&options.fault_plan_path), "JSON fault plan")
        ("fault", po::value<std::vector<std::string>>(&options.fault_options)->composing(),
         "one fault, TARGET:NAME=VALUE[,NAME=VALUE] (repeatable)")
        ("frame-period-ms", po::value<unsigned>(&options.frame_period_ms)->default_value(1000),
         "time between two frames of a ring buffer")
        ("push-value", po::value<std::vector<std::string>>(&options.pushed_values)->composing(),
         "housekeeping|timepix:CODE:WORD=VALUE[@SECONDS]: hold a reading at VALUE (from SECONDS on), to cross a limit")
        ("absent-canister", po::value<std::vector<std::string>>(&absent)->composing(),
         "CdTe canister, 1..4 or cdte1..cdte4, that cdtede reports absent (repeatable)")
        ("clock-origin-ns", po::value<int64_t>(&clock_origin_ns),
         "steady-clock reading (ns) the transcript's times count from, not after now (default: the simulator's start)");
    try {
        po::variables_map values;
        po::store(po::parse_command_line(argc, argv, described), values);
        // Help is handled before notify, because notify throws when the required --config is
        // missing, and "--help" alone must work.
        if (values.count("help")) {
            std::cout << described << "\n";
            status = 0;
            return false;
        }
        // Only here do the parsed values and defaults reach options, absent and clock_origin_ns,
        // so everything that reads them comes after.
        po::notify(values);
        for (const std::string& canister : absent) {
            int number = 0;
            if (!canister_number(canister, number)) {
                throw po::error("--absent-canister takes 1..4 or cdte1..cdte4, not '" + canister + "'");
            }
            options.absent_canisters.push_back(number);
        }
        // Presence is tested through the map, so an explicit -1 is still refused as negative
        // instead of passing for an option not given.
        if (values.count("clock-origin-ns")) {
            const auto origin = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(clock_origin_ns));
            if (clock_origin_ns < 0 || origin > std::chrono::steady_clock::now()) {
                throw po::error("--clock-origin-ns must be a steady-clock reading not after now");
            }
            options.clock_origin = origin;
        }
    } catch (const std::exception& e) {
        // Parser errors and the two thrown above all end here, with the reason followed by the
        // option list on stderr.
        std::cerr << "payload-sim: " << e.what() << "\n" << described << "\n";
        status = EXIT_USAGE;
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    sim::SimulatorOptions options;
    int status = 0;
    if (!parse(argc, argv, options, status)) return status;
    options.quiet_load = true;

    // Block the stop signals before any thread exists, so that every thread
    // inherits the mask and only sigwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A peer that goes away mid-send must not end the simulator.
    std::signal(SIGPIPE, SIG_IGN);

    // Constructed only after the signal mask is set, so threads begun by the constructor or by
    // start() inherit it.
    sim::PayloadSimulator simulator(options);
    std::string error;
    if (!simulator.start(&error)) {
        std::cerr << "payload-sim: " << error << "\n";
        return EXIT_START_FAILED;
    }
    // endl flushes, so a process waiting on a pipe for this line sees it at once.
    std::cout << "payload-sim: ready" << std::endl;

    int received = 0;
    // sigwait takes a pending signal as well, so a SIGINT that came during start() is not lost: it
    // ends the wait immediately and leads to an orderly stop().
    sigwait(&stop_signals, &received);
    simulator.stop();
    return 0;
}
