#pragma once
// The mask clean-up options of a matting run in the one form every consumer uses (the
// completion digest of a layer, the run request sent to the matting host, and the
// clean-up of the masks the pipeline reads itself), and that clean-up.
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/alphaflow/alphaflow.h"
#include "backend/base/core/json.h"

namespace tsy::alphaflow {

// None for no clean-up: null or an empty record, or "holes", "dots" and "border" all 0
// with "fill_all_holes" false. Otherwise {"holes", "dots", "border", "fill_all_holes"}
// in this order: each number 0 when missing or false in a truth test, else converted to a
// whole number (a fraction cut toward zero, a text that spells a whole number, true as
// 1; anything else fails with the conversion's error) and raised to 0 when negative; the
// flag the truth of its value. TypeError for options that are no record.
std::optional<Json> _normalize_mask_preprocess(const Json& opts);

// Cleans every mask of `masks` in place with mask_utils::apply_input_mask_preprocess under
// the normalised `opts` (either form); empty entries (no mask) stay. Options that
// normalise to none leave the list untouched. Failures of the clean-up reach the caller.
void _apply_mask_preprocess_inplace(std::vector<cv::Mat>& masks, const Json& opts);

}  // namespace tsy::alphaflow
