#pragma once
// How a layer's masks are read for the Vuro Vared engine: the layer's mask policy (how a
// mask's edge values are treated before the model sees it) and one mask read under it.
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "backend/alphaflow/alphaflow.h"
#include "backend/promptbench/layer.h"

namespace tsy::alphaflow {

// "soft" for a layer whose masks come from an external source (the manifest is not
// read); else the manifest's "mask_policy" as text, lower-cased and untrimmed, when it is
// one of mask_utils::VURO_VARED_MASK_POLICIES(), and "auto" otherwise (no manifest, no
// entry, another name).
std::string _vuro_vared_mask_policy_for_clip(const ClipEntry& clip, const promptbench::Layer* layer = nullptr);

// The mask at `fpath` with `policy` applied; none when the file cannot be read (the policy
// is then not applied). `clip_name` and `frame_index` only say whose mask it is.
std::optional<cv::Mat> _read_vuro_vared_mask_image(const std::string& fpath, const std::string& policy,
                                                   const std::string& clip_name = "", std::int64_t frame_index = 0);

}  // namespace tsy::alphaflow
