// The whole payload with the first build variant: payload-sim, ground and
// formatter, one shared run checked from the transcript and the ground's
// records.
#include "support/EndToEnd.h"

static e2e::RunPlan plan() { return {BUILD_VARIANT::FIRST, "formatter", 6, {}, ""}; }

#include "support/EndToEndChecks.h"
