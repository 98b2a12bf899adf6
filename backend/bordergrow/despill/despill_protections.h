#pragma once
// The despill of the window foreground with a protection: the picked colours of the
// despill settings, or the core's normals. Each keeps its costly part in the work cache's
// protect slot, and both hand out arrays the caller may write.
#include <functional>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "backend/base/core/json.h"
#include "backend/bordergrow/despill/despill_apply.h"
#include "backend/bordergrow/despill_cache.h"
#include "backend/bordergrow/despill/despill_params.h"
#include "backend/bordergrow/rebuild/core_groups.h"

namespace tsy::bordergrow {

// A core grouping kept in the frame's work mapping ("groups" by the rim stage,
// "protect_groups" by the picked-colours protection): the key [fill key, transfer], the
// solid mask it was made for (0/1) and the grouping, none when core_groups found none.
struct GroupsEntry {
    Json key;
    cv::Mat solid;
    std::optional<CoreGroups> grouping;
};

// Whether two 0/1 masks have the same shape and the same value at every pixel.
bool same_mask(const cv::Mat& a, const cv::Mat& b);

struct PickedOptions {
    std::string transfer = "linear";
    despill_cache::EdgeExtendWorkCache* cache = nullptr;
    despill_cache::WorkMap* extra = nullptr;  // required
    Json* profile = nullptr;                  // required
    Json colour_key = nullptr;
    Json fill_key = nullptr;
};

// The window foreground despilled with the picked colours kept. The share is kept under
// [colour_key, picks_key, fingerprint, mix as float]; without it, the groups of the solid
// core are taken from "groups" or "protect_groups" of `extra` when one was made for the
// same key and solid mask, or built and stored as "protect_groups". A new array.
cv::Mat _protect_picked_colours(const cv::Mat& fg_win, const cv::Mat& a_win, const cv::Mat& p_win,
                                const despill_params::ProtectParams& protect,
                                const despill_apply::PreparedDespill& prepared, double live_mix,
                                const PickedOptions& options);

struct NormalsOptions {
    despill_cache::EdgeExtendWorkCache* cache = nullptr;
    Json key = nullptr;
    std::function<void()> check_cancel;
    std::optional<cv::Mat> raw_despill;
};

// The window foreground despilled with the core-normals protection, kept under
// ["core_normals_v2", key, fingerprint, mix as float]. Always a new array: the kept
// result is never handed out itself.
cv::Mat _protect_core_normals(const cv::Mat& fg, const cv::Mat& alpha, const cv::Mat& raw_plate,
                              const despill_apply::PreparedDespill& prepared, double live_mix,
                              const NormalsOptions& options);

}  // namespace tsy::bordergrow
