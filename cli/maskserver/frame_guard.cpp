/*
 * Connects the pre-frame hook to the video model, then passes on the model's own answer about
 * supporting it.
 */
#include "cli/maskserver/frame_guard.h"

#include "engines/segmentation/sam3_video.h"

namespace tsy::maskserver::sam3_frame_guard {

bool install_external_frame_guard(segmentation::Sam3VideoModel& model) {
    model.install_external_frame_guard(EXTERNAL_FRAME_GUARD_KEY);
    return model.supports_external_frame_guard();
}

}  // namespace tsy::maskserver::sam3_frame_guard
