#pragma once
// The strands strength of a soft matte: one rule for a strength the operator sets and a
// strength read back from a stored layer.
#include <optional>
#include <string_view>
#include <utility>

#include <opencv2/core.hpp>

#include "backend/base/core/json.h"

namespace tsy::matte_review::recover {

// The engine whose alpha the review starts from.
inline constexpr std::string_view BASE_ENGINE = "mematte";

// The strands recovery of one frame: inside the unknown band and outside the hand area,
// the larger of the MEMatte and Vuro Vared alphas; everywhere else MEMatte's. The band is
// the kept trimap's unknown band (values other than 0 and 255) when one is given, else
// MEMatte's own soft edge (neither 0 nor full) widened by BAND_PX. Both alphas share one
// shape (single channel, 8 or 16 bit); the result has MEMatte's depth. First: the mixed
// alpha, or none when the band is empty or the mix changes no pixel. Second:
// {"band_px": n, "changed_px": m}. ValueError for alphas of different shapes.
inline constexpr int BAND_PX = 8;
std::pair<std::optional<cv::Mat>, Json> recover_frame(const cv::Mat& mematte, const cv::Mat& vuro_vared,
                                                      const std::optional<cv::Mat>& hand_area,
                                                      const std::optional<cv::Mat>& kept_trimap);

// The strength limited to [0, 1]. Accepts whatever converts to a number (a JSON number, a
// boolean, a string holding a decimal number); anything else raises the conversion's
// ValueError or TypeError. Not-a-number gives 0.0.
double clamp_strength(const Json& value);
double clamp_strength(double value);

}  // namespace tsy::matte_review::recover
