// The whole payload with the second build variant (shorter CdTe start-up
// with its extra command): payload-sim, ground and formatter-alt.
#include "support/EndToEnd.h"

static e2e::RunPlan plan() { return {BUILD_VARIANT::SECOND, "formatter-alt", 6, {}, ""}; }

#include "support/EndToEndChecks.h"
