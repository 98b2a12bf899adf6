#pragma once
// What the submitter of a job fills in before the queue sees it. The desktop application
// gives a matting job values of its own (the window overlap of a Vuro Vared run, one matte
// per layer in a layered session); every other submitter (the headless application, the
// farm task) fills them the same way, so a request that leaves them out runs as the
// application would have run it.
#include "backend/base/core/json.h"
#include "backend/workline/job.h"

namespace tsy::service {

// `params` with the submitter's values put in where it carries none:
// - vuro_vared_alpha: "_overlap" (the window overlap, vuro_vared_sizes::DEFAULT_OVERLAP);
//   a given one is checked, and refused with a ValueError naming the parameter when it is
//   no whole number of frames in range;
// - mematte_alpha in a session with layers (`layered`): "per_object" true.
// Other kinds, and parameters that are no object, come back as they are.
Json with_submit_defaults(workline::JobType type, Json params, bool layered);

}  // namespace tsy::service
