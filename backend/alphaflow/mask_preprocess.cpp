/*
 * Reduces loosely typed clean-up options to one canonical record and applies it to a list of
 * masks. _normalize_mask_preprocess reads the sizes through size_option and answers none when
 * nothing is asked for. _apply_mask_preprocess_inplace normalises first, so raw and already
 * normalised options act alike, then narrows the sizes with as_size.
 */
#include "backend/alphaflow/mask_preprocess.h"

#include <algorithm>
#include <limits>

#include "backend/base/core/values.h"

namespace tsy::alphaflow {

namespace {

std::int64_t size_option(const Json& opts, const char* key) {
    if (!opts.contains(key)) return 0;
    const Json& v = opts[key];
    if (!values::truthy(v)) return 0;
    return std::max<std::int64_t>(0, values::to_int(v));
}

// A size as the clean-up takes it; sizes beyond an int mean "everything" all the same.
int as_size(const Json& v) {
    // Only the upper end needs a clamp, as size_option has already raised negatives to 0:
    // 3000000000 becomes 2147483647 instead of changing value in the cast.
    return static_cast<int>(std::min<std::int64_t>(v.get<std::int64_t>(), std::numeric_limits<int>::max()));
}

}  // namespace

std::optional<Json> _normalize_mask_preprocess(const Json& opts) {
    // Tested before the record check, so null means no clean-up rather than a TypeError.
    if (!values::truthy(opts)) return std::nullopt;
    if (!opts.is_object()) throw TypeError("mask preprocess options are not a record: " + values::repr(opts));
    const std::int64_t holes = size_option(opts, "holes");
    const std::int64_t dots = size_option(opts, "dots");
    const std::int64_t border = size_option(opts, "border");
    const bool fill_all_holes = opts.contains("fill_all_holes") && values::truthy(opts["fill_all_holes"]);
    // Compared after negatives were raised to 0, so {"holes": -5} alone also gives none.
    if (holes == 0 && dots == 0 && border == 0 && !fill_all_holes) return std::nullopt;
    Json out = Json::object();
    out["holes"] = holes;
    out["dots"] = dots;
    out["border"] = border;
    out["fill_all_holes"] = fill_all_holes;
    return out;
}

void _apply_mask_preprocess_inplace(std::vector<cv::Mat>& masks, const Json& opts) {
    const auto norm = _normalize_mask_preprocess(opts);
    if (!norm) return;
    const int holes = as_size((*norm)["holes"]);
    const int dots = as_size((*norm)["dots"]);
    const int border = as_size((*norm)["border"]);
    const bool fill = (*norm)["fill_all_holes"].get<bool>();
    for (cv::Mat& mask : masks)
        if (!mask.empty()) mask = mask_utils::apply_input_mask_preprocess(mask, holes, dots, border, fill);
}

}  // namespace tsy::alphaflow
