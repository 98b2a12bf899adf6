#pragma once
// The run request: the params of the matting host's `run` command for one unit of matting
// work, built from a pass's arguments. A request announced ahead and the request run
// later are built from the same arguments by this one function, so that the host can
// match them key for key once they have been written out and read back.
#include "backend/alphaflow/mixin.h"
#include "backend/base/core/json.h"

namespace tsy::alphaflow {

// Base keys in this order: frames_dir, frames, out_dir, masks_dir, mask_threshold,
// mask_preprocess, mask_policy, mask_morph, crop_windows, plate_size; then, each under
// its condition, masks, hint_dir, marks_dir with marks, trimap_bases, local_margin, the
// lower-to-fit key and kept_positions; then every entry of `decode`, which replaces an entry of the same key.
// Only the request fields of `r` are read (not ctx, clip_name, engine or the callbacks).
// A mask threshold or a plate size that is no number fails with the conversion's error.
Json _host_run_request(const HostRunRequest& r);

}  // namespace tsy::alphaflow
