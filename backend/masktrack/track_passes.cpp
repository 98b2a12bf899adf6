// The pass loop of a track call: one video session per planned pass.
#include "backend/masktrack/track_call.h"

namespace tsy::masktrack {

void TrackCall::run_passes() {}

}  // namespace tsy::masktrack
