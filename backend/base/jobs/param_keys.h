#pragma once
// Job parameter keys, defaults and comparison values that job submitters, the job dispatch
// and the pipelines share. Each group belongs to the module that owns the setting; they
// are gathered here so that every side reads the same text.
#include <cstdint>
#include <string_view>

#include "backend/base/core/json.h"
#include "backend/base/mattes/temporal_smoothing.h"

namespace tsy::param_keys {

namespace temporal_smoothing {
// The radius key and its rule live with the smoothing itself; named here as well so that
// every job parameter key can be found in one place.
using tsy::temporal_smoothing::clamp_radius;
using tsy::temporal_smoothing::MAX_RADIUS;
using tsy::temporal_smoothing::OFF;
using tsy::temporal_smoothing::PARAM;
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
