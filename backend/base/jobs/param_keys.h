#pragma once
// Job parameter keys, defaults and comparison values that job submitters, the job dispatch
// and the pipelines share. Each group belongs to the module that owns the setting; they
// are gathered here so that every side reads the same text.
#include <cstdint>
#include <string_view>

#include "backend/base/core/json.h"

namespace tsy::param_keys {

namespace temporal_smoothing {
// Key of the temporal-smoothing radius (frames on each side of a frame).
inline constexpr std::string_view PARAM = "temporal_smoothing";
// The radius that means no smoothing.
inline constexpr std::int64_t OFF = 0;
// The widest radius smoothing accepts.
inline constexpr std::int64_t MAX_RADIUS = 8;
// A requested radius (as stored: none, a number or a numeric text) limited to OFF to
// MAX_RADIUS; none and values that do not convert give OFF.
std::int64_t clamp_radius(const Json& radius);
}  // namespace temporal_smoothing

namespace memory_preflight {
// Key of the switch that checks card memory before a Vuro Vared run.
inline constexpr std::string_view PREFLIGHT_PARAM = "memory_preflight";
}  // namespace memory_preflight

namespace auto_enhance {
// Key of the first-pass engine choice, and the value that selects the keyer.
inline constexpr std::string_view FIRST_PASS_PARAM = "first_pass";
inline constexpr std::string_view KEYER = "dirarevovuz";
// Key of the hint quality.
inline constexpr std::string_view HINT_TRUST_PARAM = "hint_quality";
}  // namespace auto_enhance

namespace trimap_marks {
// Keys of the keep-base switch and the local-margin setting of trimap runs.
inline constexpr std::string_view KEEP_BASE_OPTION = "trimap_keep_base";
inline constexpr std::string_view LOCAL_MARGIN_OPTION = "trimap_local_margin";
}  // namespace trimap_marks

namespace follow_r {
// Key of the switch by which a layer's R follows its MEMatte frames.
inline constexpr std::string_view FOLLOW_PARAM = "follow_r";
}  // namespace follow_r

namespace dirarevovuz {
inline constexpr double DESPILL_DEFAULT = 1.0;
inline constexpr std::string_view HINT_DEFAULT = "all";
inline constexpr double HINT_QUALITY_DEFAULT = 0.5;
// The window size that lets the keyer choose.
inline constexpr std::int64_t WINDOW_AUTO = 0;
}  // namespace dirarevovuz

}  // namespace tsy::param_keys
