#include "LineInterface.h"

#include <cstdlib>
#include <iostream>

#include <boost/program_options.hpp>

#include "Parameters.h"

namespace po = boost::program_options;

const std::string LineInterface::USAGE_TEXT =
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
    "    ";

LineInterface::LineInterface(int argc, char** argv, boost::asio::io_context& /*context*/) {
    parse_command_line(argc, argv);
}

void LineInterface::parse_command_line(int argc, char** argv) {
    po::options_description options("options");
    options.add_options()
        ("help,h", "output help message")
        ("version", "output software version number")
        ("verbose,v", "output verbosely")
        ("uart,u", "run without uart interfaces")
        ("config,c", po::value<std::string>(), "config file with options")
        ("system", po::value<std::string>(), "name of system to test");

    po::variables_map vm;
    try {
        // No positional arguments are declared, so any stray word is rejected.
        const po::positional_options_description no_positionals;
        po::store(po::command_line_parser(argc, argv).options(options).positional(no_positionals).run(), vm);
        po::notify(vm);
    } catch (const po::error& e) {
        // Nothing has started yet; do not run with partial options.
        std::cerr << "formatter: " << e.what() << "\n"
                  << "see 'formatter --help' for the options.\n";
        std::exit(EXIT_USAGE);
    }

    version = std::to_string(MAJOR_VERSION) + "." + std::to_string(MINOR_VERSION) + "." +
              std::to_string(PATCH_VERSION);
    usage = USAGE_TEXT;

    if (vm.count("help")) {
        std::cout << usage << "\n" << std::flush;
        std::exit(0);
    }
    if (vm.count("version")) {
        std::cout << "version: " << version << "\n" << std::flush;
        std::exit(0);
    }
    if (vm.count("verbose")) {
        verbose = true;
        verbose_print("verbose printing on");
    }
    if (vm.count("system")) {
        test_system = vm["system"].as<std::string>();
        std::cout << "testing system " << test_system << "\n";
    }
    if (vm.count("uart")) {
        do_uart = true;
        std::cout << "UART interfaces are enabled.\n";
    } else {
        do_uart = false;
        std::cout << "running without UART interfaces.\n";
    }
    if (vm.count("config")) {
        config_path = vm["config"].as<std::string>();
        verbose_print("reading file from " + config_path);
    }
}

void LineInterface::verbose_print(std::string text) const {
    if (verbose) {
        std::cout << text << "\n";
    }
}
