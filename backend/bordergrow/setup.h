#pragma once
// The Edge Fix module: its run and preview vocabulary, the thresholds and constants of
// its algorithms, its module state, and the plate-encoding check. Everything here is
// fixed once the library has loaded; the derived reals are computed at load.
//
// Conventions of the Edge Fix code:
// - Images are channels-last cv::Mat: an H x W picture with C channels is a
//   two-dimensional Mat of C channels; an alpha plane is an H x W single-channel Mat.
// - Boolean masks are H x W CV_8U Mats of 0 and 1; as input any non-zero element is true.
// - Per-pixel lists (colours, positions) are N x C single-channel Mats, rows in the
//   row-major order of the mask they were taken from.
// - A float32 array meeting a plain real works in float32: the real is rounded to float
//   first, comparisons included.
#include <any>
#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>
#include <string>
#include <string_view>
#include <utility>

#include "backend/base/core/json.h"
#include "backend/base/core/logging.h"
#include "backend/bordergrow/image/color_utils.h"
#include "backend/bordergrow/despill/despill_apply.h"

namespace tsy::bordergrow {

// Run vocabulary and published tuning values.
inline constexpr std::string_view EDGE_EXTEND_KIND = "edge_extend";
// The accepted plate encodings: the colour utilities' transfers themselves, not a copy.
inline constexpr const auto& PLATE_ENCODINGS = color_utils::TRANSFERS;
inline constexpr int EXTEND_PX_DEFAULT = 8;
inline constexpr int EXTEND_PX_MAX = 64;
inline constexpr std::array<double, 2> EDGE_SHIFT_RANGE{-1.0, 0.0};
inline constexpr double EDGE_SHIFT_STEP = 0.01;
inline constexpr double SOFT_FROM_DEFAULT = 4.0;
inline constexpr double PICTURE_CEILING = 20.0;
inline constexpr std::array<double, 2> SOFT_FROM_RANGE{1.0, PICTURE_CEILING};
inline constexpr double SOFT_FROM_STEP = 0.5;
inline constexpr std::string_view EDGE_SLICE_DENSITY = "density";
inline constexpr std::string_view EDGE_SLICE_COLOUR = "colour";
inline constexpr std::array<std::string_view, 2> EDGE_SLICE_MODES{EDGE_SLICE_DENSITY, EDGE_SLICE_COLOUR};
inline constexpr std::string_view RIM_JOIN_CROSSFADE = "crossfade";
inline constexpr std::string_view RIM_JOIN_COLLAR = "collar";
inline constexpr std::array<std::string_view, 2> RIM_JOIN_MODES{RIM_JOIN_CROSSFADE, RIM_JOIN_COLLAR};

// Preview vocabulary. The first preview mode is the fallback.
inline constexpr std::array<std::string_view, 7> PREVIEW_MODES{
    "color", "input", "straight", "checker", "backdrop", "result", "edge_map"};
inline constexpr double GREY_CARD = 128.0 / 255.0;
inline constexpr int CHECKER_TILE_DEFAULT = 24;
inline constexpr std::array<int, 2> CHECKER_TILE_RANGE{4, 128};

namespace detail {

// Preview modes that show a picture unchanged, without a composite.
inline constexpr std::array<std::string_view, 3> PLAIN_MODES{"straight", "input", "edge_map"};
inline constexpr std::array<double, 2> CHECKER_GREYS{0.38, 0.62};
inline constexpr std::array<std::string_view, 3> IMG_EXTS{".png", ".jpg", ".jpeg"};

// Thresholds and constants of the Edge Fix algorithms.
inline constexpr double SOLID_THR = 0.99;  // alpha at or above: solid core
inline constexpr double EDGE_THR = 0.01;   // alpha above: visible
inline constexpr double DUST_ALPHA = 0.5 / 255.0;  // half an 8-bit code value
inline constexpr int SOLVE_CONTEXT_PX = 128;
// Horizontal central difference; its transpose is the vertical one.
inline constexpr std::array<float, 3> CENTRAL_DIFF{-0.5f, 0.0f, 0.5f};
inline constexpr double GRID_SIGMA_PX = 1.0;
// The band width that the band measure reports for a soft edge one pixel wide (about
// 1.91 with the 3 x 3 distance transform, not 2), measured when the library loads.
extern const double GRID_BAND_PX;
inline constexpr int PALETTE_SIZE = 6;
inline constexpr int PALETTE_STRIDE = 37;
// One 8-bit code value on all three channels at once: sqrt(3) / 255.
extern const double PLATE_QUANTUM;
inline constexpr std::array<double, 2> TRUST_CODE_VALUES{4.0, 12.0};
extern const double SEPARATION_FLOOR;  // TRUST_CODE_VALUES[1] * PLATE_QUANTUM
extern const double MODEL_FITS;        // TRUST_CODE_VALUES[0] * PLATE_QUANTUM
inline constexpr int ONE_MATERIAL_RADIUS = 5;
// The weight of a Gaussian at three standard deviations: e^-4.5.
extern const double REACH_WEIGHT;
inline constexpr double REACH_EASE_FLOOR = 0.25;
inline constexpr double FLAT_SIMPLEX = 1e-06;

// Prepared despills kept across frames and runs for the life of the process, under the
// key of each preparation, first in first out: at most CAPACITY entries, a hit renews
// nothing. The run's and the preview's threads share it; one lock guards the look-up, and
// the insertion together with its eviction. Empty at load; only the per-frame processing
// touches it.
class PreparedDespillTable {
public:
    static constexpr std::size_t CAPACITY = 8;
    despill_apply::PreparedDespillPtr lookup(const Json& key) const;
    // Stores `value` under `key` (an equal key keeps its place and takes the new value),
    // then drops the entry inserted first while more than CAPACITY are held.
    void insert(const Json& key, despill_apply::PreparedDespillPtr value);
    std::size_t size() const;
    // The keys, oldest first.
    std::vector<Json> keys() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, despill_apply::PreparedDespillPtr>> entries_;
    std::vector<Json> keys_;
};
extern PreparedDespillTable PREPARED_DESPILL;

}  // namespace detail

// The module's logger, "backend.bordergrow".
logging::Logger& logger();

// The name of the plate's colour transfer for a plate-encoding setting: none, an empty
// text, false or any other false value gives "srgb"; any other value is taken in its text
// form and lower-cased (white space is kept). A name outside PLATE_ENCODINGS raises
// RuzevuzidError "unknown plate_encoding '<value as given>' (known: ('linear', ...))".
std::string transfer_for(const Json& plate_encoding);

// The encoding of the clip's master frames, which Edge Fix reads: "linear" when the
// clip's import recipe put float stills into the master as they are (clipped, not
// encoded), else "srgb" (the recipe's sRGB curve, or integer stills' own code values).
std::string master_encoding(const std::filesystem::path& clip_root);

}  // namespace tsy::bordergrow
