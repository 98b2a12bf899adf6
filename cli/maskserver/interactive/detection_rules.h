#pragma once
// The rules of single-frame segmentation, as pure functions: the crop window planned
// around a frame's prompts, the choice of the model's detections by pins, rectangle and
// the layer's own mask, minus pins that take a detection out of an edited mask, and the
// instances of a phrase rebuilt after an edit. None keeps state, touches a file or logs.
//
// Masks are planes (2-D arrays of rows by columns) or stacks that _mask_2d reduces to
// one. Pins are positions in pixels of the masks' grid (x first), with labels: 1 a plus
// pin, 0 a minus pin. Pixel rounding takes a value halfway between two integers to the
// even one. A pin coordinate that is no finite number cannot name a pixel and is refused
// with ValueError.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/core/json.h"
#include "cli/maskserver/mask_arrays.h"

namespace tsy::maskserver {

using Pin = std::vector<double>;  // x, y; further members are ignored where a rule allows
using Pins = std::vector<Pin>;
using Rect4 = std::vector<double>;  // x0, y0, x1, y1 (fewer than four: no rectangle)

// ---- crop window planning ---------------------------------------------------------------

inline constexpr const char* CROP_ENV = "TESSALY_SAM3_CROP";
inline constexpr const char* CROP_OVERSCAN_ENV = "TESSALY_SAM3_CROP_OVERSCAN";
inline constexpr const char* CROP_ASPECT_ENV = "TESSALY_SAM3_CROP_ASPECT";
inline constexpr const char* CROP_MAX_SHARE_ENV = "TESSALY_SAM3_CROP_MAX_SHARE";

struct CropPlanOptions {
    std::optional<cv::Mat> mask = std::nullopt;  // plate-sized, values 0..1; above 0.5 is the object
    std::optional<Rect4> box = std::nullopt;
    std::optional<Pins> points = std::nullopt;  // widen a window; never make one
    std::optional<Json> overscan = std::nullopt;  // a number or a text that spells one
};

// The window (left, top, right, bottom; right and bottom exclusive) around the context
// mask or rectangle, widened to the pins, grown by the overscan on each side, its shorter
// side raised to the aspect limit, kept inside the plate; none when the switch is off, no
// mask or rectangle gives an extent, a side comes out under 32 pixels, or the window
// covers the settings' share of the plate or more. The settings are read at every call;
// one that is no number, or no finite number, gives no window (a maximum share that is no
// number counts as 0.5).
std::optional<std::array<int, 4>> _plan_crop_window(int plate_w, int plate_h, const CropPlanOptions& options = {});

// ---- detections in a region and the layer's object ---------------------------------------

namespace detail {
inline const std::string CORRECTION_AMBIGUOUS_NOTICE =
    "Several objects match here, and a correction may only change this layer's own object. Put a plus point on "
    "it, or draw the rectangle around it alone.";
inline const std::string CORRECTION_NO_OVERLAP_NOTICE =
    "Nothing found here overlaps this layer's object. Put a plus point on the object you mean.";
}  // namespace detail

// The candidates (in their order) at least half of whose own pixels (above 0) lie in the
// rectangle, both ends of each axis included; all candidates without a rectangle. An empty
// detection is never inside. IndexError for a candidate outside the list.
std::vector<int> _detections_inside_roi(const std::vector<HostArray>& mask_list, const std::vector<int>& candidates,
                                        const std::optional<Rect4>& box);

// Whether a plus pin lies outside the rectangle (an edge counts as inside); false without a
// rectangle. Pins with fewer than two members are passed over.
bool _positives_outside_roi(const std::optional<Rect4>& box, const std::optional<Pins>& points,
                            const std::optional<std::vector<double>>& labels);

// The detections that make up the layer's own mask (8-bit, above 127): first the one that
// overlaps it most by IoU (the earliest on a tie, never one without overlap), then every
// other detection at least half of whose own pixels lie in the part of the layer's mask
// that the detections kept so far leave uncovered. A layer that holds two people keeps
// both, while a detection mostly outside the layer, or one repeating a kept one, is no part
// of it. Without a usable reference a lone detection, else the ambiguity notice. The kept
// positions come back in list order; (none, none) without detections.
std::pair<std::vector<int>, std::optional<std::string>> _pick_the_layers_object(
    const std::vector<HostArray>& plate_masks, const std::optional<cv::Mat>& reference);

// ---- choice of detections by pins ---------------------------------------------------------

namespace detail {
inline const std::string NO_MATCH_NOTICE =
    "Nothing matched inside the rectangle. Widen it, lower the threshold, or add a pin.";
}  // namespace detail

// "<dropped> of <total> matches dropped: they lie mostly outside the rectangle. Widen it,
// or put a pin on the one you want."
std::string _rejected_notice(std::int64_t dropped, std::int64_t total);

// Whether the pin's pixel (rounded, clamped into the grid) on the mask is above 0.5.
bool _mask_contains_point(const HostArray& mask, const Pin& point);

struct GroundingChoice {
    std::optional<cv::Mat> mask;  // CV_32F, values kept; none when there is no detection
    std::vector<int> chosen;
    std::vector<float> scores;  // as used for the choice
    std::optional<std::string> notice;
};

// The detections that agree with the pins and the rectangle, joined by their element-wise
// maximum. Each plus pin adds the best-scoring candidate under it (preferring those inside
// the rectangle); without plus pins, the candidates inside the rectangle (with its notice
// when it dropped some) that no minus pin lies on. `masks` holds the detections along its
// first axis, or is one plane.
GroundingChoice _select_grounding_masks_for_points(const HostArray& masks,
                                                   const std::optional<std::vector<float>>& scores,
                                                   const Pins& points, const std::vector<double>& labels,
                                                   double threshold, const std::optional<Rect4>& box = std::nullopt);

// ---- minus pins and instances after an edit ----------------------------------------------

// One instance of a phrase: its identity, its score and its mask (above 0.5 is on).
struct Instance {
    std::int64_t index = 0;
    double score = 1.0;
    cv::Mat mask;
};

// A minus pin the edit left unapplied that stands on the mask and on detections takes the
// smallest of them out of the mask (its pixels that no other detection in the mask
// shares), unless no other detection covers any of the mask. Gives the new mask (CV_8U,
// 0/1) and the flags with each such pin set. ValueError for a pin that is not exactly two
// members; IndexError when a minus pin has no flag.
std::pair<cv::Mat, std::vector<bool>> _minus_takes_a_detection(const cv::Mat& edited,
                                                               const std::vector<bool>& applied,
                                                               const std::optional<std::vector<Instance>>& instance_masks,
                                                               const Pins& points, const std::vector<double>& labels);

// A minus pin the edit applied that stood (on `start`, the mask before the edit) on a
// detection takes the rest of that detection out too: the smallest detection there loses
// its pixels that no other detection keeps inside the edited mask. The pin's own decode
// finds the region of one colour it stands on, so a person's head or a patch of another
// colour would stay behind in the mask. Gives the new mask (CV_8U, 0/1); pins the edit did
// not apply, plus pins and pins on no detection change nothing. ValueError for a pin that
// is not exactly two members or a flag list shorter than the pins.
cv::Mat _applied_minus_takes_its_detection(const cv::Mat& edited, const cv::Mat& start, const std::vector<bool>& applied,
                                           const std::vector<Instance>& instance_masks, const Pins& points,
                                           const std::vector<double>& labels);

// A detection left with fewer than this share of its pixels counts as taken away.
inline constexpr double CRUMB_SHARE = 0.02;

// The phrase's instances split back out of the edited union: each detection clipped to
// it (those taken away, or left as crumbs, dropped with their crumbs), each added region
// joined to the kept instance most of whose pixels ring it, or made an instance of its own
// (score 1.0, indexes above every kept one). Masks come back CV_32F 0/1 and the edited mask
// CV_8U 0/1. ValueError for a mask whose size differs from the edited mask's.
std::pair<std::vector<Instance>, cv::Mat> _instances_after_edit(const std::optional<std::vector<Instance>>& instance_masks,
                                                                const cv::Mat& edited);

}  // namespace tsy::maskserver
