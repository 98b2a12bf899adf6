// What a track call does after its passes: the mask layout, the records, the summary, the
// cropped retrack and the sync back; the call's result.
#include "backend/masktrack/track_call.h"

namespace tsy::masktrack {

std::int64_t TrackCall::after_passes() { return st.n_layer_masks; }

}  // namespace tsy::masktrack
