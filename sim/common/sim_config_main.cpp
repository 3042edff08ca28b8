// sim-config: writes a runnable configuration derived from the example one,
// with ports of its own and serial lines under a run directory.
#include <unistd.h>

#include <iostream>
#include <string>

#include <boost/program_options.hpp>

#include "ConfigGen.h"

namespace po = boost::program_options;

int main(int argc, char** argv) {
    po::options_description options("sim-config options");
    options.add_options()("help,h", "this text")(
        "example", po::value<std::string>()->default_value("config/payload.json"), "example configuration")(
        "repo", po::value<std::string>()->default_value("."), "directory the example's command paths are relative to")(
        "run-dir", po::value<std::string>()->required(), "run directory; serial links go under <run-dir>/tty")(
        "out", po::value<std::string>()->required(), "configuration file to write")(
        "port-offset", po::value<std::string>()->default_value("0"),
        "added to every port, or 'auto': a free block, held for this program's parent until it exits")(
        "payload-reports",
        "turn on the program's own reports in the downlink (the formatter entry's \"telemetry\": STATUS, VERIFY, EVENT)");
    po::variables_map vm;
    try {
        po::store(po::parse_command_line(argc, argv, options), vm);
        if (vm.count("help")) {
            std::cout << options << "\n";
            return 0;
        }
        po::notify(vm);
    } catch (const po::error& e) {
        std::cerr << "sim-config: " << e.what() << "\n";
        return 2;
    }
    const std::string example = vm["example"].as<std::string>();
    int offset = 0;
    if (vm["port-offset"].as<std::string>() == "auto") {
        // This program is gone long before the ports are bound: the block
        // is held for the process that runs it (and the simulator) instead.
        offset = sim::pick_port_offset(example, getppid());
        if (offset < 0) {
            std::cerr << "sim-config: found no free block of ports\n";
            return 1;
        }
    } else {
        offset = std::stoi(vm["port-offset"].as<std::string>());
    }
    std::string error;
    if (!sim::derive_config_file(example, vm["repo"].as<std::string>(), vm["run-dir"].as<std::string>(), offset,
                                 vm["out"].as<std::string>(), &error, vm.count("payload-reports") > 0)) {
        std::cerr << "sim-config: " << error << "\n";
        return 1;
    }
    std::cout << "port offset " << offset << "\n";
    return 0;
}
