#pragma once
// Small rules that the session's keyframe and prompt operations share; private to their
// source files.
#include <string>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "backend/base/core/errors.h"
#include "backend/promptbench/session.h"

namespace tsy::promptbench::detail {

// The refusal of an id that names no layer (a null layer handle reads as None).
[[noreturn]] inline void layer_not_found(const LayerRef& layer) {
    throw ValueError(layer.id() ? fmt::format("Layer {} not found", *layer.id()) : std::string("Layer None not found"));
}

// A prompt edit makes the keyframe's in-memory masks stale.
inline void drop_cached_masks(Keyframe& kf) {
    kf.base_mask = cv::Mat();
    kf.mask_cache = cv::Mat();
}

}  // namespace tsy::promptbench::detail
