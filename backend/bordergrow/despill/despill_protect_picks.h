#pragma once
// The picked-colours protection of the despill: colours of the subject's own material,
// picked by the operator with a spread each, keep their colour through the despill.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/core/json.h"

namespace tsy::despill_protect_picks {

// One pick's colour and spread as the settings hold them: {"rgb": [r, g, b], "spread": s}.
struct Pick {
    cv::Vec3f rgb;
    double spread = 0.0;
};

// The picks of a settings block; ValueError names the pick that is malformed.
std::vector<Pick> read_picks(const Json& picks);

// A key that compares equal (despill_cache::keys_equal) for equal picks: a list of
// [[r, g, b], spread] in pick order, as floats.
Json picks_key(const Json& picks);

// One radius per pick, in plate distance: the spread, at least one 8-bit code value on
// all three channels (sqrt(3) / 255). The colours are taken for the future reading of
// radii that depend on them and are checked for their count only.
std::vector<double> pick_radii(const std::vector<cv::Vec3f>& rgbs, const std::vector<double>& spreads);

// The fingerprint of the picks: text_digest of the key's JSON text.
std::string picks_fingerprint(const Json& picks);

// What a window's protection keeps of the colour: the plain despill of the window and a
// keep share per pixel.
struct PickShare {
    cv::Mat despilled;  // H x W x 3 float32: the despill function's answer for the colour
    cv::Mat keep;       // H x W float32, 0..1
};

using DespillFunction = std::function<cv::Mat(const cv::Mat&)>;

struct ShareOptions {
    double solid = 0.99;
};

// The share of `fg` (H x W x 3) under `alpha` (H x W): each pixel keeps 1 where its colour
// lies within a pick's radius of the pick, easing (smoothstep) to 0 at twice the radius,
// the largest over the picks. A palette group of the solid core (`groups`, 0/1 masks)
// whose mean colour lies within a pick's radius keeps its whole core in full: the body
// material the operator picked is protected even where its shading strays from the pick.
// The despill function is called once, with `fg`.
PickShare picked_colours_share(const cv::Mat& fg, const cv::Mat& alpha, const DespillFunction& despill,
                               const std::vector<cv::Vec3f>& rgbs, const std::vector<double>& spreads,
                               const std::optional<std::vector<cv::Mat>>& groups, const ShareOptions& options = {});

// A new H x W x 3 float32 array between the share's despill and `fg`: despilled +
// keep * strength * (fg - despilled), the weight clipped to 0..1. The share is not written.
cv::Mat apply_edge_strength(const cv::Mat& fg, const PickShare& share, double strength);

}  // namespace tsy::despill_protect_picks
