// The main of the end-to-end test binaries: `--make-run NAME` makes and
// records one shared run (a ctest fixture setup); anything else runs the checks.
#include <gtest/gtest.h>

#include <cstring>

#include "support/EndToEnd.h"

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--make-run") == 0) {
        return e2e::make_recorded_run(argv[2]);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
