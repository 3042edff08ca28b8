// The simulator's frame pattern as a ground content check (registered as
// "sim"), for `ground listen --expect-sim-content` and the ground's tests.
#pragma once

#include "ContentCheck.h"

namespace sim {

ground::ContentCheck ground_content_check();

}  // namespace sim
