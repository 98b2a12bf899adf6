// The ways out of a track call: the restart after the card ran short of memory, the
// cancellation, any other failure, and the clean-up that always runs last.
#include "backend/masktrack/track_call.h"

namespace tsy::masktrack {

std::int64_t TrackCall::on_rollover(const detail::SAM3RolloverRequested&) { throw; }

void TrackCall::on_cancelled() {}

void TrackCall::on_failure() {}

void TrackCall::cleanup() {
    if (_seg_res) _seg_res->cleanup();
}

}  // namespace tsy::masktrack
