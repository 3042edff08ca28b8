// What the harnesses share: quiet standard streams (the program reports
// every bad input on them, which would drown the fuzzer's own output), and
// the example configuration's command deck, loaded once.
#pragma once

#include <unistd.h>

#include <iostream>
#include <streambuf>
#include <string>

#include "LineInterface.h"

namespace fuzz_support {

// Drops everything written to std::cout and std::cerr for the process.
inline void silence_streams() {
    static struct Null : std::streambuf {
        int overflow(int c) override { return c; }
    } null;
    std::cout.rdbuf(&null);
    std::cerr.rdbuf(&null);
}

// The example configuration as the program loads it (tables relative to the
// repository root), living until the process ends.
inline LineInterface& example() {
    static LineInterface* line = [] {
        const std::string previous = [] {
            char buffer[4096];
            return std::string(getcwd(buffer, sizeof buffer) ? buffer : ".");
        }();
        if (chdir(FUZZ_SOURCE_DIR) != 0) std::abort();
        auto* loaded = new LineInterface(std::string(FUZZ_SOURCE_DIR) + "/config/payload.json");
        if (chdir(previous.c_str()) != 0) std::abort();
        if (!loaded->problems.empty()) std::abort();
        return loaded;
    }();
    return *line;
}

}  // namespace fuzz_support
