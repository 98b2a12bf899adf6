#pragma once
// A layer's masks read, cleaned the way the matting host will clean them, and reduced to
// a MaskSummary and the mask names to send. Each mask image is dropped as soon as its
// answer is made, so a pass plans all its layers without holding any layer's pixels.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/alphaflow/alphaflow.h"
#include "backend/alphaflow/mask_summary.h"
#include "backend/base/core/json.h"

namespace tsy::alphaflow {

// Reads the mask of one frame: given its position and path, a single-channel 8-bit image,
// or an empty image for a missing or unreadable file. Called from several threads at once.
using MaskReader = std::function<cv::Mat(Position position, const std::string& path)>;
// Raises to abandon the work; returns otherwise. Called from several threads at once.
using StopCheck = std::function<void()>;

// The plate's size in pixels, height first.
using PlateSize = std::pair<int, int>;

struct SummariseOptions {
    // The layer's clean-up options, as _apply_mask_preprocess_inplace takes them.
    Json preprocess = nullptr;
    // Handed to mask_utils::apply_mask_morph; with both 0 no morphology runs.
    int erode = 0;
    int dilate = 0;
    StopCheck should_stop{};
};

// (holds foreground, box): foreground is any nonzero pixel, no threshold; the box is
// crop_window::mask_bbox's, asked whatever the flag.
MaskAnswer _summarise_mask(const cv::Mat& mask);

// One frame per path, in path order. On a pool of "matte-mask" threads, sized by
// cpu_budget::workers(VURO_VARED_MASK_LOAD) and made and shut down within the call, each
// task calls should_stop, reads its mask (a missing one stands in as an all-zero 8-bit
// mask of the plate's size; a file that is there but gives no mask fails with EngineError
// "could not read mask <path>"), cleans it with the preprocess options, applies erode and
// dilate when either is nonzero and answers it. Answers: the summary, and per path the
// path's file name, or none where the reader gave no mask.
//
// The first failure in path order (the stop check's, the reader's, the clean-up's)
// reaches the caller unchanged, after the tasks not yet started are cancelled and the
// running ones have ended; no thread of the pool outlives the call.
std::pair<MaskSummary, std::vector<std::optional<std::string>>> _summarise_layer_masks(
    const std::vector<std::string>& paths, const MaskReader& read_one, PlateSize plate,
    const SummariseOptions& options = {});

// The boxes of a layer's masks: a summary's own map, or crop_window::boxes_from_masks of
// a list of mask images.
const std::map<Position, Box>& _boxes_of(const MaskSummary& masks);
std::map<Position, Box> _boxes_of(const std::vector<cv::Mat>& masks);

}  // namespace tsy::alphaflow
