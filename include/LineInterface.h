// The command line and the configuration file: what main is given before
// anything else starts.
#pragma once

#include <fstream>
#include <string>

#include <boost/asio/io_context.hpp>

class LineInterface {
public:
    std::string version;
    std::string usage;
    bool verbose = false;
    bool do_uart = false;
    std::string test_system;
    std::string config_path;

    // Parses the command line and answers --help and --version by ending the
    // process with status 0. A rejected command line ends it with a message
    // on standard error and status 2. Then loads the configuration.
    LineInterface(int argc, char** argv, boost::asio::io_context& context);

    // Writes text and "\n" when verbose printing is on.
    void verbose_print(std::string text) const;

    static const std::string USAGE_TEXT;
    static constexpr int EXIT_USAGE = 2;

private:
    void parse_command_line(int argc, char** argv);
};
