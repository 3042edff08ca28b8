// formatter: brings the payload up, reads its detectors, frames the data
// for the ground and forwards ground commands.
#include <iostream>

#include <boost/asio/io_context.hpp>

#include "LineInterface.h"
#include "Parameters.h"
#include "Utilities.h"

#ifdef FORMATTER_ALT
static constexpr BUILD_VARIANT VARIANT = BUILD_VARIANT::SECOND;
#else
static constexpr BUILD_VARIANT VARIANT = BUILD_VARIANT::FIRST;
#endif

int main(int argc, char** argv) {
    boost::asio::io_context transport_context;
    boost::asio::io_context loop_context;

    // The command line comes first so that --help and --version print
    // nothing but their answer and leave no log files behind.
    LineInterface cmd_line(argc, argv, transport_context);

    if (!utilities::setup_logs_nowtime("log/")) {
        return 1;
    }
    utilities::debug_log("main check debug log");
    utilities::error_log("main check error log");
    (void)VARIANT;
    (void)loop_context;
    return 0;
}
