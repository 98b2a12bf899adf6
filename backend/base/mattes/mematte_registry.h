#pragma once
// The MEMatte model registry that the matting host and the matting pipeline share: the
// variants and their checkpoints, the default trimap widths, the load option that asks for
// a warm pass, the smallest input side, and the labels of a MEMatte trimap.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/base/core/json.h"

namespace tsy::mematte_registry {

// The variant used when a load names none (or one this registry does not know).
inline constexpr std::string_view DEFAULT_VARIANT = "vits_real";

// Trimap widths in pixels (erosion of the hard mask into certain foreground, dilation into
// certain background) when a load names none. At these widths an engine matting from the
// hard mask itself holds the band's solve to the mask's confident core and clear
// background (beyond a reach scaled to the plate and the object): a band this wide would
// otherwise leave the solve free to open holes in a small object or on a small plate.
// Other widths are the job's own band, solved free.
inline constexpr std::int64_t DEFAULT_ERODE_PX = 20;
inline constexpr std::int64_t DEFAULT_DILATE_PX = 20;

// The load-parameter key whose true value asks the engine for a warm pass.
inline constexpr std::string_view WARM_PASS_OPTION = "warm_pass";

// The smallest short side, in pixels, the model is ever fed.
inline constexpr std::int64_t MIN_SHORT_SIDE = 64;

// The folder of the MEMatte checkpoints below a models folder: the inventory's entry
// without its "models/" prefix, since a models folder stands for that prefix.
inline constexpr std::string_view CHECKPOINT_DIR = "mematte";

// The canonical variant for a load's `model_variant` (none, null or a text; spelling and
// case are forgiven: "ViTS", "vit_s", "s", "small" all give "vits_real"). Unknown names
// and none give DEFAULT_VARIANT. Canonical names come back unchanged.
std::string normalize_variant(const std::optional<Json>& model_variant);

// The checkpoint file name of a canonical variant ("MEMatte_ViTS_Real.pth"); ValueError
// for a name that is not canonical.
std::string checkpoint_name(std::string_view variant);

}  // namespace tsy::mematte_registry

// The labels of a MEMatte trimap picture (8-bit, single channel).
namespace tsy::mematte_trimap {

inline constexpr std::uint8_t BACKGROUND = 0;
inline constexpr std::uint8_t UNKNOWN = 128;
inline constexpr std::uint8_t FOREGROUND = 255;

}  // namespace tsy::mematte_trimap
