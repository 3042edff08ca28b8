// Headless Chromium for the ground tool's page tests: where it is, and the
// arguments that keep a run to itself (its own profile, no network of its own).
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

namespace ground_test {

// "" when Chromium is not installed.
inline std::string chromium() {
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return "";
}

inline std::vector<std::string> browser_args(const std::string& profile) {
    std::vector<std::string> args = {"--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile};
    // The sandbox cannot start as root; anyone else keeps it.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    return args;
}

}  // namespace ground_test
