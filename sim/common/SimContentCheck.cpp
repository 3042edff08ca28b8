// Registers the simulator's frame pattern with the ground under "sim".
#include "SimContentCheck.h"

#include "FrameContent.h"

namespace sim {

ground::ContentCheck ground_content_check() {
    return [](const uint8_t* bytes, std::size_t size, uint8_t system_code, uint8_t type) {
        const FrameCheck check = check_frame(std::vector<uint8_t>(bytes, bytes + size), system_code, type);
        ground::ContentVerdict verdict;
        verdict.ok = check.ok;
        if (check.ok) verdict.counter = check.counter;
        verdict.problem = check.problem;
        return verdict;
    };
}

namespace {

// Linked into the ground program as one of its own sources, so the
// registration always runs.
const bool registered = (ground::register_content_check("sim", ground_content_check()), true);

}  // namespace

}  // namespace sim
