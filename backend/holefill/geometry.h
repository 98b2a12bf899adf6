#pragma once
// What a run derives from its layer and its clip before it feeds the engine: normalised
// boxes, the plate's frame size from its first LDR frame, the rectangle lists and the crop
// plan, the mask frames of its range with their array indices, the padded length and the
// temporal window, and whether a pass left a whole result.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "backend/holefill/cleanup_crop.h"
#include "backend/base/core/json.h"
#include "backend/holefill/holefill.h"
#include "backend/holefill/removal_layers.h"

namespace tsy::holefill {

namespace fs = std::filesystem;

// A stored box read as a normalised box: exactly four values that read as numbers (numbers,
// flags, numeric text), each clamped into 0..1 (a value that is no number becomes 1.0),
// with x1 < x2 and y1 < y2; none for anything else (no list, another count, a value that
// is no number, an empty box). Corners are never swapped.
std::optional<NormBox> _coerce_norm_bbox(const Json& bbox);

// (width, height) of the first LDR frame (.jpg, .jpeg, .png in any case) among the
// folder's names sorted, read from its header alone; sub-folders are passed over. The
// folder is reached as a job holds it and the frame opened once in it without following a
// link or blocking: a link, a FIFO or a device at the first frame's name is refused
// (filesystem_error naming it), never followed or waited on. Raises filesystem_error "no
// LDR frames in <folder>" when there is none, and ValueError when that first frame's header
// cannot be read; a folder that cannot be listed raises the listing's error.
std::pair<std::int64_t, std::int64_t> _probe_plate_dimensions(const fs::path& plate_src_dir);

// The four-number entries of a stored rectangle list, as numbers, in order; entries that
// are no list of exactly four numbers are dropped. A false value gives an empty list; a
// true value that is no list is a TypeError.
std::vector<NormBox> _rect_list(const Json& value);

struct CropPlanArgs {
    std::pair<std::int64_t, std::int64_t> plate_wh{};                 // required
    std::int64_t area = 0;                                          // required
    std::optional<std::vector<Json>> extra_bboxes_norm = std::nullopt;  // further stored boxes
};

// The crop that covers the layer's crop box (left out when absent, unreadable or the whole
// frame) joined with every readable extra box; the whole-frame plan when nothing is left or
// the join covers no pixel.
cleanup_crop::CropPlan _void_crop_plan(const Json& constraint_bbox, const CropPlanArgs& args);

// The smallest length 8m + 5 not below `n_real`: the model's padded length.
std::int64_t _padded_length(std::int64_t n_real);

// The temporal window for `n_real` real frames: `ceiling` for none, else the smaller of
// `ceiling` and the padded length.
std::int64_t _fit_temporal_window(std::int64_t n_real, std::int64_t ceiling = detail::DEFAULT_TEMPORAL);

// True when the folder holds exactly `count` result frames; false for another number, a
// folder that cannot be listed or a count that is no whole number.
bool _is_whole_result(const fs::path& frames_dir, const Json& count);

// The mask frames of the range in frame order, and the 0-based array index of each: the
// number its name carries turned into an index against `start_frame`, or, for a name
// without a number, the range's first index (0 without a range) plus the file's position.
std::pair<std::vector<fs::path>, std::vector<std::int64_t>> _selected_void_mask_frames(
    const fs::path& masks_dir, const std::optional<std::pair<std::int64_t, std::int64_t>>& frame_range,
    std::int64_t start_frame = 0);

}  // namespace tsy::holefill
